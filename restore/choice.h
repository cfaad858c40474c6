// Choosing what a restore must put back: after an update most plug-in files still hold what was
// backed up, and those need neither an extraction nor a copy.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/paths.h"
#include "restore/listing.h"

namespace devolvex {

// True when the file at `path` holds `member`'s size and CRC-32; false when it does not, is
// missing, or cannot be read (held by the host, a folder in its place, ...).
bool HoldsMember(const std::wstring& path, const ArchiveMember& member, std::vector<char>& buffer);

// The names an archive lists, exactly as it lists them, to tell which copies of the backup folder
// it lacks. Only a 64-bit digest of each name is kept, so a listing of a million entries costs
// eight megabytes. Two names that differ would be taken for one, and a copy left out, with odds
// of about one in thirty million for a million names (one in 2^25), far less for fewer.
class ListedNames {
 public:
  void Add(const std::wstring& path);
  // After the last Add.
  void Seal();
  bool Holds(const std::wstring& path) const;

 private:
  std::vector<std::uint64_t> digests_;
};

// What the archive's listing says a restore must put back.
struct Choice {
  std::vector<ArchiveMember> members;  // to put back, in the listing's order
  std::vector<std::wstring> refused;   // names that cannot be joined onto a folder
  ListedNames listed;                  // every name the listing holds, refused ones apart
  size_t files = 0;                    // files in the archive
  size_t inPlace = 0;                  // of those, already held by their plug-in file
};

// Chooses, entry by entry as the listing comes, every file member whose plug-in file (where
// `mapping` puts it back) does not hold its size and CRC-32, and every folder member that holds
// no file and is missing in the plug-in tree. A folder is told only once every file is known, at
// the end. An entry whose name is not safe to join onto a folder (IsSafeMemberPath) is refused:
// nothing is looked up by it.
class MemberChooser {
 public:
  explicit MemberChooser(const kvx::MirrorMap& mapping) : mapping_(mapping) {}
  void Add(const ArchiveMember& member);
  Choice Finish();

 private:
  const kvx::MirrorMap& mapping_;
  std::unordered_set<std::wstring> holdingFiles_;  // folders that hold a file
  std::vector<std::wstring> folders_;              // the folder members, told at the end
  std::vector<char> buffer_;
  Choice chosen_;
};

// MemberChooser over a whole list of members.
Choice ChooseMembers(const std::vector<ArchiveMember>& members, const kvx::MirrorMap& mapping);

}  // namespace devolvex
