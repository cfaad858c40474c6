#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "backup/walk.h"
#include "common/handles.h"
#include "common/paths.h"
#include "support/support.h"

namespace {

using kvxtest::FileSet;
using kvxtest::Narrow;
using kvxtest::ReadFile;
using kvxtest::WriteFile;

TEST(PossuiAtributo, NeedsEveryBit) {
  EXPECT_TRUE(salvadex::PossuiAtributo(0x10, 0x10));
  EXPECT_TRUE(salvadex::PossuiAtributo(0x410, 0x10));
  EXPECT_TRUE(salvadex::PossuiAtributo(0x33, 0x12));
  EXPECT_FALSE(salvadex::PossuiAtributo(0x20, 0x10));
  EXPECT_FALSE(salvadex::PossuiAtributo(0x10, 0x12));
}

TEST(IsKvxPath, IsASubstringTestOnTheWholePath) {
  const std::pair<std::wstring, bool> cases[] = {
      {L"C:\\P\\A.kvx", true},
      {L"C:\\P\\A.KVX", true},
      {L"C:\\P\\A.Kvx.old", true},
      {L"C:\\P\\A.kvxz", true},
      {L"C:\\P\\x.kvx\\readme.txt", true},
      {L"C:\\P\\Akvx", false},
      {L"C:\\P\\A.kv", false},
      {L"C:\\P\\A.k vx", false},
      {L".kvx", true},
      {L".kv", false},
      // Only ASCII letters are upper-cased: the dotless i does not stand for an ASCII i.
      {L"C:\\P\\A.\u212Avx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(salvadex::IsKvxPath(c.first), c.second) << Narrow(c.first);
}

TEST(CreateFolderWithParents, MakesEveryMissingLevel) {
  kvxtest::TempDir dir;
  EXPECT_TRUE(salvadex::CreateFolderWithParents(dir / L"a\\b\\c\\"));
  EXPECT_TRUE(kvxtest::IsFolder(dir / L"a\\b\\c"));
  EXPECT_TRUE(salvadex::CreateFolderWithParents(dir / L"a\\b\\c\\"));  // already there
  EXPECT_TRUE(salvadex::CreateFolderWithParents(dir / L"a\\\\d\\"));   // doubled separator
  EXPECT_TRUE(kvxtest::IsFolder(dir / L"a\\d"));

  const std::wstring deep =
      dir.path() + L"\\" + std::wstring(200, L'x') + L"\\" + std::wstring(200, L'y') + L"\\z\\";
  EXPECT_TRUE(salvadex::CreateFolderWithParents(deep));
  EXPECT_TRUE(kvxtest::IsFolder(deep));

  // A file in the way stops the creation at that level.
  WriteFile(dir / L"file", "x");
  EXPECT_FALSE(salvadex::CreateFolderWithParents(dir / L"file\\sub\\"));
  EXPECT_FALSE(kvxtest::IsFolder(dir / L"file\\sub"));
}

// Notes what a walk passed over.
class RecordedProblems : public salvadex::WalkProblems {
 public:
  void FolderNotListed(const std::wstring& folder, DWORD error) override {
    lines.push_back(L"list " + folder + L" " + std::to_wstring(error));
  }
  void FolderNotMade(const std::wstring& folder, DWORD error) override {
    lines.push_back(L"make " + folder + L" " + std::to_wstring(error));
  }
  void FileNotCopied(const std::wstring& source, DWORD error) override {
    lines.push_back(L"copy " + source + L" " + std::to_wstring(error));
  }
  void FileLeftOut(const std::wstring& source) override { lines.push_back(L"left out " + source); }
  std::vector<std::wstring> lines;
};

// A plug-in tree beside a tool folder, as the tools find it.
class WalkTest : public ::testing::Test {
 protected:
  salvadex::WalkCounts Walk(const std::wstring& folder, bool sub) {
    return salvadex::ListarArquivos(folder, sub, mapping, staging, &problems);
  }

  kvxtest::TempDir app;
  std::wstring plugins = app / L"Plugins";
  std::wstring mirror = app / L"Utils\\salvadex";
  std::wstring staging = app / L"salvadex.partial";
  kvx::MirrorMap mapping{plugins, mirror};
  RecordedProblems problems;
};

TEST_F(WalkTest, MirrorsExactlyTheSelectedFiles) {
  WriteFile(plugins + L"\\A\\B.kvx", "b");
  WriteFile(plugins + L"\\A\\C.KVX", "c");
  WriteFile(plugins + L"\\A\\D.Kvx.old", "d");
  WriteFile(plugins + L"\\A\\E.kvxz", "e");
  WriteFile(plugins + L"\\A\\Akvx", "not selected");
  WriteFile(plugins + L"\\A\\readme.txt", "not selected");
  WriteFile(plugins + L"\\x.kvx\\inside.dat", "i");
  WriteFile(plugins + L"\\Top.kvx", "t");
  WriteFile(plugins + L"\\Deep\\er\\and\\deeper\\F.kvx", "f");
  kvxtest::MakeFolders(plugins + L"\\Empty\\Nested");
  WriteFile(plugins + L"\\NoKvx\\only.txt", "n");
  const auto before = kvxtest::Snapshot(plugins);

  const salvadex::WalkCounts counts = Walk(plugins, true);

  const std::set<std::wstring> expected = {L"A\\B.kvx",
                                           L"A\\C.KVX",
                                           L"A\\D.Kvx.old",
                                           L"A\\E.kvxz",
                                           L"x.kvx\\inside.dat",
                                           L"Top.kvx",
                                           L"Deep\\er\\and\\deeper\\F.kvx"};
  EXPECT_EQ(FileSet(mirror), expected);
  EXPECT_EQ(ReadFile(mirror + L"\\Deep\\er\\and\\deeper\\F.kvx"), "f");
  EXPECT_FALSE(kvxtest::IsFolder(mirror + L"\\Empty"));
  EXPECT_FALSE(kvxtest::IsFolder(mirror + L"\\NoKvx"));
  EXPECT_EQ(kvxtest::Snapshot(plugins), before);
  EXPECT_EQ(counts.foldersListed, 10u);
  EXPECT_EQ(counts.filesSelected, 7u);
  EXPECT_EQ(counts.filesCopied, 7u);
  EXPECT_EQ(counts.filesAlreadyThere, 0u);
  EXPECT_EQ(counts.problems, 0u);
  EXPECT_TRUE(problems.lines.empty());
  EXPECT_FALSE(kvxtest::FileExists(staging));
}

TEST_F(WalkTest, NeverReplacesACopyAlreadyThere) {
  WriteFile(plugins + L"\\A\\B.kvx", "new plug-in content");
  WriteFile(plugins + L"\\A\\C.kvx", "c");
  WriteFile(mirror + L"\\A\\B.kvx", "old copy");

  Walk(plugins, true);

  EXPECT_EQ(ReadFile(mirror + L"\\A\\B.kvx"), "old copy");
  EXPECT_EQ(ReadFile(mirror + L"\\A\\C.kvx"), "c");
}

TEST_F(WalkTest, ARerunFillsInOnlyTheMissingCopies) {
  WriteFile(plugins + L"\\A\\B.kvx", "b");
  WriteFile(plugins + L"\\A\\C.kvx", "c");
  Walk(plugins, true);
  WriteFile(plugins + L"\\A\\B.kvx", "b changed after the backup");
  ASSERT_TRUE(::DeleteFileW((mirror + L"\\A\\C.kvx").c_str()));
  WriteFile(plugins + L"\\A\\D.kvx", "d");
  kvxtest::MakeFolders(mirror + L"\\A\\D.kvx");  // a folder where the copy would go

  const salvadex::WalkCounts counts = Walk(plugins, true);

  EXPECT_EQ(ReadFile(mirror + L"\\A\\B.kvx"), "b");
  EXPECT_EQ(ReadFile(mirror + L"\\A\\C.kvx"), "c");
  EXPECT_TRUE(kvxtest::IsFolder(mirror + L"\\A\\D.kvx"));
  EXPECT_EQ(counts.filesSelected, 3u);
  EXPECT_EQ(counts.filesCopied, 1u);
  // The folder at D.kvx's copy place is no copy of it: a problem, not a copy already there.
  EXPECT_EQ(counts.filesAlreadyThere, 1u);
  EXPECT_EQ(counts.problems, 1u);
  EXPECT_FALSE(kvxtest::FileExists(staging));
}

// A copy is staged beside the tool folder and renamed into the mirror once whole; a leftover
// of a walk cut short, read-only even, is no obstacle and does not outlive the next walk.
TEST_F(WalkTest, StagesEachCopyAndReplacesALeftover) {
  WriteFile(plugins + L"\\A\\B.kvx", "b");
  WriteFile(plugins + L"\\A\\R.kvx", "read-only");
  ASSERT_TRUE(::SetFileAttributesW((plugins + L"\\A\\R.kvx").c_str(), FILE_ATTRIBUTE_READONLY));
  WriteFile(plugins + L"\\A\\S.kvx", "s");
  WriteFile(staging, "half a copy from a walk that was cut short");
  ASSERT_TRUE(::SetFileAttributesW(staging.c_str(), FILE_ATTRIBUTE_READONLY));

  const salvadex::WalkCounts counts = Walk(plugins, true);

  EXPECT_EQ(kvxtest::Snapshot(mirror),
            (std::map<std::wstring, std::string>{
                {L"A\\B.kvx", "b"}, {L"A\\R.kvx", "read-only"}, {L"A\\S.kvx", "s"}}));
  EXPECT_EQ(counts.filesCopied, 3u);
  EXPECT_FALSE(kvxtest::FileExists(staging));
  ::SetFileAttributesW((plugins + L"\\A\\R.kvx").c_str(), FILE_ATTRIBUTE_NORMAL);
  ::SetFileAttributesW((mirror + L"\\A\\R.kvx").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(WalkTest, TellsWhatItPassedOver) {
  WriteFile(plugins + L"\\A\\Held.kvx", "held");
  WriteFile(plugins + L"\\A\\Free.kvx", "free");
  WriteFile(plugins + L"\\Blocked\\X.kvx", "x");
  WriteFile(mirror + L"\\Blocked", "a file where the mirror folder would go");
  const kvx::unique_hfile held(::CreateFileW((plugins + L"\\A\\Held.kvx").c_str(), GENERIC_READ, 0,
                                             nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held.valid());

  const salvadex::WalkCounts counts = Walk(plugins, true);

  EXPECT_EQ(counts.filesSelected, 3u);
  EXPECT_EQ(counts.filesCopied, 1u);
  EXPECT_EQ(counts.problems, 2u);
  std::sort(problems.lines.begin(), problems.lines.end());
  EXPECT_EQ(problems.lines, (std::vector<std::wstring>{L"copy " + plugins + L"\\A\\Held.kvx " +
                                                           std::to_wstring(ERROR_SHARING_VIOLATION),
                                                       L"copy " + plugins + L"\\Blocked\\X.kvx 183",
                                                       L"make " + mirror + L"\\Blocked\\ 183"}));
  EXPECT_FALSE(kvxtest::FileExists(staging));
}

TEST_F(WalkTest, WithoutDescentStaysAtTheTop) {
  WriteFile(plugins + L"\\Top.kvx", "t");
  WriteFile(plugins + L"\\A\\B.kvx", "b");
  Walk(plugins, false);
  EXPECT_EQ(FileSet(mirror), std::set<std::wstring>{L"Top.kvx"});
}

TEST_F(WalkTest, AMissingFolderDoesNothing) {
  Walk(plugins, true);
  Walk(app / L"no\\such\\folder", true);
  EXPECT_FALSE(kvxtest::IsFolder(app / L"Utils"));
  EXPECT_EQ(problems.lines,
            (std::vector<std::wstring>{
                L"list " + plugins + L" " + std::to_wstring(ERROR_PATH_NOT_FOUND),
                L"list " + app / L"no\\such\\folder " + std::to_wstring(ERROR_PATH_NOT_FOUND)}));
}

TEST_F(WalkTest, AFileWithoutPluginsInItsPathMapsOntoItself) {
  WriteFile(app / L"Tools\\A.kvx", "a");
  mapping = kvx::MirrorMap(app / L"Tools\\");
  Walk(app / L"Tools", true);
  EXPECT_EQ(FileSet(app.path()), std::set<std::wstring>{L"Tools\\A.kvx"});
  EXPECT_EQ(ReadFile(app / L"Tools\\A.kvx"), "a");
}

// Names that the system's path rules would change are copied under exactly their names, from
// exactly their files; a device's name is left out and told, and never waited on.
TEST_F(WalkTest, CopiesEachOddNameExactlyAndLeavesDeviceNamesOut) {
  const std::vector<std::wstring> exact = {L"a.kvx", L"a.kvx ", L"b.kvx.", L"dir. \\c.kvx",
                                           L"aux\\in a device folder.kvx"};
  for (const std::wstring& name : exact) WriteFile(plugins + L"\\" + name, Narrow(name));
  const std::vector<std::wstring> devices = {L"COM1.kvx", L"aux.kvx", L"con.kvx", L"nul.kvx",
                                             L"LPT1.old.kvx"};
  for (const std::wstring& name : devices) WriteFile(plugins + L"\\" + name, Narrow(name));

  const salvadex::WalkCounts counts = Walk(plugins, true);

  EXPECT_EQ(kvxtest::Snapshot(mirror),
            (std::map<std::wstring, std::string>{
                {L"a.kvx", "a.kvx"},
                {L"a.kvx ", "a.kvx "},
                {L"b.kvx.", "b.kvx."},
                {L"dir. \\c.kvx", "dir. \\c.kvx"},
                {L"aux\\in a device folder.kvx", "aux\\in a device folder.kvx"},
            }));
  EXPECT_EQ(counts.filesSelected, exact.size() + devices.size());
  EXPECT_EQ(counts.filesCopied, exact.size());
  EXPECT_EQ(counts.problems, devices.size());
  std::vector<std::wstring> leftOut;
  for (const std::wstring& name : devices) leftOut.push_back(L"left out " + plugins + L"\\" + name);
  std::vector<std::wstring> told = problems.lines;
  std::sort(told.begin(), told.end());
  std::sort(leftOut.begin(), leftOut.end());
  EXPECT_EQ(told, leftOut);
}

TEST_F(WalkTest, WalksAFolderLinkButNotALinkBackUp) {
  WriteFile(app / L"Elsewhere\\Linked.kvx", "l");
  WriteFile(plugins + L"\\A\\B.kvx", "b");
  ASSERT_TRUE(kvxtest::MakeFolderLink(plugins + L"\\Link", app / L"Elsewhere"));
  ASSERT_TRUE(kvxtest::MakeFolderLink(plugins + L"\\A\\Loop", plugins));

  Walk(plugins, true);

  EXPECT_EQ(FileSet(mirror), (std::set<std::wstring>{L"A\\B.kvx", L"Link\\Linked.kvx"}));
}

}  // namespace
