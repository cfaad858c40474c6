#include "backup/job.h"

#include "backup/walk.h"
#include "common/durable.h"
#include "common/archiver.h"
#include "common/held.h"
#include "common/layout.h"
#include "common/paths.h"
#include "common/phrases.h"
#include "common/tool_run.h"

namespace salvadex {

using kvx::Phrase;
using kvx::Say;

namespace {

class LoggedProblems : public WalkProblems {
 public:
  explicit LoggedProblems(kvx::RunLog& log) : log_(log) {}
  void FolderNotListed(const std::wstring& folder, DWORD error) override {
    log_.Line(Say(Phrase::kCouldNotList, {folder, kvx::ErrorText(error)}));
  }
  void FolderNotMade(const std::wstring& folder, DWORD error) override {
    log_.Line(Say(Phrase::kCouldNotMake, {folder, kvx::ErrorText(error)}));
  }
  void FileNotCopied(const std::wstring& source, DWORD error) override {
    log_.Line(Say(Phrase::kCouldNotCopy, {source, kvx::ErrorText(error)}));
  }
  void FileLeftOut(const std::wstring& source) override {
    log_.Line(Say(Phrase::kLeftOutDeviceName, {source}));
  }
  void FileHeld(const std::wstring& path, DWORD waitedMs) override {
    log_.Line(Say(Phrase::kWaitedForHeld, {path, kvx::Seconds(waitedMs)}));
  }

 private:
  kvx::RunLog& log_;
};

// Moves `from` to `to`, replacing what is there; says so in the log when it cannot.
// An archive that a scanner has open for a moment is waited for.
bool MoveLogged(kvx::RunLog& log, const std::wstring& from, const std::wstring& to) {
  const std::wstring source = kvx::ApiPath(from);
  const std::wstring target = kvx::ApiPath(to);
  DWORD waited = 0;
  const DWORD error = kvx::RetryWhileHeld(
      [&] {
        return ::MoveFileExW(source.c_str(), target.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                   ? ERROR_SUCCESS
                   : ::GetLastError();
      },
      &waited);
  if (waited > 0 || kvx::IsHeldError(error)) {
    log.Line(Say(Phrase::kWaitedForHeld, {to, kvx::Seconds(waited)}));
  }
  if (error == ERROR_SUCCESS) return true;
  log.Line(Say(Phrase::kCouldNotMove, {from, to, kvx::ErrorText(error)}));
  return false;
}

// The archiver's bytes reach the disk before the log vouches for the archive: the archiver
// itself never flushes, and a power cut would otherwise leave an archive that tested clean
// without its bytes. An archive that is not there is left to the test to tell.
void PutOnDisk(kvx::RunLog& log, const std::wstring& archive) {
  const DWORD error = kvx::FlushFileNamed(archive);
  if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND) {
    log.Line(Say(Phrase::kNotOnDisk, {archive, kvx::ErrorText(error)}));
  }
}

// Builds a fresh archive from the mirror and puts it in place of the damaged one.
void RebuildArchive(const std::wstring& toolFolder, kvx::RunLog& log) {
  const std::wstring archive = kvx::BackupArchive(toolFolder);
  const std::wstring fresh = kvx::FreshArchive(toolFolder);
  log.Line(Say(Phrase::kRebuilding));
  // A leftover of a run cut short is only ever a copy of the mirror, which is still there.
  ::DeleteFileW(kvx::ApiPath(fresh).c_str());
  if (!kvx::RunArchiver(log, kvx::UpdateCommandLine(toolFolder, fresh)).started) return;
  PutOnDisk(log, fresh);
  if (!kvx::Succeeded(kvx::RunArchiver(log, kvx::TestCommandLine(toolFolder, fresh)))) {
    log.Line(Say(Phrase::kFreshFailedToo));
    ::DeleteFileW(kvx::ApiPath(fresh).c_str());
    return;
  }
  const bool archiveThere =
      ::GetFileAttributesW(kvx::ApiPath(archive).c_str()) != INVALID_FILE_ATTRIBUTES;
  if (archiveThere && !MoveLogged(log, archive, kvx::DamagedArchive(toolFolder))) return;
  if (!MoveLogged(log, fresh, archive)) return;
  log.Line(archiveThere ? Say(Phrase::kFreshReplacedDamaged, {kvx::DamagedArchive(toolFolder)})
                        : Say(Phrase::kFreshIsNow, {archive}));
}

void LogCounts(kvx::RunLog& log, const WalkCounts& counts) {
  log.Line(Say(Phrase::kWalkCounts,
               {std::to_wstring(counts.foldersListed), std::to_wstring(counts.filesSelected),
                std::to_wstring(counts.filesCopied), std::to_wstring(counts.filesAlreadyThere),
                std::to_wstring(counts.problems)}));
}

}  // namespace

void CompactarBackup(const std::wstring& toolFolder, kvx::RunLog& log) {
  if (!kvx::RunArchiver(log, kvx::BackupCommandLine(toolFolder)).started) return;
  PutOnDisk(log, kvx::BackupArchive(toolFolder));
  const kvx::ChildRun test =
      kvx::RunArchiver(log, kvx::TestCommandLine(toolFolder, kvx::BackupArchive(toolFolder)));
  if (!test.started) return;
  if (test.exitCode == 0) {
    log.Line(Say(Phrase::kTestedClean));
    return;
  }
  RebuildArchive(toolFolder, log);
}

void RunBackup() {
  kvx::ToolRun run(L"Salvadex", L"salvadex");
  const std::wstring& toolFolder = run.toolFolder();
  LoggedProblems problems(run.log());
  const kvx::MirrorMap mirror(toolFolder);
  LogCounts(run.log(), ListarArquivos(mirror.pluginFolder(), true, mirror,
                                      kvx::BackupStaging(toolFolder), &problems));
  if (kvx::FolderExists(kvx::BackupFolder(toolFolder))) {
    CompactarBackup(toolFolder, run.log());
  } else {
    run.log().Line(Say(Phrase::kNoBackupFolderNoArchiver, {kvx::BackupFolder(toolFolder)}));
  }
}

}  // namespace salvadex
