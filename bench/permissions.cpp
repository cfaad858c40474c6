// The cost of giving a restored file the access a new file in its folder would get, per file:
// a restore does it once for each file it puts back. Usage: bench_permissions <folder> [files]
// (the folder is made, filled, timed and left for the caller to remove).
#include <windows.h>

#include <cstdio>
#include <string>

#include "common/security.h"

namespace {

double Seconds(const LARGE_INTEGER& from, const LARGE_INTEGER& to) {
  LARGE_INTEGER frequency;
  ::QueryPerformanceFrequency(&frequency);
  return static_cast<double>(to.QuadPart - from.QuadPart) / frequency.QuadPart;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const std::wstring folder = argv[1];
  const int files = argc > 2 ? std::stoi(argv[2]) : 2000;
  ::CreateDirectoryW(folder.c_str(), nullptr);
  for (int index = 0; index < files; ++index) {
    const std::wstring path = folder + L"\\" + std::to_wstring(index) + L".kvx";
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    ::CloseHandle(file);
  }
  LARGE_INTEGER start;
  LARGE_INTEGER end;
  int refused = 0;
  ::QueryPerformanceCounter(&start);
  for (int index = 0; index < files; ++index) {
    const std::wstring path = folder + L"\\" + std::to_wstring(index) + L".kvx";
    if (kvx::InheritFromFolder(path) != ERROR_SUCCESS) refused++;
  }
  ::QueryPerformanceCounter(&end);
  std::printf("%d files, %d refused, %.3f ms a file\n", files, refused,
              1000.0 * Seconds(start, end) / files);
  return 0;
}
