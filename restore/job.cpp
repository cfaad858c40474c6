#include "restore/job.h"

#include "common/files.h"
#include "common/paths.h"
#include "common/run.h"
#include "common/words.h"
#include "restore/put_back.h"

namespace devolvex {

using kvx::Phrase;
using kvx::Say;

namespace {

class LoggedProblems : public PutBackProblems {
 public:
  explicit LoggedProblems(kvx::RunLog& log) : log_(log) {}
  void FolderNotMade(const std::wstring& folder, DWORD error) override {
    log_.Line(Say(Phrase::kCouldNotMake, {folder, kvx::ErrorText(error)}));
  }
  void FileNotPutBack(const std::wstring& target, DWORD error) override {
    log_.Line(Say(Phrase::kCouldNotPutBack, {target, kvx::ErrorText(error)}));
  }

 private:
  kvx::RunLog& log_;
};

// Clears what a restore cut short left in the extraction folder; says so when it cannot.
bool ClearExtractionFolder(const std::wstring& folder, kvx::RunLog& log) {
  if (kvx::RemoveTree(folder)) return true;
  log.Line(Say(Phrase::kCouldNotClear, {folder, kvx::ErrorText(::GetLastError())}));
  return false;
}

}  // namespace

std::wstring ExtractionFolder(const std::wstring& toolFolder) {
  return toolFolder + L"salvadex.restore";
}

std::wstring RestoreCommandLine(const std::wstring& toolFolder) {
  return L"\"" + toolFolder + L"7za.exe\" x -r -y \"" + kvx::BackupArchive(toolFolder) +
         L"\" -o\"" + ExtractionFolder(toolFolder) + L"\"";
}

void DescompactarBackup(const std::wstring& toolFolder, kvx::RunLog& log) {
  const kvx::ChildRun test =
      kvx::RunArchiver(log, kvx::TestCommandLine(toolFolder, kvx::BackupArchive(toolFolder)));
  if (!test.started) {
    log.Line(Say(Phrase::kNotTestedNothingRestored));
    return;
  }
  if (test.exitCode != 0) {
    log.Line(Say(Phrase::kFailedNothingRestored));
    return;
  }
  const std::wstring extracted = ExtractionFolder(toolFolder);
  if (!ClearExtractionFolder(extracted, log)) return;
  const kvx::ChildRun extraction = kvx::RunArchiver(log, RestoreCommandLine(toolFolder));
  if (!extraction.started || extraction.exitCode != 0) {
    log.Line(Say(Phrase::kNotExtractedNothingRestored));
  } else {
    const std::wstring plugins = kvx::WithoutOneTrailingBackslash(kvx::PluginFolder(toolFolder));
    LoggedProblems problems(log);
    const PutBackCounts counts = PutBack(extracted, plugins, &problems);
    log.Line(Say(Phrase::kRestoredCounts, {std::to_wstring(counts.filesPutBack), plugins,
                                           std::to_wstring(counts.problems)}));
  }
  kvx::RemoveTree(extracted);
}

// Only the backup folder is tested for a backup; a missing archive fails the archive's test.
void RunRestore() {
  kvx::ToolRun run(L"Devolvex", L"devolvex");
  const std::wstring backupFolder = kvx::BackupFolder(run.toolFolder());
  if (kvx::FolderExists(backupFolder)) {
    DescompactarBackup(run.toolFolder(), run.log());
  } else {
    run.log().Line(Say(Phrase::kNoBackupFolderNothingRestored, {backupFolder}));
  }
}

}  // namespace devolvex
