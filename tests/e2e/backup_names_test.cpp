// Which plug-in files a backup takes, and where their copies go: a name holding "Plugins" beside
// other files of its folder, folders whose names differ only in case, and the files the tools
// leave beside their targets when a run is cut short. End to end with the real programs and the
// real archiver; the case-sensitive folders are made by the host, as Linux keeps them.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <utility>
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

// Letters outside the Basic Multilingual Plane that differ only in case (Deseret U+10400 and
// U+10428) are two names to the file system, which up-cases one UTF-16 unit at a time and leaves
// surrogates as they are: files and folders so named are each backed up, archived and restored.
struct OutsideTheBmp {
  const char* label;
  Files plugins;
};

void PrintTo(const OutsideTheBmp& c, std::ostream* out) { *out << c.label; }

class LettersOutsideTheBmp : public ::testing::TestWithParam<OutsideTheBmp> {};

TEST_P(LettersOutsideTheBmp, AreTwoNamesToBothTools) {
  Installation ins;
  ins.AddArchiver();
  const Files& plugins = GetParam().plugins;
  WriteAll(ins.plugins, plugins);
  ASSERT_EQ(kvxtest::Snapshot(ins.plugins), plugins) << "the file system keeps both names";
  const std::string selected = std::to_string(plugins.size()) + " files selected, ";
  for (const std::string counts : {"2 copied, 0 already", "0 copied, 2 already"}) {
    const std::string log = RunBackup(ins);
    EXPECT_NE(log.find(selected + counts + " in the backup, 0 problems"), std::string::npos) << log;
    EXPECT_TRUE(HasLine(log, kTestedClean)) << log;
    EXPECT_EQ(kvxtest::Snapshot(ins.mirror), plugins) << log;
    EXPECT_EQ(kvxtest::ArchiveContents(ins.archive), plugins) << log;
  }
  for (const auto& file : plugins) WriteFile(ins.plugins + L"\\" + file.first, "updated");
  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);
  const std::string log = ins.Log(L"devolvex");
  EXPECT_EQ(kvxtest::Snapshot(ins.plugins), plugins) << log;
  EXPECT_TRUE(kvxtest::Says(
      log, "restored 2 files into " + Narrow(ins.plugins) + ", 0 could not be put back"))
      << log;
}

const OutsideTheBmp kOutsideTheBmp[] = {
    {"Files", {{L"\U00010400.kvx", "capital"}, {L"\U00010428.kvx", "small"}}},
    {"Folders", {{L"\U00010400\\x.kvx", "in the capital"}, {L"\U00010428\\x.kvx", "in the small"}}},
};

INSTANTIATE_TEST_SUITE_P(Names, LettersOutsideTheBmp, ::testing::ValuesIn(kOutsideTheBmp),
                         [](const ::testing::TestParamInfo<OutsideTheBmp>& info) {
                           return std::string(info.param.label);
                         });

// Only a file is a copy. A folder at a file's copy place (the file was a folder when last backed
// up, or a case-sensitive plug-in folder holds a folder whose name differs only in case) is named
// and counted as a problem on every run, and the file is never counted as in the backup.
std::string PlaceTaken(const std::wstring& source, const std::wstring& there) {
  return "not backed up " + Narrow(source) + ": the backup folder holds " + Narrow(there) +
         " at its copy's place, and that is no file";
}

TEST(ACopysPlace, HoldsItsCopyOnlyIfItIsAFile) {
  Installation ins;
  ins.AddArchiver();
  WriteAll(ins.plugins, {{L"A\\b.kvx", "b"}, {L"Skins.kvx\\face.bmp", "face"}});
  RunBackup(ins);
  ASSERT_TRUE(kvxtest::RunHostShell("cd '" + kvxtest::HostPath(ins.plugins) +
                                    "' && rm -r Skins.kvx && printf single > Skins.kvx"));
  for (int run = 0; run < 2; ++run) {
    const std::string log = RunBackup(ins);
    EXPECT_TRUE(HasLine(log, PlaceTaken(ins.plugins + L"\\Skins.kvx", ins.mirror + L"\\Skins.kvx")))
        << log;
    EXPECT_TRUE(HasLine(log,
                        "walk: 2 folders listed, 2 files selected, 0 copied, 1 already in the "
                        "backup, 1 problems"))
        << log;
  }
}

TEST(ACopysPlace, TakenByAFolderInAnotherCaseIsNoCopy) {
  Installation ins;
  ins.AddArchiver();
  kvxtest::MakeFolders(ins.plugins);
  ASSERT_TRUE(kvxtest::RunHostShell("cd '" + kvxtest::HostPath(ins.plugins) +
                                    "' && mkdir X.KVX && printf inside > X.KVX/y.bmp && "
                                    "printf file > x.kvx"))
      << "needs Wine's host";
  for (const char* counts : {"1 copied, 0 already", "0 copied, 1 already"}) {
    const std::string log = RunBackup(ins);
    EXPECT_TRUE(HasLine(log, PlaceTaken(ins.plugins + L"\\x.kvx", ins.mirror + L"\\X.KVX"))) << log;
    EXPECT_TRUE(HasLine(log, std::string("walk: 2 folders listed, 2 files selected, ") + counts +
                                 " in the backup, 1 problems"))
        << log;
    EXPECT_EQ(kvxtest::ArchiveContents(ins.archive), (Files{{L"X.KVX\\y.bmp", "inside"}})) << log;
  }
}

// A plug-in file whose copy the mapping gives one of the tools' own names, or puts below a folder
// of such a name, would be left out by the archive's update: it is named and counted as not
// backed up, never as copied, and no mirror folder is made for it, so that the restore makes no
// folder in the plug-in tree that no plug-in file needs.
TEST(CopiesNamedAsTheToolsOwn, AreNamedAndNotCountedAsBackedUp) {
  Installation ins;
  ins.AddArchiver();
  WriteAll(ins.plugins, {{L"A\\a.kvx", "a"},
                         {L"Skins.kvx\\Plugins.partial", "maps to salvadex.partial"},
                         {L"devolvex.partial\\x.kvx", "below a folder of such a name"},
                         {L"B.kvx\\Plugins.partial\\z.bmp", "below a mapped folder"}});
  const std::vector<std::pair<std::wstring, std::wstring>> told{
      {L"Skins.kvx\\Plugins.partial", L"Skins.kvx\\Utils\\salvadex.partial"},
      {L"devolvex.partial\\x.kvx", L"devolvex.partial\\x.kvx"},
      {L"B.kvx\\Plugins.partial\\z.bmp", L"B.kvx\\Utils\\salvadex.partial\\z.bmp"}};
  for (const char* counts : {"1 copied, 0 already", "0 copied, 1 already"}) {
    const std::string log = RunBackup(ins);
    for (const auto& [source, copy] : told) {
      EXPECT_TRUE(HasLine(log, "not backed up " + Narrow(ins.plugins + L"\\" + source) +
                                   ": its copy would be " + Narrow(ins.mirror + L"\\" + copy) +
                                   ", a name the tools keep for their own files, which no "
                                   "archive holds"))
          << Narrow(source) << "\n"
          << log;
    }
    EXPECT_TRUE(HasLine(log, std::string("walk: 6 folders listed, 4 files selected, ") + counts +
                                 " in the backup, 3 problems"))
        << log;
    EXPECT_EQ(kvxtest::Snapshot(ins.mirror), (Files{{L"A\\a.kvx", "a"}})) << log;
    EXPECT_EQ(kvxtest::ArchiveContents(ins.archive), (Files{{L"A\\a.kvx", "a"}})) << log;
  }
  EXPECT_FALSE(kvxtest::IsFolder(ins.mirror + L"\\Skins.kvx\\Utils"));
  ::DeleteFileW((ins.plugins + L"\\A\\a.kvx").c_str());
  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);
  EXPECT_EQ(kvxtest::ReadFile(ins.plugins + L"\\A\\a.kvx"), "a");
  EXPECT_FALSE(kvxtest::IsFolder(ins.plugins + L"\\Skins.kvx\\Utils")) << ins.Log(L"devolvex");
  EXPECT_FALSE(kvxtest::IsFolder(ins.plugins + L"\\B.kvx\\Utils")) << ins.Log(L"devolvex");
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
