#include "restore/put_back.h"

#include <cstring>
#include <functional>
#include <vector>

#include "common/durable.h"
#include "common/files.h"
#include "common/handles.h"
#include "common/held.h"
#include "common/layout.h"
#include "common/paths.h"
#include "common/security.h"

namespace devolvex {

using kvx::ApiPath;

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

// Copies `source` beside `target` and renames the copy over it: a target on another volume is
// never written in place either.
DWORD CopyBesideThenRename(const std::wstring& source, const std::wstring& target) {
  const std::wstring beside = ApiPath(kvx::FolderPart(target) + kvx::kCopyBesideName);
  ::SetFileAttributesW(beside.c_str(), FILE_ATTRIBUTE_NORMAL);
  DWORD error = ::CopyFileW(ApiPath(source).c_str(), beside.c_str(), FALSE)
                    ? kvx::FlushFileNamed(beside)
                    : ::GetLastError();
  if (error == ERROR_SUCCESS) {
    if (::MoveFileExW(beside.c_str(), ApiPath(target).c_str(), kReplace)) return ERROR_SUCCESS;
    error = ::GetLastError();
  }
  ::SetFileAttributesW(beside.c_str(), FILE_ATTRIBUTE_NORMAL);
  ::DeleteFileW(beside.c_str());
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

constexpr DWORD kAnySharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// True when `target` already holds exactly the `size` bytes of the file `source`: it needs
// neither a rename nor a flush, and after an update most files are such. With `removeSource`
// the source (an extracted file) goes at once; one that cannot is cleared with its folder.
bool AlreadyInPlace(const std::wstring& source, const std::wstring& target, unsigned long long size,
                    bool removeSource, std::vector<char>& buffers) {
  const kvx::unique_hfile there(::CreateFileW(ApiPath(target).c_str(), GENERIC_READ, kAnySharing,
                                              nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                                              nullptr));
  LARGE_INTEGER thereSize{};
  if (!there || !::GetFileSizeEx(there.get(), &thereSize) ||
      static_cast<unsigned long long>(thereSize.QuadPart) != size) {
    return false;
  }
  const kvx::unique_hfile file(
      ::CreateFileW(ApiPath(source).c_str(), GENERIC_READ | (removeSource ? DELETE : 0),
                    removeSource ? FILE_SHARE_READ | FILE_SHARE_DELETE : kAnySharing, nullptr,
                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file || !SameContent(file.get(), there.get(), buffers)) return false;
  if (removeSource) {
    FILE_DISPOSITION_INFO gone{TRUE};
    ::SetFileInformationByHandle(file.get(), FileDispositionInfo, &gone, sizeof(gone));
  }
  return true;
}

// Puts one extracted file in place; the error when it could not.
DWORD PutFileBack(const std::wstring& source, const std::wstring& target) {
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
    error = CopyBesideThenRename(source, target);
  }
  // A target that stays keeps its mark.
  if (error != ERROR_SUCCESS && readOnly != INVALID_FILE_ATTRIBUTES) {
    ::SetFileAttributesW(ApiPath(target).c_str(), readOnly);
  }
  return error;
}

// Where a copy from the backup folder waits for its rename: a name in `staging` that nothing
// holds yet (an extraction may have left files there too).
std::wstring FreeStagingName(const std::wstring& staging, size_t& next) {
  for (;;) {
    std::wstring name = staging + L"\\devolvex." + std::to_wstring(next++);
    if (::GetFileAttributesW(ApiPath(name).c_str()) == INVALID_FILE_ATTRIBUTES) return name;
  }
}

// Copies the backup folder's `copy` to `staged`, with its attributes and times, as an extraction
// would write it. With `member`, the bytes read must have its size and CRC-32: ERROR_CRC when
// they do not, and then nothing is left at `staged`.
DWORD CopyChecked(const std::wstring& copy, const std::wstring& staged, const ArchiveMember* member,
                  std::vector<char>& buffer) {
  const kvx::unique_hfile from(::CreateFileW(ApiPath(copy).c_str(), GENERIC_READ,
                                             FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!from) return ::GetLastError();
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(from.get(), FileBasicInfo, &basic, sizeof(basic))) {
    return ::GetLastError();
  }
  kvx::unique_hfile to(::CreateFileW(ApiPath(staged).c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!to) return ::GetLastError();
  constexpr DWORD kChunk = 256 << 10;
  buffer.resize(kChunk);
  std::uint32_t crc = 0;
  unsigned long long size = 0;
  DWORD error = ERROR_SUCCESS;
  for (;;) {
    DWORD read = 0;
    DWORD written = 0;
    if (!::ReadFile(from.get(), buffer.data(), kChunk, &read, nullptr)) {
      error = ::GetLastError();
      break;
    }
    if (read == 0) break;
    if (!::WriteFile(to.get(), buffer.data(), read, &written, nullptr)) {
      error = ::GetLastError();
      break;
    }
    if (written != read) {
      error = ERROR_DISK_FULL;
      break;
    }
    crc = Crc32(crc, buffer.data(), read);
    size += read;
  }
  if (error == ERROR_SUCCESS && member != nullptr &&
      (!member->hasCrc || member->size != size || member->crc != crc)) {
    error = ERROR_CRC;
  }
  constexpr DWORD kKept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                          FILE_ATTRIBUTE_ARCHIVE;
  basic.FileAttributes &= kKept;
  basic.ChangeTime.QuadPart = 0;
  if (error == ERROR_SUCCESS &&
      !::SetFileInformationByHandle(to.get(), FileBasicInfo, &basic, sizeof(basic))) {
    error = ::GetLastError();
  }
  if (error != ERROR_SUCCESS) {
    FILE_DISPOSITION_INFO gone{TRUE};
    ::SetFileInformationByHandle(to.get(), FileDispositionInfo, &gone, sizeof(gone));
  }
  return error;
}

bool Missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

using FileVisitor = std::function<void(const std::wstring& relative, const WIN32_FIND_DATAW&)>;
using FolderVisitor = std::function<void(const std::wstring& relative)>;

// Lists the tree `root` outermost first, without recursion (a tree may be as deep as paths allow):
// each file goes to `onFile` and each folder below the root that holds nothing to `onEmpty`, by
// their paths relative to `root`. A folder that cannot be listed, or whose listing breaks off, is
// a problem; a root that is not there is an empty tree. The relative paths of the folders,
// outermost first, the root's (empty) first.
std::vector<std::wstring> WalkTree(const std::wstring& root, const FileVisitor& onFile,
                                   const FolderVisitor& onEmpty, PutBackCounts& counts,
                                   PutBackProblems* problems) {
  std::vector<std::wstring> folders{std::wstring()};
  const auto listingFailed = [&](const std::wstring& folder, DWORD error) {
    counts.problems++;
    if (problems != nullptr) problems->FolderNotListed(folder, error);
  };
  for (size_t next = 0; next < folders.size(); ++next) {
    const std::wstring relative = folders[next];
    const std::wstring folder = relative.empty() ? root : root + L"\\" + relative;
    WIN32_FIND_DATAW entry;
    kvx::unique_hfind find(::FindFirstFileExW(ApiPath(folder + L"\\*").c_str(), FindExInfoBasic,
                                              &entry, FindExSearchNameMatch, nullptr,
                                              FIND_FIRST_EX_LARGE_FETCH));
    if (!find) {
      const DWORD error = ::GetLastError();
      if (!(relative.empty() && Missing(error))) listingFailed(folder, error);
      continue;
    }
    bool empty = true;
    do {
      if (kvx::IsDotEntry(entry.cFileName)) continue;
      empty = false;
      const std::wstring name =
          relative.empty() ? std::wstring(entry.cFileName) : relative + L"\\" + entry.cFileName;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        folders.push_back(name);
      } else {
        onFile(name, entry);
      }
    } while (::FindNextFileW(find.get(), &entry));
    const DWORD error = ::GetLastError();
    if (error != ERROR_NO_MORE_FILES) listingFailed(folder, error);
    if (empty && !relative.empty()) onEmpty(relative);
  }
  return folders;
}

unsigned long long SizeOf(const WIN32_FIND_DATAW& entry) {
  return (static_cast<unsigned long long>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
}

// The last component of a relative path.
std::wstring_view LastName(const std::wstring& relative) {
  const size_t cut = relative.find_last_of(L'\\');
  return cut == std::wstring::npos ? std::wstring_view(relative)
                                   : std::wstring_view(relative).substr(cut + 1);
}

void MakeFolder(const std::wstring& folder, PutBackCounts& counts, PutBackProblems* problems) {
  if (kvx::EnsureFolder(folder) != kvx::FolderState::kMissing) return;
  counts.problems++;
  if (problems != nullptr) problems->FolderNotMade(folder, ::GetLastError());
}

// CopyChecked, waiting for a copy that another program holds for a moment.
DWORD CopyHeldChecked(const std::wstring& copy, const std::wstring& staged,
                      const ArchiveMember* member, std::vector<char>& buffer, PutBackBatch& batch) {
  DWORD waited = 0;
  const DWORD error =
      kvx::RetryWhileHeld([&] { return CopyChecked(copy, staged, member, buffer); }, &waited);
  batch.Waited(copy, waited);
  return error;
}

}  // namespace

bool PutBackBatch::FolderReady(const std::wstring& target) {
  const std::wstring folder = kvx::FolderPart(target);
  if (folder == readyFolder_) return true;
  if (kvx::EnsureFolder(folder) == kvx::FolderState::kMissing) {
    const DWORD error = ::GetLastError();
    counts_.problems++;
    if (problems_ != nullptr) problems_->FolderNotMade(folder, error);
    return false;
  }
  readyFolder_ = folder;
  return true;
}

void PutBackBatch::Add(const std::wstring& source, const std::wstring& target) {
  if (!FolderReady(target)) return;
  // A scanner looks at a file as soon as the archiver closes it.
  kvx::unique_hfile file;
  DWORD waited = 0;
  const DWORD error = kvx::RetryWhileHeld(
      [&] {
        file = kvx::OpenToFlush(source, DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE);
        return file ? ERROR_SUCCESS : ::GetLastError();
      },
      &waited);
  Waited(source, waited);
  if (error != ERROR_SUCCESS) {
    Tell(target, PutFileBack(source, target));
    return;
  }
  waiting_.push_back(Waiting{std::move(file), source, target});
  if (waiting_.size() == kBatchFiles) PutInPlace();
}

void PutBackBatch::PutInPlace() {
  std::vector<HANDLE> files;
  for (const Waiting& file : waiting_) files.push_back(file.file.get());
  const DWORD flushError = kvx::FlushToDisk(files);
  for (Waiting& file : waiting_) {
    // Bytes that are not on the disk are never renamed over a plug-in file.
    DWORD error = flushError != ERROR_SUCCESS
                      ? flushError
                      : kvx::RenameOpenFile(file.file.get(), file.target, true);
    file.file.reset();
    if (error != ERROR_SUCCESS && flushError == ERROR_SUCCESS) {
      DWORD waited = 0;
      error = kvx::RetryWhileHeld([&] { return PutFileBack(file.source, file.target); }, &waited);
      Waited(file.target, waited);
    }
    Tell(file.target, error);
  }
  waiting_.clear();
}

void PutBackBatch::Waited(const std::wstring& path, DWORD waitedMs) {
  if (waitedMs != 0 && problems_ != nullptr) problems_->FileHeld(path, waitedMs);
}

void PutBackBatch::Tell(const std::wstring& target, DWORD error) {
  if (error == ERROR_SUCCESS) {
    counts_.filesPutBack++;
    // Made in the restore's own folder, the file carries what that folder passes on: it takes
    // what its folder in the plug-in tree passes on instead, as a file the archiver made there.
    const DWORD permissions = kvx::InheritFromFolder(target);
    if (permissions != ERROR_SUCCESS && problems_ != nullptr) {
      problems_->PermissionsNotInherited(target, permissions);
    }
    return;
  }
  counts_.problems++;
  if (problems_ != nullptr) problems_->FileNotPutBack(target, error);
}

PutBackCounts PutBack(const std::wstring& extracted, const kvx::MirrorMap& mapping,
                      PutBackProblems* problems) {
  PutBackCounts counts;
  std::vector<char> buffers;
  std::vector<std::wstring> folders;
  {
    PutBackBatch batch(counts, problems);
    folders = WalkTree(
        extracted,
        [&](const std::wstring& relative, const WIN32_FIND_DATAW& entry) {
          const std::wstring source = extracted + L"\\" + relative;
          const std::wstring target = mapping.PluginPath(relative);
          if (AlreadyInPlace(source, target, SizeOf(entry), true, buffers)) {
            batch.InPlace();
          } else {
            batch.Add(source, target);
          }
        },
        [&](const std::wstring& relative) {
          MakeFolder(mapping.PluginPath(relative), counts, problems);
        },
        counts, problems);
  }
  // Emptied by now, innermost last in the list: a folder that still holds a file that could
  // not be put back stays, for the caller to clear.
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
    ::RemoveDirectoryW(ApiPath(folder->empty() ? extracted : extracted + L"\\" + *folder).c_str());
  }
  return counts;
}

std::vector<ArchiveMember> PutBackMembers(const std::wstring& extracted,
                                          const std::vector<ArchiveMember>& members,
                                          const kvx::MirrorMap& mapping, PutBackBatch& batch) {
  std::vector<ArchiveMember> notOut;
  for (const ArchiveMember& member : members) {
    const std::wstring source = extracted + L"\\" + member.path;
    const DWORD attributes = ::GetFileAttributesW(ApiPath(source).c_str());
    const bool folder =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (attributes == INVALID_FILE_ATTRIBUTES || folder != member.folder) {
      notOut.push_back(member);
    } else if (member.folder) {
      kvx::EnsureFolder(mapping.PluginPath(member.path));
    } else {
      batch.Add(source, mapping.PluginPath(member.path));
    }
  }
  return notOut;
}

void PutBackFromMirror(const std::vector<ArchiveMember>& members, const kvx::MirrorMap& mapping,
                       const std::wstring& staging, PutBackBatch& batch, PutBackCounts& counts,
                       PutBackProblems* problems) {
  ::CreateDirectoryW(ApiPath(staging).c_str(), nullptr);
  std::vector<char> buffer;
  size_t next = 0;
  for (const ArchiveMember& member : members) {
    const std::wstring target = mapping.PluginPath(member.path);
    if (member.folder) {
      MakeFolder(target, counts, problems);
      continue;
    }
    const std::wstring copy = mapping.backupFolder() + L"\\" + member.path;
    const std::wstring staged = FreeStagingName(staging, next);
    // The backup leaves such names out: a copy of one holds what a device gave an older build.
    const DWORD error = kvx::IsDeviceName(LastName(member.path))
                            ? ERROR_INVALID_NAME
                            : CopyHeldChecked(copy, staged, &member, buffer, batch);
    if (error == ERROR_SUCCESS) {
      batch.Add(staged, target);
      continue;
    }
    counts.problems++;
    if (problems == nullptr) continue;
    if (Missing(error)) {
      problems->CopyMissing(target, copy);
    } else if (error == ERROR_CRC) {
      problems->CopyDiffers(target, copy);
    } else {
      problems->FileNotPutBack(target, error);
    }
  }
}

PutBackCounts PutBackWholeMirror(const kvx::MirrorMap& mapping, const std::wstring& staging,
                                 PutBackProblems* problems) {
  PutBackCounts counts;
  ::CreateDirectoryW(ApiPath(staging).c_str(), nullptr);
  std::vector<char> buffer;
  size_t next = 0;
  PutBackBatch batch(counts, problems);
  WalkTree(
      mapping.backupFolder(),
      [&](const std::wstring& relative, const WIN32_FIND_DATAW& entry) {
        const std::wstring copy = mapping.backupFolder() + L"\\" + relative;
        const std::wstring target = mapping.PluginPath(relative);
        if (kvx::IsDeviceName(entry.cFileName)) {
          batch.Tell(target, ERROR_INVALID_NAME);
          return;
        }
        if (AlreadyInPlace(copy, target, SizeOf(entry), false, buffer)) {
          batch.InPlace();
          return;
        }
        const std::wstring staged = FreeStagingName(staging, next);
        const DWORD error = CopyHeldChecked(copy, staged, nullptr, buffer, batch);
        if (error == ERROR_SUCCESS) {
          batch.Add(staged, target);
        } else {
          batch.Tell(target, error);
        }
      },
      [&](const std::wstring& relative) {
        MakeFolder(mapping.PluginPath(relative), counts, problems);
      },
      counts, problems);
  batch.PutInPlace();
  return counts;
}

}  // namespace devolvex
