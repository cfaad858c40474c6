// Choosing what a restore must take out of the archive: after an update most plug-in files
// still hold what was backed up, and those need not be extracted at all.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/paths.h"

namespace devolvex {

// One entry of the archive, as the archiver lists it.
struct ArchiveMember {
  std::wstring path;  // relative to the archive's root, as the archiver names it
  bool folder = false;
  unsigned long long size = 0;
  bool hasCrc = false;
  std::uint32_t crc = 0;
};

// Reads the archiver's technical listing in UTF-8 (`7za l -slt -sccUTF-8`) as it comes, in
// pieces cut anywhere, and hands each entry, whole, in the listing's order to `onMember`; the
// block about the archive itself is not one. Only a line and an entry are held at a time.
class ListingReader {
 public:
  explicit ListingReader(std::function<void(const ArchiveMember&)> onMember)
      : onMember_(std::move(onMember)) {}
  void Feed(std::string_view bytes);
  // After the last piece: false when the text was not such a listing (it lacks the line that
  // opens the entries).
  bool Finish();

 private:
  void Line(std::string_view line);

  std::function<void(const ArchiveMember&)> onMember_;
  std::string unended_;     // the start of a line that the next piece ends
  bool inMembers_ = false;  // past the block about the archive itself
  bool open_ = false;       // an entry's block is being read
  ArchiveMember member_;
};

// The archive's entries from a whole listing, as ListingReader reads them; nothing when the
// text is not such a listing.
std::optional<std::vector<ArchiveMember>> ParseListing(std::string_view utf8);

// The CRC-32 of zip and 7-Zip, continued from `crc` over `size` bytes.
std::uint32_t Crc32(std::uint32_t crc, const void* bytes, size_t size);

// True when the file at `path` holds `member`'s size and CRC-32; false when it does not, is
// missing, or cannot be read (held by the host, a folder in its place, ...).
bool HoldsMember(const std::wstring& path, const ArchiveMember& member, std::vector<char>& buffer);

// What the archive's listing says a restore must extract.
struct MembersToExtract {
  std::vector<ArchiveMember> members;  // to name to the archiver, in the listing's order
  size_t files = 0;                    // files in the archive
  size_t inPlace = 0;                  // of those, already held by their plug-in file
};

// Chooses, entry by entry as the listing comes, every file member whose plug-in file (where
// `mapping` puts it back) does not hold its size and CRC-32, and every folder member that holds
// no file and is missing in the plug-in tree. A folder is told only once every file is known, at
// the end.
class MemberChooser {
 public:
  explicit MemberChooser(const kvx::MirrorMap& mapping) : mapping_(mapping) {}
  void Add(const ArchiveMember& member);
  MembersToExtract Finish();

 private:
  const kvx::MirrorMap& mapping_;
  std::unordered_set<std::wstring> holdingFiles_;  // folders that hold a file
  std::vector<std::wstring> folders_;              // the folder members, told at the end
  std::vector<char> buffer_;
  MembersToExtract chosen_;
};

// MemberChooser over a whole list of members.
MembersToExtract ChooseMembers(const std::vector<ArchiveMember>& members,
                               const kvx::MirrorMap& mapping);

}  // namespace devolvex
