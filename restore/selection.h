// Choosing what a restore must take out of the archive: after an update most plug-in files
// still hold what was backed up, and those need not be extracted at all.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devolvex {

// One entry of the archive, as the archiver lists it.
struct ArchiveMember {
  std::wstring path;  // relative to the archive's root, as the archiver names it
  bool folder = false;
  unsigned long long size = 0;
  bool hasCrc = false;
  std::uint32_t crc = 0;
};

// The archive's entries from the archiver's technical listing in UTF-8
// (`7za l -slt -sccUTF-8`), in its order; the block about the archive itself is not one.
// Nothing when the text is not such a listing (it lacks the line that opens the entries).
std::optional<std::vector<ArchiveMember>> ParseListing(std::string_view utf8);

// The CRC-32 of zip and 7-Zip, continued from `crc` over `size` bytes.
std::uint32_t Crc32(std::uint32_t crc, const void* bytes, size_t size);

// True when the file at `path` holds `member`'s size and CRC-32; false when it does not, is
// missing, or cannot be read (held by the host, a folder in its place, ...).
bool HoldsMember(const std::wstring& path, const ArchiveMember& member, std::vector<char>& buffer);

// What the archive's listing says a restore must extract.
struct MembersToExtract {
  std::vector<std::wstring> paths;  // to name to the archiver
  size_t files = 0;                 // files in the archive
  size_t inPlace = 0;               // of those, already held by their plug-in file
};

// Every file member whose plug-in file below `plugins` does not hold its size and CRC-32, and
// every folder member that holds no file and is missing below `plugins`.
MembersToExtract ChooseMembers(const std::vector<ArchiveMember>& members,
                               const std::wstring& plugins);

}  // namespace devolvex
