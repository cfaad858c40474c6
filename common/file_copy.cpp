#include "common/file_copy.h"

#include <array>

#include "common/held.h"
#include "common/paths.h"

namespace kvx {

namespace {

constexpr size_t kBufferBytes = 256 << 10;

const std::array<std::uint32_t, 256>& CrcTable() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> made{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      made[n] = c;
    }
    return made;
  }();
  return table;
}

}  // namespace

unique_hfile OpenToRead(const std::wstring& path, DWORD sharing, DWORD moreAccess) {
  return unique_hfile(::CreateFileW(ApiPath(path).c_str(), GENERIC_READ | moreAccess, sharing,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

unique_hfile OpenToReadWhenLetGo(const std::wstring& path, DWORD& error, DWORD& waitedMs,
                                 DWORD sharing) {
  unique_hfile file;
  error = RetryWhileHeld(
      [&] {
        file = OpenToRead(path, sharing);
        return file ? ERROR_SUCCESS : ::GetLastError();
      },
      &waitedMs);
  return file;
}

std::uint32_t Crc32(std::uint32_t crc, const void* bytes, size_t size) {
  const auto& table = CrcTable();
  const auto* byte = static_cast<const unsigned char*>(bytes);
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ byte[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

DWORD CopyContent(HANDLE from, HANDLE to, std::vector<char>& buffer, bool withCrc, Copied* copied) {
  if (buffer.size() < kBufferBytes) buffer.resize(kBufferBytes);
  const DWORD chunk = static_cast<DWORD>(buffer.size());
  Copied done;
  for (;;) {
    DWORD read = 0;
    DWORD written = 0;
    if (!::ReadFile(from, buffer.data(), chunk, &read, nullptr)) return ::GetLastError();
    if (read == 0) break;
    if (!::WriteFile(to, buffer.data(), read, &written, nullptr)) return ::GetLastError();
    if (written != read) return ERROR_DISK_FULL;
    if (withCrc) done.crc = Crc32(done.crc, buffer.data(), read);
    done.size += read;
  }
  if (copied != nullptr) *copied = done;
  return ERROR_SUCCESS;
}

DWORD ReadContent(HANDLE from, std::vector<char>& buffer, Copied& read) {
  if (buffer.size() < kBufferBytes) buffer.resize(kBufferBytes);
  const DWORD chunk = static_cast<DWORD>(buffer.size());
  read = Copied{};
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(from, buffer.data(), chunk, &got, nullptr)) return ::GetLastError();
    if (got == 0) return ERROR_SUCCESS;
    read.crc = Crc32(read.crc, buffer.data(), got);
    read.size += got;
  }
}

}  // namespace kvx
