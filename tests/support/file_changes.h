// Changes made to a file behind the tools' back, as a failing disk, a filter driver or a person
// makes them: the bytes changed with the file's times kept, or the time it was last written set.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "common/handles.h"
#include "support/support.h"

namespace kvxtest {

// Changes the file at `path` with `change`, its times kept as they were: what a failing sector,
// a filter driver or a tool that "cleans" files does, which nothing that looks at times sees.
template <typename Change>
void KeepingTimes(const std::wstring& path, Change change) {
  FILETIME created{}, accessed{}, written{};
  {
    const kvx::unique_hfile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                               OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file.valid()) << Narrow(path);
    ASSERT_TRUE(::GetFileTime(file.get(), &created, &accessed, &written));
  }
  change();
  const kvx::unique_hfile file(
      ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file.valid()) << Narrow(path);
  ASSERT_TRUE(::SetFileTime(file.get(), &created, &accessed, &written));
}

inline void FlipAByte(const std::wstring& path) {
  KeepingTimes(path, [&] {
    std::string bytes = ReadFile(path);
    bytes.at(bytes.size() / 2) ^= 0x01;
    WriteFile(path, bytes);
  });
}

inline void CutInHalf(const std::wstring& path) {
  KeepingTimes(path, [&] {
    const std::string bytes = ReadFile(path);
    WriteFile(path, bytes.substr(0, bytes.size() / 2));
  });
}

// Now, moved by `seconds` (earlier when negative).
inline FILETIME NowPlus(long long seconds) {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER moved{{now.dwLowDateTime, now.dwHighDateTime}};
  moved.QuadPart += static_cast<unsigned long long>(seconds * 10'000'000);
  return FILETIME{moved.LowPart, moved.HighPart};
}

// Dates the file at `path` as last written at `written`.
inline void SetWritten(const std::wstring& path, const FILETIME& written) {
  const kvx::unique_hfile file(
      ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file.valid()) << Narrow(path);
  ASSERT_TRUE(::SetFileTime(file.get(), nullptr, nullptr, &written));
}

}  // namespace kvxtest
