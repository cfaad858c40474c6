#include "restore/put_back.h"

#include <vector>

#include "common/files.h"
#include "common/handles.h"
#include "common/paths.h"

namespace devolvex {

using kvx::ApiPath;

namespace {

constexpr DWORD kReplace = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;

// The extracted file's bytes reach the disk before its name does, so that even a power cut
// right after the rename finds the whole file under the target's name.
void FlushToDisk(const std::wstring& path) {
  const kvx::unique_hfile file(::CreateFileW(ApiPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                             nullptr));
  if (file) ::FlushFileBuffers(file.get());
}

// A read-only target is made writable for the rename that replaces it, as the archiver's
// "-y" does; the mark is given back when the target stays.
class WritableTarget {
 public:
  explicit WritableTarget(const std::wstring& target)
      : target_(ApiPath(target)), attributes_(::GetFileAttributesW(target_.c_str())) {
    if (attributes_ != INVALID_FILE_ATTRIBUTES && (attributes_ & FILE_ATTRIBUTE_READONLY)) {
      ::SetFileAttributesW(target_.c_str(), attributes_ & ~FILE_ATTRIBUTE_READONLY);
    }
  }
  void KeepAsItWas() const {
    if (attributes_ != INVALID_FILE_ATTRIBUTES && (attributes_ & FILE_ATTRIBUTE_READONLY)) {
      ::SetFileAttributesW(target_.c_str(), attributes_);
    }
  }

 private:
  const std::wstring target_;
  const DWORD attributes_;
};

// Copies `source` beside `target` and renames the copy over it: a target on another volume is
// never written in place either.
DWORD CopyBesideThenRename(const std::wstring& source, const std::wstring& target) {
  const std::wstring beside = ApiPath(kvx::FolderPart(target) + kCopyBesideName);
  ::SetFileAttributesW(beside.c_str(), FILE_ATTRIBUTE_NORMAL);
  if (::CopyFileW(ApiPath(source).c_str(), beside.c_str(), FALSE)) {
    FlushToDisk(beside);
    if (::MoveFileExW(beside.c_str(), ApiPath(target).c_str(), kReplace)) return ERROR_SUCCESS;
  }
  const DWORD error = ::GetLastError();
  ::SetFileAttributesW(beside.c_str(), FILE_ATTRIBUTE_NORMAL);
  ::DeleteFileW(beside.c_str());
  return error;
}

// Puts one extracted file in place; the error when it could not.
DWORD PutFileBack(const std::wstring& source, const std::wstring& target) {
  FlushToDisk(source);
  const WritableTarget writable(target);
  if (::MoveFileExW(ApiPath(source).c_str(), ApiPath(target).c_str(), kReplace)) {
    return ERROR_SUCCESS;
  }
  DWORD error = ::GetLastError();
  if (error == ERROR_NOT_SAME_DEVICE) error = CopyBesideThenRename(source, target);
  if (error != ERROR_SUCCESS) writable.KeepAsItWas();
  return error;
}

}  // namespace

PutBackCounts PutBack(const std::wstring& extracted, const std::wstring& target,
                      PutBackProblems* problems) {
  PutBackCounts counts;
  // Folders relative to both roots, handled outermost first without recursion: a tree may be
  // as deep as paths allow.
  std::vector<std::wstring> folders{std::wstring()};
  for (size_t next = 0; next < folders.size(); ++next) {
    const std::wstring relative = folders[next];
    const std::wstring from = relative.empty() ? extracted : extracted + L"\\" + relative;
    const std::wstring to = relative.empty() ? target : target + L"\\" + relative;
    WIN32_FIND_DATAW entry;
    kvx::unique_hfind find(::FindFirstFileW(ApiPath(from + L"\\*").c_str(), &entry));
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
      const DWORD error = PutFileBack(extracted + L"\\" + name, target + L"\\" + name);
      if (error == ERROR_SUCCESS) {
        counts.filesPutBack++;
      } else {
        counts.problems++;
        if (problems != nullptr) problems->FileNotPutBack(target + L"\\" + name, error);
      }
    } while (::FindNextFileW(find.get(), &entry));
  }
  return counts;
}

}  // namespace devolvex
