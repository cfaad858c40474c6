#include "backup/prove.h"

#include <windows.h>

#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "backup/walk.h"
#include "common/archiver.h"
#include "common/digests.h"
#include "common/durable.h"
#include "common/file_copy.h"
#include "common/files.h"
#include "common/held.h"
#include "common/layout.h"
#include "common/list_file.h"
#include "common/listing.h"
#include "common/phrases.h"
#include "common/progress.h"
#include "common/tool_run.h"
#include "common/tree.h"

namespace salvadex {

using kvx::ArchiveMember;
using kvx::Phrase;
using kvx::Say;

namespace {

constexpr unsigned long long kTicksPerSecond = 10'000'000;

// An entry that stands for a copy in the backup folder: a file whose name is safe to join onto
// the backup folder and names exactly one file there, and neither one of the tools' own nor below
// a folder of such a name.
bool IsCopyEntry(const ArchiveMember& entry) {
  return !entry.folder && kvx::IsSafeMemberPath(entry.path) &&
         !kvx::HasCharacterNoWindowsNameHolds(entry.path) && !kvx::HasToolsOwnName(entry.path);
}

unsigned long long Count(const FILETIME& time) {
  return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// The zip's oldest times count in steps of two seconds; the listing shows whole seconds.
constexpr long long kZipSlackSeconds = 2;
constexpr long long kHourSeconds = 3600;

// How a copy's time stands against its entry's: kHourOff is as the entry, an hour off a local time.
enum class Dated { kAsEntry, kHourOff, kBefore, kAfter };

// How the copy last written at `written` (UTC) is dated against its entry: the one place that
// tells which copy may be wrong. Within the zip's two seconds the copy bears its entry's own time:
// the copy of the entry, or one changed behind the tools' backs with its times kept. Any other
// time, older or newer, was given by the walk (a plug-in file older than its entry) or by a
// person, and the update takes that copy. The listing shows the entry's time as local time with
// today's UTC offset, which taken back with the same offset gives the entry's UTC time where it
// carries one. An entry with only the zip's local DOS time was recorded with the offset of its
// day, which a change to or from daylight saving moves by an hour since: a copy an hour off such
// an entry is dated as the entry, so that a cut copy never passes for a new one. The archiver's
// update sees it an hour off all the same and takes it: only a copy re-read right may go in. An
// entry without a time is dated as its copy.
Dated DatedAgainst(const FILETIME& written, const ArchiveMember& entry) {
  const FILETIME listed{static_cast<DWORD>(entry.modified),
                        static_cast<DWORD>(entry.modified >> 32)};
  FILETIME recorded{};
  if (entry.modified == 0 || !::LocalFileTimeToFileTime(&listed, &recorded)) {
    return Dated::kAsEntry;
  }
  const long long apart = static_cast<long long>(Count(written) / kTicksPerSecond) -
                          static_cast<long long>(Count(recorded) / kTicksPerSecond);
  const long long distance = apart < 0 ? -apart : apart;
  if (distance <= kZipSlackSeconds) return Dated::kAsEntry;
  if (!entry.utcTime && distance >= kHourSeconds - kZipSlackSeconds &&
      distance <= kHourSeconds + kZipSlackSeconds) {
    return Dated::kHourOff;
  }
  return apart > 0 ? Dated::kAfter : Dated::kBefore;
}

std::wstring Hex(std::uint32_t crc) {
  wchar_t text[9] = {};
  std::swprintf(text, 9, L"%08X", static_cast<unsigned>(crc));
  return text;
}

// The longest text a state file holds: its first line and every bucket on the second.
constexpr size_t kPlaceTextLimit = 32 + kBuckets * 5;

bool IsFolder(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(kvx::ApiPath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Where a folder holds a state file's name, the system says only "access denied": the log says
// what is there.
std::wstring WhyNot(const std::wstring& path, DWORD error) {
  return IsFolder(path) ? Say(Phrase::kFolderHoldsTheName) : kvx::ErrorText(error);
}

void LogWait(kvx::ToolLog& log, const std::wstring& path, const kvx::HeldWait& wait) {
  if (wait.waitedMs == 0) return;
  log.Line(Say(wait.sharing ? Phrase::kWaitedForHeld : Phrase::kWaitedAccessDenied,
               {path, kvx::Seconds(wait.waitedMs)}));
}

// Reads the open file into `text`, up to `limit` bytes; ERROR_SUCCESS or the error.
DWORD ReadUpTo(HANDLE file, size_t limit, std::string& text) {
  text.assign(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    DWORD now = 0;
    if (!::ReadFile(file, text.data() + got, static_cast<DWORD>(limit - got), &now, nullptr)) {
      return ::GetLastError();
    }
    if (now == 0) break;
    got += now;
  }
  text.resize(got);
  return ERROR_SUCCESS;
}

// What one state file gave.
struct PlaceRead {
  bool there = false;  // something holds its name
  std::optional<RoundPlace> place;
  std::wstring why;  // why a file there gave no place; empty where it holds none
};

PlaceRead ReadPlaceFile(const std::wstring& path, kvx::ToolLog& log) {
  PlaceRead read;
  if (::GetFileAttributesW(kvx::ApiPath(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return read;
    read.there = true;
    read.why = kvx::ErrorText(error);
    return read;
  }
  read.there = true;
  if (IsFolder(path)) {
    read.why = Say(Phrase::kFolderHoldsTheName);
    return read;
  }
  kvx::unique_hfile file;
  kvx::HeldWait wait;
  DWORD error = kvx::RetryWhileHeld(
      [&] {
        file = kvx::OpenToRead(path, kvx::kAnySharing);
        return file ? ERROR_SUCCESS : ::GetLastError();
      },
      wait);
  LogWait(log, path, wait);
  std::string text;
  if (error == ERROR_SUCCESS) error = ReadUpTo(file.get(), kPlaceTextLimit + 1, text);
  if (error != ERROR_SUCCESS) {
    read.why = kvx::ErrorText(error);
    return read;
  }
  read.place = ParseRoundPlace(text);
  return read;
}

// Renames the open file over `target`, our own state file: its read-only mark is no refusal, a
// folder of its name is one that no wait mends, and another program that holds it is waited for.
DWORD RenameOverPlaceFile(HANDLE file, const std::wstring& target, kvx::ToolLog& log) {
  if (IsFolder(target)) return ERROR_ACCESS_DENIED;
  const DWORD attributes = ::GetFileAttributesW(kvx::ApiPath(target).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    ::SetFileAttributesW(kvx::ApiPath(target).c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  kvx::HeldWait wait;
  const DWORD error =
      kvx::RetryWhileHeld([&] { return kvx::RenameOpenFile(file, target, true); }, wait);
  LogWait(log, target, wait);
  return error;
}

// Writes `text` whole under `target`: into a file of the staging folder, put on the disk, then
// renamed over the target, so that a kill or a power cut leaves the old text or the new one.
// ERROR_SUCCESS or the error.
DWORD WritePlaceFile(const std::wstring& toolFolder, const std::wstring& target,
                     const std::string& text, kvx::ToolLog& log) {
  if (IsFolder(target)) return ERROR_ACCESS_DENIED;
  const std::wstring staging = kvx::BackupStaging(toolFolder);
  ::CreateDirectoryW(kvx::ApiPath(staging).c_str(), nullptr);
  const std::wstring temporary = staging + L"\\proof.next";
  DWORD error = ERROR_SUCCESS;
  {
    const kvx::unique_hfile file(::CreateFileW(kvx::ApiPath(temporary).c_str(),
                                               GENERIC_WRITE | DELETE, 0, nullptr, CREATE_ALWAYS,
                                               FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (!file) {
      error = ::GetLastError();
    } else if (!::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written,
                            nullptr)) {
      error = ::GetLastError();
    } else if (written != text.size()) {
      error = ERROR_DISK_FULL;
    } else if (!::FlushFileBuffers(file.get())) {
      error = ::GetLastError();
    } else {
      error = RenameOverPlaceFile(file.get(), target, log);
    }
  }
  if (error != ERROR_SUCCESS) ::DeleteFileW(kvx::ApiPath(temporary).c_str());
  ::RemoveDirectoryW(kvx::ApiPath(staging).c_str());
  return error;
}

// The place of the round, read from its state files and kept there, with what could not be said
// in the log and counted among the proof's problems.
//
// Where the state file's own name cannot be replaced, the place goes to its second name, so that
// the round moves on whatever sits at the first (every run reads the second before the first).
// Nothing else every run reads would serve: the archive's own time stays as it was through an
// update with nothing to change, and a clock can be set back.
// The second name, where it holds a place, is always the later of the two: a new place goes into
// it before it takes the first name by one rename, so that no kill, power cut or refused step
// leaves an older place there beside a newer one under the first name.
class RoundState {
 public:
  RoundState(const std::wstring& toolFolder, kvx::ToolLog& log, size_t& problems)
      : toolFolder_(toolFolder), log_(log), problems_(problems) {}

  // Where the round stands: the second name's place, else the first's, else the round starts
  // again, and each file that is there and gave no place is said.
  RoundPlace Read() {
    const std::wstring own = kvx::ProofState(toolFolder_);
    const std::wstring spare = kvx::SpareProofState(toolFolder_);
    const PlaceRead spareRead = ReadPlaceFile(spare, log_);
    spareIsLater_ = spareRead.place.has_value();
    if (spareRead.place) return *spareRead.place;
    const PlaceRead ownRead = ReadPlaceFile(own, log_);
    if (ownRead.place) return *ownRead.place;
    bool said = false;
    for (const auto& [path, read] : {std::pair{own, ownRead}, std::pair{spare, spareRead}}) {
      if (!read.there) continue;
      log_.Line(read.why.empty() ? Say(Phrase::kRoundPlaceGarbled, {path})
                                 : Say(Phrase::kRoundPlaceNotRead, {path, read.why}));
      said = true;
    }
    if (said) problems_++;
    return {};
  }

  // Keeps `place` for the next run, after Read().
  void Keep(const RoundPlace& place) {
    const std::string text = RoundPlaceText(place);
    const std::wstring own = kvx::ProofState(toolFolder_);
    const std::wstring spare = kvx::SpareProofState(toolFolder_);
    if (spareIsLater_) {
      DWORD error = WritePlaceFile(toolFolder_, spare, text, log_);
      if (error == ERROR_SUCCESS) return MoveSpareOver(own, spare);
      NotKept(spare, error);
      // An older place under the second name would be taken for the later: it goes first.
      if (!::DeleteFileW(kvx::ApiPath(spare).c_str())) return Stays();
    }
    DWORD error = WritePlaceFile(toolFolder_, own, text, log_);
    if (error == ERROR_SUCCESS) {
      // What is left under the second name holds no place (nothing or garbage): taken away.
      ::DeleteFileW(kvx::ApiPath(spare).c_str());
      return;
    }
    NotKept(own, error);
    error = WritePlaceFile(toolFolder_, spare, text, log_);
    if (error != ERROR_SUCCESS) {
      NotKept(spare, error);
      return Stays();
    }
    log_.Line(Say(Phrase::kRoundPlaceKeptBeside, {spare}));
  }

 private:
  void MoveSpareOver(const std::wstring& own, const std::wstring& spare) {
    DWORD error = ERROR_SUCCESS;
    {
      const kvx::unique_hfile file(
          kvx::OpenToRead(spare, FILE_SHARE_READ | FILE_SHARE_DELETE, DELETE));
      error = file ? RenameOverPlaceFile(file.get(), own, log_) : ::GetLastError();
    }
    if (error == ERROR_SUCCESS) return;
    NotKept(own, error);
    log_.Line(Say(Phrase::kRoundPlaceKeptBeside, {spare}));
  }

  // Each run that cannot keep its place under the first name counts one problem.
  void NotKept(const std::wstring& path, DWORD error) {
    log_.Line(Say(Phrase::kRoundPlaceNotKept, {path, WhyNot(path, error)}));
    if (!counted_) problems_++;
    counted_ = true;
  }

  void Stays() { log_.Line(Say(Phrase::kRoundPlaceStays)); }

  const std::wstring toolFolder_;
  kvx::ToolLog& log_;
  size_t& problems_;
  bool spareIsLater_ = false;
  bool counted_ = false;
};

// One proof: the listing read twice as the archiver wrote it, first to hold every entry against
// its copy by name, size and time and to weigh the round's buckets, then to re-read the share.
class Proof {
 public:
  Proof(const std::wstring& toolFolder, const kvx::MirrorMap& mirror, kvx::ToolLog& log,
        ProofScope scope)
      : toolFolder_(toolFolder), mirror_(mirror), log_(log), scope_(scope) {}

  // The first reading: every entry by name, size and time.
  void Hold(const ArchiveMember& entry) {
    if (!IsCopyEntry(entry)) return;
    counts_.entries++;
    listed_.Insert(kvx::Digest(kvx::NameKey(entry.path)));
    bytes_[BucketOf(entry.path)] += entry.size;
    total_ += entry.size;
    const std::wstring copy = CopyOf(entry);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(kvx::ApiPath(copy).c_str(), GetFileExInfoStandard, &data)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return Gone(entry, copy);
      return Wrong(entry, Say(Phrase::kCopyUnreadable, {copy, kvx::ErrorText(error)}));
    }
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      log_.Line(Say(Phrase::kCopyNotAFile, {copy}));
      counts_.problems++;
      return;
    }
    const unsigned long long size =
        (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    const Dated dated = DatedAgainst(data.ftLastWriteTime, entry);
    if (dated == Dated::kBefore || dated == Dated::kAfter) {
      return DatedOtherwise(copy, dated, size != entry.size);
    }
    if (size == entry.size) return;
    Wrong(entry,
          Say(Phrase::kCopyWrongSize, {copy, std::to_wstring(size), std::to_wstring(entry.size)}));
  }

  // Between the readings: which buckets this run re-reads, from where the round stands on, and
  // those whose copies the last run could not read.
  void ChooseShare() {
    readWhole_ = scope_ == ProofScope::kWhole ||
                 (total_ <= kReadWholeBytes && counts_.entries <= kReadWholeCopies);
    shareBytes_ = total_;
    if (readWhole_) return;
    place_ = round_.Read();
    start_ = place_.start;
    length_ = ShareLength(bytes_, start_, total_);
    shareBytes_ = 0;
    for (unsigned b = 0; b < kBuckets; ++b) {
      if (InShare(b)) shareBytes_ += bytes_[b];
    }
  }

  // The second reading: each entry of the share whose copy passed the first, re-read whole.
  void Reread(const ArchiveMember& entry) {
    if (!IsCopyEntry(entry) || !entry.hasCrc) return;
    const bool inShare = InShare(BucketOf(entry.path));
    // Every entry the archiver writes carries its UTC time: only another tool's zip costs this.
    if (!inShare && entry.utcTime) return;
    const std::wstring copy = CopyOf(entry);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(kvx::ApiPath(copy).c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        ((static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow) !=
            entry.size) {
      return;  // told by the first reading, or a copy the update takes
    }
    const Dated dated = DatedAgainst(data.ftLastWriteTime, entry);
    if (dated == Dated::kBefore || dated == Dated::kAfter) return;
    if (!inShare) {
      if (dated == Dated::kHourOff) Unread(entry, copy);
      return;
    }
    DWORD error = ERROR_SUCCESS;
    DWORD waitedMs = 0;
    const kvx::unique_hfile file = kvx::OpenToReadWhenLetGo(copy, error, waitedMs);
    if (!file && kvx::IsSharingError(error)) {
      log_.Line(Say(Phrase::kWaitedForHeld, {copy, kvx::Seconds(waitedMs)}));
      log_.Line(Say(Phrase::kCopyHeldNextRun, {copy}));
      if (dated == Dated::kHourOff) Unread(entry, copy);
      unread_.set(BucketOf(entry.path));
      return;
    }
    kvx::Copied read;
    if (file) error = kvx::ReadContent(file.get(), buffer_, read);
    if (!file || error != ERROR_SUCCESS) {
      // Put right from the archive, it is read again by the next run all the same.
      unread_.set(BucketOf(entry.path));
      return Wrong(entry, Say(Phrase::kCopyUnreadable, {copy, kvx::ErrorText(error)}));
    }
    counts_.reread++;
    counts_.rereadBytes += read.size;
    kvx::ShowProgressValue(counts_.rereadBytes, shareBytes_);
    if (read.size != entry.size || read.crc != entry.crc) {
      Wrong(entry, Say(Phrase::kCopyWrongContent, {copy, Hex(read.crc), Hex(entry.crc)}));
    }
  }

  // After a whole listing: the copies the archive lacks, which the update is about to take.
  void TellLacked() {
    kvx::TreeVisitor visitor;
    visitor.file = [this](const std::wstring& relative, const WIN32_FIND_DATAW&) {
      if (kvx::HasToolsOwnName(relative)) return;
      if (listed_.Holds(kvx::Digest(kvx::NameKey(relative)))) return;
      counts_.lacked++;
      log_.Line(Say(Phrase::kCopyLacked, {mirror_.backupFolder() + L"\\" + relative}));
    };
    kvx::WalkTree(mirror_.backupFolder(), visitor);
  }

  // Each copy found wrong, from its entry: extracted, checked, put on the disk, renamed over it.
  void PutRight() {
    if (wrong_.empty()) return;
    const std::wstring staging = kvx::BackupStaging(toolFolder_);
    const std::wstring folder = staging + L"\\proof";
    const std::wstring list = staging + L"\\proof.list";
    kvx::RemoveTree(folder);
    const DWORD error =
        CreateFolderWithParents(folder) ? WriteList(list) : static_cast<DWORD>(::GetLastError());
    if (error != ERROR_SUCCESS) {
      for (const WrongCopy& wrong : wrong_) NotPutRight(wrong, error);
    } else {
      kvx::RunArchiver(log_, kvx::ExtractCommandLine(toolFolder_, kvx::BackupArchive(toolFolder_),
                                                     folder, list));
      // The archiver's exit code says only that some entry failed: each is checked on its own.
      if (!kvx::SessionEnding()) {
        for (WrongCopy& wrong : wrong_) PutOneRight(folder + L"\\" + wrong.entry.path, wrong);
      }
    }
    kvx::RemoveTree(folder);
    ::DeleteFileW(kvx::ApiPath(list).c_str());
    ::RemoveDirectoryW(kvx::ApiPath(staging).c_str());
  }

  // After the share was read and put right: the next run's share starts where this one ended,
  // and the copies this run could not read or found wrong are read again by the next, so that one
  // that could not be put right (held, a full volume) is tried again then, and one put right is
  // seen to be right. A run that re-read every copy leaves the round where it stood, but for
  // those.
  void MoveRoundOn() {
    if (scope_ != ProofScope::kShare) return;
    for (const WrongCopy& wrong : wrong_) unread_.set(BucketOf(wrong.entry.path));
    if (readWhole_) {
      if (unread_.none()) return;
      place_ = round_.Read();
    } else {
      place_.start = (start_ + length_) % kBuckets;
    }
    place_.unread = unread_;
    round_.Keep(place_);
  }

  ProofCounts& counts() { return counts_; }

  // A listing that gave out: nothing is put right, and the copies found wrong before it did stay
  // out of the update all the same, each a problem, as the listing is. An archiver that could not
  // be started is the update's problem too, counted there.
  ProofCounts NotListed(kvx::Listed listed) const {
    log_.Line(Say(Phrase::kProofNotListed));
    ProofCounts result = Result();
    result.problems += result.leftOut.size();
    if (listed != kvx::Listed::kNotStarted) result.problems++;
    return result;
  }

  // The counts, with every copy found wrong and not put right (a session's end cut the repair
  // short, too), which the update leaves out: its bytes never reach the archive. A copy gone
  // has none to leave out.
  ProofCounts Result() const {
    ProofCounts result = counts_;
    for (const WrongCopy& wrong : wrong_) {
      if (!wrong.putRight && !wrong.gone) result.leftOut.push_back(wrong.entry.path);
    }
    return result;
  }

 private:
  std::wstring CopyOf(const ArchiveMember& entry) const {
    return mirror_.backupFolder() + L"\\" + entry.path;
  }

  bool InShare(unsigned bucket) const {
    return readWhole_ || (bucket + kBuckets - start_) % kBuckets < length_ ||
           place_.unread.test(bucket);
  }

  // A copy found wrong: whether it is gone, and whether it was put right.
  struct WrongCopy {
    ArchiveMember entry;
    bool gone = false;
    bool putRight = false;
  };

  void Wrong(const ArchiveMember& entry, const std::wstring& line, bool gone = false) {
    log_.Line(line);
    counts_.foundWrong++;
    wrong_.push_back(WrongCopy{entry, gone});
  }

  // A copy an hour off its entry's local time that this run did not re-read: the archiver's update
  // would take it as newer or older, and nothing vouches for its bytes.
  void Unread(const ArchiveMember& entry, const std::wstring& copy) {
    log_.Line(Say(Phrase::kCopyHourOffUnread, {copy}));
    counts_.unread.push_back(entry.path);
    counts_.problems++;
  }

  // A copy dated otherwise than its entry: the update takes it, even dated before the entry.
  void DatedOtherwise(const std::wstring& copy, Dated dated, bool sizeDiffers) {
    if (dated == Dated::kBefore) counts_.olderCopies = true;
    if (!sizeDiffers) return;
    log_.Line(
        Say(dated == Dated::kAfter ? Phrase::kCopyNewerLeft : Phrase::kCopyOlderTaken, {copy}));
  }

  // A copy gone: the walk copies its plug-in file again where there is one; otherwise the
  // archive's entry is all that is left of the file, and it goes back into the backup folder.
  void Gone(const ArchiveMember& entry, const std::wstring& copy) {
    if (scope_ == ProofScope::kShare) {
      const std::wstring plugin = mirror_.PluginPath(entry.path);
      if (::GetFileAttributesW(kvx::ApiPath(plugin).c_str()) != INVALID_FILE_ATTRIBUTES) {
        log_.Line(Say(Phrase::kCopyGoneWalkTakes, {copy, plugin}));
        // The plug-in file may be older than its entry: a version the host swapped back in.
        counts_.olderCopies = true;
        counts_.copiedAgain = true;
        return;
      }
    }
    Wrong(entry, Say(Phrase::kCopyGone, {copy}), true);
  }

  // The extraction list: each entry to put right. ERROR_SUCCESS or why it could not be written.
  DWORD WriteList(const std::wstring& list) const {
    kvx::ListFileWriter writer(list);
    for (const WrongCopy& wrong : wrong_) writer.Add(wrong.entry.path);
    writer.Finish();
    return writer.error();
  }

  void NotPutRight(const WrongCopy& wrong, DWORD error) {
    log_.Line(Say(Phrase::kCopyNotPutRight, {CopyOf(wrong.entry), kvx::ErrorText(error)}));
    counts_.problems++;
  }

  void PutOneRight(const std::wstring& extracted, WrongCopy& wrong) {
    const ArchiveMember& entry = wrong.entry;
    const std::wstring copy = CopyOf(entry);
    // Opened as a flush needs it; a read-only mark the entry brought is kept.
    const kvx::unique_hfile file = kvx::OpenToFlush(extracted, GENERIC_READ | DELETE, 0);
    kvx::Copied read;
    if (!file || kvx::ReadContent(file.get(), buffer_, read) != ERROR_SUCCESS ||
        read.size != entry.size || (entry.hasCrc && read.crc != entry.crc)) {
      log_.Line(Say(Phrase::kEntryNotExtracted, {copy}));
      counts_.problems++;
      return;
    }
    if (!::FlushFileBuffers(file.get())) return NotPutRight(wrong, ::GetLastError());
    if (!CreateFolderWithParents(kvx::FolderPart(copy))) {
      return NotPutRight(wrong, ::GetLastError());
    }
    // A copy's read-only mark would refuse the rename over it; the right bytes bring their own.
    const DWORD attributes = ::GetFileAttributesW(kvx::ApiPath(copy).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      ::SetFileAttributesW(kvx::ApiPath(copy).c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    DWORD waitedMs = 0;
    DWORD error = kvx::RenameOpenFileWhenLetGo(file.get(), copy, true, waitedMs);
    if (waitedMs > 0) log_.Line(Say(Phrase::kWaitedForHeld, {copy, kvx::Seconds(waitedMs)}));
    if (error == ERROR_NOT_SAME_DEVICE) error = PutBeside(file.get(), copy);
    if (error != ERROR_SUCCESS) return NotPutRight(wrong, error);
    log_.Line(Say(Phrase::kCopyPutRight, {copy}));
    counts_.putRight++;
    wrong.putRight = true;
  }

  // Where the backup folder lies on another volume: the right bytes are copied beside the copy
  // first, put on the disk, and renamed over it from there, with the entry's times.
  DWORD PutBeside(HANDLE extracted, const std::wstring& copy) {
    const std::wstring beside = kvx::FolderPart(copy) + kvx::kBackupBesideName;
    FILETIME created{}, accessed{}, written{};
    ::GetFileTime(extracted, &created, &accessed, &written);
    DWORD error = ERROR_SUCCESS;
    {
      const kvx::unique_hfile to(::CreateFileW(kvx::ApiPath(beside).c_str(), GENERIC_WRITE | DELETE,
                                               0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                               nullptr));
      if (!to) return ::GetLastError();
      if (!::SetFilePointerEx(extracted, LARGE_INTEGER{}, nullptr, FILE_BEGIN)) {
        error = ::GetLastError();
      }
      if (error == ERROR_SUCCESS) error = kvx::CopyContent(extracted, to.get(), buffer_);
      if (error == ERROR_SUCCESS && !::SetFileTime(to.get(), &created, &accessed, &written)) {
        error = ::GetLastError();
      }
      if (error == ERROR_SUCCESS && !::FlushFileBuffers(to.get())) error = ::GetLastError();
      if (error == ERROR_SUCCESS) error = kvx::RenameOpenFile(to.get(), copy, true);
    }
    if (error != ERROR_SUCCESS) ::DeleteFileW(kvx::ApiPath(beside).c_str());
    return error;
  }

  const std::wstring toolFolder_;
  const kvx::MirrorMap& mirror_;
  kvx::ToolLog& log_;
  const ProofScope scope_;
  ProofCounts counts_;
  kvx::DigestSet listed_;
  unsigned long long bytes_[kBuckets] = {};
  unsigned long long total_ = 0;
  unsigned long long shareBytes_ = 0;  // what the share's entries recorded
  bool readWhole_ = true;
  RoundState round_{toolFolder_, log_, counts_.problems};
  RoundPlace place_;
  unsigned start_ = 0;
  unsigned length_ = kBuckets;
  std::bitset<kBuckets> unread_;  // buckets holding a copy this run could not read or found wrong
  std::vector<WrongCopy> wrong_;
  std::vector<char> buffer_;
};

}  // namespace

unsigned BucketOf(const std::wstring& relative) {
  // The name's digest, its bits mixed so that its top bits spread like the rest.
  std::uint64_t digest = kvx::Digest(kvx::NameKey(relative));
  digest ^= digest >> 33;
  digest *= 0xff51afd7ed558ccdull;
  digest ^= digest >> 33;
  return static_cast<unsigned>(digest >> 52) % kBuckets;
}

unsigned ShareLength(const unsigned long long (&bytes)[kBuckets], unsigned start,
                     unsigned long long total) {
  const unsigned long long share = (total + kRoundRuns - 1) / kRoundRuns;
  unsigned long long taken = 0;
  unsigned length = 0;
  while (length < kBuckets) {
    taken += bytes[(start + length) % kBuckets];
    ++length;
    if (taken >= share) break;
  }
  return length;
}

std::string RoundPlaceText(const RoundPlace& place) {
  std::string text = std::to_string(place.start) + "/" + std::to_string(kBuckets) + "\r\n";
  if (place.unread.none()) return text;
  std::string unread;
  for (unsigned b = 0; b < kBuckets; ++b) {
    if (!place.unread.test(b)) continue;
    if (!unread.empty()) unread += " ";
    unread += std::to_string(b);
  }
  return text + unread + "\r\n";
}

namespace {

// A number of at most four digits at `at` (no bucket count or bucket needs more), moved past.
std::optional<unsigned> SmallNumber(std::string_view text, size_t& at) {
  unsigned value = 0;
  const size_t from = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - from < 4) {
    value = value * 10 + static_cast<unsigned>(text[at] - '0');
    ++at;
  }
  const bool longer = at < text.size() && text[at] >= '0' && text[at] <= '9';
  if (at == from || longer) return std::nullopt;
  return value;
}

// A line's end at `at` ("\r\n" or "\n"), moved past; the text's end counts as one.
bool LineEnd(std::string_view text, size_t& at) {
  if (at == text.size()) return true;
  if (text.substr(at, 2) == "\r\n") {
    at += 2;
    return true;
  }
  if (text[at] != '\n') return false;
  ++at;
  return true;
}

}  // namespace

std::optional<RoundPlace> ParseRoundPlace(std::string_view text) {
  size_t at = 0;
  const std::optional<unsigned> start = SmallNumber(text, at);
  if (!start || *start >= kBuckets || text.substr(at, 1) != "/") return std::nullopt;
  ++at;
  const std::optional<unsigned> buckets = SmallNumber(text, at);
  if (!buckets || *buckets != kBuckets || !LineEnd(text, at)) return std::nullopt;
  RoundPlace place;
  place.start = *start;
  while (at < text.size()) {
    const std::optional<unsigned> bucket = SmallNumber(text, at);
    if (!bucket || *bucket >= kBuckets || place.unread.test(*bucket)) return std::nullopt;
    place.unread.set(*bucket);
    if (text.substr(at, 1) == " ") {
      ++at;
    } else if (!LineEnd(text, at) || at != text.size()) {
      return std::nullopt;
    }
  }
  return place;
}

ProofCounts ProveBackupFolder(const std::wstring& toolFolder, const kvx::MirrorMap& mirror,
                              kvx::ToolLog& log, ProofScope scope) {
  const std::wstring archive = kvx::BackupArchive(toolFolder);
  if (::GetFileAttributesW(kvx::ApiPath(archive).c_str()) == INVALID_FILE_ATTRIBUTES) return {};
  if (scope == ProofScope::kWhole) log.Line(Say(Phrase::kProofBeforeRebuild));
  Proof proof(toolFolder, mirror, log, scope);
  const kvx::Listed listed = kvx::ReadListing(
      log, toolFolder, archive, [&proof](const ArchiveMember& entry) { proof.Hold(entry); },
      [&proof] { proof.ChooseShare(); },
      [&proof](const ArchiveMember& entry) { proof.Reread(entry); });
  // The share's value is read; what follows (the walk, the archiver) has no total.
  kvx::ShowProgressMarquee();
  if (kvx::SessionEnding()) return proof.Result();
  if (listed != kvx::Listed::kWhole) return proof.NotListed(listed);
  proof.counts().listed = true;
  if (scope == ProofScope::kShare) proof.TellLacked();
  proof.PutRight();
  if (kvx::SessionEnding()) return proof.Result();
  proof.MoveRoundOn();
  if (scope == ProofScope::kWhole) LogProof(log, proof.counts());
  return proof.Result();
}

namespace {

std::wstring LeaveOutList(const std::wstring& toolFolder) {
  return kvx::BackupStaging(toolFolder) + L"\\update.leave";
}

}  // namespace

std::optional<kvx::UpdateChoices> UpdateChoicesAfter(const std::wstring& toolFolder,
                                                     kvx::ToolLog& log, const ProofCounts& proof) {
  kvx::UpdateChoices choices;
  choices.takeOlder = proof.olderCopies;
  // Without the whole listing, a copy cut short with its times kept may have gone unseen.
  choices.takeSameTime = proof.listed && proof.copiedAgain;
  if (proof.leftOut.empty() && proof.unread.empty()) return choices;
  const std::wstring staging = kvx::BackupStaging(toolFolder);
  ::CreateDirectoryW(kvx::ApiPath(staging).c_str(), nullptr);
  choices.leaveOut = LeaveOutList(toolFolder);
  DWORD error = ERROR_SUCCESS;
  {
    kvx::ListFileWriter writer(choices.leaveOut);
    for (const std::wstring& path : proof.leftOut) writer.Add(path);
    for (const std::wstring& path : proof.unread) writer.Add(path);
    writer.Finish();
    error = writer.error();
  }
  if (error != ERROR_SUCCESS) {
    log.Line(Say(Phrase::kLeaveOutListNotWritten, {choices.leaveOut, kvx::ErrorText(error)}));
    RemoveLeaveOutList(toolFolder);
    return std::nullopt;
  }
  for (const std::wstring& path : proof.leftOut) {
    log.Line(Say(Phrase::kCopyLeftOut, {kvx::BackupFolder(toolFolder) + L"\\" + path}));
  }
  return choices;
}

void RemoveLeaveOutList(const std::wstring& toolFolder) {
  ::DeleteFileW(kvx::ApiPath(LeaveOutList(toolFolder)).c_str());
  ::RemoveDirectoryW(kvx::ApiPath(kvx::BackupStaging(toolFolder)).c_str());
}

void LogProof(kvx::ToolLog& log, const ProofCounts& counts) {
  if (!counts.listed) return;
  log.Line(Say(Phrase::kProofCounts,
               {std::to_wstring(counts.entries), std::to_wstring(counts.reread),
                std::to_wstring(counts.rereadBytes), std::to_wstring(counts.putRight),
                std::to_wstring(counts.foundWrong)}));
}

}  // namespace salvadex
