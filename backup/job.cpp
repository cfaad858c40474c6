#include "backup/job.h"

#include "backup/walk.h"
#include "common/paths.h"
#include "common/runner.h"

namespace salvadex {

std::wstring BackupCommandLine(const std::wstring& toolFolder) {
  return L"\"" + toolFolder + L"7za.exe\" u -tzip \"" + kvx::BackupArchive(toolFolder) + L"\" \"" +
         kvx::BackupFolder(toolFolder) + L"\\*\"";
}

void CompactarBackup() { kvx::ExecutarEAguardar(BackupCommandLine(kvx::ToolFolder())); }

void RunBackup() {
  ListarArquivos(kvx::PluginFolder(kvx::ToolFolder()), true);
  if (kvx::FolderExists(kvx::BackupFolder(kvx::ToolFolder()))) CompactarBackup();
}

}  // namespace salvadex
