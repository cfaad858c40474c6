#include "restore/selection.h"

#include <array>
#include <unordered_set>

#include "common/handles.h"
#include "common/log.h"
#include "common/paths.h"

namespace devolvex {

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A whole decimal or hexadecimal number; false for anything else, an empty text included.
bool ParseNumber(std::string_view text, unsigned base, unsigned long long& value) {
  if (text.empty() || text.size() > 20) return false;
  value = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return false;
    }
    value = value * base + digit;
  }
  return true;
}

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

std::optional<std::vector<ArchiveMember>> ParseListing(std::string_view utf8) {
  std::vector<ArchiveMember> members;
  bool inMembers = false;  // past the block about the archive itself
  bool open = false;       // a member's block is being read
  ArchiveMember member;
  size_t from = 0;
  while (from <= utf8.size()) {
    size_t end = utf8.find('\n', from);
    if (end == std::string_view::npos) end = utf8.size();
    std::string_view line = utf8.substr(from, end - from);
    from = end + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!inMembers) {
      inMembers = line == "----------";
      continue;
    }
    if (line.empty()) {
      if (open) members.push_back(member);
      open = false;
      continue;
    }
    if (StartsWith(line, "Path = ")) {
      if (open) members.push_back(member);
      member = ArchiveMember{};
      member.path = kvx::FromCodePage(line.substr(7), CP_UTF8);
      open = true;
    } else if (!open) {
      continue;
    } else if (line == "Folder = +") {
      member.folder = true;
    } else if (StartsWith(line, "Size = ")) {
      ParseNumber(line.substr(7), 10, member.size);
    } else if (StartsWith(line, "CRC = ")) {
      unsigned long long crc = 0;
      member.hasCrc = line.size() == 6 + 8 && ParseNumber(line.substr(6), 16, crc);
      member.crc = static_cast<std::uint32_t>(crc);
    }
  }
  if (!inMembers) return std::nullopt;
  if (open) members.push_back(member);
  return members;
}

std::uint32_t Crc32(std::uint32_t crc, const void* bytes, size_t size) {
  const auto& table = CrcTable();
  const auto* byte = static_cast<const unsigned char*>(bytes);
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ byte[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

bool HoldsMember(const std::wstring& path, const ArchiveMember& member, std::vector<char>& buffer) {
  if (member.folder || !member.hasCrc) return false;
  constexpr DWORD kAnySharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const kvx::unique_hfile file(::CreateFileW(kvx::ApiPath(path).c_str(), GENERIC_READ, kAnySharing,
                                             nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                                             nullptr));
  LARGE_INTEGER size{};
  if (!file || !::GetFileSizeEx(file.get(), &size) ||
      static_cast<unsigned long long>(size.QuadPart) != member.size) {
    return false;
  }
  constexpr DWORD kChunk = 64 << 10;
  buffer.resize(kChunk);
  std::uint32_t crc = 0;
  unsigned long long total = 0;
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(file.get(), buffer.data(), kChunk, &read, nullptr)) return false;
    if (read == 0) break;
    crc = Crc32(crc, buffer.data(), read);
    total += read;
  }
  return total == member.size && crc == member.crc;
}

MembersToExtract ChooseMembers(const std::vector<ArchiveMember>& members,
                               const std::wstring& plugins) {
  MembersToExtract chosen;
  // Folders that hold a file come out with it, or are there already when it is.
  std::unordered_set<std::wstring> holdingFiles;
  for (const ArchiveMember& member : members) {
    if (member.folder) continue;
    for (size_t cut = member.path.find(L'\\'); cut != std::wstring::npos;
         cut = member.path.find(L'\\', cut + 1)) {
      holdingFiles.insert(member.path.substr(0, cut));
    }
  }
  std::vector<char> buffer;
  for (const ArchiveMember& member : members) {
    const std::wstring there = plugins + L"\\" + member.path;
    if (member.folder) {
      if (holdingFiles.count(member.path) == 0) {
        const DWORD attributes = ::GetFileAttributesW(kvx::ApiPath(there).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
          chosen.paths.push_back(member.path);
        }
      }
      continue;
    }
    chosen.files++;
    if (HoldsMember(there, member, buffer)) {
      chosen.inPlace++;
    } else {
      chosen.paths.push_back(member.path);
    }
  }
  return chosen;
}

}  // namespace devolvex
