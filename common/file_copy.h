// Reading files and copying their bytes, as both tools do it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/handles.h"

namespace kvx {

constexpr DWORD kAnySharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens the file at `path` (any name, through ApiPath) to be read from start to end, letting
// others do what `sharing` allows meanwhile; invalid, with GetLastError telling why, when it
// cannot.
unique_hfile OpenToRead(const std::wstring& path,
                        DWORD sharing = FILE_SHARE_READ | FILE_SHARE_DELETE, DWORD moreAccess = 0);

// OpenToRead, waiting for another program that holds the file for a moment (common/held.h).
// `error` gets why it could not be opened, `waitedMs` how long it waited.
unique_hfile OpenToReadWhenLetGo(const std::wstring& path, DWORD& error, DWORD& waitedMs,
                                 DWORD sharing = FILE_SHARE_READ | FILE_SHARE_DELETE);

// The CRC-32 of zip and 7-Zip, continued from `crc` over `size` bytes.
std::uint32_t Crc32(std::uint32_t crc, const void* bytes, size_t size);

// What CopyContent read.
struct Copied {
  unsigned long long size = 0;
  std::uint32_t crc = 0;  // only when asked for
};

// Copies the rest of the open file `from` into the open file `to` through `buffer` (made large
// enough), with the CRC-32 of the bytes when `withCrc`. ERROR_SUCCESS or the system's error; a
// write that takes less than it was given is a full disk.
DWORD CopyContent(HANDLE from, HANDLE to, std::vector<char>& buffer, bool withCrc = false,
                  Copied* copied = nullptr);

// Reads the rest of the open file `from` through `buffer` (made large enough); `read` gets the
// size and CRC-32 of the bytes read. ERROR_SUCCESS or the system's error.
DWORD ReadContent(HANDLE from, std::vector<char>& buffer, Copied& read);

}  // namespace kvx
