#include "backup/archive.h"
#include "backup/prove.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/archiver.h"
#include "common/durable.h"
#include "common/handles.h"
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

// Says in the log what a step waited for, when it waited: a file another program held, or one to
// which access was denied (a read-only mark, a right refused, a rename over an open file), which
// is not called held.
void LogWait(kvx::ToolLog& log, const std::wstring& path, const kvx::HeldWait& wait) {
  if (wait.waitedMs == 0) return;
  log.Line(Say(wait.sharing ? Phrase::kWaitedForHeld : Phrase::kWaitedAccessDenied,
               {path, kvx::Seconds(wait.waitedMs)}));
}

// Removes `path`, a file of the run's own (a fresh archive, a kept one's name), its read-only mark
// cleared first; ERROR_SUCCESS when it is gone or was never there.
DWORD RemoveOwnFile(kvx::ToolLog& log, const std::wstring& path) {
  const std::wstring name = kvx::ApiPath(path);
  kvx::HeldWait wait;
  const DWORD error = kvx::RetryWhileHeld(
      [&] {
        if (::DeleteFileW(name.c_str())) return static_cast<DWORD>(ERROR_SUCCESS);
        const DWORD failed = ::GetLastError();
        const DWORD attributes = ::GetFileAttributesW(name.c_str());
        if (failed != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
            (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
          return failed;
        }
        ::SetFileAttributesW(name.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
        return ::DeleteFileW(name.c_str()) ? static_cast<DWORD>(ERROR_SUCCESS) : ::GetLastError();
      },
      wait);
  LogWait(log, path, wait);
  return error == ERROR_FILE_NOT_FOUND ? static_cast<DWORD>(ERROR_SUCCESS) : error;
}

bool Exists(const std::wstring& path) {
  return ::GetFileAttributesW(kvx::ApiPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// True when the archiver ran to its own end in a session that goes on: neither unable to start,
// nor ended for showing no progress, nor cut short by the end of the Windows session.
bool RanToItsEnd(const kvx::ChildOutcome& run) {
  return run.started && !run.stalled && !kvx::SessionEnding();
}

enum class TestResult { kClean, kFailed, kNotRun };

TestResult TestArchive(const std::wstring& toolFolder, kvx::ToolLog& log,
                       const std::wstring& archive) {
  const kvx::ChildOutcome test = kvx::RunArchiver(log, kvx::TestCommandLine(toolFolder, archive));
  if (!RanToItsEnd(test)) return TestResult::kNotRun;
  return test.exitCode == 0 ? TestResult::kClean : TestResult::kFailed;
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

// Gives the archive the second name `keepAs`, which keeps its bytes once a fresh archive has
// taken its name: a hard link, which costs neither time nor room, or a copy on a volume without
// them. ERROR_SUCCESS or the system's error.
DWORD KeepBeside(kvx::ToolLog& log, const std::wstring& archive, const std::wstring& keepAs) {
  DWORD error = RemoveOwnFile(log, keepAs);
  if (error != ERROR_SUCCESS) return error;
  const std::wstring kept = kvx::ApiPath(keepAs);
  if (::CreateHardLinkW(kept.c_str(), kvx::ApiPath(archive).c_str(), nullptr)) return ERROR_SUCCESS;
  if (!::CopyFileW(kvx::ApiPath(archive).c_str(), kept.c_str(), TRUE)) return ::GetLastError();
  error = kvx::FlushFileNamed(keepAs);
  if (error != ERROR_SUCCESS) ::DeleteFileW(kept.c_str());
  return error;
}

// Gives `from` the name `to` by one replacing rename, so that `to` names either what it named or
// `from`, whatever cuts the run short; ERROR_SUCCESS or the system's error.
DWORD RenameOver(kvx::ToolLog& log, const std::wstring& from, const std::wstring& to) {
  kvx::HeldWait wait;
  const DWORD error = kvx::RetryWhileHeld(
      [&] {
        return ::MoveFileExW(kvx::ApiPath(from).c_str(), kvx::ApiPath(to).c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                   ? static_cast<DWORD>(ERROR_SUCCESS)
                   : ::GetLastError();
      },
      wait);
  LogWait(log, from, wait);
  return error;
}

// Puts the fresh archive, tested clean, in the archive's place by one replacing rename, so that
// at every moment the archive's name holds either the archive or the fresh one; with `keepAs`
// (given only where there is an archive), the archive is kept under that name first. A fresh
// archive that cannot take its place (another program holds it past the wait) stays, said in the
// log, and the next run puts it in place. True when it took the place.
bool SwapIn(const std::wstring& toolFolder, kvx::ToolLog& log, const std::wstring& keepAs) {
  const std::wstring archive = kvx::BackupArchive(toolFolder);
  const std::wstring fresh = kvx::FreshArchive(toolFolder);
  const bool keep = !keepAs.empty();
  DWORD error = keep ? KeepBeside(log, archive, keepAs) : ERROR_SUCCESS;
  if (error == ERROR_SUCCESS) {
    error = RenameOver(log, fresh, archive);
    if (error == ERROR_SUCCESS) return true;
    // The archive stays; its second name would only be the same file again.
    if (keep) ::DeleteFileW(kvx::ApiPath(keepAs).c_str());
  }
  log.Line(Say(Phrase::kFreshNotInPlace, {fresh, archive, kvx::ErrorText(error)}));
  return false;
}

// Says which archive is now the backup archive, and where the one it replaced is kept.
void LogSwap(const std::wstring& toolFolder, kvx::ToolLog& log, const std::wstring& keptAs) {
  const std::wstring archive = kvx::BackupArchive(toolFolder);
  if (keptAs.empty()) {
    log.Line(Say(Phrase::kFreshIsNow, {archive}));
  } else if (keptAs == kvx::DamagedArchive(toolFolder)) {
    log.Line(Say(Phrase::kFreshReplacedDamaged, {keptAs}));
  } else {
    log.Line(Say(Phrase::kFreshReplacedKept, {archive, keptAs}));
  }
}

// A fresh archive that an earlier run left (one that could not take the archive's place, or a run
// cut short): put in place when it tests clean, the archive there kept beside it, since the fresh
// one may lack entries only that one held; removed otherwise. False when the session ends.
bool PlaceLeftoverFresh(const std::wstring& toolFolder, kvx::ToolLog& log) {
  const std::wstring fresh = kvx::FreshArchive(toolFolder);
  if (!Exists(fresh)) return true;
  const kvx::ChildOutcome test = kvx::RunArchiver(log, kvx::TestCommandLine(toolFolder, fresh));
  if (!RanToItsEnd(test)) return false;
  if (test.exitCode != 0) {
    log.Line(Say(Phrase::kLeftoverFreshRemoved, {fresh}));
    RemoveOwnFile(log, fresh);
    return true;
  }
  log.Line(Say(Phrase::kFreshFromEarlierRun, {fresh}));
  PutOnDisk(log, fresh);
  // The archive there is kept under the name that says what it is.
  std::wstring keepAs;
  if (Exists(kvx::BackupArchive(toolFolder))) {
    const kvx::ChildOutcome old =
        kvx::RunArchiver(log, kvx::TestCommandLine(toolFolder, kvx::BackupArchive(toolFolder)));
    if (!RanToItsEnd(old)) return false;
    keepAs = old.exitCode != 0 ? kvx::DamagedArchive(toolFolder) : kvx::PreviousArchive(toolFolder);
  }
  if (SwapIn(toolFolder, log, keepAs)) LogSwap(toolFolder, log, keepAs);
  return true;
}

// Tests the archive `fresh` made by this run; one that fails its test is removed. False too when
// the test could not run or the session is ending.
bool FreshTestedClean(const std::wstring& toolFolder, kvx::ToolLog& log,
                      const std::wstring& fresh) {
  const kvx::ChildOutcome test = kvx::RunArchiver(log, kvx::TestCommandLine(toolFolder, fresh));
  if (!RanToItsEnd(test)) return false;
  if (test.exitCode == 0) return true;
  log.Line(Say(Phrase::kFreshFailedToo));
  RemoveOwnFile(log, fresh);
  return false;
}

// What became of the backup archive, for the run's account; kNotMade when no other archive was
// made and the archive stays as it was.
enum class ArchiveEnd { kWhole, kIncomplete, kNotMade };

// Why a fresh archive is built from the backup folder: the archive failed its test (it is kept
// beside as damaged), or it is sound but even a copy of it could not be updated (it is kept beside
// as the previous archive, with what only it held).
enum class RebuildReason { kDamaged, kCopyNotUpdated };

// Builds a fresh archive from the mirror and, once it tests clean, puts it in place of the
// archive, which stays as it was until then and is kept beside it after.
ArchiveEnd RebuildArchive(const std::wstring& toolFolder, kvx::ToolLog& log, RebuildReason reason,
                          const kvx::UpdateChoices& update) {
  const std::wstring fresh = kvx::FreshArchive(toolFolder);
  kvx::UpdateChoices fromMirror = update;
  if (reason == RebuildReason::kDamaged) {
    log.Line(Say(Phrase::kRebuilding));
    // What the damaged archive still holds whole goes into the backup folder first: a copy it
    // contradicts is put right, and an entry whose copy is gone is put back, so that the fresh
    // archive never records bytes the old one contradicted; a copy that stays wrong is left out.
    const ProofCounts whole =
        ProveBackupFolder(toolFolder, kvx::MirrorMap(toolFolder), log, ProofScope::kWhole);
    if (kvx::SessionEnding()) return ArchiveEnd::kIncomplete;
    const std::optional<kvx::UpdateChoices> afterWhole = UpdateChoicesAfter(toolFolder, log, whole);
    if (!afterWhole) return ArchiveEnd::kIncomplete;
    fromMirror = *afterWhole;
  }
  // A leftover of a run cut short is only ever a copy of the mirror, which is still there.
  RemoveOwnFile(log, fresh);
  const kvx::ChildOutcome made =
      kvx::RunArchiver(log, kvx::UpdateCommandLine(toolFolder, fresh, fromMirror));
  if (!RanToItsEnd(made)) return ArchiveEnd::kIncomplete;
  PutOnDisk(log, fresh);
  // A damaged archive gives way even to a fresh one that lacks a copy nobody could read; a sound
  // archive only to a whole one.
  const bool madeWhole = made.exitCode == 0;
  if (!madeWhole && (reason == RebuildReason::kCopyNotUpdated || made.exitCode != 1)) {
    log.Line(Say(Phrase::kFreshNotMade, {std::to_wstring(made.exitCode)}));
    RemoveOwnFile(log, fresh);
    return ArchiveEnd::kIncomplete;
  }
  if (!FreshTestedClean(toolFolder, log, fresh)) return ArchiveEnd::kIncomplete;
  std::wstring keepAs;
  if (Exists(kvx::BackupArchive(toolFolder))) {
    keepAs = reason == RebuildReason::kDamaged ? kvx::DamagedArchive(toolFolder)
                                               : kvx::PreviousArchive(toolFolder);
  }
  if (!SwapIn(toolFolder, log, keepAs)) return ArchiveEnd::kIncomplete;
  LogSwap(toolFolder, log, keepAs);
  if (madeWhole) return ArchiveEnd::kWhole;
  log.Line(Say(Phrase::kTestedCleanButIncomplete));
  return ArchiveEnd::kIncomplete;
}

// The bytes after the end of the backup archive (appended by a tool, a transfer that added a
// tail), which the archiver reads past but will not update; from its listing, 0 when none.
unsigned long long TailBytes(const std::wstring& toolFolder, kvx::ToolLog& log) {
  std::string header;
  bool headerRead = false;
  kvx::ReadArchiverOutput(
      log, kvx::ListCommandLine(toolFolder), kvx::ListingScratch(toolFolder),
      [&](std::string_view bytes) {
        if (headerRead) return;
        header.append(bytes);
        // The archive's own properties end where its entries begin.
        const size_t entries = header.find("\n----------");
        if (entries == std::string::npos) return;
        header.resize(entries);
        headerRead = true;
      },
      nullptr, kvx::OutputRoute::kStraight);
  // The listing goes straight into its file, where a full volume may cut it unseen: only a
  // header that reached the entries' line is whole.
  if (!headerRead) return 0;
  constexpr char kTail[] = "\nTail Size = ";
  const size_t at = header.find(kTail);
  if (at == std::string::npos) return 0;
  return std::strtoull(header.c_str() + at + sizeof(kTail) - 1, nullptr, 10);
}

// Leaves out of the copy `fresh` of the backup archive the bytes after the archive's end.
DWORD LeaveOutTail(const std::wstring& fresh, unsigned long long tail) {
  const kvx::unique_hfile file(::CreateFileW(kvx::ApiPath(fresh).c_str(), GENERIC_WRITE, 0, nullptr,
                                             OPEN_EXISTING, 0, nullptr));
  LARGE_INTEGER size{};
  if (!file || !::GetFileSizeEx(file.get(), &size)) return ::GetLastError();
  LARGE_INTEGER end{};
  end.QuadPart = size.QuadPart - static_cast<LONGLONG>(tail);
  if (tail > static_cast<unsigned long long>(size.QuadPart) ||
      !::SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN) || !::SetEndOfFile(file.get())) {
    return ::GetLastError();
  }
  return ERROR_SUCCESS;
}

// After an update that failed whole while the archive tests clean: a copy of the archive, updated
// from the backup folder, holds all it held and all the backup folder holds; once it tests clean
// it takes the archive's place. kNotMade when the copy could not be made or updated.
ArchiveEnd UpdateACopy(const std::wstring& toolFolder, kvx::ToolLog& log,
                       const kvx::UpdateChoices& update) {
  const std::wstring archive = kvx::BackupArchive(toolFolder);
  const std::wstring fresh = kvx::FreshArchive(toolFolder);
  log.Line(Say(Phrase::kRebuildingFromCopy));
  RemoveOwnFile(log, fresh);
  kvx::HeldWait wait;
  DWORD error = kvx::RetryWhileHeld(
      [&] {
        return ::CopyFileW(kvx::ApiPath(archive).c_str(), kvx::ApiPath(fresh).c_str(), FALSE)
                   ? static_cast<DWORD>(ERROR_SUCCESS)
                   : ::GetLastError();
      },
      wait);
  LogWait(log, archive, wait);
  const unsigned long long tail = error == ERROR_SUCCESS ? TailBytes(toolFolder, log) : 0;
  if (kvx::SessionEnding()) return ArchiveEnd::kIncomplete;
  if (tail > 0 && (error = LeaveOutTail(fresh, tail)) == ERROR_SUCCESS) {
    log.Line(Say(Phrase::kTailLeftOut, {std::to_wstring(tail), archive}));
  }
  if (error != ERROR_SUCCESS) {
    log.Line(Say(Phrase::kCouldNotCopy, {archive, kvx::ErrorText(error)}));
    RemoveOwnFile(log, fresh);
    return ArchiveEnd::kNotMade;
  }
  const kvx::ChildOutcome made =
      kvx::RunArchiver(log, kvx::UpdateCommandLine(toolFolder, fresh, update));
  if (!RanToItsEnd(made)) return ArchiveEnd::kIncomplete;
  if (made.exitCode > kArchiverWarning) {
    log.Line(Say(Phrase::kCopyNotUpdated, {std::to_wstring(made.exitCode)}));
    RemoveOwnFile(log, fresh);
    return ArchiveEnd::kNotMade;
  }
  PutOnDisk(log, fresh);
  if (!FreshTestedClean(toolFolder, log, fresh)) return ArchiveEnd::kIncomplete;
  if (!SwapIn(toolFolder, log, L"")) return ArchiveEnd::kIncomplete;
  LogSwap(toolFolder, log, L"");
  if (made.exitCode == 0) return ArchiveEnd::kWhole;
  log.Line(Say(Phrase::kTestedCleanButIncomplete));
  return ArchiveEnd::kIncomplete;
}

// True when another program holds `file` so that the archiver, which reads with others only
// reading beside it, cannot open it: a sharing or lock violation, not a refusal of access.
bool HeldFromTheArchiver(const std::wstring& file) {
  const kvx::unique_hfile opened(::CreateFileW(kvx::ApiPath(file).c_str(), GENERIC_READ,
                                               FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                               nullptr));
  return !opened && kvx::IsSharingError(::GetLastError());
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
// archiver could not read them; true when a copy seen held was let go, so that another update
// can add it. Where no copy is seen held (the archiver missed a copy for another reason), nothing
// was let go and another update would only fail the same way.
bool HeldCopiesLetGo(const std::wstring& toolFolder, kvx::ToolLog& log) {
  bool letGo = false;
  for (const std::wstring& copy : HeldCopies(kvx::BackupFolder(toolFolder))) {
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
kvx::ChildOutcome UpdateArchive(const std::wstring& toolFolder, kvx::ToolLog& log,
                                const kvx::UpdateChoices& choices) {
  const kvx::ChildOutcome update =
      kvx::RunArchiver(log, kvx::BackupCommandLine(toolFolder, choices));
  if (!RanToItsEnd(update)) return update;
  PutOnDisk(log, kvx::BackupArchive(toolFolder));
  if (update.exitCode == kArchiverWarning) {
    log.Line(Say(Phrase::kUpdateMissedCopies, {std::to_wstring(update.exitCode)}));
  } else if (update.exitCode != 0) {
    log.Line(Say(Phrase::kUpdateFailed, {std::to_wstring(update.exitCode)}));
  }
  return update;
}

// What became of the archive kept under its second name through an update.
enum class Kept { kNone, kLetGo, kPutBack, kRemoved, kNotRun };

// Settles an archive kept under its second name, which a run cut short (a kill, a power cut, an
// archiver ended) left, or which an update that failed its test calls for: the archive's name
// keeps an archive that tests clean, which holds all the kept one held (the archiver's update
// keeps every entry), and the kept name goes once that archive is on the disk; otherwise the
// kept archive takes the name again in one step. One that fails its test too is no better than
// the archive: it goes, and the archive is rebuilt as any damaged one.
Kept ReturnToKept(const std::wstring& toolFolder, kvx::ToolLog& log) {
  const std::wstring archive = kvx::BackupArchive(toolFolder);
  const std::wstring kept = kvx::KeptArchive(toolFolder);
  if (!Exists(kept)) return Kept::kNone;
  if (Exists(archive)) {
    const TestResult now = TestArchive(toolFolder, log, archive);
    if (now == TestResult::kNotRun) return Kept::kNotRun;
    if (now == TestResult::kClean) {
      PutOnDisk(log, archive);
      log.Line(Say(Phrase::kKeptArchiveLetGo, {kept, archive}));
      RemoveOwnFile(log, kept);
      return Kept::kLetGo;
    }
    const TestResult before = TestArchive(toolFolder, log, kept);
    if (before == TestResult::kNotRun) return Kept::kNotRun;
    if (before == TestResult::kFailed) {
      log.Line(Say(Phrase::kKeptArchiveDamaged, {kept}));
      RemoveOwnFile(log, kept);
      return Kept::kRemoved;
    }
  }
  const DWORD error = RenameOver(log, kept, archive);
  if (error != ERROR_SUCCESS) {
    log.Line(Say(Phrase::kCouldNotMove, {kept, archive, kvx::ErrorText(error)}));
    return Kept::kNotRun;
  }
  log.Line(Say(Phrase::kKeptArchivePutBack, {kept, archive}));
  return Kept::kPutBack;
}

// The archiver updates an archive through a temporary file beside it, named after it, which it
// deletes the archive for and renames into its place; it never flushes it. A run cut short
// leaves that file: it goes, said in the log, but where the archive's name holds nothing (cut
// between the delete and the rename) and it tests clean, it is the archive: it takes the name.
// False when the session ends or an archiver cannot finish.
bool ClearArchiverLeftovers(const std::wstring& toolFolder, kvx::ToolLog& log) {
  const std::wstring archive = kvx::BackupArchive(toolFolder);
  const std::wstring archiveName = archive.substr(toolFolder.size());
  const std::wstring freshName = kvx::FreshArchive(toolFolder).substr(toolFolder.size());
  std::vector<std::wstring> leftovers;
  WIN32_FIND_DATAW found{};
  const kvx::unique_hfind find(
      ::FindFirstFileW(kvx::ApiPath(toolFolder + L"*.tmp*").c_str(), &found));
  for (bool more = find.valid(); more; more = ::FindNextFileW(find.get(), &found) != FALSE) {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    if (kvx::IsArchiverTemporary(found.cFileName, archiveName) ||
        kvx::IsArchiverTemporary(found.cFileName, freshName)) {
      leftovers.push_back(toolFolder + found.cFileName);
    }
  }
  for (const std::wstring& leftover : leftovers) {
    const bool ofTheArchive =
        kvx::IsArchiverTemporary(leftover.substr(toolFolder.size()), archiveName);
    if (ofTheArchive && !Exists(archive)) {
      const TestResult test = TestArchive(toolFolder, log, leftover);
      if (test == TestResult::kNotRun) return false;
      if (test == TestResult::kClean) {
        PutOnDisk(log, leftover);
        const DWORD error = RenameOver(log, leftover, archive);
        if (error == ERROR_SUCCESS) {
          log.Line(Say(Phrase::kArchiverLeftoverUsed, {leftover, archive}));
          continue;
        }
        log.Line(Say(Phrase::kCouldNotMove, {leftover, archive, kvx::ErrorText(error)}));
      }
    }
    if (RemoveOwnFile(log, leftover) == ERROR_SUCCESS) {
      log.Line(Say(Phrase::kArchiverLeftoverRemoved, {leftover}));
    }
  }
  return true;
}

// Gives the archive its second name before the archiver's update, which deletes it before the
// updated one has its name and flushes nothing: a hard link, or a flushed copy on a volume
// without them. True when the archive is kept so.
bool KeepForUpdate(const std::wstring& toolFolder, kvx::ToolLog& log) {
  const std::wstring archive = kvx::BackupArchive(toolFolder);
  if (!Exists(archive)) return false;
  const DWORD error = KeepBeside(log, archive, kvx::KeptArchive(toolFolder));
  if (error == ERROR_SUCCESS) return true;
  log.Line(Say(Phrase::kCouldNotCopy, {archive, kvx::ErrorText(error)}));
  return false;
}

// What the update left: the run's account, and whether the archive now in its place tested clean.
struct Updated {
  bool whole = false;
  bool sound = false;
};

// The update, its test, and what a failure of either calls for. With `kept`, the archive as it
// was before the update is kept under its second name, and an update whose archive fails its
// test gives way to it.
Updated UpdateAndTest(const std::wstring& toolFolder, kvx::ToolLog& log, bool kept,
                      const kvx::UpdateChoices& choices) {
  kvx::ChildOutcome update = UpdateArchive(toolFolder, log, choices);
  if (!RanToItsEnd(update)) return {};
  // The archiver leaves out what another program held and writes the rest: once the copies
  // are let go, one more update adds them.
  if (update.exitCode == kArchiverWarning && HeldCopiesLetGo(toolFolder, log)) {
    log.Line(Say(Phrase::kUpdatingAgain));
    update = UpdateArchive(toolFolder, log, choices);
    if (!RanToItsEnd(update)) return {};
  }
  const TestResult test = TestArchive(toolFolder, log, kvx::BackupArchive(toolFolder));
  if (test == TestResult::kNotRun) return {};
  if (test == TestResult::kFailed) {
    const Kept back = kept ? ReturnToKept(toolFolder, log) : Kept::kNone;
    if (back == Kept::kNotRun) return {};
    if (back != Kept::kPutBack) {
      return {
          RebuildArchive(toolFolder, log, RebuildReason::kDamaged, choices) == ArchiveEnd::kWhole,
          false};
    }
    // The archive is the sound one from before the update, which did not reach it.
  } else if (update.exitCode == 0) {
    log.Line(Say(Phrase::kTestedClean));
    return {true, true};
  } else if (update.exitCode == kArchiverWarning) {
    log.Line(Say(Phrase::kTestedCleanButIncomplete));
    return {false, true};
  }
  // The update failed whole (a full disk, the archive held, bytes after its end) while the
  // archive tests clean: what replaces it holds at least what it held.
  const ArchiveEnd copied = UpdateACopy(toolFolder, log, choices);
  if (copied != ArchiveEnd::kNotMade || kvx::SessionEnding()) {
    return {copied == ArchiveEnd::kWhole, true};
  }
  return {RebuildArchive(toolFolder, log, RebuildReason::kCopyNotUpdated, choices) ==
              ArchiveEnd::kWhole,
          true};
}

}  // namespace

bool CompactarBackup(const std::wstring& toolFolder, kvx::ToolLog& log,
                     const kvx::UpdateChoices& update) {
  // An archiver ended by the end of the Windows session says nothing of the archive: the run
  // ends with the process, and the next one completes the job, as after any kill.
  if (ReturnToKept(toolFolder, log) == Kept::kNotRun) return false;
  if (!ClearArchiverLeftovers(toolFolder, log)) return false;
  if (!PlaceLeftoverFresh(toolFolder, log)) return false;
  const bool kept = KeepForUpdate(toolFolder, log);
  const Updated updated = UpdateAndTest(toolFolder, log, kept, update);
  if (kvx::SessionEnding()) return false;
  if (!kept || !Exists(kvx::KeptArchive(toolFolder))) return updated.whole;
  // The archive in place was flushed and tested clean: the second name has done its work.
  if (updated.sound) {
    RemoveOwnFile(log, kvx::KeptArchive(toolFolder));
  } else if (ReturnToKept(toolFolder, log) != Kept::kNotRun) {
    // An archiver ended without progress leaves its temporary file.
    ClearArchiverLeftovers(toolFolder, log);
  }
  return updated.whole;
}

}  // namespace salvadex
