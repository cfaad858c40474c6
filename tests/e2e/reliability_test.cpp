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

using kvxtest::Files;
using kvxtest::FileSet;
using kvxtest::Installation;
using kvxtest::Narrow;
using kvxtest::ReadFile;
using kvxtest::Snapshot;
using kvxtest::WriteFile;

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
      const std::wstring destination = kvx::MirrorMap(ins.utils + L"\\").MirrorPath(source);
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
    const kvx::unique_hfile held = kvxtest::HoldWithoutSharing(ins.plugins + L"\\A\\Locked.kvx");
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
      {L"ReadOnly.kvx", FILE_ATTRIBUTE_READONLY}, {L"Hidden.kvx", FILE_ATTRIBUTE_HIDDEN},
      {L"System.kvx", FILE_ATTRIBUTE_SYSTEM},     {L"HiddenFolder", FILE_ATTRIBUTE_HIDDEN},
      {L"SystemFolder", FILE_ATTRIBUTE_SYSTEM},   {L"ReadOnlyFolder", FILE_ATTRIBUTE_READONLY},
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
    if (entry.second == FILE_ATTRIBUTE_READONLY &&
        entry.first.find(L"Folder") != std::wstring::npos) {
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
      L"Configura\u00E7\u00E3o\\A\u00E7\u00FAcar.kvx",                  // Portuguese
      L"Stra\u00DFe\\Gro\u00DF.KVX",                                    // German sharp s
      L"\u0395\u03BB\u03BB\u03B7\u03BD\u03B9\u03BA\u03AC\\\u03B1.kvx",  // Greek
      L"\u63D2\u4EF6\\\u6587\u4EF6.kvx",                                // CJK
      L"\U0001F600 emoji\\\U0001D11E.kvx",                              // outside the BMP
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
    WriteFile(folder + L"\\level" + std::to_wstring(level) + L".kvx",
              "at " + std::to_string(level));
  }
  ASSERT_GT(folder.size(), 700u);
  BackUpAndCheck();
  EXPECT_EQ(FileSet(ins.mirror).size(), 6u);
}

TEST_F(ReliabilityTest, ATreeAsDeepAsPathsAllow) {
  // Wine hands paths to the host whole, and the host takes at most 4,096 bytes: the mirror's
  // deepest file stays just below that. The tree passes each limit a path meets on the way, just
  // past it: folders of one letter, deeper than a path within MAX_PATH (260 characters) can go
  // (at most 130 levels), then folders of 200 letters up to the host's limit. A file lies on
  // every 25th short level, the deepest short one and every long one, so paths of every length
  // between are met. Wine opens a folder in time that grows with its depth, so the fixture is
  // made, read and removed by the host; the tool runs as always.
  const std::string mirrorHost = kvxtest::HostPath(ins.mirror);
  const std::string pluginsHost = kvxtest::HostPath(ins.plugins);
  if (mirrorHost.empty()) GTEST_SKIP() << "the depth limit here is Wine's";
  ins.AddArchiver();
  const size_t shortLevels = 131;
  const size_t longName = 200;
  const size_t budget = 4000 - std::max(mirrorHost.size(), pluginsHost.size()) - 16;
  const size_t longLevels = (budget - 2 * shortLevels) / (longName + 1);
  ASSERT_GT(longLevels, 10u);
  kvxtest::MakeFolders(ins.plugins);
  ASSERT_TRUE(kvxtest::RunHostShell(
      "cd '" + pluginsHost + "' && p=. && i=1 && while [ $i -le " + std::to_string(shortLevels) +
      " ]; do p=$p/d; if [ $((i % 25)) -eq 0 ] || [ $i -eq " + std::to_string(shortLevels) +
      " ]; then mkdir -p $p && printf %s $i > $p/x.kvx; fi; i=$((i + 1)); done && while [ $i -le " +
      std::to_string(shortLevels + longLevels) + " ]; do p=$p/" + std::string(longName, 'l') +
      " && mkdir $p && printf %s $i > $p/x.kvx && i=$((i + 1)); done"));
  kvxtest::TempDir listings;
  const auto listTree = [&](const std::string& tree, const std::wstring& name) {
    EXPECT_TRUE(kvxtest::RunHostShell("cd '" + tree + "' && find . -type f | sort | " +
                                      "xargs -r sha256sum > '" +
                                      kvxtest::HostPath(listings / name) + "'"));
    return ReadFile(listings / name);
  };
  const std::string pluginsBefore = listTree(pluginsHost, L"before");
  ASSERT_EQ(std::count(pluginsBefore.begin(), pluginsBefore.end(), '\n'),
            static_cast<long>(shortLevels / 25 + 1 + longLevels));

  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);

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

// What can go wrong with the archiver, for both tools.
struct ArchiverCase {
  const char* name;
  void (*prepare)(Installation& ins);
  size_t backupStarts;   // how often a backup gets the stand-in archiver started
  size_t restoreStarts;  // and a restore
};

void PrintTo(const ArchiverCase& c, std::ostream* out) { *out << c.name; }

const ArchiverCase kArchiverCases[] = {
    {"missing", [](Installation&) {}, 0, 0},
    {"not a program", [](Installation& ins) { WriteFile(ins.utils + L"\\7za.exe", "text"); }, 0, 0},
    {"empty file", [](Installation& ins) { WriteFile(ins.utils + L"\\7za.exe", ""); }, 0, 0},
    {"fails at once",
     [](Installation& ins) {
       ins.AddProbeArchiver();
       ::SetEnvironmentVariableW(L"PROBE_EXIT_CODE", L"2");  // inherited by the tool, then by it
     },
     // A backup updates, tests and builds a fresh archive, which it does not test once its
     // making failed; a restore lists, and reads the archive no more once that failed.
     3, 1},
};

class ArchiverFaultTest : public ::testing::TestWithParam<ArchiverCase> {
 protected:
  void TearDown() override { ::SetEnvironmentVariableW(L"PROBE_EXIT_CODE", nullptr); }
  Installation ins;
};

TEST_P(ArchiverFaultTest, BackupStillMakesTheMirrorAndEndsWithZero) {
  GetParam().prepare(ins);
  WriteFile(ins.plugins + L"\\A\\B.kvx", "b");
  WriteFile(ins.plugins + L"\\A\\c.txt", "c");
  const Files plugins = Snapshot(ins.plugins);

  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);

  EXPECT_EQ(Snapshot(ins.mirror), (Files{{L"A\\B.kvx", "b"}}));
  EXPECT_EQ(Snapshot(ins.plugins), plugins);
  EXPECT_EQ(ins.ArchiverStarts().size(), GetParam().backupStarts);
  EXPECT_FALSE(kvxtest::FileExists(ins.utils + L"\\salvadex.new.zip"));
}

// An archiver that cannot be started leaves the plug-ins as they are; one that fails every
// command fails the archive's listing, so the backup folder's copy is put back.
TEST_P(ArchiverFaultTest, RestoreExtractsNothingAndEndsWithZero) {
  GetParam().prepare(ins);
  WriteFile(ins.mirror + L"\\A\\B.kvx", "b from the backup");
  WriteFile(ins.plugins + L"\\A\\B.kvx", "b now");
  const Files plugins = Snapshot(ins.plugins);

  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);

  const Files fromTheBackup{{L"A\\B.kvx", "b from the backup"}};
  EXPECT_EQ(Snapshot(ins.plugins), GetParam().restoreStarts != 0 ? fromTheBackup : plugins);
  EXPECT_EQ(ins.ArchiverStarts().size(), GetParam().restoreStarts);
  const std::string log = ReadFile(ins.utils + L"\\devolvex.log");
  EXPECT_NE(log.find(GetParam().restoreStarts == 0 ? "archiver could not be started: "
                                                   : "archiver ended with exit code 2 after "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(GetParam().restoreStarts == 0
                         ? "the archive could not be listed: nothing is restored"
                         : "the archive's listing could not be read: the copies in the backup "
                           "folder are put back unchecked"),
            std::string::npos)
      << log;
}

INSTANTIATE_TEST_SUITE_P(Archiver, ArchiverFaultTest, ::testing::ValuesIn(kArchiverCases),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

TEST(ReliabilityInstallation, PluginsIsAFileNotAFolder) {
  Installation ins;
  ins.AddArchiver();
  WriteFile(ins.plugins, "a file where the folder should be");

  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);

  EXPECT_FALSE(kvxtest::IsFolder(ins.mirror));
  EXPECT_FALSE(kvxtest::FileExists(ins.archive));
  EXPECT_EQ(ReadFile(ins.plugins), "a file where the folder should be");
}

TEST(ReliabilityInstallation, TheBackupFolderIsAFile) {
  Installation ins;
  ins.AddProbeArchiver();
  WriteFile(ins.mirror, "a file where the backup folder should be");
  WriteFile(ins.plugins + L"\\A.kvx", "a");

  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);

  // The copy cannot be made, and neither tool starts the archiver without a backup folder.
  EXPECT_TRUE(ins.ArchiverStarts().empty());
  EXPECT_EQ(ReadFile(ins.mirror), "a file where the backup folder should be");
  EXPECT_EQ(ReadFile(ins.plugins + L"\\A.kvx"), "a");
}

TEST(ReliabilityInstallation, AToolFolderWithoutUtils) {
  // The plug-in folder is then the tool folder itself: the walk maps every file onto itself,
  // and a restore extracts into the tool folder.
  Installation ins(L"My App", L"Tools");
  ins.AddArchiver();
  WriteFile(ins.utils + L"\\Local.kvx", "local");
  WriteFile(ins.utils + L"\\Sub\\Deeper.kvx", "deeper");
  WriteFile(ins.plugins + L"\\Elsewhere.kvx", "not reached");
  ins.AddTool(L"Salvadex");
  const Files before = Snapshot(ins.app());

  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
  // Only what every run leaves in the tool folder is new: its log and the installation's lock.
  Files after = Snapshot(ins.app());
  EXPECT_EQ(after.erase(L"Tools\\salvadex.lock"), 1u);
  EXPECT_EQ(after.erase(L"Tools\\salvadex.log"), 1u);
  EXPECT_EQ(after, before);

  // With a backup from elsewhere in place, the restore writes into the tool folder.
  kvxtest::MakeFolders(ins.mirror);
  Installation source;
  source.AddArchiver();
  WriteFile(source.plugins + L"\\X\\Restored.kvx", "restored");
  ASSERT_EQ(source.RunTool(L"Salvadex"), 0u);
  kvxtest::CopyInto(source.archive, ins.archive);

  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);

  EXPECT_EQ(ReadFile(ins.utils + L"\\X\\Restored.kvx"), "restored");
  EXPECT_EQ(ReadFile(ins.utils + L"\\Local.kvx"), "local");
}

TEST(ReliabilityInstallation, AReadOnlyMirrorFolder) {
  Installation ins;
  ins.AddArchiver();
  WriteFile(ins.mirror + L"\\Old.kvx", "old");
  WriteFile(ins.plugins + L"\\New.kvx", "new");
  ASSERT_TRUE(::SetFileAttributesW(ins.mirror.c_str(), FILE_ATTRIBUTE_READONLY));
  if (!(::GetFileAttributesW(ins.mirror.c_str()) & FILE_ATTRIBUTE_READONLY)) {
    GTEST_SKIP() << "this system keeps no read-only mark on folders";
  }
  // Windows lets files be made in a read-only folder: the mark changes nothing.
  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
  EXPECT_EQ(Snapshot(ins.mirror), (Files{{L"New.kvx", "new"}, {L"Old.kvx", "old"}}));
}

}  // namespace
