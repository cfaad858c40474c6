// Choosing what a restore must put back: after an update most plug-in files still hold what was
// backed up, and those need neither an extraction nor a copy.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/digests.h"
#include "common/paths.h"
#include "common/phrases.h"
#include "common/listing.h"
#include "restore/member_store.h"

namespace devolvex {

// A 64-bit digest of `path`'s key (kvx::NameKey): the same for every spelling Windows takes for
// one file.
std::uint64_t NameDigest(const std::wstring& path);

// True when the file at `path` holds `member`'s size and CRC-32; false when it does not, is
// missing, or cannot be read (held by the host, a folder in its place, ...).
bool HoldsMember(const std::wstring& path, const ArchiveMember& member, std::vector<char>& buffer);

// The names of a tree (an archive's entries, the backup folder's copies) as Windows takes them:
// two names that differ only in case are one file or folder. The first spelling of each stands;
// a later path that is the same file, or lies in a folder first spelled otherwise, is told.
// Only a 64-bit digest of each file's key is kept, so a million names cost about ten megabytes; two
// names that differ would be taken for one with odds of about one in thirty million for a million
// names (one in 2^25), far less for fewer. A folder is kept as the digests of its key and of its
// first spelling.
class SpellingBook {
 public:
  // Records `path` (relative, backslashes), a file or a folder. False when Windows takes it, or a
  // folder it lies in, for one recorded before under another spelling, or when it is a file
  // recorded before: the later one is not the backup's.
  bool First(const std::wstring& path, bool folder);
  // Whether a file whose name is `path`, in any case, was recorded.
  bool Holds(const std::wstring& path) const;

 private:
  bool FolderFirst(const std::wstring& folder);

  kvx::DigestSet files_;
  // The digest of a folder's key -> the digest of its first spelling.
  std::unordered_map<std::uint64_t, std::uint64_t> folders_;
};

// An entry the restore will not take, and why.
struct Refusal {
  std::wstring name;
  kvx::Phrase why;
};

// What the archive's listing says a restore must put back.
struct Choice {
  MemberStore members;                 // to put back, in the listing's order
  std::vector<Refusal> refused;        // names no extraction may meet
  std::vector<std::wstring> toolsOwn;  // the tools' own files, never put back
  SpellingBook listed;                 // every name the listing holds
  size_t files = 0;                    // files in the archive
  size_t inPlace = 0;                  // of those, already held by their plug-in file
  kvx::DigestSet inPlaceFiles;         // their plug-in files, by NameDigest
};

// Chooses, entry by entry as the listing comes, every file member whose plug-in file (where
// `mapping` puts it back) does not hold its size and CRC-32, and every folder member that holds
// no file and is missing in the plug-in tree. A folder is told only once every file is known, at
// the end. An entry is refused, and nothing looked up by it, when its name is not safe to join
// onto a folder (kvx::IsSafeMemberPath), is no Windows name (kvx::HasCharacterNoWindowsNameHolds),
// or is taken by Windows for an earlier entry's (SpellingBook). The tools' own files, and whatever
// lies below a folder of such a name (kvx::HasToolsOwnName), are set apart.
class MemberChooser {
 public:
  // The chosen members go into `store`.
  explicit MemberChooser(const kvx::MirrorMap& mapping, MemberStore store = MemberStore())
      : mapping_(mapping) {
    chosen_.members = std::move(store);
  }
  void Add(const ArchiveMember& member);
  Choice Finish();

 private:
  const kvx::MirrorMap& mapping_;
  kvx::DigestSet holdingFiles_;  // folders that hold a file, by digest
  MemberStore folders_;          // the folder members, told at the end
  std::vector<char> buffer_;
  Choice chosen_;
};

// MemberChooser over a whole list of members.
Choice ChooseMembers(const std::vector<ArchiveMember>& members, const kvx::MirrorMap& mapping);

}  // namespace devolvex
