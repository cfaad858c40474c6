// Which plug-in files a backup takes, and where their copies go: a name holding "Plugins" beside
// other files of its folder, folders whose names differ only in case, and the files the tools
// leave beside their targets when a run is cut short. End to end with the real programs and the
// real archiver; the case-sensitive folders are made by the host, as Linux keeps them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/archive.h"
#include "support/installation.h"

namespace {

using kvxtest::HasLine;
using kvxtest::Installation;
using kvxtest::Narrow;
using kvxtest::ReadFile;
using kvxtest::WriteFile;
using Files = std::map<std::wstring, std::string>;

std::string LogOf(const Installation& ins) { return ReadFile(ins.utils + L"\\salvadex.log"); }

// Runs Salvadex and gives what it added to its log.
std::string RunBackup(Installation& ins) {
  const size_t before = kvxtest::FileExists(ins.utils + L"\\salvadex.log") ? LogOf(ins).size() : 0;
  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
  return LogOf(ins).substr(before);
}

constexpr char kTestedClean[] = "the archive tested clean";

void WriteAll(const std::wstring& root, const Files& files) {
  for (const auto& file : files) WriteFile(root + L"\\" + file.first, file.second);
}

// Two names holding "Plugins" in one folder: each maps to a mirror folder of its own, and at most
// one of them can be the first its folder lists.
TEST(PluginsInAFileName, EveryFileOfTheFolderGetsItsMirrorFolderWhateverTheListingOrder) {
  Installation ins;
  ins.AddArchiver();
  const Files plugins{{L"A\\a.kvx", "a"},
                      {L"A\\MorePlugins.kvx", "more"},
                      {L"A\\OtherPlugins.kvx", "other"},
                      {L"A\\z.kvx", "z"}};
  const Files mirror{{L"A\\a.kvx", "a"},
                     {L"A\\MoreUtils\\salvadex.kvx", "more"},
                     {L"A\\OtherUtils\\salvadex.kvx", "other"},
                     {L"A\\z.kvx", "z"}};
  WriteAll(ins.plugins, plugins);
  for (const char* counts : {"4 copied, 0 already", "0 copied, 4 already"}) {
    const std::string log = RunBackup(ins);
    EXPECT_TRUE(HasLine(log, std::string("walk: 2 folders listed, 4 files selected, ") + counts +
                                 " in the backup, 0 problems"))
        << log;
    EXPECT_TRUE(HasLine(log, kTestedClean)) << log;
    EXPECT_EQ(kvxtest::Snapshot(ins.mirror), mirror) << log;
    EXPECT_EQ(kvxtest::ArchiveContents(ins.archive), mirror) << log;
  }
  // And each comes back to its own name after the host's update replaced them all.
  for (const auto& file : plugins) WriteFile(ins.plugins + L"\\" + file.first, "updated");
  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);
  EXPECT_EQ(kvxtest::Snapshot(ins.plugins), plugins) << ins.Log(L"devolvex");
}

// Three folders whose names differ only in case, as a case-sensitive plug-in tree holds them: to
// the backup folder they are one. The one met first is backed up; the others are named, counted
// as problems, and none of their files is taken for backed up or copied into its mirror folder.
TEST(CaseDifferentFolders, OnlyTheFirstMetIsBackedUpAndTheOthersAreNamed) {
  Installation ins;
  ins.AddArchiver();
  kvxtest::MakeFolders(ins.plugins);
  ASSERT_TRUE(
      kvxtest::RunHostShell("cd '" + kvxtest::HostPath(ins.plugins) +
                            "' && mkdir Vendor VENDOR vENDOR && printf first > Vendor/x.kvx && "
                            "printf second > VENDOR/x.kvx && printf third > vENDOR/y.kvx"))
      << "needs Wine's host";
  const std::vector<std::wstring> folders{L"Vendor", L"VENDOR", L"vENDOR"};
  for (const char* counts : {"1 copied, 0 already", "0 copied, 1 already"}) {
    const std::string log = RunBackup(ins);
    const Files mirror = kvxtest::Snapshot(ins.mirror);
    ASSERT_EQ(mirror.size(), 1u) << log;
    const std::wstring kept = mirror.begin()->first;
    const std::wstring keptFolder = kept.substr(0, kept.find(L'\\'));
    EXPECT_EQ(mirror.begin()->second, ReadFile(ins.plugins + L"\\" + kept)) << log;
    for (const std::wstring& folder : folders) {
      if (folder == keptFolder) continue;
      EXPECT_TRUE(HasLine(log, "not backed up " + Narrow(ins.plugins + L"\\" + folder) +
                                   ": the plug-in folder holds " +
                                   Narrow(ins.plugins + L"\\" + keptFolder) +
                                   ", a folder whose name differs only in case"))
          << log;
    }
    EXPECT_TRUE(HasLine(log, std::string("walk: 2 folders listed, 1 files selected, ") + counts +
                                 " in the backup, 2 problems"))
        << log;
    EXPECT_EQ(kvxtest::ArchiveContents(ins.archive), mirror) << log;
  }
}

// What runs cut short left beside their targets, read-only as the file they copied: the
// restore's copy in the plug-in tree (one below a folder whose name holds ".kvx", where every
// file is selected) and the backup's in a mirror folder. Each is removed, none is selected or
// archived, and nothing of it is counted.
// In the plug-in tree a leftover is found by the walk and removed; in the mirror, where no run
// looks for it unless it copies beside its place, it is never archived.
TEST(LeftoversOfRunsCutShort, AreRemovedWhereTheWalkMeetsThemAndNeverArchived) {
  Installation ins;
  ins.AddArchiver();
  const Files plugins{{L"A\\b.kvx", "b"}, {L"Skins.kvx\\face.bmp", "face"}};
  WriteAll(ins.plugins, plugins);
  WriteAll(ins.mirror, {{L"A\\b.kvx", "b"}});
  const std::vector<std::wstring> inThePlugInTree{ins.plugins + L"\\Skins.kvx\\devolvex.partial",
                                                  ins.plugins + L"\\A\\devolvex.partial"};
  const std::wstring inTheMirror = ins.mirror + L"\\A\\salvadex.partial";
  for (const std::wstring& leftover : {inThePlugInTree[0], inThePlugInTree[1], inTheMirror}) {
    WriteFile(leftover, "a piece of a copy");
    ASSERT_TRUE(::SetFileAttributesW(leftover.c_str(), FILE_ATTRIBUTE_READONLY));
  }
  const std::string log = RunBackup(ins);
  for (const std::wstring& leftover : inThePlugInTree) {
    EXPECT_FALSE(kvxtest::FileExists(leftover)) << Narrow(leftover) << "\n" << log;
    EXPECT_TRUE(HasLine(
        log, "removed " + Narrow(leftover) + ": a file of the tools' own, left by a run cut short"))
        << log;
  }
  EXPECT_EQ(kvxtest::Snapshot(ins.plugins), plugins) << log;
  EXPECT_EQ(kvxtest::ArchiveContents(ins.archive), plugins) << log;
  EXPECT_TRUE(HasLine(log,
                      "walk: 3 folders listed, 2 files selected, 1 copied, 1 already in the "
                      "backup, 0 problems"))
      << log;
  EXPECT_TRUE(HasLine(log, kTestedClean)) << log;
}

}  // namespace
