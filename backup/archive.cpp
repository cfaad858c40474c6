#include "backup/archive.h"
#include "backup/prove.h"
#include "backup/walk.h"

#include <cstdlib>
#include <functional>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/archiver.h"
#include "common/durable.h"
#include "common/file_copy.h"
#include "common/files.h"
#include "common/handles.h"
#include "common/held.h"
#include "common/layout.h"
#include "common/list_file.h"
#include "common/listing.h"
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

// kNotRun too for a test that ended with 0 without its closing line (ended from outside): it
// vouches for nothing, and it finds nothing damaged either.
enum class TestResult { kClean, kFailed, kNotRun };

TestResult TestArchive(const std::wstring& toolFolder, kvx::ToolLog& log,
                       const std::wstring& archive) {
  const kvx::ArchiverOutcome test =
      kvx::RunArchiver(log, kvx::TestCommandLine(toolFolder, archive));
  if (!RanToItsEnd(test)) return TestResult::kNotRun;
  if (kvx::Succeeded(test)) return TestResult::kClean;
  return test.exitCode == 0 ? TestResult::kNotRun : TestResult::kFailed;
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

// Tests the archive `fresh` made by this run; one that fails its test is removed. False too when
// the test could not run or the session is ending.
bool FreshTestedClean(const std::wstring& toolFolder, kvx::ToolLog& log,
                      const std::wstring& fresh) {
  const TestResult test = TestArchive(toolFolder, log, fresh);
  if (test != TestResult::kFailed) return test == TestResult::kClean;
  log.Line(Say(Phrase::kFreshFailedToo));
  RemoveOwnFile(log, fresh);
  return false;
}

// What became of the backup archive, for the run's account; kNotMade when no other archive was
// made and the archive stays as it was.
enum class ArchiveEnd { kWhole, kIncomplete, kNotMade };

// Why a fresh archive is built from the backup folder: the archive failed its test (it is kept
// beside as damaged); it is sound but even a copy of it could not be updated; or it is sound but
// another archive beside it holds entries it lacks (in both, it is kept beside as the previous
// archive, with what only it held).
enum class RebuildReason { kDamaged, kCopyNotUpdated, kHoldsLess };

// Builds a fresh archive from the mirror and, once it tests clean, puts it in place of the
// archive, which stays as it was until then and is kept beside it after. `afterProof`, where
// given, puts into the backup folder what the other archives beside it hold; false from it when
// the fresh archive's name is still needed for what it could not take: nothing is built then.
ArchiveEnd RebuildArchive(const std::wstring& toolFolder, kvx::ToolLog& log, RebuildReason reason,
                          const kvx::UpdateChoices& update,
                          const std::function<bool()>& afterProof = nullptr,
                          std::wstring* keptAs = nullptr) {
  const std::wstring fresh = kvx::FreshArchive(toolFolder);
  kvx::UpdateChoices fromMirror = update;
  if (reason == RebuildReason::kDamaged) log.Line(Say(Phrase::kRebuilding));
  if (reason != RebuildReason::kCopyNotUpdated) {
    // What the archive still holds whole goes into the backup folder first: a copy it
    // contradicts is put right, and an entry whose copy is gone is put back, so that the fresh
    // archive never records bytes the old one contradicted; a copy that stays wrong is left out.
    const ProofCounts whole =
        ProveBackupFolder(toolFolder, kvx::MirrorMap(toolFolder), log, ProofScope::kWhole);
    if (kvx::SessionEnding()) return ArchiveEnd::kIncomplete;
    if (afterProof && !afterProof()) return ArchiveEnd::kNotMade;
    if (kvx::SessionEnding()) return ArchiveEnd::kIncomplete;
    const std::optional<kvx::UpdateChoices> afterWhole = UpdateChoicesAfter(toolFolder, log, whole);
    if (!afterWhole) return ArchiveEnd::kIncomplete;
    fromMirror = *afterWhole;
  }
  // A fresh archive left by an earlier run was settled before (what it held is in the backup
  // folder now); a leftover of this run is only ever a copy of the mirror, which is still there.
  RemoveOwnFile(log, fresh);
  const kvx::ArchiverOutcome made =
      kvx::RunArchiver(log, kvx::UpdateCommandLine(toolFolder, fresh, fromMirror));
  if (!RanToItsEnd(made)) return ArchiveEnd::kIncomplete;
  PutOnDisk(log, fresh);
  // A damaged archive gives way even to a fresh one that lacks a copy nobody could read; a sound
  // archive only to a whole one.
  const bool madeWhole = kvx::Succeeded(made);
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
  if (keptAs != nullptr) *keptAs = keepAs;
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
  const kvx::ArchiverOutcome made =
      kvx::RunArchiver(log, kvx::UpdateCommandLine(toolFolder, fresh, update));
  if (!RanToItsEnd(made)) return ArchiveEnd::kIncomplete;
  // Ended from outside: the archive stays as it was, and the next run completes the job.
  if (made.exitCode == 0 && !made.closedOk) {
    RemoveOwnFile(log, fresh);
    return ArchiveEnd::kIncomplete;
  }
  if (made.exitCode > kArchiverWarning) {
    log.Line(Say(Phrase::kCopyNotUpdated, {std::to_wstring(made.exitCode)}));
    RemoveOwnFile(log, fresh);
    return ArchiveEnd::kNotMade;
  }
  PutOnDisk(log, fresh);
  if (!FreshTestedClean(toolFolder, log, fresh)) return ArchiveEnd::kIncomplete;
  if (!SwapIn(toolFolder, log, L"")) return ArchiveEnd::kIncomplete;
  LogSwap(toolFolder, log, L"");
  if (kvx::Succeeded(made)) return ArchiveEnd::kWhole;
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
kvx::ArchiverOutcome UpdateArchive(const std::wstring& toolFolder, kvx::ToolLog& log,
                                   const kvx::UpdateChoices& choices) {
  const kvx::ArchiverOutcome update =
      kvx::RunArchiver(log, kvx::BackupCommandLine(toolFolder, choices));
  if (!RanToItsEnd(update)) return update;
  if (update.exitCode == 0 && !update.closedOk) {
    log.Line(Say(Phrase::kUpdateNotEnded, {std::to_wstring(update.exitCode)}));
    return update;
  }
  PutOnDisk(log, kvx::BackupArchive(toolFolder));
  if (update.exitCode == kArchiverWarning) {
    log.Line(Say(Phrase::kUpdateMissedCopies, {std::to_wstring(update.exitCode)}));
  } else if (update.exitCode != 0) {
    log.Line(Say(Phrase::kUpdateFailed, {std::to_wstring(update.exitCode)}));
  }
  return update;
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

// ---- The archives that meet: salvadex.zip, its kept second name, the archiver's temporary
// files, a fresh archive left beside it. Which keeps the name, which goes and which stays is
// decided here alone, from what each holds.

// When a run settles them: at its start, what a run cut short left; after its own update that
// did not end or whose archive failed its test, what that update left.
enum class Moment { kCutShort, kThisRun };

enum class Role { kArchive, kKept, kFresh, kTemporary };

// One of the archives that meet, tested and listed: its file entries by name as the file system
// compares names.
struct Candidate {
  std::wstring path;
  Role role = Role::kArchive;
  TestResult test = TestResult::kNotRun;
  bool listed = false;
  std::unordered_map<std::wstring, kvx::ArchiveMember> entries;
};

using Versions = std::unordered_map<std::wstring, kvx::ArchiveMember>;

// The zip format's oldest times count in steps of two seconds; the listing's are FILETIME counts.
constexpr unsigned long long kZipTimeStep = 2ull * 10'000'000;

bool SameVersion(const kvx::ArchiveMember& a, const kvx::ArchiveMember& b) {
  const unsigned long long apart =
      a.modified > b.modified ? a.modified - b.modified : b.modified - a.modified;
  return a.size == b.size && a.hasCrc == b.hasCrc && a.crc == b.crc && apart <= kZipTimeStep;
}

// True when `a` is a later version of a file than `b`: written later, beyond the zip's two
// seconds; at the same time, the larger, then the one of the larger CRC-32, so that the choice
// never depends on the order the archives are met in.
bool Later(const kvx::ArchiveMember& a, const kvx::ArchiveMember& b) {
  if (a.modified > b.modified + kZipTimeStep) return true;
  if (b.modified > a.modified + kZipTimeStep) return false;
  if (a.size != b.size) return a.size > b.size;
  return a.hasCrc && (!b.hasCrc || a.crc > b.crc);
}

// True when `entries` holds `entry`'s file in that version or a later one.
bool HoldsAtLeast(const Versions& entries, const std::wstring& key,
                  const kvx::ArchiveMember& entry) {
  const auto found = entries.find(key);
  return found != entries.end() &&
         (SameVersion(found->second, entry) || Later(found->second, entry));
}

// The archives that meet in the tool folder; salvadex.zip first, when it is there.
std::vector<Candidate> ArchivesThatMeet(const std::wstring& toolFolder) {
  std::vector<Candidate> met;
  const auto add = [&met](const std::wstring& path, Role role) {
    Candidate candidate;
    candidate.path = path;
    candidate.role = role;
    met.push_back(std::move(candidate));
  };
  if (Exists(kvx::BackupArchive(toolFolder))) add(kvx::BackupArchive(toolFolder), Role::kArchive);
  if (Exists(kvx::KeptArchive(toolFolder))) add(kvx::KeptArchive(toolFolder), Role::kKept);
  if (Exists(kvx::FreshArchive(toolFolder))) add(kvx::FreshArchive(toolFolder), Role::kFresh);
  const std::wstring archiveName = kvx::BackupArchive(toolFolder).substr(toolFolder.size());
  const std::wstring freshName = kvx::FreshArchive(toolFolder).substr(toolFolder.size());
  WIN32_FIND_DATAW found{};
  const kvx::unique_hfind find(
      ::FindFirstFileW(kvx::ApiPath(toolFolder + L"*.tmp*").c_str(), &found));
  for (bool more = find.valid(); more; more = ::FindNextFileW(find.get(), &found) != FALSE) {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    if (kvx::IsArchiverTemporary(found.cFileName, archiveName) ||
        kvx::IsArchiverTemporary(found.cFileName, freshName)) {
      add(toolFolder + found.cFileName, Role::kTemporary);
    }
  }
  return met;
}

// An entry that stands for a copy in the backup folder (as the proof reads them).
bool IsCopyEntry(const kvx::ArchiveMember& entry) {
  return !entry.folder && kvx::IsSafeMemberPath(entry.path) &&
         !kvx::HasCharacterNoWindowsNameHolds(entry.path) && !kvx::HasToolsOwnName(entry.path);
}

// Tests and lists `candidate`. False when a test could not run to its end: then nothing is
// decided.
bool Examine(const std::wstring& toolFolder, kvx::ToolLog& log, Candidate& candidate) {
  candidate.test = TestArchive(toolFolder, log, candidate.path);
  if (candidate.test == TestResult::kNotRun) return false;
  const kvx::Listed listed = kvx::ReadListing(
      log, toolFolder, candidate.path, [&candidate](const kvx::ArchiveMember& entry) {
        if (IsCopyEntry(entry)) candidate.entries[kvx::NameKey(entry.path)] = entry;
      });
  candidate.listed = listed == kvx::Listed::kWhole;
  if (!candidate.listed) candidate.entries.clear();
  return !kvx::SessionEnding();
}

// The newest version of each file that any of the archives holds. An entry of an archive that
// failed its test counts too: which of its entries are whole the test does not say, so none of
// them is given up for another's older version.
Versions NewestOfEach(const std::vector<Candidate>& met) {
  Versions newest;
  for (const Candidate& candidate : met) {
    for (const auto& [key, entry] : candidate.entries) {
      const auto found = newest.find(key);
      if (found == newest.end() || Later(entry, found->second)) newest[key] = entry;
    }
  }
  return newest;
}

// True when `candidate` tested clean and holds every file in its newest version.
bool HoldsAll(const Candidate& candidate, const Versions& newest) {
  if (candidate.test != TestResult::kClean || !candidate.listed) return false;
  for (const auto& [key, entry] : newest) {
    const auto found = candidate.entries.find(key);
    if (found == candidate.entries.end() || !SameVersion(found->second, entry)) return false;
  }
  return true;
}

// True when `holder`'s entries hold every entry of `candidate` in that version or a later one:
// then `candidate` holds nothing the holder lacks. One that cannot be listed holds nothing the
// archiver can read.
bool HeldBy(const Candidate& candidate, const Versions& holder) {
  for (const auto& [key, entry] : candidate.entries) {
    if (!HoldsAtLeast(holder, key, entry)) return false;
  }
  return true;
}

std::wstring NamesOf(const std::vector<Candidate>& met) {
  std::wstring names;
  for (const Candidate& candidate : met) {
    if (!names.empty()) names += L", ";
    names += candidate.path;
  }
  return names;
}

// Says why `candidate`, held whole by `holder`, goes, in the words of what it is.
void LogGoes(kvx::ToolLog& log, const Candidate& candidate, Moment moment,
             const std::wstring& holder) {
  if (candidate.role == Role::kTemporary) {
    log.Line(Say(moment == Moment::kCutShort ? Phrase::kArchiverLeftoverRemoved
                                             : Phrase::kLeftoverOfThisRunRemoved,
                 {candidate.path}));
  } else if (candidate.role == Role::kKept && candidate.test == TestResult::kClean) {
    log.Line(Say(
        moment == Moment::kCutShort ? Phrase::kKeptArchiveLetGo : Phrase::kKeptArchiveDoneThisRun,
        {candidate.path, holder}));
  } else if (candidate.role == Role::kFresh && candidate.test == TestResult::kFailed) {
    log.Line(Say(Phrase::kLeftoverFreshRemoved, {candidate.path}));
  } else if (!candidate.listed) {
    log.Line(Say(Phrase::kArchiveUnreadableRemoved, {candidate.path}));
  } else {
    log.Line(Say(Phrase::kArchiveNoLongerNeeded, {candidate.path, holder}));
  }
}

// Says how `winner` came to hold the archive's name.
void LogTakesTheName(kvx::ToolLog& log, const Candidate& winner, Moment moment,
                     const std::wstring& archive) {
  if (moment == Moment::kThisRun) {
    log.Line(Say(
        winner.role == Role::kKept ? Phrase::kKeptArchiveBackThisRun : Phrase::kArchiveTakesTheName,
        {winner.path, archive}));
  } else if (winner.role == Role::kKept) {
    log.Line(Say(Phrase::kKeptArchivePutBack, {winner.path, archive}));
  } else if (winner.role == Role::kFresh) {
    log.Line(Say(Phrase::kFreshFromEarlierRun, {winner.path}));
  } else if (winner.role == Role::kTemporary) {
    log.Line(Say(Phrase::kArchiverLeftoverUsed, {winner.path, archive}));
  } else {
    log.Line(Say(Phrase::kArchiveTakesTheName, {winner.path, archive}));
  }
}

// Gives `from`, put on the disk, the archive's name in one step; a damaged archive there is kept
// as salvadex.damaged.zip first. False when the rename failed (said in the log).
bool GiveTheName(const std::wstring& toolFolder, kvx::ToolLog& log, const std::wstring& from,
                 bool archiveDamaged) {
  const std::wstring archive = kvx::BackupArchive(toolFolder);
  PutOnDisk(log, from);
  if (archiveDamaged) {
    const std::wstring damaged = kvx::DamagedArchive(toolFolder);
    const DWORD kept = KeepBeside(log, archive, damaged);
    if (kept == ERROR_SUCCESS) {
      log.Line(Say(Phrase::kDamagedArchiveKeptAs, {archive, damaged}));
    } else {
      log.Line(Say(Phrase::kCouldNotMove, {archive, damaged, kvx::ErrorText(kept)}));
    }
  }
  const DWORD error = RenameOver(log, from, archive);
  if (error == ERROR_SUCCESS) return true;
  log.Line(Say(Phrase::kCouldNotMove, {from, archive, kvx::ErrorText(error)}));
  return false;
}

// The copy in the backup folder that `entry` stands for needs the entry's bytes: it is gone, or
// it bears the entry's time (within the zip's two seconds) and other bytes. A copy of another
// time was written by the walk or by a person, and the update takes it.
bool CopyNeeds(const std::wstring& copy, const kvx::ArchiveMember& entry,
               std::vector<char>& buffer) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(kvx::ApiPath(copy).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  FILETIME local{};
  if (entry.modified == 0 || !::FileTimeToLocalFileTime(&data.ftLastWriteTime, &local)) {
    return false;
  }
  const unsigned long long written =
      ((static_cast<unsigned long long>(local.dwHighDateTime) << 32) | local.dwLowDateTime);
  const unsigned long long apart =
      written > entry.modified ? written - entry.modified : entry.modified - written;
  // The listing's times are whole seconds.
  if (apart >= kZipTimeStep + 10'000'000) return false;
  const unsigned long long size =
      (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  if (size != entry.size) return true;
  const kvx::unique_hfile file = kvx::OpenToRead(copy);
  kvx::Copied read;
  if (!file || kvx::ReadContent(file.get(), buffer, read) != ERROR_SUCCESS) return false;
  return entry.hasCrc && read.crc != entry.crc;
}

// Puts one copy right from the file `extracted` out of `archive`, once it matches `entry`: put
// on the disk and renamed over the copy, so that a kill leaves the old copy or the right one.
bool PutCopyRight(kvx::ToolLog& log, const std::wstring& extracted, const std::wstring& copy,
                  const kvx::ArchiveMember& entry, const std::wstring& archive,
                  std::vector<char>& buffer) {
  const kvx::unique_hfile file = kvx::OpenToFlush(extracted, GENERIC_READ | DELETE, 0);
  kvx::Copied read;
  if (!file || kvx::ReadContent(file.get(), buffer, read) != ERROR_SUCCESS ||
      read.size != entry.size || (entry.hasCrc && read.crc != entry.crc)) {
    log.Line(Say(Phrase::kEntryNotExtracted, {copy}));
    return false;
  }
  DWORD error =
      ::FlushFileBuffers(file.get()) ? static_cast<DWORD>(ERROR_SUCCESS) : ::GetLastError();
  if (error == ERROR_SUCCESS && !CreateFolderWithParents(kvx::FolderPart(copy))) {
    error = ::GetLastError();
  }
  if (error == ERROR_SUCCESS) {
    const DWORD attributes = ::GetFileAttributesW(kvx::ApiPath(copy).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      ::SetFileAttributesW(kvx::ApiPath(copy).c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    DWORD waitedMs = 0;
    error = kvx::RenameOpenFileWhenLetGo(file.get(), copy, true, waitedMs);
    if (waitedMs > 0) log.Line(Say(Phrase::kWaitedForHeld, {copy, kvx::Seconds(waitedMs)}));
  }
  if (error != ERROR_SUCCESS) {
    log.Line(Say(Phrase::kCopyNotTakenFrom, {copy, archive, kvx::ErrorText(error)}));
    return false;
  }
  log.Line(Say(Phrase::kCopyTakenFrom, {copy, archive}));
  return true;
}

// Before a rebuild, after the proof against salvadex.zip: each file whose newest version only
// `other` holds goes into the backup folder from it, where its copy is gone or bears the entry's
// time with other bytes. Taken entries leave `newest`. False when one of them could not be
// taken.
bool TakeFrom(const std::wstring& toolFolder, kvx::ToolLog& log, const Candidate& other,
              Versions& newest) {
  const std::wstring backupFolder = kvx::BackupFolder(toolFolder);
  std::vector<char> buffer;
  std::vector<kvx::ArchiveMember> wanted;
  for (const auto& [key, entry] : other.entries) {
    const auto found = newest.find(key);
    if (found == newest.end() || !SameVersion(found->second, entry)) continue;
    newest.erase(found);
    if (CopyNeeds(backupFolder + L"\\" + entry.path, entry, buffer)) wanted.push_back(entry);
  }
  if (wanted.empty()) return true;
  const std::wstring staging = kvx::BackupStaging(toolFolder);
  const std::wstring folder = staging + L"\\settle";
  const std::wstring list = staging + L"\\settle.list";
  kvx::RemoveTree(folder);
  bool all = CreateFolderWithParents(folder);
  if (all) {
    kvx::ListFileWriter writer(list);
    for (const kvx::ArchiveMember& entry : wanted) writer.Add(entry.path);
    all = writer.Finish();
  }
  if (all) {
    kvx::RunArchiver(log, kvx::ExtractCommandLine(toolFolder, other.path, folder, list));
    // Whatever the archiver's exit code, each file is checked against its entry on its own.
    for (const kvx::ArchiveMember& entry : wanted) {
      if (kvx::SessionEnding()) break;
      all = PutCopyRight(log, folder + L"\\" + entry.path, backupFolder + L"\\" + entry.path, entry,
                         other.path, buffer) &&
            all;
    }
  } else {
    for (const kvx::ArchiveMember& entry : wanted) {
      log.Line(Say(Phrase::kCopyNotTakenFrom, {backupFolder + L"\\" + entry.path, other.path,
                                               kvx::ErrorText(::GetLastError())}));
    }
  }
  kvx::RemoveTree(folder);
  ::DeleteFileW(kvx::ApiPath(list).c_str());
  ::RemoveDirectoryW(kvx::ApiPath(staging).c_str());
  return all && !kvx::SessionEnding();
}

// How settling ended. kAlone: at most salvadex.zip was there, and nothing was tested.
// kNamed: an archive that tested clean and holds every file in its newest version has the name.
// kRebuilt, kNotRebuilt: none did, and the rebuild ran, whole or not. kNotRun: a test could not
// run to its end (an archiver ended from outside, the session's end): nothing was decided.
enum class SettleEnd { kAlone, kNamed, kRebuilt, kNotRebuilt, kNotRun };

struct Settled {
  SettleEnd end = SettleEnd::kAlone;
  bool damaged = false;  // salvadex.zip failed its test
};

// The other archives go once `holder` holds every entry they hold, in that version or a later
// one; one that holds more stays as it is.
void LetTheOthersGo(kvx::ToolLog& log, const std::vector<Candidate>& met, Moment moment,
                    const Versions& holder, const std::wstring& holderPath) {
  for (const Candidate& candidate : met) {
    if (candidate.path == holderPath || !Exists(candidate.path)) continue;
    if (!HeldBy(candidate, holder)) {
      log.Line(Say(Phrase::kArchiveHoldsMoreStays, {candidate.path, holderPath}));
      continue;
    }
    if (RemoveOwnFile(log, candidate.path) == ERROR_SUCCESS) {
      LogGoes(log, candidate, moment, holderPath);
    }
  }
}

// No archive holds all: the rebuild, with the proof's whole re-read against salvadex.zip and,
// after it, what each other archive holds newest put into the backup folder; then the fresh
// archive in place. Where salvadex.zip is not there, the archive that holds most takes its name
// first, so that the proof reads it.
Settled RebuildFromAll(const std::wstring& toolFolder, kvx::ToolLog& log,
                       std::vector<Candidate>& met, Versions newest, Moment moment, bool damaged) {
  const std::wstring archive = kvx::BackupArchive(toolFolder);
  if (met.front().role != Role::kArchive) {
    Candidate* most = nullptr;
    for (Candidate& candidate : met) {
      if (!candidate.listed) continue;
      const bool cleaner = most != nullptr && candidate.test == TestResult::kClean &&
                           most->test != TestResult::kClean;
      const bool larger = most != nullptr && candidate.test == most->test &&
                          candidate.entries.size() > most->entries.size();
      if (most == nullptr || cleaner || larger) most = &candidate;
    }
    if (most != nullptr) {
      if (!GiveTheName(toolFolder, log, most->path, false)) return {SettleEnd::kNotRun, damaged};
      log.Line(Say(Phrase::kArchiveTakesTheName, {most->path, archive}));
      most->path = archive;
      most->role = Role::kArchive;
      std::swap(*most, met.front());
    }
  }
  const bool archiveDamaged =
      met.front().role == Role::kArchive && met.front().test == TestResult::kFailed;
  if (!archiveDamaged) log.Line(Say(Phrase::kNoArchiveHoldsAll));
  // What salvadex.zip holds newest, the proof has put into the backup folder already.
  for (const auto& [key, entry] : met.front().entries) {
    const auto found = newest.find(key);
    if (found != newest.end() && SameVersion(found->second, entry)) newest.erase(found);
  }
  const auto takeFromOthers = [&] {
    bool freshNeeded = false;
    for (size_t i = 1; i < met.size() && !newest.empty(); ++i) {
      const bool taken = TakeFrom(toolFolder, log, met[i], newest);
      freshNeeded = freshNeeded || (!taken && met[i].role == Role::kFresh);
    }
    // The rebuild writes under the fresh archive's name: one that holds what could not be taken
    // stays, and the rebuild waits for a run that can take it.
    if (freshNeeded) {
      log.Line(Say(Phrase::kArchiveHoldsMoreStays, {kvx::FreshArchive(toolFolder), archive}));
    }
    return !freshNeeded;
  };
  std::wstring keptAs;
  const ArchiveEnd rebuilt = RebuildArchive(
      toolFolder, log, archiveDamaged ? RebuildReason::kDamaged : RebuildReason::kHoldsLess,
      kvx::UpdateChoices{}, takeFromOthers, &keptAs);
  if (kvx::SessionEnding()) return {SettleEnd::kNotRun, damaged};
  // What goes is decided by what the archive's name holds now, tested and listed again.
  Candidate now;
  now.path = archive;
  if (!Examine(toolFolder, log, now)) return {SettleEnd::kNotRun, damaged};
  if (now.test == TestResult::kClean && now.listed) {
    std::vector<Candidate> others(met.begin() + 1, met.end());
    // A sound archive that gave way is kept beside only for what the fresh one lacks; a damaged
    // one is kept whatever it holds.
    if (keptAs == kvx::PreviousArchive(toolFolder)) {
      others.push_back(met.front());
      others.back().path = keptAs;
    }
    LetTheOthersGo(log, others, moment, now.entries, archive);
  }
  return {rebuilt == ArchiveEnd::kWhole ? SettleEnd::kRebuilt : SettleEnd::kNotRebuilt, damaged};
}

// Settles the archives that meet, by what each holds: the name salvadex.zip goes to one that
// tested clean and holds, whole, every file in the newest version any of them holds (salvadex.zip
// itself where it does); where none does, the archive is rebuilt from the backup folder after the
// proof's whole re-read, taking from each what it holds. Each other archive goes only once the
// one in place holds every entry it holds; a damaged salvadex.zip is kept as
// salvadex.damaged.zip. Where salvadex.zip is there alone, nothing is started: the everyday run
// pays nothing for this.
Settled Settle(const std::wstring& toolFolder, kvx::ToolLog& log, Moment moment) {
  std::vector<Candidate> met = ArchivesThatMeet(toolFolder);
  if (met.empty() || (met.size() == 1 && met.front().role == Role::kArchive)) return {};
  log.Line(Say(Phrase::kArchivesMeet, {NamesOf(met)}));
  for (Candidate& candidate : met) {
    if (!Examine(toolFolder, log, candidate)) return {SettleEnd::kNotRun, false};
  }
  const bool damaged =
      met.front().role == Role::kArchive && met.front().test == TestResult::kFailed;
  const Versions newest = NewestOfEach(met);
  const std::wstring archive = kvx::BackupArchive(toolFolder);
  for (const Candidate& winner : met) {
    if (!HoldsAll(winner, newest)) continue;
    if (winner.role != Role::kArchive) {
      // A damaged salvadex.zip that still lists entries is kept for what it shows; one the
      // archiver cannot list (a power cut's empty file) holds nothing to keep.
      const bool archiveDamaged = met.front().role == Role::kArchive &&
                                  met.front().test == TestResult::kFailed &&
                                  !met.front().entries.empty();
      if (!GiveTheName(toolFolder, log, winner.path, archiveDamaged)) {
        return {SettleEnd::kNotRun, damaged};
      }
      LogTakesTheName(log, winner, moment, archive);
    } else {
      PutOnDisk(log, archive);
    }
    std::vector<Candidate> others;
    for (const Candidate& candidate : met) {
      if (&candidate != &winner && candidate.role != Role::kArchive) others.push_back(candidate);
    }
    LetTheOthersGo(log, others, moment, winner.entries, archive);
    return {SettleEnd::kNamed, damaged};
  }
  return RebuildFromAll(toolFolder, log, met, newest, moment, damaged);
}

// What the update left: the run's account, whether the archive now in its place tested clean
// after it, whether what it left was settled already, and whether an archive was found damaged.
struct Updated {
  bool whole = false;
  bool sound = false;
  bool settled = false;
  bool damaged = false;
};

// The update, its test, and what a failure of either calls for. With `kept`, the archive as it
// was before the update is kept under its second name, and an update whose archive fails its
// test is settled against it.
Updated UpdateAndTest(const std::wstring& toolFolder, kvx::ToolLog& log, bool kept,
                      const kvx::UpdateChoices& choices) {
  kvx::ArchiverOutcome update = UpdateArchive(toolFolder, log, choices);
  if (!RanToItsEnd(update)) return {};
  // The archiver leaves out what another program held and writes the rest: once the copies
  // are let go, one more update adds them.
  if (update.exitCode == kArchiverWarning && HeldCopiesLetGo(toolFolder, log)) {
    log.Line(Say(Phrase::kUpdatingAgain));
    update = UpdateArchive(toolFolder, log, choices);
    if (!RanToItsEnd(update)) return {};
  }
  // Ended from outside: what it left is settled at the run's end.
  if (update.exitCode == 0 && !update.closedOk) return {};
  const TestResult test = TestArchive(toolFolder, log, kvx::BackupArchive(toolFolder));
  if (test == TestResult::kNotRun) return {};
  bool damaged = false;
  if (test == TestResult::kFailed) {
    damaged = true;
    const Settled settled = kept ? Settle(toolFolder, log, Moment::kThisRun) : Settled{};
    if (settled.end == SettleEnd::kAlone) {
      return {
          RebuildArchive(toolFolder, log, RebuildReason::kDamaged, choices) == ArchiveEnd::kWhole,
          false, true, true};
    }
    if (settled.end != SettleEnd::kNamed) {
      return {settled.end == SettleEnd::kRebuilt, false, true, true};
    }
    // The archive is now one that tested clean and holds every entry whole; the update did not
    // reach it whole.
  } else if (kvx::Succeeded(update)) {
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
    return {copied == ArchiveEnd::kWhole, true, damaged, damaged};
  }
  return {RebuildArchive(toolFolder, log, RebuildReason::kCopyNotUpdated, choices) ==
              ArchiveEnd::kWhole,
          true, damaged, damaged};
}

}  // namespace

bool CompactarBackup(const std::wstring& toolFolder, kvx::ToolLog& log,
                     const kvx::UpdateChoices& update) {
  // An archiver ended by the end of the Windows session says nothing of the archive: the run
  // ends with the process, and the next one completes the job, as after any kill.
  const Settled found = Settle(toolFolder, log, Moment::kCutShort);
  if (found.end == SettleEnd::kNotRun) return false;
  const bool kept = KeepForUpdate(toolFolder, log);
  const Updated updated = UpdateAndTest(toolFolder, log, kept, update);
  if (kvx::SessionEnding()) return false;
  if (kept && !updated.settled && Exists(kvx::KeptArchive(toolFolder))) {
    // The archive in place was flushed and tested clean after an update that ended: it holds all
    // the kept one held, and the second name has done its work. Otherwise what the update left
    // (an update that did not end, a test that did not) is settled by what each file holds.
    if (updated.sound) {
      RemoveOwnFile(log, kvx::KeptArchive(toolFolder));
    } else {
      Settle(toolFolder, log, Moment::kThisRun);
    }
  }
  // An archive found damaged is what the run's event says first, even once it is rebuilt whole;
  // the account's counts stay those of the walk and the proof.
  if (found.damaged || updated.damaged) {
    const std::wstring line = Say(Phrase::kArchiveFoundDamaged);
    log.Line(line);
    kvx::TellRunFailed(line);
  }
  return updated.whole;
}

}  // namespace salvadex
