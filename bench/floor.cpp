// The floor of a durable first backup: copies every file below a folder whose path holds
// ".KVX" into a mirror folder, each through one staging file with one flush and one rename,
// and nothing more: no attributes, no times, no log, no window. What a backup that puts each
// copy's bytes on the disk before its name cannot do for less, one file at a time.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

bool IsDotEntry(const wchar_t* name) {
  return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

bool IsKvxPath(const std::wstring& path) {
  std::wstring upper = path;
  for (wchar_t& c : upper) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  return upper.find(L".KVX") != std::wstring::npos;
}

struct Floor {
  std::wstring staging;
  std::vector<char> buffer = std::vector<char>(256 << 10);
  unsigned long long copied = 0;

  bool CopyDurably(const std::wstring& source, const std::wstring& destination) {
    const HANDLE from = ::CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (from == INVALID_HANDLE_VALUE) return false;
    const HANDLE to = ::CreateFileW(staging.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    bool whole = to != INVALID_HANDLE_VALUE;
    DWORD read = 0;
    DWORD written = 0;
    while (whole &&
           ::ReadFile(from, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr) &&
           read > 0) {
      whole = ::WriteFile(to, buffer.data(), read, &written, nullptr) && written == read;
    }
    whole = whole && ::FlushFileBuffers(to);
    if (to != INVALID_HANDLE_VALUE) ::CloseHandle(to);
    ::CloseHandle(from);
    return whole && ::MoveFileExW(staging.c_str(), destination.c_str(), 0);
  }

  // `mirror` holds the folder that stands for `folder`; it is made once a file needs it.
  void CopyTree(std::wstring& folder, std::wstring& mirror) {
    WIN32_FIND_DATAW entry;
    const HANDLE find =
        ::FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &entry,
                           FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) return;
    const size_t length = folder.size();
    const size_t mirrorLength = mirror.size();
    bool mirrorMade = false;
    do {
      if (IsDotEntry(entry.cFileName)) continue;
      folder.append(1, L'\\').append(entry.cFileName);
      mirror.append(1, L'\\').append(entry.cFileName);
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        CopyTree(folder, mirror);
      } else if (IsKvxPath(folder)) {
        if (!mirrorMade) MakeFolders(mirror.substr(0, mirrorLength));
        mirrorMade = true;
        if (CopyDurably(folder, mirror)) ++copied;
      }
      folder.resize(length);
      mirror.resize(mirrorLength);
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
  }

  static void MakeFolders(const std::wstring& folder) {
    if (::CreateDirectoryW(folder.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS) {
      return;
    }
    const size_t parent = folder.find_last_of(L'\\');
    if (parent == std::wstring::npos || parent < 3) return;
    MakeFolders(folder.substr(0, parent));
    ::CreateDirectoryW(folder.c_str(), nullptr);
  }
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    std::fputs("usage: bench_floor <plug-in folder> <mirror folder> <staging file>\n", stderr);
    return 2;
  }
  std::wstring folder = argv[1];
  std::wstring mirror = argv[2];
  Floor floor;
  floor.staging = argv[3];
  floor.CopyTree(folder, mirror);
  std::printf("copied %llu\n", floor.copied);
  return 0;
}
