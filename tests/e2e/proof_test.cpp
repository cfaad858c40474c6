// The backup folder and the archive held against each other, end to end with the real programs
// and the real archiver: a copy gone wrong without a sign (a byte flipped or the file cut short
// with its times kept, a copy gone) is found and put right from the archive, a copy a person
// replaced is left for the update, and a rebuild of a damaged archive keeps what it still holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/prove.h"
#include "support/archive.h"
#include "support/file_changes.h"
#include "support/installation.h"

namespace {

using kvxtest::CutInHalf;
using kvxtest::FileExists;
using kvxtest::FlipAByte;
using kvxtest::HasLine;
using kvxtest::Installation;
using kvxtest::Narrow;
using kvxtest::ReadFile;
using kvxtest::Says;
using kvxtest::WriteFile;

// The proof's closing line of the last run in `log`: "N copies re-read", or -1.
long CopiesRereadByTheLastRun(const std::string& log) {
  const std::string before = " entries of the archive held against the backup folder, ";
  const size_t line = log.rfind(before);
  if (line == std::string::npos) return -1;
  return std::stol(log.substr(line + before.size()));
}

class ProofTest : public ::testing::Test {
 protected:
  void SetUp() override { ins.AddArchiver(); }

  // Random plug-in files of a megabyte each: more than a run re-reads whole, so each run reads
  // only its share of them.
  std::vector<std::wstring> MakePlugIns(int count, const std::wstring& folder = L"A") {
    std::vector<std::wstring> names;
    for (int i = 0; i < count; ++i) {
      const std::wstring name =
          folder + (i % 2 ? L"\\B\\" : L"\\") + L"f" + std::to_wstring(i) + L".kvx";
      if (kvxtest::MakeLargeFile(ins.plugins + L"\\" + name, 1, true).empty()) return {};
      names.push_back(name);
    }
    return names;
  }

  std::wstring Plugin(const std::wstring& name) const { return ins.plugins + L"\\" + name; }
  std::wstring Copy(const std::wstring& name) const { return ins.mirror + L"\\" + name; }

  Installation ins;
};

TEST_F(ProofTest, ACopyGoneBadIsPutRightWithinARoundAndARestoreThenHasIt) {
  const std::vector<std::wstring> names = MakePlugIns(6);
  if (names.empty()) GTEST_SKIP() << "the host makes the files; there is no host here";
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  const std::wstring bad = names[0];
  const std::string original = kvxtest::FileDigest(Plugin(bad));
  FlipAByte(Copy(bad));
  ASSERT_NE(kvxtest::FileDigest(Copy(bad)), original);

  int runs = 0;
  while (kvxtest::FileDigest(Copy(bad)) != original && runs < salvadex::kRoundRuns) {
    ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
    ++runs;
    const long reread = CopiesRereadByTheLastRun(ins.Log(L"salvadex"));
    EXPECT_GE(reread, 1) << ins.Log(L"salvadex");
    EXPECT_LT(reread, 6) << "a folder of 6 MB is re-read a share at a time";
  }
  ASSERT_EQ(kvxtest::FileDigest(Copy(bad)), original) << "not put right in " << runs << " runs\n"
                                                      << ins.Log(L"salvadex");
  const std::string log = ins.Log(L"salvadex");
  EXPECT_TRUE(Says(log, "the copy " + Narrow(Copy(bad)) + " differs from what the archive "))
      << log;
  EXPECT_TRUE(HasLine(log, Narrow(Copy(bad)) + " put right from the archive")) << log;
  EXPECT_TRUE(Says(log, "1 put right, 1 found wrong\r\n")) << log;
  EXPECT_TRUE(kvxtest::ArchiveTestsClean(ins.archive));

  // Months later the archive's entry is damaged and the host's update changes the plug-in file:
  // the restore puts back the copy, which now holds what the archive recorded.
  kvxtest::FlipAByteOfTheMember(ins.archive, bad);
  WriteFile(Plugin(bad), "the host's update");
  ASSERT_EQ(ins.RunTool(L"Devolvex"), 0u);
  EXPECT_EQ(kvxtest::FileDigest(Plugin(bad)), original) << ins.Log(L"devolvex");
}

TEST_F(ProofTest, ACopyCutShortWithItsTimesKeptIsFoundByItsSizeOnTheNextRun) {
  const std::vector<std::wstring> names = MakePlugIns(6);
  if (names.empty()) GTEST_SKIP() << "the host makes the files; there is no host here";
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  const std::wstring cut = names[3];
  CutInHalf(Copy(cut));

  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);

  const std::string log = ins.Log(L"salvadex");
  EXPECT_EQ(kvxtest::FileDigest(Copy(cut)), kvxtest::FileDigest(Plugin(cut))) << log;
  EXPECT_TRUE(HasLine(
      log, "the copy " + Narrow(Copy(cut)) + " holds 524291 bytes, the archive recorded 1048583"))
      << log;
  // The update never took the cut bytes: the archive holds the whole file.
  EXPECT_EQ(kvxtest::ArchiveListing(ins.archive).at(cut), kvxtest::FileSize(Plugin(cut)));
  kvxtest::ExpectSoundBackup(ins);
}

// Letters outside the BMP, a case pair among them (U+10400 and U+10428), reach the archiver's
// list whole: each copy is put right, and so is a plain one beside them.
TEST_F(ProofTest, CopiesNamedOutsideTheBmpArePutRight) {
  const std::vector<std::wstring> names = {L"\U00010400.kvx", L"\U00010428.kvx",
                                           L"A\\\U00010401\\b.kvx", L"T.KVX"};
  for (const std::wstring& name : names) WriteFile(Plugin(name), "backed up " + Narrow(name));
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  for (const std::wstring& name : names) CutInHalf(Copy(name));

  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);

  const std::string log = ins.Log(L"salvadex");
  for (const std::wstring& name : names) {
    EXPECT_EQ(ReadFile(Copy(name)), ReadFile(Plugin(name))) << Narrow(name) << "\n" << log;
    EXPECT_TRUE(HasLine(log, Narrow(Copy(name)) + " put right from the archive")) << log;
  }
  kvxtest::ExpectSoundBackup(ins);
}

TEST_F(ProofTest, ACopyGoneComesBackFromThePlugInFileOrElseFromTheArchive) {
  WriteFile(Plugin(L"A\\kept.kvx"), "still in the plug-in tree");
  WriteFile(Plugin(L"A\\removed.kvx"), "removed by the host's update");
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  ASSERT_TRUE(::DeleteFileW(Copy(L"A\\kept.kvx").c_str()));
  ASSERT_TRUE(::DeleteFileW(Copy(L"A\\removed.kvx").c_str()));
  ASSERT_TRUE(::DeleteFileW(Plugin(L"A\\removed.kvx").c_str()));

  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);

  const std::string log = ins.Log(L"salvadex");
  EXPECT_EQ(ReadFile(Copy(L"A\\removed.kvx")), "removed by the host's update") << log;
  EXPECT_EQ(ReadFile(Copy(L"A\\kept.kvx")), "still in the plug-in tree") << log;
  EXPECT_TRUE(HasLine(log, "the copy " + Narrow(Copy(L"A\\kept.kvx")) +
                               " is gone: its plug-in file " + Narrow(Plugin(L"A\\kept.kvx")) +
                               " is copied again"))
      << log;
  EXPECT_TRUE(HasLine(log, Narrow(Copy(L"A\\removed.kvx")) + " put right from the archive")) << log;
  kvxtest::ExpectSoundBackup(ins);
}

TEST_F(ProofTest, ACopyAPersonReplacedWithANewerOneIsLeftForTheUpdate) {
  WriteFile(Plugin(L"A\\a.kvx"), "as backed up");
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  // Written an hour after the archive's entry: newer by any clock's slack.
  WriteFile(Copy(L"A\\a.kvx"), "a person's own version, longer");
  {
    const kvx::unique_hfile file(::CreateFileW(Copy(L"A\\a.kvx").c_str(), FILE_WRITE_ATTRIBUTES, 0,
                                               nullptr, OPEN_EXISTING, 0, nullptr));
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER later{{now.dwLowDateTime, now.dwHighDateTime}};
    later.QuadPart += 3600ull * 10'000'000;
    const FILETIME written{later.LowPart, later.HighPart};
    ASSERT_TRUE(::SetFileTime(file.get(), nullptr, nullptr, &written));
  }

  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);

  const std::string log = ins.Log(L"salvadex");
  EXPECT_EQ(ReadFile(Copy(L"A\\a.kvx")), "a person's own version, longer") << log;
  EXPECT_TRUE(
      HasLine(log, "the copy " + Narrow(Copy(L"A\\a.kvx")) +
                       " differs from the archive's entry but is newer: the update takes it"))
      << log;
  EXPECT_TRUE(Says(log, "0 put right, 0 found wrong\r\n")) << log;
  kvxtest::ExpectSoundBackup(ins);
  EXPECT_EQ(kvxtest::ArchiveListing(ins.archive).at(L"A\\a.kvx"),
            std::string("a person's own version, longer").size());
}

TEST_F(ProofTest, ACopyWhoseEntryIsDamagedTooStaysAsItIsAndIsCountedAProblem) {
  WriteFile(Plugin(L"A\\both.kvx"), std::string(4096, 'b'));
  WriteFile(Plugin(L"A\\fine.kvx"), "fine");
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  FlipAByte(Copy(L"A\\both.kvx"));
  const std::string wrong = ReadFile(Copy(L"A\\both.kvx"));
  kvxtest::FlipAByteOfTheMember(ins.archive, L"A\\both.kvx");

  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);

  const std::string log = ins.Log(L"salvadex");
  EXPECT_TRUE(HasLine(log, "the archiver could not extract " + Narrow(Copy(L"A\\both.kvx")) +
                               " whole: the copy stays as it is"))
      << log;
  EXPECT_EQ(ReadFile(Copy(L"A\\both.kvx")), wrong) << "no half-checked bytes over the copy";
  EXPECT_FALSE(Says(log, "put right from the archive")) << log;
  const std::string lastRun = log.substr(log.rfind("plug-in folder: "));
  EXPECT_TRUE(Says(lastRun, ", 1 problems\r\n")) << lastRun;
  EXPECT_FALSE(FileExists(ins.utils + L"\\salvadex.partial"));
}

// The files below `root` (names relative to it) whose copies the first share of a round does not
// re-read: only a rebuild's proof can find them wrong.
std::vector<std::wstring> OutsideTheFirstShare(const std::wstring& root) {
  const auto sizes = kvxtest::SizesOf(root);
  unsigned long long bytes[salvadex::kBuckets] = {};
  unsigned long long total = 0;
  for (const auto& [name, size] : sizes) {
    bytes[salvadex::BucketOf(name)] += size;
    total += size;
  }
  const unsigned length = salvadex::ShareLength(bytes, 0, total);
  std::vector<std::wstring> outside;
  for (const auto& [name, size] : sizes) {
    if (salvadex::BucketOf(name) >= length && size > 1000) outside.push_back(name);
  }
  return outside;
}

TEST_F(ProofTest, ARebuildOfADamagedArchiveKeepsWhatTheArchiveStillHolds) {
  const std::vector<std::wstring> names = MakePlugIns(6);
  if (names.empty()) GTEST_SKIP() << "the host makes the files; there is no host here";
  const std::wstring gone = L"A\\gone.kvx";
  WriteFile(Plugin(gone), "only the archive keeps this");
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  // A copy gone bad that this run's share does not re-read, an entry whose copy and plug-in
  // file are gone, and another entry of the archive damaged.
  const std::vector<std::wstring> outside = OutsideTheFirstShare(ins.mirror);
  ASSERT_GE(outside.size(), 2u);
  const std::wstring bad = outside[0];
  const std::wstring damaged = outside[1];
  const std::string original = kvxtest::FileDigest(Plugin(bad));
  FlipAByte(Copy(bad));
  ASSERT_TRUE(::DeleteFileW(Copy(gone).c_str()));
  ASSERT_TRUE(::DeleteFileW(Plugin(gone).c_str()));
  // The round starts again, so that the share of the next run is the first share.
  ::DeleteFileW((ins.utils + L"\\salvadex.proof").c_str());
  ASSERT_FALSE(FileExists(ins.utils + L"\\salvadex.proof"));
  kvxtest::FlipAByteOfTheMember(ins.archive, damaged);

  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);

  const std::string log = ins.Log(L"salvadex");
  EXPECT_TRUE(HasLine(log, "before the rebuild, every copy is held against the damaged archive"))
      << log;
  EXPECT_EQ(kvxtest::FileDigest(Copy(bad)), original) << log;
  // Put right by the rebuild's proof: the run's share never re-read it.
  const size_t rebuild = log.rfind("before the rebuild");
  const size_t putRight = log.rfind(Narrow(Copy(bad)) + " put right from the archive");
  EXPECT_TRUE(rebuild != std::string::npos && putRight != std::string::npos && rebuild < putRight)
      << log;
  EXPECT_EQ(ReadFile(Copy(gone)), "only the archive keeps this") << log;
  // The fresh archive records the right bytes, and the entry only the old one held.
  const auto contents = kvxtest::ArchiveContents(ins.archive);
  EXPECT_TRUE(contents.at(bad) == ReadFile(Plugin(bad)));
  ASSERT_EQ(contents.count(gone), 1u);
  kvxtest::ExpectSoundBackup(ins);

  // And a restore puts nothing wrong over the plug-in file.
  WriteFile(Plugin(bad), "the host's update");
  ASSERT_EQ(ins.RunTool(L"Devolvex"), 0u);
  EXPECT_EQ(kvxtest::FileDigest(Plugin(bad)), original) << ins.Log(L"devolvex");
}

TEST(CutShort, AKillWhileACopyIsPutRightLeavesTheWrongCopyOrTheRightOne) {
  Installation ins;
  ins.AddArchiver();
  const std::wstring large = kvxtest::MakeLargeFile(ins.plugins + L"\\Big\\large.kvx", 300);
  if (large.empty()) GTEST_SKIP() << "the host makes the large file; there is no host here";
  const std::wstring copy = ins.mirror + L"\\Big\\large.kvx";
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  const unsigned long long whole = kvxtest::FileSize(large);
  ASSERT_EQ(kvxtest::FileSize(copy), whole);
  // Cut short with its times kept.
  const std::string host = "'" + kvxtest::HostPath(copy) + "'";
  ASSERT_TRUE(kvxtest::RunHostShell("t=$(stat -c %Y " + host + ") && truncate -s 1M " + host +
                                    " && touch -d @$t " + host));

  const std::wstring extracted = ins.utils + L"\\salvadex.partial\\proof\\Big\\large.kvx";
  kvxtest::Process backup = ins.StartTool(L"Salvadex");
  ASSERT_TRUE(kvxtest::WaitUntil([&] { return kvxtest::FileSize(extracted) > (8 << 20); }))
      << "the copy was never being put right\n"
      << ins.Log(L"salvadex");
  backup.Kill();

  const unsigned long long left = kvxtest::FileSize(copy);
  EXPECT_TRUE(left == (1 << 20) || left == whole) << "the copy holds " << left << " bytes";

  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  EXPECT_EQ(kvxtest::FileSize(copy), whole) << ins.Log(L"salvadex");
  EXPECT_EQ(kvxtest::FileTail(copy, 7), "the end");
  EXPECT_FALSE(FileExists(ins.utils + L"\\salvadex.partial"));
  kvxtest::ExpectSoundBackup(ins);
}

}  // namespace
