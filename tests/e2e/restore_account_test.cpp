// What the backup says it saved, the restore puts back: end to end with the real programs and the
// real archiver. The backup folder is the whole backup, a name from the archive never leads a
// file out of the folder it belongs in, and every restore ends with its account, whatever the
// archive or the restore's own folders did on the way.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/archive.h"
#include "support/installation.h"

namespace {

using kvxtest::FileExists;
using kvxtest::Installation;
using kvxtest::Narrow;
using kvxtest::ReadFile;
using kvxtest::Snapshot;
using kvxtest::WriteFile;

std::string RestoreLog(const Installation& ins) { return ReadFile(ins.utils + L"\\devolvex.log"); }

bool Says(const std::string& log, const std::string& text) {
  return log.find(text) != std::string::npos;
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
                   "1 copies of the backup folder that the archive lacks were put back as "
                   "they are"))
      << log;
  EXPECT_TRUE(Says(log, "restored 3 files into " + Narrow(ins.plugins) + ", 0 could not")) << log;
  // Read, never moved or changed.
  EXPECT_EQ(Snapshot(ins.mirror), mirror);
  EXPECT_EQ(ReadFile(ins.archive), archive);
}

// An archive is outside input. A zip that tests clean but names entries that would lead out of
// the folder they are joined onto (a tampered file, a foreign zip) has those entries refused,
// named and counted; its other entries are restored, and nothing is written, moved or read by a
// refused name.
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

  EXPECT_EQ(ReadFile(ins.plugins + L"\\A\\b.kvx"), "b from the foreign zip");
  EXPECT_EQ(Snapshot(ins.mirror), mirror);
  auto after = kvxtest::FileSet(ins.app());
  after.erase(L"Utils\\devolvex.log");
  EXPECT_EQ(after, app);
  const std::string log = RestoreLog(ins);
  for (const auto& [stored, listed] : refused) {
    EXPECT_TRUE(Says(log, "refused the archive's entry " + listed + ": ")) << listed << "\n" << log;
  }
  EXPECT_TRUE(Says(log, "restored 1 files into " + Narrow(ins.plugins) + ", 5 could not")) << log;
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

// The limited extraction has put files back; the name it could not carry needs the whole
// archive, and the extraction folder can no longer be cleared.
TEST_F(HeldExtractionFolders, AfterALimitedExtractionTheRestLeftComesFromTheBackupFolder) {
  const std::wstring list = ins.utils + L"\\salvadex.restore.list";
  const std::wstring held = ins.utils + L"\\salvadex.restore\\held";
  std::atomic<bool> stop{false};
  kvx::unique_hfile holder;
  // Once the list file is written, the extraction folder has been cleared: a file made there
  // now and held without sharing stays for good.
  std::thread scanner([&] {
    while (!stop && !FileExists(list)) ::Sleep(1);
    if (stop) return;
    ::CreateDirectoryW((ins.utils + L"\\salvadex.restore").c_str(), nullptr);
    holder.reset(::CreateFileW(held.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  });
  const DWORD exitCode = ins.RunTool(L"Devolvex");
  stop = true;
  scanner.join();
  ASSERT_TRUE(holder.valid()) << "the extraction folder was not held in time";
  holder.reset();

  EXPECT_EQ(exitCode, 0u);
  ExpectRestoredWithItsAccount();
  const std::string log = RestoreLog(ins);
  EXPECT_TRUE(Says(log, " -scsUTF-8 @\"")) << log;
  EXPECT_TRUE(Says(log, " lead\\ space.kvx did not come out of the archive under its own name"))
      << log;
}

}  // namespace
