// The floor of the benchmark: lists every entry below a folder, depth-first with one open
// enumeration per level as the backup walk does, and copies nothing. Prints how many files
// and folders it met, so a run can be checked against the generated tree.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

struct Tally {
  unsigned long long files = 0;
  unsigned long long folders = 0;
};

bool IsDotEntry(const wchar_t* name) {
  return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

// The cheapest listing the system offers: no short names, large directory reads. Each entry's
// full path is built, as any tool that acts on the entries has to.
void ListTree(std::wstring& folder, Tally& tally) {
  WIN32_FIND_DATAW entry;
  const HANDLE find = ::FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &entry,
                                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return;
  const size_t length = folder.size();
  do {
    if (IsDotEntry(entry.cFileName)) continue;
    folder.append(1, L'\\').append(entry.cFileName);
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      ++tally.folders;
      ListTree(folder, tally);
    } else {
      ++tally.files;
    }
    folder.resize(length);
  } while (::FindNextFileW(find, &entry));
  ::FindClose(find);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: bench_enumerate <folder>\n", stderr);
    return 2;
  }
  std::wstring root = argv[1];
  Tally tally;
  ListTree(root, tally);
  std::printf("files %llu folders %llu\n", tally.files, tally.folders);
  return 0;
}
