#include "restore/selection.h"

#include <array>
#include <utility>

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

void ListingReader::Feed(std::string_view bytes) {
  for (size_t end = bytes.find('\n'); end != std::string_view::npos; end = bytes.find('\n')) {
    if (unended_.empty()) {
      Line(bytes.substr(0, end));
    } else {
      unended_.append(bytes.substr(0, end));
      Line(unended_);
      unended_.clear();
    }
    bytes.remove_prefix(end + 1);
  }
  unended_.append(bytes);
}

bool ListingReader::Finish() {
  // The last line, ended or not (an ended listing's last line is empty).
  Line(unended_);
  unended_.clear();
  if (open_) onMember_(member_);
  open_ = false;
  return inMembers_;
}

void ListingReader::Line(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!inMembers_) {
    inMembers_ = line == "----------";
    return;
  }
  if (line.empty()) {
    if (open_) onMember_(member_);
    open_ = false;
    return;
  }
  if (StartsWith(line, "Path = ")) {
    if (open_) onMember_(member_);
    member_ = ArchiveMember{};
    member_.path = kvx::FromCodePage(line.substr(7), CP_UTF8);
    open_ = true;
  } else if (!open_) {
    return;
  } else if (line == "Folder = +") {
    member_.folder = true;
  } else if (StartsWith(line, "Size = ")) {
    ParseNumber(line.substr(7), 10, member_.size);
  } else if (StartsWith(line, "CRC = ")) {
    unsigned long long crc = 0;
    member_.hasCrc = line.size() == 6 + 8 && ParseNumber(line.substr(6), 16, crc);
    member_.crc = static_cast<std::uint32_t>(crc);
  }
}

std::optional<std::vector<ArchiveMember>> ParseListing(std::string_view utf8) {
  std::vector<ArchiveMember> members;
  ListingReader reader([&members](const ArchiveMember& member) { members.push_back(member); });
  reader.Feed(utf8);
  if (!reader.Finish()) return std::nullopt;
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

void MemberChooser::Add(const ArchiveMember& member) {
  if (member.folder) {
    folders_.push_back(member.path);
    return;
  }
  // Folders that hold a file come out with it, or are there already when it is.
  for (size_t cut = member.path.find(L'\\'); cut != std::wstring::npos;
       cut = member.path.find(L'\\', cut + 1)) {
    holdingFiles_.insert(member.path.substr(0, cut));
  }
  chosen_.files++;
  if (HoldsMember(mapping_.PluginPath(member.path), member, buffer_)) {
    chosen_.inPlace++;
  } else {
    chosen_.members.push_back(member);
  }
}

MembersToExtract MemberChooser::Finish() {
  for (const std::wstring& folder : folders_) {
    if (holdingFiles_.count(folder) != 0) continue;
    const DWORD attributes =
        ::GetFileAttributesW(kvx::ApiPath(mapping_.PluginPath(folder)).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      ArchiveMember member;
      member.path = folder;
      member.folder = true;
      chosen_.members.push_back(std::move(member));
    }
  }
  folders_.clear();
  return std::move(chosen_);
}

MembersToExtract ChooseMembers(const std::vector<ArchiveMember>& members,
                               const kvx::MirrorMap& mapping) {
  MemberChooser chooser(mapping);
  for (const ArchiveMember& member : members) chooser.Add(member);
  return chooser.Finish();
}

}  // namespace devolvex
