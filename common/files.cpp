#include "common/files.h"

#include <vector>

#include "common/handles.h"
#include "common/held.h"
#include "common/paths.h"

namespace kvx {

namespace {

DWORD LastErrorUnless(BOOL succeeded) { return succeeded ? ERROR_SUCCESS : ::GetLastError(); }

// A scanner that has the file open for a moment makes its removal fail until it lets go.
bool RemoveFile(const std::wstring& path) {
  const std::wstring api = ApiPath(path);
  ::SetFileAttributesW(api.c_str(), FILE_ATTRIBUTE_NORMAL);
  return RetryWhileHeld([&api] { return LastErrorUnless(::DeleteFileW(api.c_str())); }) ==
         ERROR_SUCCESS;
}

// Removes a folder whose content is gone. A file removed while someone still holds it stays
// until they let go (delete pending), and with it the folder stays "not empty": when every file
// of the tree went (`emptied`), that is waited out like any other hold.
bool RemoveFolder(const std::wstring& path, bool emptied) {
  const std::wstring api = ApiPath(path);
  ::SetFileAttributesW(api.c_str(), FILE_ATTRIBUTE_DIRECTORY);
  return RetryWhileHeld([&api, emptied] {
           const DWORD error = LastErrorUnless(::RemoveDirectoryW(api.c_str()));
           return error == ERROR_DIR_NOT_EMPTY && emptied ? ERROR_SHARING_VIOLATION : error;
         }) == ERROR_SUCCESS;
}

}  // namespace

std::wstring WithoutOneTrailingBackslash(std::wstring path) {
  if (!path.empty() && path.back() == L'\\') path.pop_back();
  return path;
}

bool IsDotEntry(const wchar_t* name) {
  return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

FolderState EnsureFolder(const std::wstring& folder) {
  // Collect the missing levels from the innermost outwards, then make them outermost first.
  std::vector<std::wstring> missing;
  for (std::wstring level = WithoutOneTrailingBackslash(folder);
       level.size() >= 3 && !FolderExists(level) && FolderPart(level) != level;
       level = WithoutOneTrailingBackslash(FolderPart(level))) {
    missing.push_back(level);
  }
  for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
    if (!::CreateDirectoryW(ApiPath(*level).c_str(), nullptr)) return FolderState::kMissing;
  }
  return missing.empty() ? FolderState::kFound : FolderState::kMade;
}

bool RemoveTree(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(ApiPath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return RemoveFile(path);
  // Folders are listed outermost first and removed innermost first, without recursion: a tree
  // may be as deep as paths allow.
  // A link is removed as it is, unlisted: listing it would clear the folder it leads to.
  std::vector<std::wstring> folders{path};
  std::vector<bool> links{IsLinkAt(path)};
  bool whole = true;
  for (size_t next = 0; next < folders.size(); ++next) {
    if (links[next]) continue;
    const std::wstring folder = folders[next];
    WIN32_FIND_DATAW entry;
    unique_hfind find(::FindFirstFileW(ApiPath(folder + L"\\*").c_str(), &entry));
    if (!find) continue;
    do {
      if (IsDotEntry(entry.cFileName)) continue;
      const std::wstring child = folder + L"\\" + entry.cFileName;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        folders.push_back(child);
        // The listing names the tag of a reparse point (WIN32_FIND_DATAW's dwReserved0).
        links.push_back(IsLink(entry.dwFileAttributes, entry.dwReserved0));
      } else {
        whole = RemoveFile(child) && whole;
      }
    } while (::FindNextFileW(find.get(), &entry));
  }
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
    whole = RemoveFolder(*folder, whole) && whole;
  }
  return whole;
}

bool RemoveEmptyFolder(const std::wstring& path) { return RemoveFolder(path, false); }

}  // namespace kvx
