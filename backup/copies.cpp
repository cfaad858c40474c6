#include "backup/copies.h"

#include "common/durable.h"
#include "common/file_copy.h"
#include "common/files.h"
#include "common/held.h"
#include "common/layout.h"
#include "common/paths.h"
#include "common/tree.h"

namespace salvadex {

using kvx::ApiPath;

namespace {

// Copies staged before their flush and renames: one flush of the disk's cache serves them all.
// Enough to make that flush rare, few enough to hold their handles open (256 took about 5 % less
// than 64 on a first backup under Wine).
constexpr size_t kBatchFiles = 256;
constexpr unsigned long long kBatchBytes = 64ull << 20;

// The attributes a copy takes from its source, as a plain copy of the file would.
constexpr DWORD kCopiedAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                    FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Gives the open file `to` the times (and the attributes other than the archive mark, which a new
// file has) of the file `entry` lists.
DWORD TakeTimesAndAttributes(HANDLE to, const WIN32_FIND_DATAW& entry) {
  // Most files carry no attribute a new file lacks: their times alone are the cheaper call.
  const DWORD attributes = entry.dwFileAttributes & kCopiedAttributes;
  if ((attributes & ~FILE_ATTRIBUTE_ARCHIVE) == 0) {
    return ::SetFileTime(to, nullptr, &entry.ftLastAccessTime, &entry.ftLastWriteTime)
               ? ERROR_SUCCESS
               : ::GetLastError();
  }
  FILE_BASIC_INFO basic{};
  basic.LastAccessTime.LowPart = entry.ftLastAccessTime.dwLowDateTime;
  basic.LastAccessTime.HighPart = static_cast<LONG>(entry.ftLastAccessTime.dwHighDateTime);
  basic.LastWriteTime.LowPart = entry.ftLastWriteTime.dwLowDateTime;
  basic.LastWriteTime.HighPart = static_cast<LONG>(entry.ftLastWriteTime.dwHighDateTime);
  basic.FileAttributes = attributes;
  return ::SetFileInformationByHandle(to, FileBasicInfo, &basic, sizeof(basic)) ? ERROR_SUCCESS
                                                                                : ::GetLastError();
}

// Gives the open file `file` the attributes a copy takes; a new file has the archive mark.
void SetAttributes(HANDLE file, DWORD attributes) {
  if ((attributes & ~FILE_ATTRIBUTE_ARCHIVE) == 0) return;
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = attributes;
  ::SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof(basic));
}

}  // namespace

Place WhatIsAt(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(ApiPath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Place::kNothing;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Place::kOther;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && kvx::IsLinkAt(path)) {
    return Place::kOther;
  }
  return Place::kFile;
}

std::wstring NameListedFor(const std::wstring& path) {
  const std::wstring wanted = path.substr(kvx::FolderPart(path).size());
  WIN32_FIND_DATAW entry{};
  const kvx::unique_hfind find(::FindFirstFileExW(ApiPath(path).c_str(), FindExInfoBasic, &entry,
                                                  FindExSearchNameMatch, nullptr, 0));
  if (!find) return std::wstring();
  const std::wstring first = entry.cFileName;
  do {
    if (wanted == entry.cFileName) return wanted;
  } while (::FindNextFileW(find.get(), &entry));
  return first;
}

MirrorCopies::MirrorCopies(const std::wstring& staging, const std::wstring& backupFolder,
                           WalkCounts& counts, WalkProblems* problems)
    : staging_(staging), backupFolder_(backupFolder), counts_(counts), problems_(problems) {}

void MirrorCopies::Begin() {
  // A walk cut short while it copied beside their places may have left a copy waiting beside
  // one: its mark in the staging folder tells, and the backup folder is cleared of them.
  if (::GetFileAttributesW(ApiPath(BesideMark()).c_str()) != INVALID_FILE_ATTRIBUTES) {
    RemoveLeftoversBeside();
  }
  kvx::RemoveTree(staging_);
}

void MirrorCopies::Finish() {
  PutStagedInPlace();
  // A walk that copied beside their places finds the leftovers of that kind, of any run; a walk
  // that copied nothing beside (a re-run) pays nothing for it.
  if (besideMarked_) {
    RemoveLeftoversBeside();
    ::DeleteFileW(ApiPath(BesideMark()).c_str());
  }
  kvx::RemoveEmptyFolder(staging_);
}

// Removes every copy waiting beside its place (kvx::IsToolsOwnName) in the backup folder.
void MirrorCopies::RemoveLeftoversBeside() {
  kvx::TreeVisitor visitor;
  visitor.file = [this](const std::wstring& relative, const WIN32_FIND_DATAW& entry) {
    if (!kvx::IsToolsOwnName(entry.cFileName)) return;
    const std::wstring path = backupFolder_ + L"\\" + relative;
    if (kvx::RemoveTree(path) && problems_ != nullptr) problems_->LeftoverRemoved(path);
  };
  kvx::WalkTree(backupFolder_, visitor);
}

// The source is read whole with the attributes and times the listing gave (asking the file again
// costs more than the copy under Wine). The staging file stays open for the batch's flush and
// rename; a copy that failed leaves nothing there.
void MirrorCopies::Make(const std::wstring& source, const std::wstring& destination,
                        const WIN32_FIND_DATAW& listed) {
  if (!stagingMade_) stagingMade_ = ::CreateDirectoryW(ApiPath(staging_).c_str(), nullptr) != 0;
  const std::wstring path = staging_ + L"\\" + std::to_wstring(stagingNames_++);
  DWORD openError = ERROR_SUCCESS;
  DWORD waitedMs = 0;
  const kvx::unique_hfile from = kvx::OpenToReadWhenLetGo(source, openError, waitedMs);
  WaitedToOpen(source, openError, waitedMs);
  if (openError != ERROR_SUCCESS) {
    NotCopied(source, openError);
    return;
  }
  kvx::unique_hfile file(::CreateFileW(ApiPath(path).c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD error = file ? kvx::CopyContent(from.get(), file.get(), buffer_) : ::GetLastError();
  if (error == ERROR_SUCCESS) error = TakeTimesAndAttributes(file.get(), listed);
  if (error != ERROR_SUCCESS) {
    file.reset();
    kvx::RemoveTree(path);
    NotCopied(source, error);
    return;
  }
  stagedBytes_ += kvx::SizeOf(listed);
  staged_.push_back(StagedCopy{std::move(file), path, source, destination});
  if (staged_.size() == kBatchFiles || stagedBytes_ >= kBatchBytes) PutStagedInPlace();
}

// A copy's bytes are on the disk before its name is, so not even a power cut leaves a mirror copy
// without them. The whole batch is written out of the system's cache once all of it is written,
// not each copy as it is made: the file system then puts the batch's new files in its journal
// together rather than one commit a file (under Wine each write-out is an fdatasync), and the full
// flush of the last empties the disk's cache for them all.
void MirrorCopies::PutStagedInPlace() {
  if (staged_.empty()) return;
  std::vector<HANDLE> files;
  files.reserve(staged_.size());
  for (const StagedCopy& copy : staged_) files.push_back(copy.file.get());
  const DWORD flushError = kvx::FlushToDisk(files);
  for (StagedCopy& copy : staged_) {
    const DWORD error = flushError != ERROR_SUCCESS ? flushError : RenameIntoMirror(copy);
    copy.file.reset();
    if (error == ERROR_SUCCESS) {
      counts_.filesCopied++;
    } else if (error == ERROR_NOT_SAME_DEVICE) {
      PlaceFromBeside(copy);
    } else {
      kvx::RemoveTree(copy.path);
      Unplaced(copy, error);
    }
  }
  staged_.clear();
  stagedBytes_ = 0;
}

// The rename never replaces: a copy that is already there stays as it is.
DWORD MirrorCopies::RenameIntoMirror(StagedCopy& copy) {
  DWORD waited = 0;
  const DWORD error =
      kvx::RenameOpenFileWhenLetGo(copy.file.get(), copy.destination, false, waited);
  Waited(copy.destination, error, waited);
  return error;
}

// The rename met a file at the copy's place: its copy, or another file whose name differs only in
// case, which a folder that ignores case cannot hold beside it.
void MirrorCopies::AlreadyThere(const StagedCopy& copy) {
  if (WhatIsAt(copy.destination) == Place::kOther) {
    PlaceTaken(copy.source, copy.destination);
    return;
  }
  const std::wstring folder = kvx::FolderPart(copy.destination);
  const std::wstring listed = NameListedFor(copy.destination);
  if (listed.empty() || folder + listed == copy.destination) {
    counts_.filesAlreadyThere++;
    return;
  }
  NotBackedUp(copy.source, folder + listed);
}

// The mirror is on another volume than the staging folder (a junction, a volume mounted on the
// backup folder): the staged copy is copied again beside its place, on the mirror's volume, put on
// the disk and renamed from there. Its attributes are set once it has its name: a copy cut short
// beside its place is never read-only, and never keeps a later one from being made.
void MirrorCopies::PlaceTaken(const std::wstring& source, const std::wstring& destination) {
  const std::wstring listed = NameListedFor(destination);
  const std::wstring there = listed.empty() ? destination : kvx::FolderPart(destination) + listed;
  counts_.problems++;
  if (problems_ != nullptr) problems_->FilePlaceTaken(source, there);
}

void MirrorCopies::PlaceFromBeside(const StagedCopy& copy) {
  if (!besideMarked_) {
    const kvx::unique_hfile mark(::CreateFileW(ApiPath(BesideMark()).c_str(), GENERIC_WRITE, 0,
                                               nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                               nullptr));
    besideMarked_ = true;
  }
  const std::wstring beside = kvx::FolderPart(copy.destination) + kvx::kBackupBesideName;
  // A leftover of a run cut short, made by an earlier build, may bear a read-only mark, which
  // would refuse the copy that replaces it.
  ::SetFileAttributesW(ApiPath(beside).c_str(), FILE_ATTRIBUTE_NORMAL);
  kvx::unique_hfile placed;
  DWORD attributes = 0;
  DWORD error = CopyStaged(copy.path, beside, placed, attributes);
  kvx::RemoveTree(copy.path);
  if (error == ERROR_SUCCESS) error = ::FlushFileBuffers(placed.get()) ? 0 : ::GetLastError();
  if (error == ERROR_SUCCESS) {
    StagedCopy besideCopy{std::move(placed), beside, copy.source, copy.destination};
    error = RenameIntoMirror(besideCopy);
    placed = std::move(besideCopy.file);
  }
  if (error == ERROR_SUCCESS) {
    // The copy is whole under its name: a mark the system refuses now leaves a plain file.
    SetAttributes(placed.get(), attributes);
    counts_.filesCopied++;
    return;
  }
  placed.reset();
  ::DeleteFileW(ApiPath(beside).c_str());
  Unplaced(copy, error);
}

void MirrorCopies::Unplaced(const StagedCopy& copy, DWORD error) {
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
    AlreadyThere(copy);
  } else {
    NotCopied(copy.source, error);
  }
}

// Copies the staged file `from` whole to `to`, with its times; `to` stays open in `placed` for its
// flush and rename, and `attributes` gets the attributes it is to take after the rename.
DWORD MirrorCopies::CopyStaged(const std::wstring& from, const std::wstring& to,
                               kvx::unique_hfile& placed, DWORD& attributes) {
  const kvx::unique_hfile source = kvx::OpenToRead(from, FILE_SHARE_READ);
  if (!source) return ::GetLastError();
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(source.get(), FileBasicInfo, &basic, sizeof(basic))) {
    return ::GetLastError();
  }
  attributes = basic.FileAttributes & kCopiedAttributes;
  basic.FileAttributes = 0;  // left as they are
  placed.reset(::CreateFileW(ApiPath(to).c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!placed) return ::GetLastError();
  const DWORD error = kvx::CopyContent(source.get(), placed.get(), buffer_);
  if (error != ERROR_SUCCESS) return error;
  return ::SetFileInformationByHandle(placed.get(), FileBasicInfo, &basic, sizeof(basic))
             ? ERROR_SUCCESS
             : ::GetLastError();
}

void MirrorCopies::NotBackedUp(const std::wstring& source, const std::wstring& otherCopy) {
  counts_.problems++;
  if (problems_ != nullptr) problems_->FileNotBackedUp(source, otherCopy);
}

void MirrorCopies::NotCopied(const std::wstring& source, DWORD error) {
  counts_.problems++;
  if (problems_ != nullptr) problems_->FileNotCopied(source, error);
}

// Tells of a wait for a file that another program held, whether it ended in time or not.
void MirrorCopies::Waited(const std::wstring& path, DWORD error, DWORD waitedMs) {
  if (problems_ != nullptr && (waitedMs > 0 || kvx::IsHeldError(error))) {
    problems_->FileHeld(path, waitedMs);
  }
}

// An open that ended refused with access denied is told as such: another program's hold gives a
// sharing or lock violation.
void MirrorCopies::WaitedToOpen(const std::wstring& path, DWORD error, DWORD waitedMs) {
  if (error != ERROR_ACCESS_DENIED) {
    Waited(path, error, waitedMs);
  } else if (problems_ != nullptr && waitedMs > 0) {
    problems_->FileAccessDenied(path, waitedMs);
  }
}

}  // namespace salvadex
