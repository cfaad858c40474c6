#include "backup/prove.h"

#include <windows.h>

#include <cstdio>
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

// True when a copy last written at `written` is newer than its entry, beyond the two seconds of
// the zip format's oldest times: a person's choice, which the update takes. The listing shows
// local time in whole seconds, so the copy's time is read so too.
bool NewerThanEntry(const FILETIME& written, const ArchiveMember& entry) {
  FILETIME local{};
  if (entry.modified == 0 || !::FileTimeToLocalFileTime(&written, &local)) return false;
  const unsigned long long seconds = Count(local) / kTicksPerSecond;
  return seconds > entry.modified / kTicksPerSecond + 2;
}

std::wstring Hex(std::uint32_t crc) {
  wchar_t text[9] = {};
  std::swprintf(text, 9, L"%08X", static_cast<unsigned>(crc));
  return text;
}

// Where the round of re-reading stands: the bucket the next share starts at. A state that cannot
// be read starts the round again, which costs a run a share read once more, nothing else.
unsigned ReadRoundStart(const std::wstring& state) {
  const kvx::unique_hfile file = kvx::OpenToRead(state, kvx::kAnySharing);
  char text[32] = {};
  DWORD got = 0;
  if (!file || !::ReadFile(file.get(), text, sizeof(text) - 1, &got, nullptr)) return 0;
  unsigned start = 0;
  unsigned buckets = 0;
  if (std::sscanf(text, "%u/%u", &start, &buckets) != 2 || buckets != kBuckets) return 0;
  return start % kBuckets;
}

// Keeps where the next share starts, replaced whole by a rename once its bytes are on the disk,
// so that a kill or a power cut leaves the old place or the new one.
void WriteRoundStart(const std::wstring& toolFolder, unsigned next) {
  const std::wstring staging = kvx::BackupStaging(toolFolder);
  ::CreateDirectoryW(kvx::ApiPath(staging).c_str(), nullptr);
  const std::wstring temporary = staging + L"\\proof.next";
  {
    const kvx::unique_hfile file(::CreateFileW(kvx::ApiPath(temporary).c_str(),
                                               GENERIC_WRITE | DELETE, 0, nullptr, CREATE_ALWAYS,
                                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file) {
      const std::string text = std::to_string(next) + "/" + std::to_string(kBuckets) + "\r\n";
      DWORD written = 0;
      const bool placed =
          ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written,
                      nullptr) &&
          written == text.size() && ::FlushFileBuffers(file.get()) &&
          kvx::RenameOpenFile(file.get(), kvx::ProofState(toolFolder), true) == ERROR_SUCCESS;
      static_cast<void>(placed);
    }
  }
  ::DeleteFileW(kvx::ApiPath(temporary).c_str());
  ::RemoveDirectoryW(kvx::ApiPath(staging).c_str());
}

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
    if (size == entry.size) return;
    if (NewerThanEntry(data.ftLastWriteTime, entry)) {
      log_.Line(Say(Phrase::kCopyNewerLeft, {copy}));
      return;
    }
    Wrong(entry,
          Say(Phrase::kCopyWrongSize, {copy, std::to_wstring(size), std::to_wstring(entry.size)}));
  }

  // Between the readings: which buckets this run re-reads.
  void ChooseShare() {
    readWhole_ = scope_ == ProofScope::kWhole ||
                 (total_ <= kReadWholeBytes && counts_.entries <= kReadWholeCopies);
    shareBytes_ = total_;
    if (readWhole_) return;
    start_ = ReadRoundStart(kvx::ProofState(toolFolder_));
    length_ = ShareLength(bytes_, start_, total_);
    shareBytes_ = 0;
    for (unsigned b = 0; b < length_; ++b) shareBytes_ += bytes_[(start_ + b) % kBuckets];
  }

  // The second reading: each entry of the share whose copy passed the first, re-read whole.
  void Reread(const ArchiveMember& entry) {
    if (!IsCopyEntry(entry) || !entry.hasCrc || !InShare(BucketOf(entry.path))) return;
    const std::wstring copy = CopyOf(entry);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(kvx::ApiPath(copy).c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        ((static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow) !=
            entry.size ||
        NewerThanEntry(data.ftLastWriteTime, entry)) {
      return;  // told by the first reading, or a person's newer copy
    }
    DWORD error = ERROR_SUCCESS;
    DWORD waitedMs = 0;
    const kvx::unique_hfile file = kvx::OpenToReadWhenLetGo(copy, error, waitedMs);
    if (!file && kvx::IsSharingError(error)) {
      log_.Line(Say(Phrase::kWaitedForHeld, {copy, kvx::Seconds(waitedMs)}));
      log_.Line(Say(Phrase::kCopyHeldNextRun, {copy}));
      return;
    }
    kvx::Copied read;
    if (file) error = kvx::ReadContent(file.get(), buffer_, read);
    if (!file || error != ERROR_SUCCESS) {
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
      for (const ArchiveMember& entry : wrong_) NotPutRight(CopyOf(entry), error);
    } else {
      kvx::RunArchiver(log_, kvx::ExtractCommandLine(toolFolder_, kvx::BackupArchive(toolFolder_),
                                                     folder, list));
      // The archiver's exit code says only that some entry failed: each is checked on its own.
      if (!kvx::SessionEnding()) {
        for (const ArchiveMember& entry : wrong_) PutOneRight(folder + L"\\" + entry.path, entry);
      }
    }
    kvx::RemoveTree(folder);
    ::DeleteFileW(kvx::ApiPath(list).c_str());
    ::RemoveDirectoryW(kvx::ApiPath(staging).c_str());
  }

  // After the share was read and put right: the next run's share starts where this one ended.
  void MoveRoundOn() {
    if (scope_ == ProofScope::kShare && !readWhole_) {
      WriteRoundStart(toolFolder_, (start_ + length_) % kBuckets);
    }
  }

  ProofCounts& counts() { return counts_; }

 private:
  std::wstring CopyOf(const ArchiveMember& entry) const {
    return mirror_.backupFolder() + L"\\" + entry.path;
  }

  bool InShare(unsigned bucket) const {
    return readWhole_ || (bucket + kBuckets - start_) % kBuckets < length_;
  }

  void Wrong(const ArchiveMember& entry, const std::wstring& line) {
    log_.Line(line);
    counts_.foundWrong++;
    wrong_.push_back(entry);
  }

  // A copy gone: the walk copies its plug-in file again where there is one; otherwise the
  // archive's entry is all that is left of the file, and it goes back into the backup folder.
  void Gone(const ArchiveMember& entry, const std::wstring& copy) {
    if (scope_ == ProofScope::kShare) {
      const std::wstring plugin = mirror_.PluginPath(entry.path);
      if (::GetFileAttributesW(kvx::ApiPath(plugin).c_str()) != INVALID_FILE_ATTRIBUTES) {
        log_.Line(Say(Phrase::kCopyGoneWalkTakes, {copy, plugin}));
        return;
      }
    }
    Wrong(entry, Say(Phrase::kCopyGone, {copy}));
  }

  // The extraction list: each entry to put right. ERROR_SUCCESS or why it could not be written.
  DWORD WriteList(const std::wstring& list) const {
    kvx::ListFileWriter writer(list);
    for (const ArchiveMember& entry : wrong_) writer.Add(entry.path);
    writer.Finish();
    return writer.error();
  }

  void NotPutRight(const std::wstring& copy, DWORD error) {
    log_.Line(Say(Phrase::kCopyNotPutRight, {copy, kvx::ErrorText(error)}));
    counts_.problems++;
  }

  void PutOneRight(const std::wstring& extracted, const ArchiveMember& entry) {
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
    if (!::FlushFileBuffers(file.get())) return NotPutRight(copy, ::GetLastError());
    if (!CreateFolderWithParents(kvx::FolderPart(copy))) return NotPutRight(copy, ::GetLastError());
    // A copy's read-only mark would refuse the rename over it; the right bytes bring their own.
    const DWORD attributes = ::GetFileAttributesW(kvx::ApiPath(copy).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      ::SetFileAttributesW(kvx::ApiPath(copy).c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    DWORD waitedMs = 0;
    DWORD error = kvx::RenameOpenFileWhenLetGo(file.get(), copy, true, waitedMs);
    if (waitedMs > 0) log_.Line(Say(Phrase::kWaitedForHeld, {copy, kvx::Seconds(waitedMs)}));
    if (error == ERROR_NOT_SAME_DEVICE) error = PutBeside(file.get(), copy);
    if (error != ERROR_SUCCESS) return NotPutRight(copy, error);
    log_.Line(Say(Phrase::kCopyPutRight, {copy}));
    counts_.putRight++;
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
  unsigned start_ = 0;
  unsigned length_ = kBuckets;
  std::vector<ArchiveMember> wrong_;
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

ProofCounts ProveBackupFolder(const std::wstring& toolFolder, const kvx::MirrorMap& mirror,
                              kvx::ToolLog& log, ProofScope scope) {
  const std::wstring archive = kvx::BackupArchive(toolFolder);
  if (::GetFileAttributesW(kvx::ApiPath(archive).c_str()) == INVALID_FILE_ATTRIBUTES) return {};
  if (scope == ProofScope::kWhole) log.Line(Say(Phrase::kProofBeforeRebuild));
  Proof proof(toolFolder, mirror, log, scope);
  const bool read =
      kvx::ReadListing(
          log, toolFolder, archive, [&proof](const ArchiveMember& entry) { proof.Hold(entry); },
          [&proof] { proof.ChooseShare(); },
          [&proof](const ArchiveMember& entry) { proof.Reread(entry); }) == kvx::Listed::kWhole;
  // The share's value is read; what follows (the walk, the archiver) has no total.
  kvx::ShowProgressMarquee();
  if (kvx::SessionEnding()) return proof.counts();
  if (!read) {
    log.Line(Say(Phrase::kProofNotListed));
    return proof.counts();
  }
  proof.counts().listed = true;
  if (scope == ProofScope::kShare) proof.TellLacked();
  proof.PutRight();
  if (kvx::SessionEnding()) return proof.counts();
  proof.MoveRoundOn();
  if (scope == ProofScope::kWhole) LogProof(log, proof.counts());
  return proof.counts();
}

void LogProof(kvx::ToolLog& log, const ProofCounts& counts) {
  if (!counts.listed) return;
  log.Line(Say(Phrase::kProofCounts,
               {std::to_wstring(counts.entries), std::to_wstring(counts.reread),
                std::to_wstring(counts.rereadBytes), std::to_wstring(counts.putRight),
                std::to_wstring(counts.foundWrong)}));
}

}  // namespace salvadex
