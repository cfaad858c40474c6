// The log of each run, read as the person who has to find out what happened reads it.
#include <gtest/gtest.h>

#include "common/version.h"
#include "support/archive.h"
#include "support/installation.h"

namespace {

using kvxtest::FileExists;
using kvxtest::Installation;
using kvxtest::Narrow;
using kvxtest::ReadFile;
using kvxtest::WriteFile;

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

constexpr char kBom[] = "\xEF\xBB\xBF";

TEST(ToolLog, ABackupRecordsWhatItPassedOverAndTheArchiversOwnWords) {
  Installation ins;
  ins.AddArchiver();
  const std::wstring locked = ins.plugins + L"\\A\\Locked.kvx";
  WriteFile(locked, "locked");
  WriteFile(ins.plugins + L"\\A\\Free.kvx", "free");
  {
    const kvx::unique_hfile held = kvxtest::HoldWithoutSharing(locked);
    ASSERT_TRUE(held.valid());
    EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
  }
  const std::string first = ReadFile(ins.utils + L"\\salvadex.log");
  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
  const std::string log = ReadFile(ins.utils + L"\\salvadex.log");

  EXPECT_EQ(log.rfind(kBom, 0), 0u);
  EXPECT_EQ(log.rfind(first, 0), 0u) << "the second run did not append to the first";
  EXPECT_EQ(Count(log, "==== Salvadex " KVX_VERSION_TEXT " started"), 2u) << log;
  EXPECT_EQ(Count(log, "==== Salvadex ended after "), 2u) << log;
  EXPECT_NE(log.find("tool folder: " + Narrow(ins.utils) + "\\"), std::string::npos);
  EXPECT_NE(log.find("plug-in folder: " + Narrow(ins.plugins)), std::string::npos);
  // The held file, with the system's reason, in the first run only.
  const std::string notCopied = "could not copy " + Narrow(locked) + ": ";
  EXPECT_EQ(Count(first, notCopied), 1u) << first;
  EXPECT_NE(first.find("(error 32)", first.find(notCopied)), std::string::npos) << first;
  EXPECT_EQ(Count(log, notCopied), 1u);
  EXPECT_NE(first.find("2 files selected, 1 copied, 0 already in the backup, 1 problems"),
            std::string::npos)
      << first;
  EXPECT_NE(log.find("2 files selected, 1 copied, 1 already in the backup, 0 problems"),
            std::string::npos)
      << log;
  // The archiver's own words, with what became of each start.
  EXPECT_NE(log.find("archiver: \"" + Narrow(ins.utils) + "\\7za.exe\" u -tzip "),
            std::string::npos);
  EXPECT_NE(log.find("7za| Everything is Ok"), std::string::npos) << log;
  // Two updates and two tests, and the second run's listing of the archive it holds against the
  // backup folder.
  EXPECT_EQ(Count(log, "archiver ended with exit code 0 after "), 5u) << log;
  EXPECT_EQ(Count(log, "the archive tested clean"), 2u) << log;
  // No log is ever backed up.
  for (const auto& file : kvxtest::ArchiveListing(ins.archive)) {
    EXPECT_EQ(file.first.find(L".log"), std::wstring::npos) << Narrow(file.first);
  }
  EXPECT_EQ(kvxtest::FileSet(ins.mirror),
            (std::set<std::wstring>{L"A\\Free.kvx", L"A\\Locked.kvx"}));
}

TEST(ToolLog, ARestoreRecordsTheArchiversWords) {
  Installation ins;
  ins.AddArchiver();
  WriteFile(ins.plugins + L"\\A\\B.kvx", "b");
  WriteFile(ins.plugins + L"\\A\\C.kvx", "c");
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  // Changed to bytes of the same size: only the archive's checksum tells it apart.
  WriteFile(ins.plugins + L"\\A\\B.kvx", "x");
  ASSERT_EQ(ins.RunTool(L"Devolvex"), 0u);
  EXPECT_EQ(ReadFile(ins.plugins + L"\\A\\B.kvx"), "b");
  const std::string log = ReadFile(ins.utils + L"\\devolvex.log");
  EXPECT_EQ(log.rfind(kBom, 0), 0u);
  EXPECT_EQ(Count(log, "==== Devolvex " KVX_VERSION_TEXT " started"), 1u) << log;
  // The archive is read once: no test of its own before the listing.
  EXPECT_EQ(log.find("\" t \"" + Narrow(ins.archive) + "\""), std::string::npos) << log;
  // The listing is data, not words for the log: its line and its end are there, its entries not.
  EXPECT_NE(log.find("\" l -slt -sccUTF-8 \"" + Narrow(ins.archive) + "\""), std::string::npos)
      << log;
  EXPECT_EQ(log.find("CRC = "), std::string::npos) << log;
  // Only the changed file is extracted.
  EXPECT_NE(log.find("\" x -r- -spd -y \"" + Narrow(ins.archive) + "\" -o\"" + Narrow(ins.utils) +
                     "\\salvadex.restore\" -scsUTF-16LE @\"" + Narrow(ins.utils) +
                     "\\salvadex.restore.list\""),
            std::string::npos)
      << log;
  EXPECT_EQ(Count(log, "archiver ended with exit code 0 after "), 2u) << log;
  EXPECT_EQ(Count(log, "7za| Everything is Ok"), 1u) << log;
  EXPECT_EQ(Count(log, "restored 2 files into "), 1u) << log;
  for (const wchar_t* scratch :
       {L"\\salvadex.restore.list", L"\\salvadex.restore.listing", L"\\salvadex.restore.chosen"}) {
    EXPECT_FALSE(FileExists(ins.utils + scratch)) << Narrow(scratch);
  }
  EXPECT_FALSE(FileExists(ins.mirror + L"\\devolvex.log"));
}

// A log that cannot be written changes nothing else.
TEST(ToolLog, ALogPathThatIsAFolderChangesNothingElse) {
  Installation ins;
  ins.AddArchiver();
  kvxtest::MakeFolders(ins.utils + L"\\salvadex.log");
  kvxtest::MakeFolders(ins.utils + L"\\devolvex.log");
  WriteFile(ins.plugins + L"\\A\\B.kvx", "b");

  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
  EXPECT_EQ(kvxtest::ArchiveContents(ins.archive), (kvxtest::Snapshot(ins.mirror)));
  EXPECT_EQ(kvxtest::FileSet(ins.mirror), std::set<std::wstring>{L"A\\B.kvx"});
  WriteFile(ins.plugins + L"\\A\\B.kvx", "changed");
  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);
  EXPECT_EQ(ReadFile(ins.plugins + L"\\A\\B.kvx"), "b");
  EXPECT_TRUE(kvxtest::IsFolder(ins.utils + L"\\salvadex.log"));
}

TEST(ToolLog, AFullLogIsMovedAsideBeforeARunBegins) {
  Installation ins;
  ins.AddProbeArchiver();
  std::string old = kBom;
  while (old.size() <= 1024 * 1024) old += "2026-01-01 00:00:00  an earlier run\r\n";
  WriteFile(ins.utils + L"\\salvadex.log", old);
  WriteFile(ins.utils + L"\\salvadex.old.log", "the oldest log, replaced");

  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);

  EXPECT_EQ(ReadFile(ins.utils + L"\\salvadex.old.log"), old);
  const std::string log = ReadFile(ins.utils + L"\\salvadex.log");
  EXPECT_EQ(log.rfind(std::string(kBom) + "20", 0), 0u);
  EXPECT_EQ(Count(log, "==== Salvadex "), 2u) << log;  // started, ended
  EXPECT_LT(log.size(), 4096u);
}

}  // namespace
