#include "restore/job.h"

#include "common/paths.h"
#include "common/run.h"

namespace devolvex {

std::wstring RestoreCommandLine(const std::wstring& toolFolder) {
  return L"\"" + toolFolder + L"7za.exe\" x -r -y \"" + kvx::BackupArchive(toolFolder) +
         L"\" -o\"" + kvx::PluginFolder(toolFolder) + L"\"";
}

void DescompactarBackup(const std::wstring& toolFolder, kvx::RunLog& log) {
  const kvx::ChildRun test =
      kvx::RunArchiver(log, kvx::TestCommandLine(toolFolder, kvx::BackupArchive(toolFolder)));
  if (!test.started) {
    log.Line(L"the archive could not be tested: nothing is restored");
    return;
  }
  if (test.exitCode != 0) {
    log.Line(L"the archive failed its test: nothing is restored");
    return;
  }
  kvx::RunArchiver(log, RestoreCommandLine(toolFolder));
}

// Only the backup folder is tested for a backup; a missing archive fails the archive's test.
void RunRestore() {
  kvx::ToolRun run(L"Devolvex", L"devolvex");
  const std::wstring backupFolder = kvx::BackupFolder(run.toolFolder());
  if (kvx::FolderExists(backupFolder)) {
    DescompactarBackup(run.toolFolder(), run.log());
  } else {
    run.log().Line(L"no backup folder " + backupFolder + L": nothing is restored");
  }
}

}  // namespace devolvex
