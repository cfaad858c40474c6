#include "backup/window.h"

#include "backup/job.h"
#include "common/phrases.h"
#include "common/tool_run.h"
#include "forms/updater_window.h"

namespace salvadex {

TfrmUpdater* frmUpdater = nullptr;

TfrmUpdater::TfrmUpdater() : lbl1(new forms::TLabel(this)) {
  kvx::DesignUpdaterWindow(*this, *lbl1, 255, 238, L"Realizando Backup dos KVXs");
  OnCreate = [this](forms::TObject* Sender) { FormCreate(Sender); };
}

void TfrmUpdater::FormCreate(forms::TObject* /*Sender*/) {
  // A logoff or shutdown waits for the job, or is told in the job's log when it comes anyway.
  forms::Application->BusyReason = kvx::Say(kvx::Phrase::kBackupUnderWay);
  forms::Application->OnSessionEnd = kvx::TellRunOfSessionEnd;
  forms::Application->RunInBackgroundThenTerminate(RunBackup);
}

}  // namespace salvadex
