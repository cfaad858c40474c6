// Faults and awkward input, end to end with the real programs and the real archiver. The
// promise checked each time: the tool ends with 0, a backup never changes the plug-in tree nor
// a copy already in the mirror, and every selected file that can be read is in the mirror
// (and in the archive, where the archiver can follow).
#include <gtest/gtest.h>

#include <algorithm>

#include "backup/walk.h"
#include "common/paths.h"
#include "support/installation.h"

namespace {

using kvxtest::FileSet;
using kvxtest::Installation;
using kvxtest::Narrow;
using kvxtest::ReadFile;
using kvxtest::Snapshot;
using kvxtest::WriteFile;
using Files = std::map<std::wstring, std::string>;

class ReliabilityTest : public ::testing::Test {
 protected:
  // Runs Salvadex and checks the promise against the state before the run.
  void BackUpAndCheck(bool archiveFollows = true) {
    const Files pluginsBefore = Snapshot(ins.plugins);
    const Files mirrorBefore = Snapshot(ins.mirror);

    ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);

    EXPECT_EQ(Snapshot(ins.plugins), pluginsBefore) << "the backup changed the plug-in tree";
    const Files mirror = Snapshot(ins.mirror);
    Files expected = mirrorBefore;  // copies already there stay as they were
    for (const auto& file : pluginsBefore) {
      const std::wstring source = ins.plugins + L"\\" + file.first;
      if (!salvadex::IsKvxPath(source)) continue;
      const std::wstring destination = salvadex::MirrorPath(source);
      ASSERT_EQ(destination.rfind(ins.mirror + L"\\", 0), 0u) << Narrow(destination);
      expected.emplace(destination.substr(ins.mirror.size() + 1), file.second);
    }
    EXPECT_EQ(mirror, expected);
    if (archiveFollows) {
      EXPECT_EQ(kvxtest::ArchiveContents(ins.archive), mirror);
    }
  }

  Installation ins;
};

TEST_F(ReliabilityTest, AFileHeldOpenIsPassedOverUntilItIsReleased) {
  ins.AddArchiver();
  WriteFile(ins.plugins + L"\\A\\Locked.kvx", "locked");
  WriteFile(ins.plugins + L"\\A\\Free.kvx", "free");
  {
    const kvx::unique_hfile held(::CreateFileW((ins.plugins + L"\\A\\Locked.kvx").c_str(),
                                               GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                               FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held.valid());
    EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
    EXPECT_EQ(FileSet(ins.mirror), std::set<std::wstring>{L"A\\Free.kvx"});
  }
  BackUpAndCheck();
  EXPECT_EQ(ReadFile(ins.mirror + L"\\A\\Locked.kvx"), "locked");
}

TEST_F(ReliabilityTest, ReadOnlyHiddenAndSystemFilesAndFoldersAreCopied) {
  ins.AddArchiver();
  const std::pair<std::wstring, DWORD> entries[] = {
      {L"ReadOnly.kvx", FILE_ATTRIBUTE_READONLY},
      {L"Hidden.kvx", FILE_ATTRIBUTE_HIDDEN},
      {L"System.kvx", FILE_ATTRIBUTE_SYSTEM},
      {L"HiddenFolder", FILE_ATTRIBUTE_HIDDEN},
      {L"SystemFolder", FILE_ATTRIBUTE_SYSTEM},
      {L"ReadOnlyFolder", FILE_ATTRIBUTE_READONLY},
  };
  for (const auto& entry : entries) {
    const std::wstring path = ins.plugins + L"\\" + entry.first;
    if (entry.first.find(L"Folder") != std::wstring::npos) {
      WriteFile(path + L"\\Inside.kvx", Narrow(entry.first));
    } else {
      WriteFile(path, Narrow(entry.first));
    }
    ASSERT_TRUE(::SetFileAttributesW(path.c_str(), entry.second)) << Narrow(entry.first);
    // Wine keeps no read-only mark on folders (Windows keeps it but lets files be made there).
    if (entry.second == FILE_ATTRIBUTE_READONLY && entry.first.find(L"Folder") != std::wstring::npos) {
      continue;
    }
    ASSERT_TRUE(::GetFileAttributesW(path.c_str()) & entry.second) << Narrow(entry.first);
  }
  BackUpAndCheck();
  EXPECT_EQ(FileSet(ins.mirror).size(), 6u);
}

TEST_F(ReliabilityTest, AwkwardNamesInThePlugInTree) {
  ins.AddArchiver();
  const std::wstring names[] = {
      L"Configura\u00E7\u00E3o\\A\u00E7\u00FAcar.kvx",  // Portuguese
      L"Stra\u00DFe\\Gro\u00DF.KVX",                    // German sharp s
      L"\u0395\u03BB\u03BB\u03B7\u03BD\u03B9\u03BA\u03AC\\\u03B1.kvx",  // Greek
      L"\u63D2\u4EF6\\\u6587\u4EF6.kvx",                // CJK
      L"\U0001F600 emoji\\\U0001D11E.kvx",               // outside the BMP
      L"with blanks\\a b c.kvx",
      L"many.dots\\a.b.c.kvx.d",
      L".leading\\.hidden.kvx",
      L"MyPLUGINSExtra\\inner.kvx",  // "plugins" inside a word, another case
      L"MyUTILSExtra\\utils.kvx",
      L"skip\\\u00E0.txt",
  };
  for (const auto& name : names) WriteFile(ins.plugins + L"\\" + name, Narrow(name));
  BackUpAndCheck();
  // The word inside a longer name is replaced too: the mirror keeps the rule, whatever it gives.
  EXPECT_TRUE(kvxtest::FileExists(ins.mirror + L"\\MyUtils\\salvadexExtra\\inner.kvx"));
  EXPECT_TRUE(kvxtest::FileExists(ins.mirror + L"\\\U0001F600 emoji\\\U0001D11E.kvx"));
}

TEST(ReliabilityInstallation, AwkwardNamesInTheToolFolder) {
  const std::wstring apps[] = {L"Instala\u00E7\u00E3o \u00DF \u03B1 \u63D2 \U0001F600",
                               L"x.y  z...w", L".dot"};
  for (const auto& app : apps) {
    SCOPED_TRACE(Narrow(app));
    Installation ins(app);
    ins.AddArchiver();
    WriteFile(ins.plugins + L"\\\u00C9\\a.kvx", "a");
    ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
    EXPECT_EQ(kvxtest::ArchiveContents(ins.archive), (Files{{L"\u00C9\\a.kvx", "a"}}));
    WriteFile(ins.plugins + L"\\\u00C9\\a.kvx", "changed");
    ASSERT_EQ(ins.RunTool(L"Devolvex"), 0u);
    EXPECT_EQ(ReadFile(ins.plugins + L"\\\u00C9\\a.kvx"), "a");
  }
}

TEST_F(ReliabilityTest, AFolderWithTensOfThousandsOfEntries) {
  ins.AddArchiver();
  constexpr int kEntries = 20000;  // one in ten selected
  kvxtest::MakeFolders(ins.plugins + L"\\Big");
  // Wine makes each new name in a folder slower the more the folder holds; the host is quick.
  const bool made = kvxtest::RunHostShell(
      "cd '" + kvxtest::HostPath(ins.plugins + L"\\Big") + "' && i=0 && while [ $i -lt " +
      std::to_string(kEntries) + " ]; do if [ $((i % 10)) -eq 0 ]; then e=kvx; else e=dat; fi; " +
      "printf %s $i > f$i.$e; i=$((i + 1)); done");
  if (!made) {
    for (int i = 0; i < kEntries; ++i) {
      const std::wstring name = L"f" + std::to_wstring(i) + (i % 10 == 0 ? L".kvx" : L".dat");
      WriteFile(ins.plugins + L"\\Big\\" + name, std::to_string(i));
    }
  }
  ASSERT_EQ(FileSet(ins.plugins).size(), static_cast<size_t>(kEntries));
  EXPECT_EQ(ReadFile(ins.plugins + L"\\Big\\f19990.kvx"), "19990");
  BackUpAndCheck();
  EXPECT_EQ(FileSet(ins.mirror).size(), 2000u);
}

TEST_F(ReliabilityTest, LongPathsInThePlugInTree) {
  ins.AddArchiver();
  const std::wstring segment(120, L's');
  std::wstring folder = ins.plugins;
  for (int level = 0; level < 6; ++level) {
    folder += L"\\" + segment + std::to_wstring(level);
    WriteFile(folder + L"\\level" + std::to_wstring(level) + L".kvx", "at " + std::to_string(level));
  }
  ASSERT_GT(folder.size(), 700u);
  BackUpAndCheck();
  EXPECT_EQ(FileSet(ins.mirror).size(), 6u);
}

TEST_F(ReliabilityTest, ATreeAsDeepAsPathsAllow) {
  // Wine hands paths to the host whole, and the host takes at most 4,096 bytes: the mirror's
  // deepest file stays just below that. Wine opens a folder in time that grows with its depth,
  // so the fixture is made, read and removed by the host; the tool runs as always.
  const std::string mirrorHost = kvxtest::HostPath(ins.mirror);
  const std::string pluginsHost = kvxtest::HostPath(ins.plugins);
  if (mirrorHost.empty()) GTEST_SKIP() << "the depth limit here is Wine's";
  ins.AddArchiver();
  const size_t depth = (4000 - mirrorHost.size() - 16) / 2;
  ASSERT_GT(depth, 1800u);
  kvxtest::MakeFolders(ins.plugins);
  ASSERT_TRUE(kvxtest::RunHostShell(
      "cd '" + pluginsHost + "' && p=. && i=1 && while [ $i -le " + std::to_string(depth) +
      " ]; do p=$p/d; if [ $((i % 250)) -eq 0 ] || [ $i -eq " + std::to_string(depth) +
      " ]; then mkdir -p $p && printf %s $i > $p/x.kvx; fi; i=$((i + 1)); done"));
  kvxtest::TempDir listings;
  const auto listTree = [&](const std::string& tree, const std::wstring& name) {
    EXPECT_TRUE(kvxtest::RunHostShell("cd '" + tree + "' && find . -type f | sort | " +
                                      "xargs -r sha256sum > '" + kvxtest::HostPath(listings / name) +
                                      "'"));
    return ReadFile(listings / name);
  };
  const std::string pluginsBefore = listTree(pluginsHost, L"before");
  ASSERT_EQ(std::count(pluginsBefore.begin(), pluginsBefore.end(), '\n'),
            static_cast<long>(depth / 250 + 1));

  EXPECT_EQ(ins.RunTool(L"Salvadex", L"", 1800000), 0u);

  EXPECT_EQ(listTree(pluginsHost, L"after"), pluginsBefore);
  // Every file is selected and no name holds "plugins": the mirror is the tree, file for file.
  EXPECT_EQ(listTree(mirrorHost, L"mirror"), pluginsBefore);
  EXPECT_TRUE(kvxtest::RunHostShell("rm -rf '" + pluginsHost + "' '" + mirrorHost + "'"));
}

TEST_F(ReliabilityTest, FolderLinksInsideTheTree) {
  ins.AddArchiver();
  WriteFile(ins.app() + L"\\Shared\\S.kvx", "shared");
  WriteFile(ins.plugins + L"\\A\\B.kvx", "b");
  ASSERT_TRUE(kvxtest::MakeFolderLink(ins.plugins + L"\\Linked", ins.app() + L"\\Shared"));
  ASSERT_TRUE(kvxtest::MakeFolderLink(ins.plugins + L"\\A\\BackUp", ins.plugins));

  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);

  const Files expected = {{L"A\\B.kvx", "b"}, {L"Linked\\S.kvx", "shared"}};
  EXPECT_EQ(Snapshot(ins.mirror), expected);
  EXPECT_EQ(kvxtest::ArchiveContents(ins.archive), expected);
}

}  // namespace
