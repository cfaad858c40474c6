// When the archive cannot give a file, the backup folder beside it does: it holds every copy the
// archive was made from, and copies the archive lacks. End to end with the real programs and the
// real archiver: a damaged, cut, missing or locked archive is never extracted; a copy that an
// update could not read still comes back; the restore's own folders held for good still leave a
// restore that ends with its account. The backup folder and the archive are only read.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "support/archive.h"
#include "support/installation.h"

namespace {

using kvxtest::FileExists;
using kvxtest::Files;
using kvxtest::Installation;
using kvxtest::Narrow;
using kvxtest::ReadFile;
using kvxtest::Says;
using kvxtest::Snapshot;
using kvxtest::WriteFile;

std::string RestoreLog(const Installation& ins) { return ins.Log(L"devolvex"); }

// One way to damage an archive.
struct Damage {
  const char* name;
  std::function<void(Installation&)> apply;
  bool listed;  // the archive's listing can still be read
};

void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

std::string ArchiveBytes(const Installation& ins) { return ReadFile(ins.archive); }

void Rewrite(Installation& ins, const std::function<void(std::string&)>& change) {
  std::string bytes = ArchiveBytes(ins);
  change(bytes);
  WriteFile(ins.archive, bytes);
}

const Damage kDamages[] = {
    {"AFlippedByteInAMember",
     [](Installation& ins) { kvxtest::FlipAByteOfTheFirstMember(ins.archive); }, true},
    {"CutToHalf",
     [](Installation& ins) { Rewrite(ins, [](std::string& zip) { zip.resize(zip.size() / 2); }); },
     false},
    {"CutJustBeforeTheEnd",
     [](Installation& ins) { Rewrite(ins, [](std::string& zip) { zip.resize(zip.size() - 10); }); },
     false},
    {"CutToItsFirstBytes",
     [](Installation& ins) { Rewrite(ins, [](std::string& zip) { zip.resize(40); }); }, false},
    {"NotAZip", [](Installation& ins) { WriteFile(ins.archive, "this is not an archive"); }, false},
    // As an antivirus that takes a zip of plug-in files for a threat quarantines it.
    {"Removed", [](Installation& ins) { ASSERT_TRUE(::DeleteFileW(ins.archive.c_str())); }, false},
    {"PasswordProtected",
     [](Installation& ins) {
       // The same files, encrypted: the archiver asks for the password before it can test.
       ::DeleteFileW(ins.archive.c_str());
       const kvxtest::RunResult made =
           kvxtest::Run(kvxtest::Quoted(ins.utils + L"\\7za.exe") + L" a -tzip -psecret -bso0 " +
                            kvxtest::Quoted(ins.archive) + L" *",
                        ins.mirror);
       ASSERT_TRUE(made.started && made.exitCode == 0);
     },
     true},
};

class DamagedArchive : public ::testing::TestWithParam<Damage> {
 protected:
  void SetUp() override {
    ins.AddArchiver();
    WriteFile(ins.plugins + L"\\A\\B.kvx", std::string(4000, 'b') + " as backed up");
    WriteFile(ins.plugins + L"\\A\\C.kvx", "c as backed up");
    WriteFile(ins.plugins + L"\\D.kvx", "d as backed up");
    ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
    backedUp = Snapshot(ins.plugins);
    WriteFile(ins.plugins + L"\\A\\B.kvx", "b changed by an update");
    ASSERT_TRUE(::DeleteFileW((ins.plugins + L"\\D.kvx").c_str()));
    GetParam().apply(ins);
    if (FileExists(ins.archive)) {
      ASSERT_FALSE(kvxtest::ArchiveTestsClean(ins.archive));
      damaged = ArchiveBytes(ins);
    }
  }

  Installation ins;
  Files backedUp;
  std::optional<std::string> damaged;  // none when the archive is gone
};

// A damaged archive: where its listing can still be read, what differs is extracted and the
// extraction does not end clean, so each file that came out is checked against its entry and the
// one that fails comes from the backup folder beside it, checked too; where it cannot be read, the
// archive is never extracted and the backup folder, which it was made from, brings the backup
// back.
TEST_P(DamagedArchive,
       NoByteFailingACheckIsPutBackTheBackupFolderServesAndTheNextBackupReplacesIt) {
  const Files mirror = Snapshot(ins.mirror);

  // RunTool gives up on a tool that does not end by itself.
  EXPECT_EQ(ins.RunTool(L"Devolvex", L"", 180000), 0u);

  // A flipped byte extracted would be in A\B.kvx: every file is exactly as backed up.
  EXPECT_EQ(Snapshot(ins.plugins), backedUp);
  const std::string log = ReadFile(ins.utils + L"\\devolvex.log");
  EXPECT_NE(log.find("7za| "), std::string::npos) << "the archiver's own words are missing";
  EXPECT_EQ(Says(log, "the extraction did not end clean: each file that came out is checked"),
            GetParam().listed)
      << log;
  EXPECT_EQ(log.find(" x -r- -spd -y ") != std::string::npos, GetParam().listed) << log;
  EXPECT_EQ(log.find("could not be read: the copies in the backup folder are put back "
                     "unchecked") == std::string::npos,
            GetParam().listed)
      << log;
  // The backup folder is only read, and the archive is left as it was.
  EXPECT_EQ(Snapshot(ins.mirror), mirror);
  if (damaged) {
    EXPECT_EQ(ArchiveBytes(ins), *damaged);
  } else {
    EXPECT_FALSE(FileExists(ins.archive));
  }
  EXPECT_FALSE(kvxtest::IsFolder(ins.utils + L"\\salvadex.restore"));

  WriteFile(ins.plugins + L"\\A\\B.kvx", "b changed by an update");
  EXPECT_EQ(ins.RunTool(L"Salvadex", L"", 180000), 0u);

  kvxtest::ExpectSoundBackup(ins);
  if (damaged) {
    EXPECT_EQ(ReadFile(ins.utils + L"\\salvadex.damaged.zip"), *damaged);
  }
  EXPECT_EQ(ins.RunTool(L"Devolvex", L"", 180000), 0u);
  EXPECT_EQ(Snapshot(ins.plugins), backedUp);
  EXPECT_NE(ReadFile(ins.utils + L"\\devolvex.log").find(" x -r- -spd -y "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Archives, DamagedArchive, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                           return std::string(info.param.name);
                         });

// A broken archive is never extracted: the backup folder's copies are put back instead, unchecked
// since the archive has no listing to check them against, and nothing else is touched.
TEST(ReliabilityRestore, ABrokenArchiveIsNeverExtractedTheBackupFolderServes) {
  const std::pair<const char*, std::string> archives[] = {
      {"empty", ""},
      {"not a zip", "this is not an archive"},
      {"cut short", "PK\x03\x04\x14\x00\x00\x00\x08\x00"},
  };
  for (const auto& archive : archives) {
    SCOPED_TRACE(archive.first);
    Installation ins;
    ins.AddArchiver();
    WriteFile(ins.plugins + L"\\A\\B.kvx", "b now");
    WriteFile(ins.plugins + L"\\A\\other.dll", "other");
    WriteFile(ins.mirror + L"\\A\\B.kvx", "b backed up");
    WriteFile(ins.archive, archive.second);

    EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);

    EXPECT_EQ(Snapshot(ins.plugins),
              (Files{{L"A\\B.kvx", "b backed up"}, {L"A\\other.dll", "other"}}));
    const std::string log = ReadFile(ins.utils + L"\\devolvex.log");
    EXPECT_EQ(log.find(" x -r- -spd -y "), std::string::npos) << log;
    EXPECT_NE(log.find("put back unchecked"), std::string::npos) << log;
  }
}

// The chosen entries wait in a scratch file beside the archive between the listing and the
// put-back. When they cannot be read back (the file cut to nothing from outside while the archiver
// extracts), the backup folder gives every copy unchecked, and the account still counts each
// plug-in file once: the ones found in place before that pass are not counted again by it.
TEST(TheRestoresAccount, CountsEachFileOnceWhenTheChosenEntriesCannotBeReadBack) {
  Installation ins;
  ins.AddArchiver();
  // Enough changed files that the chosen entries go to the scratch file, not memory alone.
  const std::string plugins = kvxtest::HostPath(ins.plugins);
  ASSERT_TRUE(kvxtest::RunHostShell(
      "mkdir -p '" + plugins + "/Many' '" + plugins + "/Kept' && cd '" + plugins +
      "' && for i in $(seq 1 1500); do printf many$i > Many/a-plug-in-file-of-many-$i.kvx; done && "
      "for i in $(seq 1 20); do printf kept$i > Kept/k$i.kvx; done"));
  const std::wstring big = ins.plugins + L"\\Big\\big.kvx";
  ASSERT_FALSE(kvxtest::MakeLargeFile(big, 48, true).empty());
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  const Files backedUp = Snapshot(ins.plugins);
  ASSERT_EQ(backedUp.size(), 1521u);
  ASSERT_TRUE(kvxtest::RunHostShell(
      "cd '" + plugins +
      "' && for i in $(seq 1 1500); do printf changed > "
      "Many/a-plug-in-file-of-many-$i.kvx; done && printf changed > Big/big.kvx"));

  const std::string chosen = kvxtest::HostPath(ins.utils + L"\\salvadex.restore.chosen");
  {
    kvxtest::Process restore = ins.StartTool(L"Devolvex");
    bool extracting = false;
    while (!extracting && !restore.Wait(0)) {
      extracting = kvxtest::IsFolder(ins.utils + L"\\salvadex.restore");
    }
    ASSERT_TRUE(extracting) << "the extraction was never seen";
    ASSERT_TRUE(kvxtest::RunHostShell("truncate -s 0 '" + chosen + "'"));
    EXPECT_EQ(restore.ExitCode(300000), 0u);
  }

  const std::string log = RestoreLog(ins);
  EXPECT_TRUE(Says(log, "the entries chosen from the archive's listing could not be read back"))
      << log.substr(0, 4000);
  EXPECT_TRUE(
      Says(log, "restored 1521 files into " + Narrow(ins.plugins) + ", 0 could not be put back"))
      << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  EXPECT_TRUE(Snapshot(ins.plugins) == backedUp);
}

// A copy that a backup made but the archive's update could not read (another program held it)
// is in the backup folder only; the restore takes it from there, and only it.
TEST(TheBackupFolderIsTheWholeBackup, ACopyTheArchiveLacksIsRestored) {
  Installation ins;
  WriteFile(ins.plugins + L"\\A\\a.kvx", "a as backed up");
  WriteFile(ins.plugins + L"\\b.kvx", "b as backed up");
  ins.AddArchiver();
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  // A new plug-in file is copied into the backup folder by a run whose archiver never got to it
  // (killed, say); the next run's update finds that copy held by a scanner for its whole run.
  WriteFile(ins.plugins + L"\\A\\new.kvx", "new as backed up");
  ins.AddProbeArchiver();
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  ins.AddArchiver();
  {
    kvxtest::HeldFile scanner(ins.mirror + L"\\A\\new.kvx");
    ASSERT_TRUE(scanner.held());
    ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  }
  const auto listed = kvxtest::ArchiveListing(ins.archive);
  ASSERT_EQ(listed.count(L"A\\new.kvx"), 0u) << "the archive holds the held copy after all";
  ASSERT_EQ(listed.count(L"A\\a.kvx"), 1u);
  const auto backedUp = Snapshot(ins.plugins);
  const auto mirror = Snapshot(ins.mirror);
  const std::string archive = ReadFile(ins.archive);

  // The host's update changes every file and adds one that no backup holds.
  WriteFile(ins.plugins + L"\\A\\a.kvx", "a as the update left it");
  WriteFile(ins.plugins + L"\\b.kvx", "b as the update left it");
  WriteFile(ins.plugins + L"\\A\\new.kvx", "new as the update left it");
  WriteFile(ins.plugins + L"\\A\\other.kvx", "never backed up");
  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);

  auto expected = backedUp;
  expected[L"A\\other.kvx"] = "never backed up";
  EXPECT_EQ(Snapshot(ins.plugins), expected);
  const std::string log = RestoreLog(ins);
  EXPECT_TRUE(Says(log,
                   "1 copy of the backup folder that the archive lacks was put back as it "
                   "is"))
      << log;
  EXPECT_TRUE(Says(log, "restored 3 files into " + Narrow(ins.plugins) + ", 0 could not")) << log;
  // Read, never moved or changed.
  EXPECT_EQ(Snapshot(ins.mirror), mirror);
  EXPECT_EQ(ReadFile(ins.archive), archive);
}

// The restore's own folders can be held by another program for good (a scanner, a file deleted
// while someone still holds it): what the archive would give then comes from the backup folder,
// checked against the archive's listing, and the restore still ends with its account.
class HeldExtractionFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(ins.plugins + L"\\ lead\\ space.kvx", "space as backed up");
    WriteFile(ins.plugins + L"\\A\\B.kvx", "b as backed up");
    WriteFile(ins.plugins + L"\\A\\same.kvx", "same");
    ins.AddArchiver();
    ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
    backedUp = Snapshot(ins.plugins);
    WriteFile(ins.plugins + L"\\ lead\\ space.kvx", "SPACE AS THE UPDATE LEFT IT");
    WriteFile(ins.plugins + L"\\A\\B.kvx", "b as the update left it");
  }

  void ExpectRestoredWithItsAccount() {
    EXPECT_EQ(Snapshot(ins.plugins), backedUp);
    const std::string log = RestoreLog(ins);
    EXPECT_TRUE(Says(log, "could not clear ")) << log;
    EXPECT_TRUE(Says(log, "restored 3 files into " + Narrow(ins.plugins) + ", 0 could not")) << log;
  }

  Installation ins;
  std::map<std::wstring, std::string> backedUp;
};

TEST_F(HeldExtractionFolders, FromTheStartTheBackupFolderServes) {
  WriteFile(ins.utils + L"\\salvadex.restore\\held", "");
  WriteFile(ins.utils + L"\\salvadex.restore2\\held", "");
  kvxtest::HeldFile first(ins.utils + L"\\salvadex.restore\\held");
  kvxtest::HeldFile spare(ins.utils + L"\\salvadex.restore2\\held");
  ASSERT_TRUE(first.held() && spare.held());

  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);

  ExpectRestoredWithItsAccount();
}

}  // namespace
