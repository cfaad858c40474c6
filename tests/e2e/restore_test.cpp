// Devolvex end to end, and the round trip through both tools with the real archiver.
#include <gtest/gtest.h>

#include "support/installation.h"

namespace {

using kvxtest::Installation;
using kvxtest::ReadFile;
using kvxtest::Snapshot;
using kvxtest::WriteFile;

class RestoreTest : public ::testing::Test {
 protected:
  Installation ins;
};

TEST_F(RestoreTest, StartsTheArchiverOnlyWhenThereIsABackupFolder) {
  ins.AddProbeArchiver();
  WriteFile(ins.archive, "an archive without a backup folder");

  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);
  EXPECT_TRUE(ins.ArchiverStarts().empty());

  kvxtest::MakeFolders(ins.mirror);
  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);
  // The archive's listing, and no separate test of it; without a listing (the stand-in prints
  // none) nothing is extracted, and the backup folder gives every copy.
  const auto starts = ins.ArchiverStarts();
  ASSERT_EQ(starts.size(), 1u);
  const std::wstring t = ins.utils + L"\\";
  EXPECT_EQ(starts[0].at("command"),
            kvxtest::Narrow(L"\"" + t + L"7za.exe\" l -slt -sccUTF-8 \"" + t + L"salvadex.zip\""));
  for (const auto& start : starts) EXPECT_EQ(start.at("show"), std::to_string(SW_HIDE));
}

TEST_F(RestoreTest, NamesTheArchiveOfItsOwnFolderWhateverTheCurrentFolder) {
  ins.AddProbeArchiver();
  kvxtest::MakeFolders(ins.mirror);
  kvxtest::TempDir elsewhere;
  WriteFile(elsewhere / L"salvadex.zip", "a decoy");

  EXPECT_EQ(ins.RunTool(L"Devolvex", elsewhere.path()), 0u);

  const auto starts = ins.ArchiverStarts();
  ASSERT_EQ(starts.size(), 1u);
  for (const auto& start : starts) {
    EXPECT_NE(start.at("command").find(kvxtest::Narrow(ins.archive)), std::string::npos);
    EXPECT_EQ(start.at("folder"), kvxtest::Narrow(elsewhere.path()));
  }
}

// Back up, let an update change the plug-ins, restore.
class RoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ins.AddArchiver();
    WriteFile(ins.plugins + L"\\A\\B.kvx", "b as backed up");
    SetLastWrite(ins.plugins + L"\\A\\B.kvx", kBackedUpAt);
    WriteFile(ins.plugins + L"\\A\\C.kvx", "c as backed up");
    WriteFile(ins.plugins + L"\\Sub Folder\\D.KVX", "d as backed up");
    WriteFile(ins.plugins + L"\\A\\plugin.dll", "not selected");
    ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
    backedUp = Snapshot(ins.plugins);

    WriteFile(ins.plugins + L"\\A\\B.kvx", "b changed by the update");
    ASSERT_TRUE(::DeleteFileW((ins.plugins + L"\\A\\C.kvx").c_str()));
    WriteFile(ins.plugins + L"\\A\\new.txt", "added by the update");
    WriteFile(ins.plugins + L"\\A\\plugin.dll", "changed by the update");
  }

  void ExpectRestored() {
    auto expected = backedUp;
    expected[L"A\\new.txt"] = "added by the update";
    expected[L"A\\plugin.dll"] = "changed by the update";
    EXPECT_EQ(Snapshot(ins.plugins), expected);
    // The extraction folder goes with the run; a restored file bears the archive's date.
    EXPECT_FALSE(kvxtest::IsFolder(ins.utils + L"\\salvadex.restore"));
    const ULONGLONG restored = LastWrite(ins.plugins + L"\\A\\B.kvx");
    EXPECT_LE((restored > kBackedUpAt ? restored - kBackedUpAt : kBackedUpAt - restored),
              kTwoSeconds);
  }

  // 2021-06-15 12:00:00 UTC, in 100 ns units since 1601: long before the update's own time.
  static constexpr ULONGLONG kBackedUpAt = 132682320000000000ull;
  // The zip format keeps a file's time to two seconds.
  static constexpr ULONGLONG kTwoSeconds = 2 * 10000000ull;
  static ULONGLONG LastWrite(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    EXPECT_TRUE(::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
    return (static_cast<ULONGLONG>(data.ftLastWriteTime.dwHighDateTime) << 32) |
           data.ftLastWriteTime.dwLowDateTime;
  }
  static void SetLastWrite(const std::wstring& path, ULONGLONG time) {
    const kvx::unique_hfile file(::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    const FILETIME when{static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
    ASSERT_TRUE(::SetFileTime(file.get(), nullptr, nullptr, &when));
  }

  Installation ins;
  std::map<std::wstring, std::string> backedUp;
};

TEST_F(RoundTripTest, PutsTheBackedUpFilesBackAndLeavesTheRest) {
  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);
  ExpectRestored();
  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);  // restoring again changes nothing
  ExpectRestored();
}

TEST_F(RoundTripTest, FromAnotherFolderRestoresItsOwnBackupNotADecoy) {
  kvxtest::TempDir elsewhere;
  Installation decoy(L"Decoy");
  decoy.AddArchiver();
  WriteFile(decoy.plugins + L"\\A\\B.kvx", "decoy");
  WriteFile(decoy.plugins + L"\\A\\Decoy.kvx", "decoy");
  ASSERT_EQ(decoy.RunTool(L"Salvadex"), 0u);
  kvxtest::CopyInto(decoy.archive, elsewhere / L"salvadex.zip");

  EXPECT_EQ(ins.RunTool(L"Devolvex", elsewhere.path()), 0u);

  ExpectRestored();
}

// The archiver trims the blanks that open a line of its list file, but not inside the double
// quotes each line stands in: a name that starts with a blank comes out of the limited
// extraction like any other, and nothing else is extracted.
TEST(LimitedExtraction, CarriesANameThatStartsWithABlank) {
  Installation ins;
  ins.AddArchiver();
  WriteFile(ins.plugins + L"\\ lead\\ space.kvx", "space as backed up");
  WriteFile(ins.plugins + L"\\A\\B.kvx", "b");
  WriteFile(ins.plugins + L"\\A\\same.kvx", "same");
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  const auto backedUp = Snapshot(ins.plugins);
  WriteFile(ins.plugins + L"\\ lead\\ space.kvx", "SPACE AS BACKED UP");
  WriteFile(ins.plugins + L"\\A\\B.kvx", "c");

  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);

  EXPECT_EQ(Snapshot(ins.plugins), backedUp);
  const std::string log = ReadFile(ins.utils + L"\\devolvex.log");
  EXPECT_NE(log.find("\" x -r- -spd -y \"" + kvxtest::Narrow(ins.archive) + "\" -o\"" +
                     kvxtest::Narrow(ins.utils) + "\\salvadex.restore\" -scsUTF-16LE @\""),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("7za.exe\" x "), log.rfind("7za.exe\" x ")) << log;
  EXPECT_EQ(log.find("did not come out"), std::string::npos) << log;
  EXPECT_NE(log.find("restored 3 files into "), std::string::npos) << log;
  EXPECT_FALSE(kvxtest::IsFolder(ins.utils + L"\\salvadex.restore"));
  EXPECT_FALSE(kvxtest::FileExists(ins.utils + L"\\salvadex.restore.list"));
}

}  // namespace
