#include "restore/window.h"

#include "common/phrases.h"
#include "common/tool_run.h"
#include "forms/updater_window.h"
#include "restore/restore.h"

namespace devolvex {

TfrmUpdater* frmUpdater = nullptr;

TfrmUpdater::TfrmUpdater() : lbl1(new forms::TLabel(this)) {
  kvx::DesignUpdaterWindow(*this, *lbl1, 298, 281, L"Realizando Restaura\u00E7\u00E3o dos KVXs");
  OnCreate = [this](forms::TObject* Sender) { FormCreate(Sender); };
}

void TfrmUpdater::FormCreate(forms::TObject* /*Sender*/) {
  // A logoff or shutdown waits for the job, or is told in the job's log when it comes anyway.
  forms::Application->BusyReason = kvx::Say(kvx::Phrase::kRestoreUnderWay);
  forms::Application->OnSessionEnd = kvx::TellRunOfSessionEnd;
  forms::Application->RunInBackgroundThenTerminate(RunRestore);
}

}  // namespace devolvex
