#include "restore/window.h"

#include "forms/updater_window.h"
#include "restore/restore.h"

namespace devolvex {

TfrmUpdater* frmUpdater = nullptr;

TfrmUpdater::TfrmUpdater() : lbl1(new forms::TLabel(this)) {
  kvx::DesignUpdaterWindow(*this, *lbl1, 298, 281, L"Realizando Restaura\u00E7\u00E3o dos KVXs");
  OnCreate = [this](forms::TObject* Sender) { FormCreate(Sender); };
}

void TfrmUpdater::FormCreate(forms::TObject* /*Sender*/) {
  forms::Application->RunInBackgroundThenTerminate(RunRestore);
}

}  // namespace devolvex
