// Names as Windows takes them, in a restore: every file put back is one the archive names or the
// backup folder holds, under that name, in the folder it was in. End to end with the real
// programs and the real archiver; archives with odd names are written by the host's Python.
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/paths.h"
#include "support/archive.h"
#include "support/installation.h"

namespace {

using kvxtest::Files;
using kvxtest::Installation;
using kvxtest::Narrow;
using kvxtest::Says;
using kvxtest::Snapshot;
using kvxtest::WriteFile;

// A zip entry: its name as the body of a Python string literal (escapes allowed; a name ending
// in '/' is a folder), and its content.
using Entries = std::vector<std::pair<std::string, std::string>>;

// Writes `archive` with the host's Python, entries stored in the order given.
void WriteZip(const std::wstring& archive, const Entries& entries) {
  std::string script =
      "import zipfile\nz = zipfile.ZipFile('" + kvxtest::HostPath(archive) + "', 'w')\n";
  for (const auto& [name, content] : entries) {
    script += "z.writestr('" + name + "', '" + content + "')\n";
  }
  script += "z.close()\n";
  ASSERT_TRUE(kvxtest::RunHostShell("/usr/bin/python3 - <<'EOF'\n" + script + "EOF\n"));
}

// An entry's name as a relative Windows path.
std::wstring WindowsPath(const std::string& name) {
  std::wstring path = kvxtest::Widen(name);
  for (wchar_t& c : path) c = c == L'/' ? L'\\' : c;
  return path;
}

std::string Counts(const Installation& ins, int restored, int notRestored) {
  return "restored " + std::to_string(restored) + (restored == 1 ? " file into " : " files into ") +
         Narrow(ins.plugins) + ", " + std::to_string(notRestored) + " could not be put back";
}

std::string Refused(const std::string& entry, const std::string& why) {
  return "refused the archive's entry " + entry + ": " + why;
}

constexpr char kNoWindowsName[] = "no Windows file can have its name";
constexpr char kOtherCase[] = "an entry before it names the same file or folder in another case";
constexpr char kCopyOtherCase[] = "a copy before it in the backup folder has the same name";

// A backup folder rebuilt in another case keeps the archive's names: the archiver keeps an
// entry's old name when it updates it. Its copies are the same files as the archive's entries,
// and a bad one is never put back over the archive's good bytes, nor when the archive is damaged.
struct CaseOnly {
  const char* label;
  bool damaged;
};

void PrintTo(const CaseOnly& c, std::ostream* out) { *out << c.label; }

class BackupFolderInAnotherCase : public ::testing::TestWithParam<CaseOnly> {};

TEST_P(BackupFolderInAnotherCase, NeverGivesACopyTheArchiveHolds) {
  Installation ins;
  ins.AddArchiver();
  WriteFile(ins.mirror + L"\\VENDOR\\a.kvx", "a gone bad");
  WriteFile(ins.mirror + L"\\VENDOR\\b.kvx", "b as backed up");
  WriteZip(ins.archive, {{"Vendor/a.kvx", "a as backed up"}, {"Vendor/b.kvx", "b as backed up"}});
  if (GetParam().damaged) kvxtest::FlipAByteOfTheFirstMember(ins.archive);
  WriteFile(ins.plugins + L"\\Vendor\\a.kvx", "a changed by the update");
  WriteFile(ins.plugins + L"\\Vendor\\b.kvx", "b as backed up");
  const auto mirror = Snapshot(ins.mirror);

  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);

  const std::string log = ins.Log(L"devolvex");
  if (GetParam().damaged) {
    // No byte of the damaged archive, and the bad copy refused: the file stays as it was.
    EXPECT_EQ(Snapshot(ins.plugins), (Files{{L"Vendor\\a.kvx", "a changed by the update"},
                                            {L"Vendor\\b.kvx", "b as backed up"}}));
    EXPECT_TRUE(Says(log, "differs from what the archive recorded")) << log;
    EXPECT_TRUE(Says(log, Counts(ins, 1, 1))) << log;
  } else {
    EXPECT_EQ(Snapshot(ins.plugins),
              (Files{{L"Vendor\\a.kvx", "a as backed up"}, {L"Vendor\\b.kvx", "b as backed up"}}));
    EXPECT_TRUE(Says(log, Counts(ins, 2, 0))) << log;
  }
  EXPECT_EQ(Snapshot(ins.mirror), mirror);
}

const CaseOnly kCaseOnly[] = {{"ArchiveClean", false}, {"ArchiveDamaged", true}};

INSTANTIATE_TEST_SUITE_P(Archives, BackupFolderInAnotherCase, ::testing::ValuesIn(kCaseOnly),
                         [](const ::testing::TestParamInfo<CaseOnly>& info) {
                           return std::string(info.param.label);
                         });

// An archive that names one file, or one folder, twice in different cases (made on a file system
// that tells case apart): the second is refused and counted, its bytes reach nothing (the
// archiver would match both by the first's name), and no file lands in a folder it was not in.
TEST(ArchiveNamesInAnotherCase, TheSecondIsRefusedAndItsBytesReachNothing) {
  Installation ins;
  ins.AddArchiver();
  WriteFile(ins.mirror + L"\\A\\x.kvx", "x first");
  WriteFile(ins.mirror + L"\\Vendor\\y.kvx", "y as backed up");
  WriteZip(ins.archive, {{"A/x.kvx", "x first"},
                         {"Vendor/y.kvx", "y as backed up"},
                         {"A/X.kvx", "X second"},
                         {"vENDOR/z.kvx", "z in the second folder"}});
  WriteFile(ins.plugins + L"\\A\\x.kvx", "x changed by the update");
  WriteFile(ins.plugins + L"\\Vendor\\y.kvx", "y changed by the update");

  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);

  EXPECT_EQ(Snapshot(ins.plugins),
            (Files{{L"A\\x.kvx", "x first"}, {L"Vendor\\y.kvx", "y as backed up"}}));
  const std::string log = ins.Log(L"devolvex");
  EXPECT_TRUE(Says(log, Refused("A\\X.kvx", kOtherCase))) << log;
  EXPECT_TRUE(Says(log, Refused("vENDOR\\z.kvx", kOtherCase))) << log;
  EXPECT_TRUE(Says(log, Counts(ins, 2, 2))) << log;
}

// A backup folder on a file system that tells case apart may hold two copies that are one file to
// Windows (or two folders that are one): without an archive to choose by, the first met is put
// back and the second is told and counted.
TEST(BackupFolderNamesInAnotherCase, TheSecondIsToldAndNotRestored) {
  Installation ins;
  ins.AddArchiver();
  kvxtest::MakeFolders(ins.mirror);
  ASSERT_TRUE(kvxtest::RunHostShell("cd '" + kvxtest::HostPath(ins.mirror) +
                                    "' && mkdir -p A Vendor VENDOR && printf lower > A/k.kvx && "
                                    "printf upper > A/K.kvx && printf x > Vendor/x.kvx && "
                                    "printf y > VENDOR/y.kvx"));
  kvxtest::MakeFolders(ins.plugins);

  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);

  // One of each pair, whichever the listing of the folder gave first.
  const Files restored = Snapshot(ins.plugins);
  ASSERT_EQ(restored.size(), 2u);
  const std::wstring k = restored.begin()->first;
  EXPECT_TRUE(kvx::SameName(k, L"A\\k.kvx")) << Narrow(k);
  const std::wstring other = std::next(restored.begin())->first;
  EXPECT_TRUE(kvx::SameName(other, L"Vendor\\x.kvx") || kvx::SameName(other, L"Vendor\\y.kvx"))
      << Narrow(other);
  const std::string log = ins.Log(L"devolvex");
  size_t told = 0;
  for (size_t at = log.find(kCopyOtherCase); at != std::string::npos;
       at = log.find(kCopyOtherCase, at + 1)) {
    ++told;
  }
  EXPECT_EQ(told, 2u) << log;
  EXPECT_TRUE(Says(log, Counts(ins, 2, 2))) << log;
}

// A zip that tests clean but names a file twice, once by a name that is refused (it would lead
// out of its folder, or is no name at all): the refused entries' bytes reach nothing, neither by
// the limited extraction nor by a whole one, and the files they shadow come from the backup
// folder, checked against the archive.
TEST(RefusedEntries, TheirBytesReachNoPlugInFile) {
  Installation ins;
  ins.AddArchiver();
  WriteFile(ins.mirror + L"\\A\\b.kvx", "b as backed up");
  WriteFile(ins.mirror + L"\\ lead.kvx", "lead as backed up");
  WriteZip(ins.archive, {{"A/b.kvx", "b as backed up"},
                         {" lead.kvx", "lead as backed up"},
                         {"A/./b.kvx", "REFUSED"},
                         {"A//b.kvx", "REFUSED"},
                         {"/ lead.kvx", "REFUSED"},
                         {"../ lead.kvx", "REFUSED"}});
  ASSERT_TRUE(kvxtest::ArchiveTestsClean(ins.archive));
  WriteFile(ins.plugins + L"\\A\\b.kvx", "b changed by the update");
  WriteFile(ins.plugins + L"\\ lead.kvx", "lead changed by the update");

  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);

  EXPECT_EQ(Snapshot(ins.plugins),
            (Files{{L"A\\b.kvx", "b as backed up"}, {L" lead.kvx", "lead as backed up"}}));
  for (const auto& [path, content] : Snapshot(ins.app())) {
    if (path == L"Utils\\salvadex.zip") continue;
    EXPECT_EQ(content.find("REFUSED"), std::string::npos) << Narrow(path);
  }
  const std::string log = ins.Log(L"devolvex");
  for (const char* entry : {"A\\.\\b.kvx", "A\\\\b.kvx", "\\ lead.kvx", "..\\ lead.kvx"}) {
    EXPECT_TRUE(Says(log, Refused(entry, "its name would lead out"))) << entry << "\n" << log;
  }
  EXPECT_TRUE(Says(log, Counts(ins, 2, 4))) << log;
}

// The limited extraction takes each listed name at its own depth only: a file of the same name in
// another folder, or a folder of the same name elsewhere, is not extracted with it.
TEST(LimitedExtraction, ExtractsOnlyTheListedNamesEachAtItsDepth) {
  Installation ins;
  ins.AddArchiver();
  kvxtest::MakeFolders(ins.mirror);
  Entries entries = {{"plugin.kvx", "root"},
                     {"A/plugin.kvx", "a"},
                     {"A/B/plugin.kvx", "ab"},
                     {"A/B/C/plugin.kvx", "abc"},
                     {"E/", ""},
                     {"X/E/", ""},
                     {"X/E/f.kvx", "xef"},
                     {"Y/E/plugin.kvx", "ye"}};
  for (int i = 0; i < 10; ++i) entries.push_back({"V" + std::to_string(i) + "/plugin.kvx", "v"});
  WriteZip(ins.archive, entries);
  for (const auto& [name, content] : entries) {
    const std::wstring path = ins.plugins + L"\\" + WindowsPath(name);
    if (name.back() == '/') {
      kvxtest::MakeFolders(path);
    } else {
      WriteFile(path, content);
    }
  }
  const Files backedUp = Snapshot(ins.plugins);
  WriteFile(ins.plugins + L"\\plugin.kvx", "root changed");
  WriteFile(ins.plugins + L"\\A\\B\\plugin.kvx", "ab changed");
  ASSERT_TRUE(::RemoveDirectoryW((ins.plugins + L"\\E").c_str()));

  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);

  EXPECT_EQ(Snapshot(ins.plugins), backedUp);
  EXPECT_TRUE(kvxtest::IsFolder(ins.plugins + L"\\E"));
  const std::string log = ins.Log(L"devolvex");
  // The archiver's own count of what it extracted: the two files and the one folder.
  EXPECT_TRUE(Says(log, "7za| Folders: 1")) << log;
  EXPECT_TRUE(Says(log, "7za| Files: 2")) << log;
  EXPECT_TRUE(Says(log, Counts(ins, 16, 0))) << log;
}

// Letters outside the BMP, a case pair among them (U+10400 and U+10428), reach the archiver's
// list whole: the changed files come out of the archive, each under its own name.
TEST(LimitedExtraction, TakesNamesOutsideTheBmp) {
  Installation ins;
  ins.AddArchiver();
  const std::vector<std::wstring> names = {L"\U00010400.kvx", L"\U00010428.kvx",
                                           L"A\\\U00010401\\b.kvx", L"plain.kvx"};
  for (const std::wstring& name : names) {
    WriteFile(ins.plugins + L"\\" + name, "backed up " + Narrow(name));
  }
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u) << ins.Log(L"salvadex");
  const Files backedUp = Snapshot(ins.plugins);
  for (const std::wstring& name : names) WriteFile(ins.plugins + L"\\" + name, "changed");

  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);

  EXPECT_EQ(Snapshot(ins.plugins), backedUp);
  const std::string log = ins.Log(L"devolvex");
  EXPECT_TRUE(Says(log, "4 files came out of a clean extraction")) << log;
  EXPECT_TRUE(Says(log, Counts(ins, 4, 0))) << log;
}

// A name with a character no Windows file holds is the archiver's to rewrite: it lists a line
// break as '_' and writes a control character or a '*' as '_'. No file is put back under a name
// the archive does not hold; each such entry is named and counted.
struct OddEntry {
  const char* label;
  Entries entries;
  std::vector<std::string> told;
  int notRestored;
};

void PrintTo(const OddEntry& c, std::ostream* out) { *out << c.label; }

class EntriesNoWindowsFileCanHave : public ::testing::TestWithParam<OddEntry> {};

TEST_P(EntriesNoWindowsFileCanHave, AreNamedAndNothingIsPutBackUnderAMadeUpName) {
  Installation ins;
  ins.AddArchiver();
  WriteFile(ins.mirror + L"\\a.kvx", "a as backed up");
  Entries entries = {{"a.kvx", "a as backed up"}};
  for (const auto& entry : GetParam().entries) entries.push_back(entry);
  WriteZip(ins.archive, entries);
  ASSERT_TRUE(kvxtest::ArchiveTestsClean(ins.archive));
  WriteFile(ins.plugins + L"\\a.kvx", "a changed by the update");

  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);

  EXPECT_EQ(Snapshot(ins.plugins), (Files{{L"a.kvx", "a as backed up"}}));
  const std::string log = ins.Log(L"devolvex");
  for (const std::string& told : GetParam().told)
    EXPECT_TRUE(Says(log, told)) << told << "\n" << log;
  EXPECT_TRUE(Says(log, Counts(ins, 1, GetParam().notRestored))) << log;
}

const OddEntry kOddEntries[] = {
    // Listed as "n.kvx_Path = injected.kvx", which names no entry: it does not come out.
    {"ALineBreak",
     {{"n.kvx\\nPath = injected.kvx", "injected"}},
     {"n.kvx_Path = injected.kvx did not come out of the archive under its own name",
      "the backup folder has no copy"},
     1},
    {"AControlCharacterAndAStar",
     {{"c\\x01.kvx", "control"}, {"st*ar.kvx", "star"}},
     {Refused("c\x01.kvx", kNoWindowsName), Refused("st*ar.kvx", kNoWindowsName)},
     2},
};

INSTANTIATE_TEST_SUITE_P(Names, EntriesNoWindowsFileCanHave, ::testing::ValuesIn(kOddEntries),
                         [](const ::testing::TestParamInfo<OddEntry>& info) {
                           return std::string(info.param.label);
                         });

// The files the tools write beside a target of theirs (devolvex.partial, salvadex.partial), left
// by a run cut short, are never put back: not from the archive, not from the backup folder.
struct ToolsOwnSource {
  const char* label;
  bool archive;
};

void PrintTo(const ToolsOwnSource& c, std::ostream* out) { *out << c.label; }

class ToolsOwnFiles : public ::testing::TestWithParam<ToolsOwnSource> {};

TEST_P(ToolsOwnFiles, AreNeverRestored) {
  Installation ins;
  ins.AddArchiver();
  const Entries entries = {{"A/a.kvx", "a as backed up"},
                           {"A/salvadex.partial", "a piece of a copy"},
                           {"B.kvx/Devolvex.Partial", "a piece of a restore"}};
  for (const auto& [name, content] : entries)
    WriteFile(ins.mirror + L"\\" + WindowsPath(name), content);
  if (GetParam().archive) WriteZip(ins.archive, entries);
  WriteFile(ins.plugins + L"\\A\\a.kvx", "a changed by the update");
  kvxtest::MakeFolders(ins.plugins + L"\\B.kvx");

  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);

  EXPECT_EQ(Snapshot(ins.plugins), (Files{{L"A\\a.kvx", "a as backed up"}}));
  const std::string log = ins.Log(L"devolvex");
  EXPECT_TRUE(Says(log, "salvadex.partial: a file the tools write beside a target")) << log;
  EXPECT_TRUE(Says(log, "Devolvex.Partial: a file the tools write beside a target")) << log;
  EXPECT_TRUE(Says(log, Counts(ins, 1, 0))) << log;
}

const ToolsOwnSource kToolsOwnSources[] = {{"FromTheArchive", true},
                                           {"FromTheBackupFolder", false}};

INSTANTIATE_TEST_SUITE_P(Sources, ToolsOwnFiles, ::testing::ValuesIn(kToolsOwnSources),
                         [](const ::testing::TestParamInfo<ToolsOwnSource>& info) {
                           return std::string(info.param.label);
                         });

// The backup's update never archives them either, at any depth, in any case.
TEST(TheUpdate, LeavesTheToolsOwnFilesOut) {
  Installation ins;
  ins.AddArchiver();
  WriteFile(ins.plugins + L"\\A\\a.kvx", "a");
  WriteFile(ins.mirror + L"\\A\\salvadex.partial", "a piece of a copy");
  WriteFile(ins.mirror + L"\\DEVOLVEX.PARTIAL", "a piece of a restore");

  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);

  EXPECT_EQ(kvxtest::ArchiveListing(ins.archive),
            (std::map<std::wstring, unsigned long long>{{L"A\\a.kvx", 1}}));
}

// Only a file is a copy: a folder at a file's copy place in the backup folder (the file was a
// folder when it was backed up) is no copy of it, and is told as such when the archive cannot
// give the file (both entries damaged: what comes out fails its check).
TEST(ACopysPlace, TakenByAFolderIsNoCopyToTheRestore) {
  Installation ins;
  ins.AddArchiver();
  WriteFile(ins.mirror + L"\\a.kvx", "a as backed up");
  WriteFile(ins.mirror + L"\\Skins.kvx\\face.bmp", "face");
  WriteZip(ins.archive, {{"a.kvx", "a as backed up"}, {"Skins.kvx", "skins as backed up"}});
  kvxtest::FlipAByteOfTheFirstMember(ins.archive);
  kvxtest::FlipAByteOfTheMember(ins.archive, L"Skins.kvx");
  WriteFile(ins.plugins + L"\\a.kvx", "a changed by the update");
  WriteFile(ins.plugins + L"\\Skins.kvx", "skins changed by the update");

  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);

  EXPECT_EQ(Snapshot(ins.plugins),
            (Files{{L"a.kvx", "a as backed up"}, {L"Skins.kvx", "skins changed by the update"}}));
  const std::string log = ins.Log(L"devolvex");
  EXPECT_TRUE(Says(log, "not restored " + Narrow(ins.plugins + L"\\Skins.kvx") +
                            ": the backup folder has no copy " +
                            Narrow(ins.mirror + L"\\Skins.kvx")))
      << log;
  // The folder's own copy, which the archive lacks, cannot be put back below a file either.
  EXPECT_TRUE(Says(log, Counts(ins, 1, 2))) << log;
}

// Without a listing there is nothing to check the archive's names by, so nothing is extracted:
// the backup folder gives every copy under the name it has there.
TEST(WithoutAListing, TheBackupFolderServesAndNothingIsExtracted) {
  Installation ins;
  ins.AddProbeArchiver();  // ends with 0, lists nothing
  WriteFile(ins.mirror + L"\\A\\b.kvx", "b as backed up");
  WriteFile(ins.plugins + L"\\A\\b.kvx", "b changed by the update");

  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);

  EXPECT_EQ(Snapshot(ins.plugins), (Files{{L"A\\b.kvx", "b as backed up"}}));
  const auto starts = ins.ArchiverStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(starts[0].at("command").find("\" l -slt "), std::string::npos);
  const std::string log = ins.Log(L"devolvex");
  EXPECT_TRUE(Says(log, "the copies in the backup folder are put back unchecked")) << log;
  EXPECT_TRUE(Says(log, Counts(ins, 1, 0))) << log;
}

}  // namespace
