#include "common/tree.h"

#include "common/files.h"
#include "common/handles.h"
#include "common/paths.h"

namespace kvx {

namespace {

bool Missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

}  // namespace

std::vector<std::wstring> WalkTree(const std::wstring& root, const TreeVisitor& visitor) {
  std::vector<std::wstring> folders{std::wstring()};
  for (size_t next = 0; next < folders.size(); ++next) {
    const std::wstring relative = folders[next];
    const std::wstring folder = relative.empty() ? root : root + L"\\" + relative;
    WIN32_FIND_DATAW entry;
    unique_hfind find(::FindFirstFileExW(ApiPath(folder + L"\\*").c_str(), FindExInfoBasic, &entry,
                                         FindExSearchNameMatch, nullptr,
                                         FIND_FIRST_EX_LARGE_FETCH));
    if (!find) {
      const DWORD error = ::GetLastError();
      if (!(relative.empty() && Missing(error)) && visitor.notListed) {
        visitor.notListed(folder, error);
      }
      continue;
    }
    bool empty = true;
    do {
      if (IsDotEntry(entry.cFileName)) continue;
      empty = false;
      const std::wstring name =
          relative.empty() ? std::wstring(entry.cFileName) : relative + L"\\" + entry.cFileName;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        folders.push_back(name);
      } else if (visitor.file) {
        visitor.file(name, entry);
      }
    } while (::FindNextFileW(find.get(), &entry));
    const DWORD error = ::GetLastError();
    if (error != ERROR_NO_MORE_FILES && visitor.notListed) visitor.notListed(folder, error);
    if (empty && !relative.empty() && visitor.emptyFolder) visitor.emptyFolder(relative);
  }
  return folders;
}

unsigned long long SizeOf(const WIN32_FIND_DATAW& entry) {
  return (static_cast<unsigned long long>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
}

}  // namespace kvx
