#include "restore/put_back.h"

#include <algorithm>
#include <vector>

#include "common/files.h"
#include "common/handles.h"
#include "common/paths.h"

namespace devolvex {

using kvx::ApiPath;

namespace {

constexpr DWORD kReplace = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;

// The kernel's form of a full path, which a rename by handle takes: \??\C:\... or
// \??\UNC\server\share\...
std::wstring KernelPath(const std::wstring& path) {
  if (path.rfind(L"\\\\?\\", 0) == 0) return L"\\??\\" + path.substr(4);
  if (path.rfind(L"\\\\", 0) == 0) return L"\\??\\UNC\\" + path.substr(2);
  return L"\\??\\" + path;
}

// Renames the open file over `target`, replacing what is there; the error when it cannot.
DWORD RenameOver(HANDLE file, const std::wstring& target) {
  const std::wstring name = KernelPath(target);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::copy(name.begin(), name.end(), rename->FileName);
  if (::SetFileInformationByHandle(file, FileRenameInfo, rename,
                                   static_cast<DWORD>(buffer.size()))) {
    return ERROR_SUCCESS;
  }
  return ::GetLastError();
}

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

// Its bytes reach the disk before the name it is renamed to does.
void FlushToDisk(const std::wstring& path) {
  const kvx::unique_hfile file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                             OPEN_EXISTING, 0, nullptr));
  if (file) ::FlushFileBuffers(file.get());
}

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

// Renames one extracted file over its target. Its bytes reach the disk first, so that even a
// power cut right after the rename finds the whole file under the target's name; flush and
// rename go through one handle, the fewest trips to the file system.
DWORD MoveIntoPlace(const std::wstring& source, const std::wstring& target) {
  {
    const kvx::unique_hfile file(::CreateFileW(ApiPath(source).c_str(), GENERIC_WRITE | DELETE,
                                               FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, 0, nullptr));
    if (file) {
      ::FlushFileBuffers(file.get());
      if (RenameOver(file.get(), target) == ERROR_SUCCESS) return ERROR_SUCCESS;
    }
  }
  // What the rename by handle refused (a file the archive made read-only, a target on another
  // volume, one held open) is tried once more by name, which tells why in the usual terms.
  return ::MoveFileExW(ApiPath(source).c_str(), ApiPath(target).c_str(), kReplace)
             ? ERROR_SUCCESS
             : ::GetLastError();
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
      const DWORD error = PutFileBack(extracted + L"\\" + name, target + L"\\" + name);
      if (error == ERROR_SUCCESS) {
        counts.filesPutBack++;
      } else {
        counts.problems++;
        if (problems != nullptr) problems->FileNotPutBack(target + L"\\" + name, error);
      }
    } while (::FindNextFileW(find.get(), &entry));
  }
  // Emptied by now, innermost last in the list: a folder that still holds a file that could
  // not be put back stays, for the caller to clear.
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
    ::RemoveDirectoryW(ApiPath(folder->empty() ? extracted : extracted + L"\\" + *folder).c_str());
  }
  return counts;
}

}  // namespace devolvex
