#include "restore/job.h"

#include "common/paths.h"
#include "common/runner.h"

namespace devolvex {

std::wstring RestoreCommandLine(const std::wstring& toolFolder) {
  return L"\"" + toolFolder + L"7za.exe\" x -r -y \"" + kvx::BackupArchive(toolFolder) +
         L"\" -o\"" + kvx::PluginFolder(toolFolder) + L"\"";
}

void DescompactarBackup() { kvx::ExecutarEAguardar(RestoreCommandLine(kvx::ToolFolder())); }

// Only the backup folder is tested; a missing archive makes the archiver fail, silently.
void RunRestore() {
  if (kvx::FolderExists(kvx::BackupFolder(kvx::ToolFolder()))) DescompactarBackup();
}

}  // namespace devolvex
