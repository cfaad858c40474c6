#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/archiver.h"
#include "common/layout.h"
#include "support/support.h"

namespace {

struct CommandCase {
  std::wstring toolFolder;
  std::wstring backup;
  std::wstring restore;
};

TEST(CommandLines, AreBuiltToTheCharacter) {
  const CommandCase cases[] = {
      {L"C:\\App\\Utils\\",
       L"\"C:\\App\\Utils\\7za.exe\" u -tzip \"C:\\App\\Utils\\salvadex.zip\" "
       L"\"C:\\App\\Utils\\salvadex\\*\" -xr!salvadex.partial -xr!devolvex.partial -uw1",
       L"\"C:\\App\\Utils\\7za.exe\" x -r- -spd -y \"C:\\App\\Utils\\salvadex.zip\" "
       L"-o\"C:\\App\\Utils\\salvadex.restore\" -scsUTF-16LE "
       L"@\"C:\\App\\Utils\\salvadex.restore.list\""},
      {L"C:\\Program Files\\My App\\Utils\\",
       L"\"C:\\Program Files\\My App\\Utils\\7za.exe\" u -tzip "
       L"\"C:\\Program Files\\My App\\Utils\\salvadex.zip\" "
       L"\"C:\\Program Files\\My App\\Utils\\salvadex\\*\" -xr!salvadex.partial "
       L"-xr!devolvex.partial -uw1",
       L"\"C:\\Program Files\\My App\\Utils\\7za.exe\" x -r- -spd -y "
       L"\"C:\\Program Files\\My App\\Utils\\salvadex.zip\" -o\"C:\\Program Files\\My "
       L"App\\Utils\\salvadex.restore\" -scsUTF-16LE @\"C:\\Program Files\\My "
       L"App\\Utils\\salvadex.restore.list\""},
      {L"C:\\Utils\\App\\utils\\",
       L"\"C:\\Utils\\App\\utils\\7za.exe\" u -tzip \"C:\\Utils\\App\\utils\\salvadex.zip\" "
       L"\"C:\\Utils\\App\\utils\\salvadex\\*\" -xr!salvadex.partial -xr!devolvex.partial -uw1",
       L"\"C:\\Utils\\App\\utils\\7za.exe\" x -r- -spd -y \"C:\\Utils\\App\\utils\\salvadex.zip\" "
       L"-o\"C:\\Utils\\App\\utils\\salvadex.restore\" -scsUTF-16LE "
       L"@\"C:\\Utils\\App\\utils\\salvadex.restore.list\""},
      // The archive is extracted into a folder of the tool's own, whatever the plug-in folder.
      {L"D:\\Tools\\",
       L"\"D:\\Tools\\7za.exe\" u -tzip \"D:\\Tools\\salvadex.zip\" \"D:\\Tools\\salvadex\\*\" "
       L"-xr!salvadex.partial -xr!devolvex.partial -uw1",
       L"\"D:\\Tools\\7za.exe\" x -r- -spd -y \"D:\\Tools\\salvadex.zip\" "
       L"-o\"D:\\Tools\\salvadex.restore\" -scsUTF-16LE @\"D:\\Tools\\salvadex.restore.list\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kvx::BackupCommandLine(c.toolFolder), c.backup) << kvxtest::Narrow(c.toolFolder);
    // The restore's: the backup archive into the extraction folder, from the extraction list.
    EXPECT_EQ(kvx::ExtractCommandLine(c.toolFolder, kvx::BackupArchive(c.toolFolder),
                                      kvx::ExtractionFolder(c.toolFolder),
                                      kvx::ExtractionList(c.toolFolder)),
              c.restore)
        << kvxtest::Narrow(c.toolFolder);
  }
}

// An update that leaves copies out names them in a UTF-16LE list, matched at its own depth (no r);
// every update keeps an entry whose copy bears its time with another size (w1), unless told to
// take such a copy; one that takes copies dated before their entries says so in the same -u
// switch, since 7za's second -u switch would undo the first.
TEST(CommandLines, TheUpdatesChoices) {
  const std::wstring t = L"C:\\Program Files\\My App\\Utils\\";
  const std::wstring everyday = L"\"" + t + L"7za.exe\" u -tzip \"" + t + L"salvadex.zip\" \"" + t +
                                L"salvadex\\*\" -xr!salvadex.partial -xr!devolvex.partial";
  const std::wstring list = t + L"salvadex.partial\\update.leave";
  const struct {
    const char* label;
    bool leaveOut;
    bool takeOlder;
    bool takeSameTime;
    std::wstring tail;
  } cases[] = {
      {"nothing left out", false, false, false, L" -uw1"},
      {"a copy left out", true, false, false, L" -uw1 -scsUTF-16LE -x@\"" + list + L"\""},
      {"older copies taken", false, true, false, L" -ux2w1"},
      {"both", true, true, false, L" -ux2w1 -scsUTF-16LE -x@\"" + list + L"\""},
      {"same-time copies taken", false, false, true, L""},
      {"older and same-time copies taken", false, true, true, L" -ux2"},
      {"all three", true, true, true, L" -ux2 -scsUTF-16LE -x@\"" + list + L"\""},
  };
  for (const auto& c : cases) {
    kvx::UpdateChoices choices;
    if (c.leaveOut) choices.leaveOut = list;
    choices.takeOlder = c.takeOlder;
    choices.takeSameTime = c.takeSameTime;
    EXPECT_EQ(kvx::BackupCommandLine(t, choices), everyday + c.tail) << c.label;
    EXPECT_EQ(kvx::UpdateCommandLine(t, t + L"salvadex.new.zip", choices),
              L"\"" + t + L"7za.exe\" u -tzip \"" + t + L"salvadex.new.zip\" \"" + t +
                  L"salvadex\\*\" -xr!salvadex.partial -xr!devolvex.partial" + c.tail)
        << c.label;
  }
  EXPECT_EQ(kvx::BackupCommandLine(t), everyday + L" -uw1") << "no choices given";
}

// The listing keeps its own switches: names in UTF-8 whatever the system's code pages.
TEST(CommandLines, TheListing) {
  const std::wstring t = L"C:\\Program Files\\My App\\Utils\\";
  EXPECT_EQ(kvx::ListCommandLine(t),
            L"\"" + t + L"7za.exe\" l -slt -sccUTF-8 \"" + t + L"salvadex.zip\"");
  EXPECT_EQ(kvx::ExtractionList(t), t + L"salvadex.restore.list");
  EXPECT_EQ(kvx::ChosenScratch(t), t + L"salvadex.restore.chosen");
}

// 7za 21.07 updates an archive through "<archive>.tmp", or "<archive>.tmp1" and on where that is
// taken: those names, in any case, and no other, are its leftovers.
TEST(ArchiverTemporary, IsTheArchivesNameWithTmpAndANumber) {
  const struct {
    const wchar_t* name;
    bool temporary;
  } cases[] = {
      {L"salvadex.zip.tmp", true},   {L"salvadex.zip.tmp1", true},
      {L"SALVADEX.ZIP.TMP12", true}, {L"salvadex.zip", false},
      {L"salvadex.zip.tmpx", false}, {L"salvadex.zip.tmp1.kvx", false},
      {L"xsalvadex.zip.tmp", false}, {L"salvadex.new.zip.tmp", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kvx::IsArchiverTemporary(c.name, L"salvadex.zip"), c.temporary)
        << kvxtest::Narrow(c.name);
  }
  EXPECT_TRUE(kvx::IsArchiverTemporary(L"salvadex.new.zip.tmp3", L"salvadex.new.zip"));
  EXPECT_EQ(kvx::KeptArchive(L"C:\\App\\Utils\\"), L"C:\\App\\Utils\\salvadex.kept.zip");
}

}  // namespace

namespace {

struct ClosingCase {
  const char* name;
  std::vector<std::string> pieces;  // the output as it came, piece by piece
  bool said;
};

}  // namespace

// The archiver's closing line counts only alone on a line of its own, however its output was cut
// into pieces on the way.
TEST(ClosingWord, IsTheArchiversOwnLineAlone) {
  const ClosingCase cases[] = {
      {"a test's end", {"\r\nEverything is Ok\r\n\r\nSize:       1\r\nCompressed: 404\r\n"}, true},
      {"an update's end", {"Archive size: 404 bytes (1 KiB)\nEverything is Ok\n"}, true},
      {"cut inside the line", {"Everything is", " Ok\r", "\n"}, true},
      {"killed before it", {"Extracting archive: a.zip\r\n--\r\nPath = a.zip\r\n"}, false},
      {"a line not yet ended", {"Everything is Ok"}, false},
      {"part of another line", {"Not Everything is Ok\r\n", "Everything is Ok now\n"}, false},
      {"an error after a file's name", {"ERROR: Everything is Ok\n"}, false},
      {"nothing at all", {}, false},
  };
  for (const ClosingCase& c : cases) {
    kvx::ClosingWord closing;
    for (const std::string& piece : c.pieces) closing.Feed(piece);
    EXPECT_EQ(closing.said(), c.said) << c.name;
  }
}
