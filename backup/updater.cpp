#include "backup/updater.h"

#include "backup/walk.h"
#include "common/paths.h"
#include "common/runner.h"
#include "common/updater_window.h"

namespace salvadex {

TfrmUpdater* frmUpdater = nullptr;

std::wstring BackupCommandLine(const std::wstring& toolFolder) {
  return L"\"" + toolFolder + L"7za.exe\" u -tzip \"" + kvx::BackupArchive(toolFolder) + L"\" \"" +
         kvx::BackupFolder(toolFolder) + L"\\*\"";
}

TfrmUpdater::TfrmUpdater() : lbl1(new forms::TLabel(this)) {
  kvx::DesignUpdaterWindow(*this, *lbl1, 255, 238, L"Realizando Backup dos KVXs");
  OnCreate = [this](forms::TObject* Sender) { FormCreate(Sender); };
}

// The whole job: mirror the plug-in tree's KVX files, then have the archiver update the
// backup archive from the mirror.
void TfrmUpdater::FormCreate(forms::TObject* /*Sender*/) {
  ListarArquivos(kvx::PluginFolder(kvx::ToolFolder()), true);
  if (kvx::FolderExists(kvx::BackupFolder(kvx::ToolFolder()))) CompactarBackup();
  forms::Application->Terminate();
}

void TfrmUpdater::CompactarBackup() {
  kvx::ExecutarEAguardar(BackupCommandLine(kvx::ToolFolder()));
}

}  // namespace salvadex
