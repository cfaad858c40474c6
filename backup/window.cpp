#include "backup/window.h"

#include "backup/job.h"
#include "forms/updater_window.h"

namespace salvadex {

TfrmUpdater* frmUpdater = nullptr;

TfrmUpdater::TfrmUpdater() : lbl1(new forms::TLabel(this)) {
  kvx::DesignUpdaterWindow(*this, *lbl1, 255, 238, L"Realizando Backup dos KVXs");
  OnCreate = [this](forms::TObject* Sender) { FormCreate(Sender); };
}

void TfrmUpdater::FormCreate(forms::TObject* /*Sender*/) {
  forms::Application->RunInBackgroundThenTerminate(RunBackup);
}

}  // namespace salvadex
