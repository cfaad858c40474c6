#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/handles.h"
#include "common/file_copy.h"
#include "common/listing.h"
#include "restore/choice.h"
#include "support/support.h"

namespace {

using kvx::ArchiveMember;
using kvxtest::WriteFile;

// The shape of the archiver's technical listing: a block about the archive, then one block per
// entry, each line ended by CR LF.
std::string Listing(const std::vector<std::string>& blocks) {
  std::string text =
      "\r\n7-Zip (a) 21.07 (x64)\r\n\r\nListing archive: C:\\U\\salvadex.zip\r\n\r\n--\r\n"
      "Path = C:\\U\\salvadex.zip\r\nType = zip\r\nPhysical Size = 949\r\n\r\n----------\r\n";
  for (const std::string& block : blocks) text += block + "\r\n";
  return text;
}

std::string Block(const std::string& path, bool folder, const std::string& size,
                  const std::string& crc) {
  return "Path = " + path + "\r\nFolder = " + (folder ? "+" : "-") + "\r\nSize = " + size +
         "\r\nPacked Size = 3\r\nModified = 2026-12-16 19:00:20\r\nAttributes = " +
         (folder ? "D" : "A") + "\r\nCRC = " + crc + "\r\nMethod = Store\r\n";
}

TEST(ParseListing, ReadsEachEntryAfterTheArchivesOwnBlock) {
  const auto members = kvx::ParseListing(
      Listing({Block("A", true, "0", ""), Block("A\\a.kvx", false, "3", "7A6C86F1"),
               Block("\xC3\x87\\\xC3\xA7\xC3\xA3o.kvx", false, "4294967296", "0000000f"),
               Block("A\\odd.kvx", false, "12", "7A6C86")}));
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 4u);
  const ArchiveMember& folder = (*members)[0];
  EXPECT_EQ(folder.path, L"A");
  EXPECT_TRUE(folder.folder);
  EXPECT_FALSE(folder.hasCrc);
  const ArchiveMember& file = (*members)[1];
  EXPECT_EQ(file.path, L"A\\a.kvx");
  EXPECT_FALSE(file.folder);
  EXPECT_EQ(file.size, 3u);
  EXPECT_TRUE(file.hasCrc);
  EXPECT_EQ(file.crc, 0x7A6C86F1u);
  const ArchiveMember& wide = (*members)[2];
  EXPECT_EQ(wide.path, L"\u00C7\\\u00E7\u00E3o.kvx");
  EXPECT_EQ(wide.size, 4294967296u);
  EXPECT_EQ(wide.crc, 0xFu);
  // A CRC that is not eight hexadecimal digits is no CRC: such an entry is always extracted.
  EXPECT_FALSE((*members)[3].hasCrc);
}

// The listing comes in pieces of a read's size, which cut lines, CR LF pairs and UTF-8
// characters anywhere: read in two pieces cut at every place, it gives what it gives whole.
TEST(ListingReader, GivesTheSameEntriesWhereverThePiecesAreCut) {
  const std::string listing =
      Listing({Block("A", true, "0", ""), Block("A\\a.kvx", false, "3", "7A6C86F1"),
               Block("\xC3\x87\\\xC3\xA7\xC3\xA3o.kvx", false, "4294967296", "0000000f")});
  const auto Describe = [](const std::vector<ArchiveMember>& members) {
    std::wstring text;
    for (const ArchiveMember& m : members) {
      text += m.path + L"|" + (m.folder ? L"D" : L"F") + L"|" + std::to_wstring(m.size) + L"|" +
              (m.hasCrc ? std::to_wstring(m.crc) : L"-") + L"\n";
    }
    return text;
  };
  const auto whole = kvx::ParseListing(listing);
  ASSERT_TRUE(whole.has_value());
  ASSERT_EQ(whole->size(), 3u);
  for (size_t cut = 0; cut <= listing.size(); ++cut) {
    std::vector<ArchiveMember> members;
    kvx::ListingReader reader([&](const ArchiveMember& m) { members.push_back(m); });
    reader.Feed(std::string_view(listing).substr(0, cut));
    reader.Feed(std::string_view(listing).substr(cut));
    ASSERT_TRUE(reader.Finish()) << "cut at " << cut;
    ASSERT_EQ(Describe(members), Describe(*whole)) << "cut at " << cut;
  }
}

TEST(ParseListing, TellsWhatIsNoListing) {
  // No entries yet, the archive's block only, or nothing at all: not a listing to trust.
  EXPECT_FALSE(kvx::ParseListing("").has_value());
  EXPECT_FALSE(kvx::ParseListing("--\r\nPath = C:\\U\\salvadex.zip\r\nType = zip\r\n").has_value());
  // An archive without entries is one.
  const auto empty = kvx::ParseListing(Listing({}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // The last block needs no blank line after it; lines may end with LF alone.
  const auto bare = kvx::ParseListing("----------\nPath = x.kvx\nSize = 1\nCRC = 00000001");
  ASSERT_TRUE(bare.has_value());
  ASSERT_EQ(bare->size(), 1u);
  EXPECT_EQ((*bare)[0].path, L"x.kvx");
  EXPECT_EQ((*bare)[0].crc, 1u);
}

// A listing a full volume cut short: wherever the cut falls, it either counts fewer entries or
// its last one lacks the blank line that ends every entry. Only the whole one passes for whole.
TEST(ListingReader, TellsAListingCutAnywhereFromAWholeOne) {
  const std::string listing =
      Listing({Block("A", true, "0", ""), Block("A\\a.kvx", false, "3", "7A6C86F1"),
               Block("A\\b.kvx", false, "4", "0000000f")});
  for (size_t cut = 0; cut <= listing.size(); ++cut) {
    kvx::ListingReader reader([](const ArchiveMember&) {});
    reader.Feed(std::string_view(listing).substr(0, cut));
    const bool whole = reader.Finish() && reader.lastEnded() && reader.members() == 3;
    // The blank line's LF alone may go unread: its CR begins it.
    EXPECT_EQ(whole, cut >= listing.size() - 1) << "cut at " << cut;
  }
}

namespace {

std::string LittleEndian(unsigned long long value, size_t length) {
  std::string bytes;
  for (size_t i = 0; i < length; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

// The end-of-directory record counting `count` entries, with a comment.
std::string EndRecord(unsigned count, const std::string& comment = "") {
  return std::string("PK\x05\x06", 4) + std::string(4, '\0') + LittleEndian(count, 2) +
         LittleEndian(count, 2) + std::string(8, '\0') + LittleEndian(comment.size(), 2) + comment;
}

}  // namespace

TEST(ZipDirectoryCount, ReadsTheArchivesOwnCount) {
  const std::string body = "PK\x03\x04 entries and the directory";
  // The 64-bit record at offset `body.size()`, its locator, then a record that defers to it.
  const std::string record64 = std::string("PK\x06\x06", 4) + std::string(28, '\0') +
                               LittleEndian(100000, 8) + LittleEndian(100000, 8) +
                               std::string(12, '\0');
  const std::string locator = std::string("PK\x06\x07", 4) + LittleEndian(0, 4) +
                              LittleEndian(body.size(), 8) + LittleEndian(1, 4);
  const std::string zip64 = body + record64 + locator + EndRecord(0xFFFF);
  const struct {
    const char* what;
    std::string archive;
    std::optional<unsigned long long> count;
  } cases[] = {
      {"plain", body + EndRecord(3), 3},
      {"empty", EndRecord(0), 0},
      {"a comment that holds a record's signature",
       body + EndRecord(7, std::string("PK\x05\x06", 4) + std::string(18, 'x')), 7},
      {"64-bit", zip64, 100000},
      {"bytes after the archive's end", body + EndRecord(3) + "tail", std::nullopt},
      {"a 64-bit count without its locator", body + EndRecord(0xFFFF), std::nullopt},
      {"no zip", "just some bytes that are long enough", std::nullopt},
      {"too short", "PK\x05\x06", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string& a = c.archive;
    const auto at = [&a](unsigned long long offset, size_t length) {
      return offset < a.size() ? a.substr(static_cast<size_t>(offset), length) : std::string();
    };
    EXPECT_EQ(kvx::ZipDirectoryCount(a, 0, at), c.count) << c.what;
    // Given only the archive's last bytes, as a large archive's are read.
    if (a.size() > 60) {
      const size_t from = a.size() - 60;
      EXPECT_EQ(kvx::ZipDirectoryCount(std::string_view(a).substr(from), from, at), c.count)
          << c.what << ", its last bytes";
    }
  }
}

TEST(Crc32, IsTheZipChecksum) {
  EXPECT_EQ(kvx::Crc32(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(kvx::Crc32(0, "", 0), 0u);
  EXPECT_EQ(kvx::Crc32(0, "one", 3), 0x7A6C86F1u);  // as the archiver listed "one"
  // It continues across pieces.
  EXPECT_EQ(kvx::Crc32(kvx::Crc32(0, "1234", 4), "56789", 5), 0xCBF43926u);
}

ArchiveMember FileMember(const std::wstring& path, const std::string& content) {
  ArchiveMember member;
  member.path = path;
  member.size = content.size();
  member.hasCrc = true;
  member.crc = kvx::Crc32(0, content.data(), content.size());
  return member;
}

ArchiveMember FolderMember(const std::wstring& path) {
  ArchiveMember member;
  member.path = path;
  member.folder = true;
  return member;
}

TEST(ChooseMembers, ExtractsWhatThePlugInFolderDoesNotHold) {
  kvxtest::TempDir plugins;
  WriteFile(plugins / L"A\\same.kvx", "as backed up");
  WriteFile(plugins / L"A\\changed.kvx", "as BACKED up");  // same size, other bytes
  WriteFile(plugins / L"A\\longer.kvx", "as backed up, and more");
  WriteFile(plugins / L"A\\held.kvx", "as backed up");
  kvxtest::MakeFolders(plugins / L"Kept empty");
  kvxtest::MakeFolders(plugins / L"A\\folder.kvx");  // a folder where the backup has a file
  WriteFile(plugins / L"file in the way", "x");      // a file where it has a folder
  // Below a folder named "plugins", found where the backup's mapping took it from.
  WriteFile(plugins / L"Vendor\\plugins\\y.kvx", "y as backed up");

  // The host holds one file without sharing: it cannot be read, so it is extracted.
  const kvx::unique_hfile held(::CreateFileW((plugins / L"A\\held.kvx").c_str(), GENERIC_READ, 0,
                                             nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held);

  ArchiveMember noCrc = FileMember(L"A\\no crc.kvx", "");
  noCrc.hasCrc = false;
  WriteFile(plugins / L"A\\no crc.kvx", "");
  const std::vector<ArchiveMember> members = {
      FolderMember(L"A"),
      FileMember(L"A\\same.kvx", "as backed up"),
      FileMember(L"A\\changed.kvx", "as backed up"),
      FileMember(L"A\\longer.kvx", "as backed up"),
      FileMember(L"A\\held.kvx", "as backed up"),
      FileMember(L"A\\missing.kvx", "gone since"),
      FileMember(L"A\\folder.kvx", "a file"),
      noCrc,
      FolderMember(L"New"),  // holds a file: it comes out with it
      FileMember(L"New\\Deep\\n.kvx", "new"),
      FileMember(L"Vendor\\Utils\\salvadex\\y.kvx", "y as backed up"),
      FileMember(L"Vendor\\Utils\\salvadex\\z.kvx", "z gone since"),
      FolderMember(L"New\\Deep"),
      FolderMember(L"Kept empty"),
      FolderMember(L"Gone empty"),
      FolderMember(L"file in the way"),
  };
  const devolvex::Choice chosen =
      devolvex::ChooseMembers(members, kvx::MirrorMap(plugins.path(), plugins / L"unused"));
  EXPECT_EQ(chosen.files, 10u);
  EXPECT_EQ(chosen.inPlace, 2u);
  std::vector<std::wstring> paths;
  devolvex::MemberStore::Reader reader(chosen.members);
  for (ArchiveMember member; reader.Next(member);) paths.push_back(member.path);
  EXPECT_TRUE(reader.whole());
  EXPECT_EQ(paths, (std::vector<std::wstring>{
                       L"A\\changed.kvx", L"A\\longer.kvx", L"A\\held.kvx", L"A\\missing.kvx",
                       L"A\\folder.kvx", L"A\\no crc.kvx", L"New\\Deep\\n.kvx",
                       L"Vendor\\Utils\\salvadex\\z.kvx", L"Gone empty", L"file in the way"}));
}

TEST(HoldsMember, ReadsAFileLargerThanOneBuffer) {
  kvxtest::TempDir dir;
  std::string content(200000, 'k');
  content[150000] = 'x';
  WriteFile(dir / L"big.kvx", content);
  std::vector<char> buffer;
  EXPECT_TRUE(devolvex::HoldsMember(dir / L"big.kvx", FileMember(L"big.kvx", content), buffer));
  content[150000] = 'y';
  EXPECT_FALSE(devolvex::HoldsMember(dir / L"big.kvx", FileMember(L"big.kvx", content), buffer));
}

}  // namespace

namespace {

// Names recorded in this order, and whether each is the first of its spelling to Windows.
TEST(SpellingBook, TellsTheNamesWindowsTakesForAnEarlierOne) {
  const struct {
    const wchar_t* path;
    bool folder;
    bool first;
  } cases[] = {
      {L"A\\x.kvx", false, true},
      {L"A\\X.kvx", false, false},  // the same file
      {L"A\\x.kvx", false, false},  // named twice
      {L"a\\y.kvx", false, false},  // in a folder first spelled otherwise
      {L"A\\y.kvx", false, false},  // the same file as the refused one
      {L"Vendor\\x.kvx", false, true},
      {L"vENDOR\\Sub\\y.kvx", false, false},  // an outer folder spelled otherwise
      {L"Vendor\\Sub\\z.kvx", false, true},   // nor did it record its inner folder
      {L"E", true, true},
      {L"E", true, true},  // a folder named twice is one folder
      {L"e", true, false},
      {L"E\\F", true, true},
      {L"A\\x.kvx\\in.kvx", false, false},  // a folder where a file is
      {L"E\\f", false, false},              // a file where a folder is
      {L"\u00C7\\\u00E7\u00E3o.kvx", false, true},
      {L"\u00E7\\\u00C7\u00C3O.kvx", false, false},
  };
  devolvex::SpellingBook book;
  for (const auto& c : cases) {
    EXPECT_EQ(book.First(c.path, c.folder), c.first) << kvxtest::Narrow(c.path);
  }
  EXPECT_TRUE(book.Holds(L"a\\Y.KVX"));
  EXPECT_TRUE(book.Holds(L"vendor\\sub\\Y.kvx"));  // refused, but the listing holds it
  EXPECT_FALSE(book.Holds(L"A\\z.kvx"));
  EXPECT_FALSE(book.Holds(L"E"));  // a folder
}

TEST(ListedTime, ReadsTheListingsFormOfATime) {
  SYSTEMTIME given{2026, 12, 0, 16, 19, 0, 20, 0};
  FILETIME expected{};
  ASSERT_TRUE(::SystemTimeToFileTime(&given, &expected));
  const unsigned long long count =
      (static_cast<unsigned long long>(expected.dwHighDateTime) << 32) | expected.dwLowDateTime;
  EXPECT_EQ(kvx::ListedTime("2026-12-16 19:00:20"), count);
  EXPECT_EQ(kvx::ListedTime("2026-12-16 19:00:20.1234567"), count) << "a fraction is ignored";
  for (const char* text : {"", "2026-12-16", "2026/12/16 19:00:20", "2026-13-16 19:00:20",
                           "2026-12-16 19:0x:20", "yesterday, 19:00:20"}) {
    EXPECT_EQ(kvx::ListedTime(text), 0u) << text;
  }
  const auto members = kvx::ParseListing(Listing({Block("A\\a.kvx", false, "3", "7A6C86F1")}));
  ASSERT_TRUE(members.has_value() && members->size() == 1);
  EXPECT_EQ(members->front().modified, count);
}

// 7za names the extra fields an entry carries: its time is in UTC with an NTFS or a Unix time
// field, and only the zip's local DOS time without either (a zip made by another tool).
TEST(ParseListing, TellsAnEntryWhoseTimeIsInUtc) {
  const struct {
    const char* characteristics;
    bool utc;
  } cases[] = {
      {"NTFS", true},
      {"UT", true},
      {"NTFS UT : Descriptor", true},
      {"", false},
      {"UX", false},
      {"0x5455 : Encrypt", false},
      {"Descriptor UTF8", false},
      {"NTFSX", false},
  };
  for (const auto& c : cases) {
    const auto members =
        kvx::ParseListing(Listing({Block("A\\a.kvx", false, "3", "7A6C86F1") +
                                   "Characteristics = " + c.characteristics + "\r\n"}));
    ASSERT_TRUE(members.has_value() && members->size() == 1) << c.characteristics;
    EXPECT_EQ(members->front().utcTime, c.utc) << c.characteristics;
  }
  const auto none = kvx::ParseListing(Listing({Block("A\\a.kvx", false, "3", "7A6C86F1")}));
  ASSERT_TRUE(none.has_value() && none->size() == 1);
  EXPECT_FALSE(none->front().utcTime) << "a listing that names no field";
}

TEST(HasCharacterNoWindowsNameHolds, ControlCharactersAndTheReservedOnes) {
  for (const wchar_t* path : {L"a\nb.kvx", L"c\x01.kvx", L"A\\t\tab.kvx", L"st*ar.kvx", L"q?.kvx",
                              L"<a>.kvx", L"p|ipe.kvx", L"quo\"te.kvx", L"cr\r.kvx"}) {
    EXPECT_TRUE(kvx::HasCharacterNoWindowsNameHolds(path)) << kvxtest::Narrow(path);
  }
  for (const wchar_t* path : {L"a.kvx", L"A\\b c.kvx", L"[x]{y}!@#$%^&(),;'=+~`.kvx",
                              L"\u00E7\u00E3o.kvx", L"d\x7F.kvx"}) {
    EXPECT_FALSE(kvx::HasCharacterNoWindowsNameHolds(path)) << kvxtest::Narrow(path);
  }
}

}  // namespace
