// Runs cut short, damaged archives, a password, two runs at once: end to end with the real
// programs, real kills and the real archiver. What must hold every time: a copy under a mirror
// name is whole, a restore never writes from an archive that fails its test, no tool waits for
// an answer nobody can give, and a later run leaves a sound archive of exactly the mirror.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include "common/paths.h"
#include "support/archive.h"
#include "support/installation.h"

namespace {

using kvxtest::FileExists;
using kvxtest::Installation;
using kvxtest::Narrow;
using kvxtest::ReadFile;
using kvxtest::Snapshot;
using kvxtest::WriteFile;
using Files = std::map<std::wstring, std::string>;

// The archive tests clean and holds exactly the mirror, and nothing half-made is left beside it.
void ExpectSoundBackup(const Installation& ins) {
  EXPECT_TRUE(kvxtest::ArchiveTestsClean(ins.archive));
  EXPECT_EQ(kvxtest::ArchiveListing(ins.archive), kvxtest::SizesOf(ins.mirror));
  for (const wchar_t* leftover : {L"salvadex.partial", L"salvadex.new.zip"}) {
    EXPECT_FALSE(FileExists(ins.utils + L"\\" + leftover)) << Narrow(leftover);
  }
}

TEST(CutShort, ABackupKilledWhileItCopiesALargeFile) {
  Installation ins;
  ins.AddArchiver();
  WriteFile(ins.plugins + L"\\A\\small.kvx", "small");
  const std::wstring large = kvxtest::MakeLargeFile(ins.plugins + L"\\Big\\large.kvx", 400);
  if (large.empty()) GTEST_SKIP() << "the host makes the large file; there is no host here";
  const std::wstring copy = ins.mirror + L"\\Big\\large.kvx";
  const std::wstring staging = ins.utils + L"\\salvadex.partial";

  // Copies are staged in a folder of their own before they are renamed into the mirror.
  const auto largestStaged = [&] {
    unsigned long long largest = 0;
    for (const std::wstring& name : kvxtest::FileSet(staging)) {
      largest = std::max(largest, kvxtest::FileSize(staging + L"\\" + name));
    }
    return largest;
  };

  kvxtest::Process backup = ins.StartTool(L"Salvadex");
  ASSERT_TRUE(kvxtest::WaitUntil([&] { return largestStaged() > (1 << 20); }))
      << "the large file was never being copied";
  backup.Kill();

  ASSERT_LT(largestStaged(), kvxtest::FileSize(large)) << "killed too late";
  EXPECT_FALSE(FileExists(copy)) << "a part of a file under the copy's name";

  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);

  EXPECT_EQ(kvxtest::FileSize(copy), kvxtest::FileSize(large));
  EXPECT_EQ(kvxtest::FileTail(copy, 7), "the end");
  EXPECT_EQ(ReadFile(ins.mirror + L"\\A\\small.kvx"), "small");
  ExpectSoundBackup(ins);
}

// When a process started; zero when that cannot be told (it is gone, say).
ULONGLONG StartedAt(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// The names of the programs still running that `tool` (ended, its handle held, so that its id
// stays its own) started, or that those started.
std::vector<std::string> StillRunningFrom(const kvxtest::Process& tool) {
  const ULONGLONG toolStarted = StartedAt(tool.handle());
  std::set<DWORD> family{tool.id()};
  std::vector<std::string> running;
  for (bool grew = true; grew;) {
    grew = false;
    const kvx::unique_hfile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    if (!snapshot || !::Process32FirstW(snapshot.get(), &entry)) break;
    do {
      if (family.count(entry.th32ProcessID) || !family.count(entry.th32ParentProcessID)) continue;
      // A process whose parent ended long ago may name an id that is one of these now.
      const kvx::unique_handle process(
          ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
      if (!process || StartedAt(process.get()) < toolStarted) continue;
      family.insert(entry.th32ProcessID);
      running.push_back(Narrow(entry.szExeFile));
      grew = true;
    } while (::Process32NextW(snapshot.get(), &entry));
  }
  return running;
}

// A kill as a power cut makes it, at any moment of a run, ends every program the tool started:
// one left running would write on after the cut. The archiver here waits until released, so a
// survivor stays to be seen; the kills fall around the moment the tool starts it.
TEST(CutShort, AKillAsAPowerCutEndsTheArchiverToo) {
  Installation ins;
  ins.AddProbeArchiver();
  WriteFile(ins.plugins + L"\\A\\a.kvx", "a");
  ins.HoldProbe();
  const ULONGLONG start = ::GetTickCount64();
  {
    kvxtest::Process backup = ins.StartTool(L"Salvadex");
    ASSERT_TRUE(kvxtest::WaitUntil([&] { return ins.ArchiverStarts().size() == 1; }));
    backup.KillWithChildren();
    EXPECT_EQ(StillRunningFrom(backup), std::vector<std::string>()) << "the archiver ran on";
  }
  const DWORD untilTheArchiver = static_cast<DWORD>(::GetTickCount64() - start);
  for (const int percent : {50, 70, 80, 90, 95, 100}) {
    SCOPED_TRACE("killed at " + std::to_string(percent) + "% of " +
                 std::to_string(untilTheArchiver) + " ms");
    kvxtest::Process backup = ins.StartTool(L"Salvadex");
    ::Sleep(untilTheArchiver * percent / 100);
    backup.KillWithChildren();
    EXPECT_EQ(StillRunningFrom(backup), std::vector<std::string>());
  }
  ins.ReleaseProbe();
}

// A tool ended from outside alone (the task manager, taskkill /F), while its archiver runs,
// takes the archiver with it: one left running would go on writing the archive unseen, or
// extracting, after the tool is gone. The tools run inside the test bed's own job here, so their
// job of their own is one inside another. Each archiver start waits until released.
TEST(CutShort, AToolKilledFromOutsideTakesItsArchiverWithIt) {
  Installation ins;
  ins.AddProbeArchiver();
  WriteFile(ins.plugins + L"\\A\\a.kvx", "a");
  WriteFile(ins.mirror + L"\\A\\a.kvx", "a");
  ins.HoldProbe();
  for (const wchar_t* tool : {L"Salvadex", L"Devolvex"}) {
    SCOPED_TRACE(Narrow(tool));
    const size_t before = ins.ArchiverStarts().size();
    kvxtest::Process run = ins.StartTool(tool);
    ASSERT_TRUE(kvxtest::WaitUntil([&] { return ins.ArchiverStarts().size() == before + 1; }));
    run.Kill();
    EXPECT_TRUE(kvxtest::WaitUntil([&] { return StillRunningFrom(run).empty(); }, 1000))
        << "the archiver ran on after its tool was killed";
  }
  ins.ReleaseProbe();
  for (const wchar_t* log : {L"\\salvadex.log", L"\\devolvex.log"}) {
    EXPECT_EQ(ReadFile(ins.utils + log).find("not bound"), std::string::npos) << Narrow(log);
  }

  // The next runs, with the real archiver, complete the job.
  ins.AddArchiver();
  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
  ExpectSoundBackup(ins);
  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);
  EXPECT_EQ(ReadFile(ins.plugins + L"\\A\\a.kvx"), "a");
}

TEST(CutShort, ABackupKilledWhileTheArchiverCreatesTheArchive) {
  Installation ins;
  ins.AddArchiver();
  WriteFile(ins.plugins + L"\\A\\small.kvx", "small");
  // A large copy already in the mirror keeps the archiver busy for seconds.
  if (kvxtest::MakeLargeFile(ins.mirror + L"\\Big\\large.kvx", 200, true).empty()) {
    GTEST_SKIP() << "the host makes the large file; there is no host here";
  }

  kvxtest::Process backup = ins.StartTool(L"Salvadex");
  ASSERT_TRUE(kvxtest::WaitUntil([&] { return kvxtest::FileSize(ins.archive) > (4 << 20); }));
  backup.KillWithChildren();  // the archiver goes too, as in a power cut

  ASSERT_FALSE(kvxtest::ArchiveTestsClean(ins.archive)) << "the archive was finished already";
  const std::string partial = kvxtest::FileDigest(ins.archive);

  EXPECT_EQ(ins.RunTool(L"Salvadex", L"", 300000), 0u);

  ExpectSoundBackup(ins);
  EXPECT_EQ(kvxtest::FileDigest(ins.utils + L"\\salvadex.damaged.zip"), partial);
}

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

// The archive is never extracted: the backup folder beside it, which it was made from, brings the
// backup back, each copy checked against the archive's listing where that can still be read.
TEST_P(DamagedArchive, IsNeverExtractedTheBackupFolderServesAndTheNextBackupReplacesIt) {
  const Files mirror = Snapshot(ins.mirror);

  // RunTool gives up on a tool that does not end by itself.
  EXPECT_EQ(ins.RunTool(L"Devolvex", L"", 180000), 0u);

  // A flipped byte extracted would be in A\B.kvx: every file is exactly as backed up.
  EXPECT_EQ(Snapshot(ins.plugins), backedUp);
  const std::string log = ReadFile(ins.utils + L"\\devolvex.log");
  EXPECT_NE(log.find("7za| "), std::string::npos) << "the archiver's own words are missing";
  EXPECT_NE(log.find("the archive failed its test: restoring from the backup folder instead"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(" x -r -y "), std::string::npos) << "the damaged archive was extracted";
  EXPECT_EQ(log.find("could not be read: the copies in the backup folder are put back "
                     "unchecked") == std::string::npos,
            GetParam().listed)
      << log;
  EXPECT_NE(log.find("restored 3 files into " + Narrow(ins.plugins) + ", 0 could not be put back"),
            std::string::npos)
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

  ExpectSoundBackup(ins);
  if (damaged) {
    EXPECT_EQ(ReadFile(ins.utils + L"\\salvadex.damaged.zip"), *damaged);
  }
  EXPECT_EQ(ins.RunTool(L"Devolvex", L"", 180000), 0u);
  EXPECT_EQ(Snapshot(ins.plugins), backedUp);
  EXPECT_NE(ReadFile(ins.utils + L"\\devolvex.log").find(" x -r -y "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Archives, DamagedArchive, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                           return std::string(info.param.name);
                         });

// With the stand-in archiver held, a restore started while a backup's archiver runs starts
// nothing until the backup has ended, then does its own job.
TEST(OneRunAtATime, ARestoreWaitsForTheBackupThatHoldsTheInstallation) {
  Installation ins;
  ins.AddProbeArchiver();
  WriteFile(ins.plugins + L"\\A\\B.kvx", "b");
  ins.HoldProbe();
  kvxtest::Process backup = ins.StartTool(L"Salvadex");
  ASSERT_TRUE(kvxtest::WaitUntil([&] { return ins.ArchiverStarts().size() == 1; }));

  kvxtest::Process restore = ins.StartTool(L"Devolvex");
  EXPECT_FALSE(restore.Wait(3000));
  EXPECT_EQ(ins.ArchiverStarts().size(), 1u) << "the restore started while the backup ran";

  ins.ReleaseProbe();
  EXPECT_EQ(backup.ExitCode(), 0u);
  EXPECT_EQ(restore.ExitCode(), 0u);
  const auto starts = ins.ArchiverStarts();
  ASSERT_EQ(starts.size(), 5u);
  const char* expected[] = {"\" u -tzip \"", "\" t \"", "\" t \"", "\" l -slt ", "\" x -r -y \""};
  for (size_t i = 0; i < starts.size(); ++i) {
    EXPECT_NE(starts[i].at("command").find(expected[i]), std::string::npos)
        << starts[i].at("command");
  }
}

TEST(OneRunAtATime, TwoBackupsStartedTogetherGiveOneSoundResult) {
  Installation ins;
  ins.AddArchiver();
  Files expected;
  for (int i = 0; i < 150; ++i) {
    const std::wstring name = L"F" + std::to_wstring(i % 7) + L"\\" + std::to_wstring(i) + L".kvx";
    WriteFile(ins.plugins + L"\\" + name, std::string(2000 + i, static_cast<char>('a' + i % 26)));
    expected[name] = ReadFile(ins.plugins + L"\\" + name);
  }

  kvxtest::Process first = ins.StartTool(L"Salvadex");
  kvxtest::Process second = ins.StartTool(L"Salvadex");
  EXPECT_EQ(first.ExitCode(), 0u);
  EXPECT_EQ(second.ExitCode(), 0u);

  EXPECT_EQ(Snapshot(ins.mirror), expected);
  ExpectSoundBackup(ins);
  EXPECT_EQ(kvxtest::ArchiveContents(ins.archive), expected);
  EXPECT_FALSE(FileExists(ins.utils + L"\\salvadex.damaged.zip"));
}

}  // namespace
