#include "backup/job.h"

#include <vector>

#include "backup/walk.h"
#include "common/durable.h"
#include "common/handles.h"
#include "common/archiver.h"
#include "common/held.h"
#include "common/layout.h"
#include "common/paths.h"
#include "common/phrases.h"
#include "common/tool_run.h"
#include "common/tree.h"

namespace salvadex {

using kvx::Phrase;
using kvx::Say;

namespace {

// The archiver's exit code for an update that wrote the archive without some files (another
// program held them); 2 and above mean it could not complete at all.
constexpr DWORD kArchiverWarning = 1;

class LoggedProblems : public WalkProblems {
 public:
  explicit LoggedProblems(kvx::ToolLog& log) : log_(log) {}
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
  void FileNotBackedUp(const std::wstring& source, const std::wstring& otherCopy) override {
    log_.Line(Say(Phrase::kNotBackedUpOtherCase, {source, otherCopy}));
  }
  void FolderNotBackedUp(const std::wstring& folder, const std::wstring& otherFolder) override {
    log_.Line(Say(Phrase::kFolderNotBackedUpOtherCase, {folder, otherFolder}));
  }
  void LeftoverRemoved(const std::wstring& path) override {
    log_.Line(Say(Phrase::kRemovedLeftover, {path}));
  }

 private:
  kvx::ToolLog& log_;
};

// Moves `from` to `to`, replacing what is there; says so in the log when it cannot.
// An archive that a scanner has open for a moment is waited for.
bool MoveLogged(kvx::ToolLog& log, const std::wstring& from, const std::wstring& to) {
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
void PutOnDisk(kvx::ToolLog& log, const std::wstring& archive) {
  const DWORD error = kvx::FlushFileNamed(archive);
  if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND) {
    log.Line(Say(Phrase::kNotOnDisk, {archive, kvx::ErrorText(error)}));
  }
}

// What became of the backup archive, for the run's account.
enum class ArchiveEnd { kWhole, kIncomplete };

// Why a fresh archive is built: the archive failed its test (it is kept aside as damaged), or
// the update did not complete and the archive, sound but short, simply gives way.
enum class RebuildReason { kDamaged, kUpdateFailed };

// Builds a fresh archive from the mirror and, once it tests clean, puts it in place of the
// archive, which stays as it was until then.
ArchiveEnd RebuildArchive(const std::wstring& toolFolder, kvx::ToolLog& log, RebuildReason reason) {
  const std::wstring archive = kvx::BackupArchive(toolFolder);
  const std::wstring fresh = kvx::FreshArchive(toolFolder);
  log.Line(Say(reason == RebuildReason::kDamaged ? Phrase::kRebuilding
                                                 : Phrase::kRebuildingAfterFailedUpdate));
  // A leftover of a run cut short is only ever a copy of the mirror, which is still there.
  ::DeleteFileW(kvx::ApiPath(fresh).c_str());
  const kvx::ChildOutcome made = kvx::RunArchiver(log, kvx::UpdateCommandLine(toolFolder, fresh));
  if (!made.started || kvx::SessionEnding()) return ArchiveEnd::kIncomplete;
  PutOnDisk(log, fresh);
  // A damaged archive gives way even to a fresh one that lacks a copy nobody could read; a sound
  // archive only to a whole one.
  const bool madeWhole = made.exitCode == 0;
  if (!madeWhole && (reason == RebuildReason::kUpdateFailed || made.exitCode != 1)) {
    log.Line(Say(Phrase::kFreshNotMade, {std::to_wstring(made.exitCode)}));
    ::DeleteFileW(kvx::ApiPath(fresh).c_str());
    return ArchiveEnd::kIncomplete;
  }
  if (!kvx::Succeeded(kvx::RunArchiver(log, kvx::TestCommandLine(toolFolder, fresh)))) {
    log.Line(Say(Phrase::kFreshFailedToo));
    ::DeleteFileW(kvx::ApiPath(fresh).c_str());
    return ArchiveEnd::kIncomplete;
  }
  const bool archiveThere =
      ::GetFileAttributesW(kvx::ApiPath(archive).c_str()) != INVALID_FILE_ATTRIBUTES;
  const bool keepDamaged = archiveThere && reason == RebuildReason::kDamaged;
  if (keepDamaged && !MoveLogged(log, archive, kvx::DamagedArchive(toolFolder))) {
    return ArchiveEnd::kIncomplete;
  }
  if (!MoveLogged(log, fresh, archive)) return ArchiveEnd::kIncomplete;
  log.Line(keepDamaged ? Say(Phrase::kFreshReplacedDamaged, {kvx::DamagedArchive(toolFolder)})
                       : Say(Phrase::kFreshIsNow, {archive}));
  if (madeWhole) return ArchiveEnd::kWhole;
  log.Line(Say(Phrase::kTestedCleanButIncomplete));
  return ArchiveEnd::kIncomplete;
}

// True when another program holds `file` so that the archiver, which reads with others only
// reading beside it, cannot open it.
bool HeldFromTheArchiver(const std::wstring& file) {
  const kvx::unique_hfile opened(::CreateFileW(kvx::ApiPath(file).c_str(), GENERIC_READ,
                                               FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                               nullptr));
  return !opened && kvx::IsHeldError(::GetLastError());
}

// The copies in the backup folder that another program holds now. Only read after an update
// that the archiver could not finish, so the listing costs a run nothing otherwise.
std::vector<std::wstring> HeldCopies(const std::wstring& backupFolder) {
  std::vector<std::wstring> held;
  kvx::TreeVisitor visitor;
  visitor.file = [&](const std::wstring& relative, const WIN32_FIND_DATAW&) {
    const std::wstring path = backupFolder + L"\\" + relative;
    if (HeldFromTheArchiver(path)) held.push_back(path);
  };
  kvx::WalkTree(backupFolder, visitor);
  return held;
}

// Waits, as for any file held for a moment, for the copies another program holds after the
// archiver could not read them; true unless every copy still held stayed held, so that another
// update can add what was let go (a copy let go before it was looked for included).
bool HeldCopiesLetGo(const std::wstring& toolFolder, kvx::ToolLog& log) {
  const std::vector<std::wstring> held = HeldCopies(kvx::BackupFolder(toolFolder));
  bool letGo = held.empty();
  for (const std::wstring& copy : held) {
    DWORD waited = 0;
    const DWORD error = kvx::RetryWhileHeld(
        [&copy] { return HeldFromTheArchiver(copy) ? ERROR_SHARING_VIOLATION : ERROR_SUCCESS; },
        &waited);
    log.Line(Say(Phrase::kWaitedForHeld, {copy, kvx::Seconds(waited)}));
    letGo = letGo || error == ERROR_SUCCESS;
  }
  return letGo;
}

// Updates the backup archive from the backup folder and puts it on the disk; an update that
// does not complete is told with what it means for the backup.
kvx::ChildOutcome UpdateArchive(const std::wstring& toolFolder, kvx::ToolLog& log) {
  const kvx::ChildOutcome update = kvx::RunArchiver(log, kvx::BackupCommandLine(toolFolder));
  if (!update.started || kvx::SessionEnding()) return update;
  PutOnDisk(log, kvx::BackupArchive(toolFolder));
  if (update.exitCode == kArchiverWarning) {
    log.Line(Say(Phrase::kUpdateMissedCopies, {std::to_wstring(update.exitCode)}));
  } else if (update.exitCode != 0) {
    log.Line(Say(Phrase::kUpdateFailed, {std::to_wstring(update.exitCode)}));
  }
  return update;
}

void LogCounts(kvx::ToolLog& log, const WalkCounts& counts) {
  log.Line(Say(Phrase::kWalkCounts,
               {std::to_wstring(counts.foldersListed), std::to_wstring(counts.filesSelected),
                std::to_wstring(counts.filesCopied), std::to_wstring(counts.filesAlreadyThere),
                std::to_wstring(counts.problems)}));
}

}  // namespace

bool CompactarBackup(const std::wstring& toolFolder, kvx::ToolLog& log) {
  kvx::ChildOutcome update = UpdateArchive(toolFolder, log);
  // An archiver ended by the end of the Windows session says nothing of the archive: the run
  // ends with the process, and the next one completes the job, as after any kill.
  if (!update.started || kvx::SessionEnding()) return false;
  // The archiver leaves out what another program held and writes the rest: once the copies
  // are let go, one more update adds them.
  if (update.exitCode == kArchiverWarning && HeldCopiesLetGo(toolFolder, log)) {
    log.Line(Say(Phrase::kUpdatingAgain));
    update = UpdateArchive(toolFolder, log);
    if (!update.started) return false;
  }
  const kvx::ChildOutcome test =
      kvx::RunArchiver(log, kvx::TestCommandLine(toolFolder, kvx::BackupArchive(toolFolder)));
  if (!test.started || kvx::SessionEnding()) return false;
  if (test.exitCode != 0) {
    return RebuildArchive(toolFolder, log, RebuildReason::kDamaged) == ArchiveEnd::kWhole;
  }
  if (update.exitCode == 0) {
    log.Line(Say(Phrase::kTestedClean));
    return true;
  }
  if (update.exitCode == kArchiverWarning) {
    log.Line(Say(Phrase::kTestedCleanButIncomplete));
    return false;
  }
  // The update failed whole (a full disk, the archive held by another program): the archive
  // that tested clean stays until a fresh one from the backup folder tests clean too.
  return RebuildArchive(toolFolder, log, RebuildReason::kUpdateFailed) == ArchiveEnd::kWhole;
}

void RunBackup() {
  kvx::ToolRun run(L"Salvadex", L"salvadex");
  const std::wstring& toolFolder = run.toolFolder();
  LoggedProblems problems(run.log());
  const kvx::MirrorMap mirror(toolFolder);
  WalkCounts counts = ListarArquivos(mirror.pluginFolder(), true, mirror,
                                     kvx::BackupStaging(toolFolder), &problems);
  if (!kvx::FolderExists(kvx::BackupFolder(toolFolder))) {
    run.log().Line(Say(Phrase::kNoBackupFolderNoArchiver, {kvx::BackupFolder(toolFolder)}));
  } else if (!CompactarBackup(toolFolder, run.log())) {
    // The account is the run's: an archive that does not hold the whole backup folder is one
    // of its problems.
    counts.problems++;
  }
  LogCounts(run.log(), counts);
}

}  // namespace salvadex
