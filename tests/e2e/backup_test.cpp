// Salvadex end to end: the real program, the real archiver, a real installation.
#include <gtest/gtest.h>

#include "support/installation.h"

namespace {

using kvxtest::FileSet;
using kvxtest::Installation;
using kvxtest::ReadFile;
using kvxtest::Snapshot;
using kvxtest::WriteFile;

class BackupTest : public ::testing::Test {
 protected:
  void LayOutPlugins() {
    WriteFile(ins.plugins + L"\\A\\B.kvx", "b1");
    WriteFile(ins.plugins + L"\\A\\C.KVX", "c1");
    WriteFile(ins.plugins + L"\\A\\notes.txt", "not selected");
    WriteFile(ins.plugins + L"\\Sub Folder\\D.kvx.bak", "d1");
    WriteFile(ins.plugins + L"\\Top.kvx", "t1");
    WriteFile(ins.plugins + L"\\plugin.dll", "not selected");
    kvxtest::MakeFolders(ins.plugins + L"\\Empty");
  }

  Installation ins;
};

TEST_F(BackupTest, MirrorsTheKvxFilesAndArchivesTheMirror) {
  ins.AddArchiver();
  LayOutPlugins();
  const auto plugins = Snapshot(ins.plugins);

  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);

  const std::map<std::wstring, std::string> expected = {{L"A\\B.kvx", "b1"},
                                                        {L"A\\C.KVX", "c1"},
                                                        {L"Sub Folder\\D.kvx.bak", "d1"},
                                                        {L"Top.kvx", "t1"}};
  EXPECT_EQ(Snapshot(ins.mirror), expected);
  EXPECT_EQ(kvxtest::ArchiveContents(ins.archive), expected);
  EXPECT_EQ(Snapshot(ins.plugins), plugins);
}

TEST_F(BackupTest, ASecondRunKeepsOldCopiesAndArchivesAgain) {
  ins.AddArchiver();
  LayOutPlugins();
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  WriteFile(ins.plugins + L"\\A\\B.kvx", "b2 changed by an update");
  WriteFile(ins.plugins + L"\\New\\E.kvx", "e2");

  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);

  EXPECT_EQ(ReadFile(ins.mirror + L"\\A\\B.kvx"), "b1");
  EXPECT_EQ(ReadFile(ins.mirror + L"\\New\\E.kvx"), "e2");
  EXPECT_EQ(kvxtest::ArchiveContents(ins.archive), Snapshot(ins.mirror));
}

TEST_F(BackupTest, WithoutPluginsABackupFromBeforeIsStillArchived) {
  ins.AddArchiver();
  WriteFile(ins.mirror + L"\\Old\\F.kvx", "from an earlier run");

  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);

  EXPECT_EQ(kvxtest::ArchiveContents(ins.archive),
            (std::map<std::wstring, std::string>{{L"Old\\F.kvx", "from an earlier run"}}));
}

TEST_F(BackupTest, StartsTheArchiverOnlyWhenThereIsABackupFolder) {
  ins.AddProbeArchiver();
  WriteFile(ins.plugins + L"\\readme.txt", "nothing selected");

  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
  EXPECT_TRUE(ins.ArchiverStarts().empty());
  EXPECT_FALSE(kvxtest::IsFolder(ins.mirror));

  kvxtest::MakeFolders(ins.mirror);  // empty, but there
  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
  // The update, then the test of the archive it left.
  const auto starts = ins.ArchiverStarts();
  ASSERT_EQ(starts.size(), 2u);
  const std::wstring t = ins.utils + L"\\";
  EXPECT_EQ(starts[0].at("command"),
            kvxtest::Narrow(L"\"" + t + L"7za.exe\" u -tzip \"" + t + L"salvadex.zip\" \"" + t +
                            L"salvadex\\*\" -xr!salvadex.partial "
                            L"-xr!devolvex.partial -uw1"));
  EXPECT_EQ(starts[1].at("command"),
            kvxtest::Narrow(L"\"" + t + L"7za.exe\" t \"" + t + L"salvadex.zip\""));
  EXPECT_EQ(starts[0].at("show"), std::to_string(SW_HIDE));
}

TEST_F(BackupTest, StartsTheArchiverOfItsOwnFolderWhateverTheCurrentFolder) {
  ins.AddProbeArchiver();
  kvxtest::TempDir elsewhere;
  kvxtest::CopyInto(kvxtest::TestPath(L"KVX_PROBE"), elsewhere / L"7za.exe");
  WriteFile(ins.plugins + L"\\A.kvx", "a");

  EXPECT_EQ(ins.RunTool(L"Salvadex", elsewhere.path()), 0u);

  EXPECT_EQ(ins.ArchiverStarts().size(), 2u);
  EXPECT_TRUE(kvxtest::ProbeStarts(elsewhere.path()).empty());
  EXPECT_EQ(ReadFile(ins.mirror + L"\\A.kvx"), "a");
}

TEST_F(BackupTest, WithoutAnArchiverTheMirrorIsStillMade) {
  LayOutPlugins();
  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
  EXPECT_EQ(FileSet(ins.mirror).size(), 4u);
  EXPECT_FALSE(kvxtest::FileExists(ins.archive));
}

}  // namespace
