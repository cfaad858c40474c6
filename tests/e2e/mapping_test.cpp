// Every backed-up file comes back to the place it came from: folders named "plugins" inside the
// plug-in tree, an installation below such a folder, and names that the system's path rules
// would change, each through a backup, an update and a restore with the real archiver.
#include <gtest/gtest.h>

#include "common/paths.h"
#include "support/archive.h"
#include "support/installation.h"

namespace {

using kvxtest::Files;
using kvxtest::FileSet;
using kvxtest::Installation;
using kvxtest::Narrow;
using kvxtest::ReadFile;
using kvxtest::Snapshot;
using kvxtest::WriteFile;

// Lays `names` below the plug-in folder, backs them up, then changes each as an update would.
Files BackUpThenUpdate(Installation& ins, const std::vector<std::wstring>& names) {
  for (const auto& name : names) WriteFile(ins.plugins + L"\\" + name, Narrow(name) + " backed up");
  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
  const Files backedUp = Snapshot(ins.plugins);
  for (const auto& name : names) WriteFile(ins.plugins + L"\\" + name, Narrow(name) + " UPDATED");
  return backedUp;
}

std::string RestoreLog(const Installation& ins) { return ReadFile(ins.utils + L"\\devolvex.log"); }

struct PluginsTree {
  const char* name;
  // A changed file whose name opens with a blank, which the archiver's list file would trim
  // outside the quotes each line stands in.
  bool leadingBlank;
};

void PrintTo(const PluginsTree& tree, std::ostream* out) { *out << tree.name; }

class FoldersNamedPlugins : public ::testing::TestWithParam<PluginsTree> {};

TEST_P(FoldersNamedPlugins, ComeBackWhereTheyWereWithNothingStray) {
  Installation ins;
  ins.AddArchiver();
  std::vector<std::wstring> names = {L"A\\b.kvx", L"VendorPlugins\\x.kvx",
                                     L"Vendor\\plugins\\y.kvx",
                                     L"Big PLUGINS Pack\\Plugins\\z.kvx"};
  if (GetParam().leadingBlank) names.push_back(L" lead.kvx");
  const Files backedUp = BackUpThenUpdate(ins, names);
  std::set<std::wstring> mirrored = {L"A\\b.kvx", L"VendorUtils\\salvadex\\x.kvx",
                                     L"Vendor\\Utils\\salvadex\\y.kvx",
                                     L"Big Utils\\salvadex Pack\\Utils\\salvadex\\z.kvx"};
  if (GetParam().leadingBlank) mirrored.insert(L" lead.kvx");
  EXPECT_EQ(FileSet(ins.mirror), mirrored);

  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);

  EXPECT_EQ(Snapshot(ins.plugins), backedUp);
  const std::string log = RestoreLog(ins);
  EXPECT_NE(log.find("restored " + std::to_string(names.size()) + " files into " +
                     Narrow(ins.plugins) + ", 0 could not be put back"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("-scsUTF-16LE @"), std::string::npos) << log;
  // Only the changed entries are extracted, never the whole archive.
  EXPECT_EQ(log.find("salvadex.restore\"\r\n"), std::string::npos) << log;
  EXPECT_FALSE(kvxtest::IsFolder(ins.utils + L"\\salvadex.restore"));
}

INSTANTIATE_TEST_SUITE_P(Extractions, FoldersNamedPlugins,
                         ::testing::Values(PluginsTree{"Limited", false},
                                           PluginsTree{"ANameOpeningWithABlank", true}),
                         [](const ::testing::TestParamInfo<PluginsTree>& info) {
                           return std::string(info.param.name);
                         });

// A mirror and an archive as earlier builds made them (the mapping of a plain installation has
// not changed): the restore puts each entry back below its folder named "plugins".
TEST(FoldersNamedPluginsInAnEarlierArchive, ComeBackWhereTheyWere) {
  Installation ins;
  ins.AddArchiver();
  WriteFile(ins.mirror + L"\\Vendor\\Utils\\salvadex\\y.kvx", "y backed up");
  WriteFile(ins.mirror + L"\\A\\b.kvx", "b backed up");
  const kvxtest::RunResult made =
      kvxtest::Run(kvxtest::Quoted(ins.utils + L"\\7za.exe") + L" u -tzip -bso0 " +
                   kvxtest::Quoted(ins.archive) + L" " + kvxtest::Quoted(ins.mirror + L"\\*"));
  ASSERT_TRUE(made.started && made.exitCode == 0);
  WriteFile(ins.plugins + L"\\Vendor\\plugins\\y.kvx", "y updated");

  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);

  EXPECT_EQ(Snapshot(ins.plugins),
            (Files{{L"Vendor\\plugins\\y.kvx", "y backed up"}, {L"A\\b.kvx", "b backed up"}}));
}

// With the tools in ...\Audio Plugins\Host\Utils, every copy stays below Host\Utils\salvadex,
// nothing is written outside the installation, and the restore brings each file back.
TEST(AnInstallationBelowAFolderNamedPlugins, KeepsItsBackupInsideAndRestoresIt) {
  kvxtest::TempDir outer(L"Audio Plugins");
  Installation ins(L"Host", L"Utils", outer.path());
  ins.AddArchiver();
  const Files backedUp = BackUpThenUpdate(ins, {L"A\\b.kvx", L"Vendor\\plugins\\y.kvx"});

  EXPECT_EQ(FileSet(ins.mirror),
            (std::set<std::wstring>{L"A\\b.kvx", L"Vendor\\Utils\\salvadex\\y.kvx"}));
  EXPECT_EQ(kvxtest::ArchiveListing(ins.archive), kvxtest::SizesOf(ins.mirror));
  // Only the installation is in the folder above it, and nothing beside that folder.
  EXPECT_EQ(FileSet(outer.path()).size(), FileSet(ins.app()).size());
  const std::wstring aboveOuter = kvx::FolderPart(outer.path());
  EXPECT_FALSE(kvxtest::IsFolder(aboveOuter + L"Audio Utils"));

  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);

  EXPECT_EQ(Snapshot(ins.plugins), backedUp);
}

// A name that the system's path rules would change, laid beside an ordinary file. The archiver
// takes names ending in a blank or a dot and writes them back under other names; a device's name
// it would read as the device, so the backup leaves it out and says so.
struct OddName {
  const char* label;
  std::wstring name;
  bool device;
  std::wstring beside;  // another file beside it, which it must not be taken for
};

void PrintTo(const OddName& odd, std::ostream* out) { *out << odd.label; }

class OddNames : public ::testing::TestWithParam<OddName> {};

TEST_P(OddNames, AreBackedUpAndRestoredExactlyOrLeftOutAndTold) {
  const OddName& odd = GetParam();
  Installation ins;
  ins.AddArchiver();
  std::vector<std::wstring> names = {L"ok.kvx", odd.name};
  if (!odd.beside.empty()) names.push_back(odd.beside);
  const Files backedUp = BackUpThenUpdate(ins, names);
  const Files updated = Snapshot(ins.plugins);

  const std::string backupLog = ReadFile(ins.utils + L"\\salvadex.log");
  Files mirror;
  for (const auto& name : names) {
    if (!(odd.device && name == odd.name)) mirror[name] = Narrow(name) + " backed up";
  }
  EXPECT_EQ(Snapshot(ins.mirror), mirror);
  EXPECT_EQ(kvxtest::ArchiveListing(ins.archive), kvxtest::SizesOf(ins.mirror));
  EXPECT_EQ(backupLog.find("left out ") != std::string::npos, odd.device) << backupLog;
  if (odd.device) {
    EXPECT_NE(backupLog.find("left out " + Narrow(ins.plugins + L"\\" + odd.name)),
              std::string::npos)
        << backupLog;
  }

  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);

  Files expected = backedUp;
  if (odd.device) expected[odd.name] = updated.at(odd.name);  // never backed up
  EXPECT_EQ(Snapshot(ins.plugins), expected);
  EXPECT_FALSE(kvxtest::IsFolder(ins.utils + L"\\salvadex.restore"));
  // The backup is whole again, so a second restore finds everything in place.
  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);
  EXPECT_EQ(Snapshot(ins.plugins), expected);
}

const OddName kOddNames[] = {
    {"TrailingBlank", L"a.kvx ", false, L"a.kvx"},
    {"TrailingDot", L"b.kvx.", false, L"b.kvx"},
    {"FolderWithATrailingDot", L"dir.\\c.kvx", false, L"dir\\c.kvx"},
    {"COM1", L"COM1.kvx", true, L""},
    {"Aux", L"aux.kvx", true, L""},
    {"Con", L"con.kvx", true, L""},
    {"Nul", L"nul.kvx", true, L""},
    {"AFolderNamedAux", L"aux\\in.kvx", false, L""},
};

INSTANTIATE_TEST_SUITE_P(Names, OddNames, ::testing::ValuesIn(kOddNames),
                         [](const ::testing::TestParamInfo<OddName>& info) {
                           return std::string(info.param.label);
                         });

// An archive is outside input. A zip that tests clean but names entries that would lead out of
// the folder they are joined onto (a tampered file, a foreign zip) has those entries refused,
// named and counted, and nothing is written, moved or read by a refused name. Nothing is
// extracted from it: its other entries come from the backup folder, checked against it, and a
// copy that differs from the foreign zip's entry is not restored.
TEST(ArchiveNames, ThatWouldLeadOutOfTheirFolderAreRefused) {
  Installation ins;
  WriteFile(ins.plugins + L"\\A\\b.kvx", "b as backed up");
  ins.AddArchiver();
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  const auto mirror = Snapshot(ins.mirror);
  // Names as the archiver lists them, each as a zip may store it.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"../salvadex/A/b.kvx", "..\\salvadex\\A\\b.kvx"},
      {"/rooted.kvx", "\\rooted.kvx"},
      {"C:/drive.kvx", "C:\\drive.kvx"},
      {"A/./dot.kvx", "A\\.\\dot.kvx"},
      {"A//twice.kvx", "A\\\\twice.kvx"},
  };
  std::string script = "import zipfile\nz = zipfile.ZipFile('" + kvxtest::HostPath(ins.archive) +
                       "', 'w')\nz.writestr('A/b.kvx', 'b from the foreign zip')\n";
  for (const auto& [stored, listed] : refused) {
    script += "z.writestr('" + stored + "', 'written by " + stored + "')\n";
  }
  script += "z.close()\n";
  ASSERT_TRUE(kvxtest::RunHostShell("/usr/bin/python3 - <<'EOF'\n" + script + "EOF\n"));
  ASSERT_TRUE(kvxtest::ArchiveTestsClean(ins.archive));
  ins.AddTool(L"Devolvex");
  const auto app = kvxtest::FileSet(ins.app());

  WriteFile(ins.plugins + L"\\A\\b.kvx", "b as the update left it");
  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);

  EXPECT_EQ(ReadFile(ins.plugins + L"\\A\\b.kvx"), "b as the update left it");
  EXPECT_EQ(Snapshot(ins.mirror), mirror);
  auto after = kvxtest::FileSet(ins.app());
  after.erase(L"Utils\\devolvex.log");
  EXPECT_EQ(after, app);
  const std::string log = RestoreLog(ins);
  for (const auto& [stored, listed] : refused) {
    EXPECT_TRUE(kvxtest::Says(log, "refused the archive's entry " + listed + ": "))
        << listed << "\n"
        << log;
  }
  EXPECT_TRUE(kvxtest::Says(log, "restored 0 files into " + Narrow(ins.plugins) + ", 6 could not"))
      << log;
}

}  // namespace
