#include "restore/put_back.h"

#include <cstring>
#include <utility>
#include <vector>

#include "common/durable.h"
#include "common/file_copy.h"
#include "common/files.h"
#include "common/held.h"
#include "common/layout.h"
#include "common/phrases.h"
#include "common/progress.h"
#include "common/security.h"
#include "common/tool_run.h"

namespace devolvex {

using kvx::ApiPath;
using kvx::Phrase;
using kvx::Say;

namespace {

constexpr DWORD kReplace = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;

// Clears the read-only mark of `target`, as the archiver's "-y" does, so that a rename may
// replace it; the attributes it had, or INVALID_FILE_ATTRIBUTES when it had no such mark.
DWORD MakeWritable(const std::wstring& target) {
  const DWORD attributes = ::GetFileAttributesW(ApiPath(target).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
    return INVALID_FILE_ATTRIBUTES;
  }
  ::SetFileAttributesW(ApiPath(target).c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  return attributes;
}

// Removes a copy beside a target that a restore cut short left, its read-only mark cleared first.
DWORD RemoveLeftover(const std::wstring& beside) {
  ::SetFileAttributesW(beside.c_str(), FILE_ATTRIBUTE_NORMAL);
  if (::DeleteFileW(beside.c_str())) return ERROR_SUCCESS;
  const DWORD error = ::GetLastError();
  return error == ERROR_FILE_NOT_FOUND ? static_cast<DWORD>(ERROR_SUCCESS) : error;
}

// Copies `source` beside `target` and renames the copy over it: a target on another volume is
// never written in place either. The copy is made there, so it gets that folder's access as any
// new file does; its bytes reach the disk before the rename, and its attributes (a read-only mark)
// are set only after it, so that a copy left by a cut never blocks a later one.
DWORD CopyBesideThenRename(const std::wstring& source, const std::wstring& target,
                           std::vector<char>& buffer) {
  const std::wstring beside = ApiPath(kvx::FolderPart(target) + kvx::kCopyBesideName);
  DWORD error = RemoveLeftover(beside);
  if (error != ERROR_SUCCESS) return error;
  const kvx::unique_hfile from = kvx::OpenToRead(source);
  if (!from) return ::GetLastError();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(from.get(), &info)) return ::GetLastError();
  {
    const kvx::unique_hfile copy(::CreateFileW(beside.c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!copy) return ::GetLastError();
    error = kvx::CopyContent(from.get(), copy.get(), buffer);
    FILE_BASIC_INFO basic{};
    basic.LastWriteTime.LowPart = info.ftLastWriteTime.dwLowDateTime;
    basic.LastWriteTime.HighPart = static_cast<LONG>(info.ftLastWriteTime.dwHighDateTime);
    if (error == ERROR_SUCCESS &&
        !::SetFileInformationByHandle(copy.get(), FileBasicInfo, &basic, sizeof(basic))) {
      error = ::GetLastError();
    }
    if (error == ERROR_SUCCESS) error = kvx::FlushToDisk({copy.get()});
    if (error == ERROR_SUCCESS) error = kvx::RenameOpenFile(copy.get(), target, true);
    if (error == ERROR_SUCCESS) {
      basic = FILE_BASIC_INFO{};
      basic.FileAttributes = info.dwFileAttributes;
      ::SetFileInformationByHandle(copy.get(), FileBasicInfo, &basic, sizeof(basic));
      return ERROR_SUCCESS;
    }
  }
  RemoveLeftover(beside);
  return error;
}

// Renames one extracted file over its target. Its bytes reach the disk first, so that even a
// power cut right after the rename finds the whole file under the target's name: a file whose
// bytes cannot be put on the disk is never renamed. Flush and rename go through one handle,
// the fewest trips to the file system.
DWORD MoveIntoPlace(const std::wstring& source, const std::wstring& target) {
  {
    const kvx::unique_hfile file =
        kvx::OpenToFlush(source, DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE);
    if (!file) return ::GetLastError();
    const DWORD error = kvx::FlushToDisk({file.get()});
    if (error != ERROR_SUCCESS) return error;
    if (kvx::RenameOpenFile(file.get(), target, true) == ERROR_SUCCESS) return ERROR_SUCCESS;
  }
  // What the rename by handle refused (a read-only target, one on another volume or held open)
  // is tried once more by name, which tells why in the usual terms.
  return ::MoveFileExW(ApiPath(source).c_str(), ApiPath(target).c_str(), kReplace)
             ? ERROR_SUCCESS
             : ::GetLastError();
}

// True when the two open files hold the same bytes, read from where they stand.
bool SameContent(HANDLE one, HANDLE other, std::vector<char>& buffers) {
  constexpr DWORD kChunk = 64 << 10;
  buffers.resize(2 * kChunk);
  char* const mine = buffers.data();
  char* const theirs = mine + kChunk;
  for (;;) {
    DWORD read = 0;
    DWORD readThere = 0;
    if (!::ReadFile(one, mine, kChunk, &read, nullptr) ||
        !::ReadFile(other, theirs, kChunk, &readThere, nullptr) || read != readThere ||
        std::memcmp(mine, theirs, read) != 0) {
      return false;
    }
    if (read == 0) return true;
  }
}

// True when `target` already holds exactly the `size` bytes of the file `source`: it needs
// neither a rename nor a flush, and after an update most files are such. With `removeSource`
// the source (an extracted file) goes at once; one that cannot is cleared with its folder.
bool AlreadyInPlace(const std::wstring& source, const std::wstring& target, unsigned long long size,
                    bool removeSource, std::vector<char>& buffers) {
  const kvx::unique_hfile there = kvx::OpenToRead(target, kvx::kAnySharing);
  LARGE_INTEGER thereSize{};
  if (!there || !::GetFileSizeEx(there.get(), &thereSize) ||
      static_cast<unsigned long long>(thereSize.QuadPart) != size) {
    return false;
  }
  const kvx::unique_hfile file =
      removeSource ? kvx::OpenToRead(source, FILE_SHARE_READ | FILE_SHARE_DELETE, DELETE)
                   : kvx::OpenToRead(source, kvx::kAnySharing);
  if (!file || !SameContent(file.get(), there.get(), buffers)) return false;
  if (removeSource) {
    FILE_DISPOSITION_INFO gone{TRUE};
    ::SetFileInformationByHandle(file.get(), FileDispositionInfo, &gone, sizeof(gone));
  }
  return true;
}

// True when another program holds `target` open without letting it be deleted: a rename over it
// is refused with access denied, as one the system refuses for good is (a folder in its place, no
// right), and only an open tells the two apart.
bool HeldByAnother(const std::wstring& target) {
  const kvx::unique_hfile probe(::CreateFileW(ApiPath(target).c_str(), DELETE, kvx::kAnySharing,
                                              nullptr, OPEN_EXISTING, 0, nullptr));
  return !probe && kvx::IsSharingError(::GetLastError());
}

// Puts one extracted file in place; the error when it could not: a sharing violation for a target
// another program holds.
DWORD PutFileBack(const std::wstring& source, const std::wstring& target,
                  std::vector<char>& buffer) {
  DWORD error = MoveIntoPlace(source, target);
  if (error == ERROR_SUCCESS) return error;
  // Most targets are writable: their attributes are read only when a rename was refused.
  DWORD readOnly = INVALID_FILE_ATTRIBUTES;
  if (error == ERROR_ACCESS_DENIED &&
      (readOnly = MakeWritable(target)) != INVALID_FILE_ATTRIBUTES) {
    error = MoveIntoPlace(source, target);
  }
  if (error == ERROR_NOT_SAME_DEVICE) {
    readOnly = MakeWritable(target);
    error = CopyBesideThenRename(source, target, buffer);
  }
  // A target that stays keeps its mark.
  if (error != ERROR_SUCCESS && readOnly != INVALID_FILE_ATTRIBUTES) {
    ::SetFileAttributesW(ApiPath(target).c_str(), readOnly);
  }
  if (error == ERROR_ACCESS_DENIED && HeldByAnother(target)) return ERROR_SHARING_VIOLATION;
  return error;
}

// PutFileBack, waiting for another program that holds the target (or the file) for a moment.
DWORD PutFileBackWhenLetGo(const std::wstring& source, const std::wstring& target,
                           std::vector<char>& buffer, kvx::HeldWait& wait) {
  return kvx::RetryWhileHeld([&] { return PutFileBack(source, target, buffer); }, wait);
}

// True when the open file holds `member`'s size and CRC-32, read from its start.
bool OpenFileHolds(HANDLE file, const ArchiveMember& member, std::vector<char>& buffer) {
  kvx::Copied read;
  return member.hasCrc && !member.folder && kvx::ReadContent(file, buffer, read) == ERROR_SUCCESS &&
         read.size == member.size && read.crc == member.crc;
}

// Removes the open file (opened with DELETE access) once its handle closes; a read-only mark,
// which would refuse it, is cleared first.
void RemoveOnClose(HANDLE file) {
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  ::SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof(basic));
  FILE_DISPOSITION_INFO gone{TRUE};
  ::SetFileInformationByHandle(file, FileDispositionInfo, &gone, sizeof(gone));
}

}  // namespace

bool PutBack::FolderReady(const std::wstring& target) {
  const std::wstring folder = kvx::FolderPart(target);
  if (folder == readyFolder_) return true;
  if (kvx::EnsureFolder(folder) == kvx::FolderState::kMissing) {
    Problem(Say(Phrase::kCouldNotMake, {folder, kvx::ErrorText(::GetLastError())}));
    return false;
  }
  readyFolder_ = folder;
  return true;
}

void PutBack::MakeFolder(const std::wstring& target) {
  foldersMade_++;
  ShowProgress();
  if (kvx::EnsureFolder(target) != kvx::FolderState::kMissing) return;
  Problem(Say(Phrase::kCouldNotMake, {target, kvx::ErrorText(::GetLastError())}));
}

bool PutBack::AlreadyThere(const std::wstring& source, const std::wstring& target,
                           unsigned long long size, bool removeSource) {
  if (!AlreadyInPlace(source, target, size, removeSource, buffers_)) return false;
  Counted(target);
  return true;
}

void PutBack::FoundInPlace(kvx::DigestSet files) {
  counted_ = std::move(files);
  putBack_ = counted_.size();
}

void PutBack::Counted(const std::wstring& target) {
  if (counted_.Insert(NameDigest(target))) putBack_++;
}

PutBack::Handed PutBack::Add(const std::wstring& source, const std::wstring& target,
                             const ArchiveMember* member) {
  if (!FolderReady(target)) return Handed::kNotPutBack;
  // A scanner looks at a file as soon as the archiver closes it. One open serves the check, the
  // flush, the access and the rename; the check reads what the extraction just wrote, from the
  // cache.
  DWORD error = ERROR_SUCCESS;
  DWORD waited = 0;
  DWORD readOnly = INVALID_FILE_ATTRIBUTES;
  kvx::unique_hfile file = kvx::OpenToFlushWhenLetGo(
      source, DELETE | READ_CONTROL | WRITE_DAC | (member != nullptr ? GENERIC_READ : 0),
      FILE_SHARE_READ | FILE_SHARE_DELETE, error, waited, &readOnly);
  Waited(source, waited, error);
  if (!file) {
    NotPutBack(target, error);
    return Handed::kNotPutBack;
  }
  if (member != nullptr && !OpenFileHolds(file.get(), *member, buffers_)) {
    RemoveOnClose(file.get());
    return Handed::kUnlike;
  }
  waiting_.push_back(Waiting{std::move(file), source, target, readOnly});
  if (waiting_.size() == kBatchFiles) PutInPlace();
  return Handed::kWaiting;
}

void PutBack::PutInPlace() {
  std::vector<HANDLE> files;
  for (const Waiting& file : waiting_) files.push_back(file.file.get());
  const DWORD flushError = kvx::FlushToDisk(files);
  for (Waiting& file : waiting_) {
    // Bytes that are not on the disk are never renamed over a plug-in file.
    if (flushError != ERROR_SUCCESS) {
      file.file.reset();
      Settled(file.target, flushError);
      continue;
    }
    GiveAccess(file);
    DWORD error = kvx::RenameOpenFile(file.file.get(), file.target, true);
    file.file.reset();
    if (error != ERROR_SUCCESS) {
      kvx::HeldWait wait;
      error = PutFileBackWhenLetGo(file.source, file.target, buffers_, wait);
      Waited(file.target, wait);
    }
    Settled(file.target, error);
  }
  waiting_.clear();
}

// Made in the restore's own folder, the file carries what that folder gives: before its rename it
// gets what a file newly made in its folder in the plug-in tree would get, as one the archiver
// made there. A refusal is told once a run and counted; the file is restored all the same.
void PutBack::GiveAccess(const Waiting& file) {
  const DWORD error = access_.Give(file.file.get(), kvx::FolderPart(file.target), file.readOnly);
  if (error == ERROR_SUCCESS) return;
  if (refusals_.First()) {
    log_.Line(Say(Phrase::kPermissionsRefusedForRun, {file.target, kvx::ErrorText(error)}));
  }
}

void PutBack::Waited(const std::wstring& path, DWORD waitedMs, DWORD error) {
  if (waitedMs == 0) return;
  log_.Line(Say(error == ERROR_ACCESS_DENIED ? Phrase::kWaitedAccessDenied : Phrase::kWaitedForHeld,
                {path, kvx::Seconds(waitedMs)}));
}

void PutBack::Waited(const std::wstring& path, const kvx::HeldWait& wait) {
  Waited(path, wait.waitedMs, wait.sharing ? ERROR_SHARING_VIOLATION : ERROR_ACCESS_DENIED);
}

void PutBack::Settled(const std::wstring& target, DWORD error) {
  if (error != ERROR_SUCCESS) {
    NotPutBack(target, error);
    return;
  }
  Counted(target);
  ShowProgress();
}

void PutBack::NotPutBack(const std::wstring& target, DWORD error) {
  Problem(Say(Phrase::kCouldNotPutBack, {target, kvx::ErrorText(error)}));
}

void PutBack::Problem(const std::wstring& line) {
  notPutBack_++;
  log_.Line(line);
  ShowProgress();
}

void PutBack::ShowProgress() const {
  if (expected_ > 0) kvx::ShowProgressValue(SettledCount() - settledBefore_, expected_);
}

void PutBack::Account() {
  PutInPlace();
  if (refusals_.count() > 1) {
    log_.Line(Say(Phrase::kPermissionsRefusedCount, {std::to_wstring(refusals_.count())}));
  }
  const std::wstring putBack = std::to_wstring(putBack_);
  const std::wstring notPutBack = std::to_wstring(notPutBack_);
  const std::wstring counts =
      Say(Phrase::kRestoredCounts,
          {kvx::SayCount(putBack_, Phrase::kRestoredFilesOne, Phrase::kRestoredFiles, {putBack}),
           mapping_.pluginFolder(),
           kvx::SayCount(notPutBack_, Phrase::kNotPutBackCountOne, Phrase::kNotPutBackCount,
                         {notPutBack})});
  log_.Line(counts);
  std::wstring account = counts;
  for (const std::wstring& note : notes_) {
    log_.Line(note);
    account += L"\r\n" + note;
  }
  kvx::TellRunAccount(account, {putBack, notPutBack}, notPutBack_ > 0 || !notes_.empty());
}

}  // namespace devolvex
