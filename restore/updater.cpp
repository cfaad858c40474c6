#include "restore/updater.h"

#include "common/paths.h"
#include "common/runner.h"
#include "common/updater_window.h"

namespace devolvex {

TfrmUpdater* frmUpdater = nullptr;

std::wstring RestoreCommandLine(const std::wstring& toolFolder) {
  return L"\"" + toolFolder + L"7za.exe\" x -r -y \"" + kvx::BackupArchive(toolFolder) +
         L"\" -o\"" + kvx::PluginFolder(toolFolder) + L"\"";
}

TfrmUpdater::TfrmUpdater() : lbl1(new forms::TLabel(this)) {
  kvx::DesignUpdaterWindow(*this, *lbl1, 298, 281, L"Realizando Restaura\u00E7\u00E3o dos KVXs");
  OnCreate = [this](forms::TObject* Sender) { FormCreate(Sender); };
}

// The whole job: when a backup folder exists, extract the backup archive over the plug-in
// folder. Only the folder is tested; a missing archive makes the archiver fail, silently.
void TfrmUpdater::FormCreate(forms::TObject* /*Sender*/) {
  if (kvx::FolderExists(kvx::BackupFolder(kvx::ToolFolder()))) DescompactarBackup();
  forms::Application->Terminate();
}

void TfrmUpdater::DescompactarBackup() {
  kvx::ExecutarEAguardar(RestoreCommandLine(kvx::ToolFolder()));
}

}  // namespace devolvex
