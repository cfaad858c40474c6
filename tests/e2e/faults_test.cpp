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
using kvxtest::Files;
using kvxtest::Installation;
using kvxtest::Narrow;
using kvxtest::ReadFile;
using kvxtest::Snapshot;
using kvxtest::WriteFile;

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
  kvxtest::ExpectSoundBackup(ins);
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
  kvxtest::ExpectSoundBackup(ins);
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

  kvxtest::ExpectSoundBackup(ins);
  EXPECT_EQ(kvxtest::FileDigest(ins.utils + L"\\salvadex.damaged.zip"), partial);
}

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
  // The stand-in lists nothing: the restore extracts nothing then.
  ASSERT_EQ(starts.size(), 3u);
  const char* expected[] = {"\" u -tzip \"", "\" t \"", "\" l -slt "};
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
  kvxtest::ExpectSoundBackup(ins);
  EXPECT_EQ(kvxtest::ArchiveContents(ins.archive), expected);
  EXPECT_FALSE(FileExists(ins.utils + L"\\salvadex.damaged.zip"));
}

}  // namespace
