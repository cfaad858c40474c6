#include "common/listing.h"

#include <utility>

#include "common/log.h"

namespace kvx {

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

// The extra fields the archiver names before " : " and the entry's flags, one word each: "NTFS"
// and "UT" carry times in UTC.
bool HasUtcTimeField(std::string_view characteristics) {
  characteristics = characteristics.substr(0, characteristics.find(" : "));
  while (!characteristics.empty()) {
    const size_t end = characteristics.find(' ');
    const std::string_view word = characteristics.substr(0, end);
    if (word == "NTFS" || word == "UT") return true;
    if (end == std::string_view::npos) break;
    characteristics.remove_prefix(end + 1);
  }
  return false;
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
  // The last line when it was not ended; an ended listing has none (an empty one would pass for
  // the blank line that ends an entry).
  if (!unended_.empty()) Line(unended_);
  unended_.clear();
  lastEnded_ = !open_;
  if (open_) Hand();
  return inMembers_;
}

void ListingReader::Hand() {
  open_ = false;
  ++members_;
  onMember_(member_);
}

void ListingReader::Line(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!inMembers_) {
    inMembers_ = line == "----------";
    return;
  }
  if (line.empty()) {
    if (open_) Hand();
    return;
  }
  if (StartsWith(line, "Path = ")) {
    if (open_) Hand();
    member_ = ArchiveMember{};
    member_.path = FromCodePage(line.substr(7), CP_UTF8);
    open_ = true;
  } else if (!open_) {
    return;
  } else if (line == "Folder = +") {
    member_.folder = true;
  } else if (StartsWith(line, "Size = ")) {
    ParseNumber(line.substr(7), 10, member_.size);
  } else if (StartsWith(line, "Modified = ")) {
    member_.modified = ListedTime(line.substr(11));
  } else if (StartsWith(line, "Characteristics = ")) {
    member_.utcTime = HasUtcTimeField(line.substr(18));
  } else if (StartsWith(line, "CRC = ")) {
    unsigned long long crc = 0;
    member_.hasCrc = line.size() == 6 + 8 && ParseNumber(line.substr(6), 16, crc);
    member_.crc = static_cast<std::uint32_t>(crc);
  }
}

unsigned long long ListedTime(std::string_view text) {
  // yyyy-mm-dd hh:mm:ss
  constexpr size_t kLength = 19;
  if (text.size() < kLength || text[4] != '-' || text[7] != '-' || text[10] != ' ' ||
      text[13] != ':' || text[16] != ':') {
    return 0;
  }
  unsigned long long parts[6] = {};
  constexpr size_t kAt[6] = {0, 5, 8, 11, 14, 17};
  constexpr size_t kDigits[6] = {4, 2, 2, 2, 2, 2};
  for (size_t i = 0; i < 6; ++i) {
    if (!ParseNumber(text.substr(kAt[i], kDigits[i]), 10, parts[i])) return 0;
  }
  SYSTEMTIME time{};
  time.wYear = static_cast<WORD>(parts[0]);
  time.wMonth = static_cast<WORD>(parts[1]);
  time.wDay = static_cast<WORD>(parts[2]);
  time.wHour = static_cast<WORD>(parts[3]);
  time.wMinute = static_cast<WORD>(parts[4]);
  time.wSecond = static_cast<WORD>(parts[5]);
  FILETIME converted{};
  if (!::SystemTimeToFileTime(&time, &converted)) return 0;
  return (static_cast<unsigned long long>(converted.dwHighDateTime) << 32) |
         converted.dwLowDateTime;
}

std::optional<std::vector<ArchiveMember>> ParseListing(std::string_view utf8) {
  std::vector<ArchiveMember> members;
  ListingReader reader([&members](const ArchiveMember& member) { members.push_back(member); });
  reader.Feed(utf8);
  if (!reader.Finish()) return std::nullopt;
  return members;
}

namespace {

unsigned long long LittleEndian(std::string_view bytes, size_t at, size_t length) {
  unsigned long long value = 0;
  for (size_t i = length; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

std::optional<unsigned long long> ZipDirectoryCount(
    std::string_view end, unsigned long long endOffset,
    const std::function<std::string(unsigned long long offset, size_t length)>& at) {
  // The end-of-directory record: 22 bytes and a comment of its own length, the archive's last.
  constexpr size_t kRecord = 22;
  constexpr size_t kLocator = 20;
  constexpr size_t kRecord64 = 56;
  if (end.size() < kRecord) return std::nullopt;
  for (size_t record = end.size() - kRecord + 1; record-- > 0;) {
    if (end.substr(record, 4) != std::string_view("PK\x05\x06", 4)) continue;
    if (record + kRecord + LittleEndian(end, record + 20, 2) != end.size()) continue;
    const unsigned long long count = LittleEndian(end, record + 10, 2);
    // An archive of 65,535 entries or more counts them in its 64-bit record; the locator just
    // before this record tells where that is.
    if (record < kLocator ||
        end.substr(record - kLocator, 4) != std::string_view("PK\x06\x07", 4)) {
      if (count == 0xFFFF) return std::nullopt;
      return count;
    }
    const unsigned long long where = LittleEndian(end, record - kLocator + 8, 8);
    if (where >= endOffset + record) return std::nullopt;
    const std::string record64 = at(where, kRecord64);
    if (record64.size() != kRecord64 || record64.compare(0, 4, "PK\x06\x06", 4) != 0) {
      return std::nullopt;
    }
    return LittleEndian(record64, 32, 8);
  }
  return std::nullopt;
}

bool IsSafeMemberPath(std::wstring_view path) {
  if (path.empty()) return false;
  for (size_t start = 0;;) {
    const size_t end = path.find_first_of(L"\\/", start);
    const std::wstring_view component = path.substr(start, end - start);
    if (component.empty() || component == L"." || component == L".." ||
        component.find(L':') != std::wstring_view::npos) {
      return false;
    }
    if (end == std::wstring_view::npos) return true;
    start = end + 1;
  }
}

bool HasCharacterNoWindowsNameHolds(std::wstring_view path) {
  for (const wchar_t c : path) {
    if (c < 0x20 || std::wstring_view(L"\"*<>?|").find(c) != std::wstring_view::npos) return true;
  }
  return false;
}

}  // namespace kvx
