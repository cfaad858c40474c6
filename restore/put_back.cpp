#include "restore/put_back.h"

#include <cstring>
#include <vector>

#include "common/durable.h"
#include "common/files.h"
#include "common/handles.h"
#include "common/paths.h"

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
  const std::wstring beside = ApiPath(kvx::FolderPart(target) + kCopyBesideName);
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

// True when `target` already holds exactly the `size` bytes of the extracted file `source`: it
// needs neither a rename nor a flush, and after an update most files are such. The extracted
// copy then goes at once; one that cannot is cleared with its folder.
bool AlreadyInPlace(const std::wstring& source, const std::wstring& target, unsigned long long size,
                    std::vector<char>& buffers) {
  constexpr DWORD kAnySharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const kvx::unique_hfile there(::CreateFileW(ApiPath(target).c_str(), GENERIC_READ, kAnySharing,
                                              nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                                              nullptr));
  LARGE_INTEGER thereSize{};
  if (!there || !::GetFileSizeEx(there.get(), &thereSize) ||
      static_cast<unsigned long long>(thereSize.QuadPart) != size) {
    return false;
  }
  const kvx::unique_hfile extracted(::CreateFileW(
      ApiPath(source).c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!extracted || !SameContent(extracted.get(), there.get(), buffers)) return false;
  FILE_DISPOSITION_INFO gone{TRUE};
  ::SetFileInformationByHandle(extracted.get(), FileDispositionInfo, &gone, sizeof(gone));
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

// Files waiting to be put in place: their flushes go first, all together, so the disk empties
// its cache once for many files; then each is renamed over its target.
class Batch {
 public:
  Batch(PutBackCounts& counts, PutBackProblems* problems) : counts_(counts), problems_(problems) {}
  ~Batch() { PutInPlace(); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  void Add(const std::wstring& source, const std::wstring& target) {
    kvx::unique_hfile file = kvx::OpenToFlush(source, DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE);
    if (!file) {
      Tell(target, PutFileBack(source, target));
      return;
    }
    waiting_.push_back(Waiting{std::move(file), source, target});
    if (waiting_.size() == kBatchFiles) PutInPlace();
  }

  void PutInPlace() {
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
        error = PutFileBack(file.source, file.target);
      }
      Tell(file.target, error);
    }
    waiting_.clear();
  }

  void Tell(const std::wstring& target, DWORD error) {
    if (error == ERROR_SUCCESS) {
      counts_.filesPutBack++;
      return;
    }
    counts_.problems++;
    if (problems_ != nullptr) problems_->FileNotPutBack(target, error);
  }

 private:
  static constexpr size_t kBatchFiles = 64;

  struct Waiting {
    kvx::unique_hfile file;
    std::wstring source;
    std::wstring target;
  };

  PutBackCounts& counts_;
  PutBackProblems* const problems_;
  std::vector<Waiting> waiting_;
};

}  // namespace

PutBackCounts PutBack(const std::wstring& extracted, const std::wstring& target,
                      PutBackProblems* problems) {
  PutBackCounts counts;
  std::vector<char> buffers;
  Batch batch(counts, problems);
  // Folders relative to both roots, handled outermost first without recursion: a tree may be
  // as deep as paths allow.
  std::vector<std::wstring> folders{std::wstring()};
  for (size_t next = 0; next < folders.size(); ++next) {
    const std::wstring relative = folders[next];
    const std::wstring from = relative.empty() ? extracted : extracted + L"\\" + relative;
    const std::wstring to = relative.empty() ? target : target + L"\\" + relative;
    WIN32_FIND_DATAW entry;
    kvx::unique_hfind find(::FindFirstFileExW(ApiPath(from + L"\\*").c_str(), FindExInfoBasic,
                                              &entry, FindExSearchNameMatch, nullptr,
                                              FIND_FIRST_EX_LARGE_FETCH));
    if (!find) continue;
    if (kvx::EnsureFolder(to) == kvx::FolderState::kMissing) {
      counts.problems++;
      if (problems != nullptr) problems->FolderNotMade(to, ::GetLastError());
      continue;
    }
    do {
      if (kvx::IsDotEntry(entry.cFileName)) continue;
      const std::wstring name =
          relative.empty() ? std::wstring(entry.cFileName) : relative + L"\\" + entry.cFileName;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        folders.push_back(name);
        continue;
      }
      const std::wstring source = extracted + L"\\" + name;
      const unsigned long long size =
          (static_cast<unsigned long long>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
      if (AlreadyInPlace(source, target + L"\\" + name, size, buffers)) {
        counts.filesPutBack++;
      } else {
        batch.Add(source, target + L"\\" + name);
      }
    } while (::FindNextFileW(find.get(), &entry));
  }
  batch.PutInPlace();
  // Emptied by now, innermost last in the list: a folder that still holds a file that could
  // not be put back stays, for the caller to clear.
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
    ::RemoveDirectoryW(ApiPath(folder->empty() ? extracted : extracted + L"\\" + *folder).c_str());
  }
  return counts;
}

}  // namespace devolvex
