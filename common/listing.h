// The archive's listing as the archiver gives it, read a piece at a time, and what an entry's
// name and checksum may be trusted for: both tools read it, the backup to hold its backup folder
// against the archive, the restore to choose what to put back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvx {

// One entry of the archive, as the archiver lists it.
struct ArchiveMember {
  std::wstring path;  // relative to the archive's root, as the archiver names it
  bool folder = false;
  unsigned long long size = 0;
  bool hasCrc = false;
  std::uint32_t crc = 0;
  // When the file was last written, as the archiver shows it: local time, whole seconds, in the
  // form of a FILETIME count (0 when the listing gives none).
  unsigned long long modified = 0;
  // The time was recorded in UTC (the zip's NTFS or Unix time field), not only as the zip's local
  // DOS time, which the archiver reads with the UTC offset of today: a time recorded under
  // another offset (before a change to or from daylight saving) shows an hour off.
  bool utcTime = false;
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
  // After Finish: how many entries were handed on, and whether the last one was ended by the
  // blank line that ends every entry of a whole listing (a listing cut inside an entry lacks it).
  unsigned long long members() const { return members_; }
  bool lastEnded() const { return lastEnded_; }

 private:
  void Line(std::string_view line);

  std::function<void(const ArchiveMember&)> onMember_;
  std::string unended_;     // the start of a line that the next piece ends
  bool inMembers_ = false;  // past the block about the archive itself
  bool open_ = false;       // an entry's block is being read
  bool lastEnded_ = true;
  unsigned long long members_ = 0;
  ArchiveMember member_;

  void Hand();
};

// The FILETIME count of the time `text` ("2026-12-16 19:00:20", the form the listing gives, a
// fraction of a second after it ignored); 0 when it is no such time.
unsigned long long ListedTime(std::string_view text);

// The archive's entries from a whole listing, as ListingReader reads them; nothing when the
// text is not such a listing.
std::optional<std::vector<ArchiveMember>> ParseListing(std::string_view utf8);

// How many entries a zip archive's own directory counts, from the archive's last bytes `end` (at
// least its end-of-directory record, and the 64-bit record's locator before it where there is
// one; the record itself, where the locator points, is read by `at`, given an offset in the
// archive and a length). Nothing when `end` holds no such record: bytes after the archive's end
// (a tail), or no zip at all.
std::optional<unsigned long long> ZipDirectoryCount(
    std::string_view end, unsigned long long endOffset,
    const std::function<std::string(unsigned long long offset, size_t length)>& at);

// True when `path`, an entry's name as the archive gives it, may be joined onto a folder of the
// restore's: it is relative (no drive, colon or leading separator) and none of its components,
// between backslashes or slashes, is empty, "." or "..". An archive is outside input (a bad copy,
// a foreign zip, a tampered file): any other name could lead out of the folder it is joined onto.
bool IsSafeMemberPath(std::wstring_view path);

// True when `path` holds a character that no Windows file name holds: a control character, or
// one of " * < > ? |. The archiver writes such a name under another one, and lists a line break
// as '_': the name is not one the backup made.
bool HasCharacterNoWindowsNameHolds(std::wstring_view path);

}  // namespace kvx
