// The lock and the log as an administrator meets them: a run behind another says so at once
// and waits whatever mark the lock file bears; a log held by another program as the run starts
// loses no line; a log that cannot be moved aside says so and goes on.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "common/paths.h"
#include "support/installation.h"

namespace {

using kvxtest::HeldProbe;
using kvxtest::Installation;

std::string Text(const std::wstring& path) {
  return kvxtest::FileExists(path) ? kvxtest::ReadFile(path) : std::string();
}

struct LockCase {
  const char* name;
  DWORD lockAttributes;  // of a lock file left by an earlier run
};

const LockCase kLockFiles[] = {
    {"AsAnEarlierRunLeftIt", FILE_ATTRIBUTE_NORMAL},
    {"MarkedReadOnly", FILE_ATTRIBUTE_READONLY},
};

class SecondRun : public ::testing::TestWithParam<LockCase> {};

// A restore started while a backup's archiver runs: its log says within seconds that it waits,
// it starts nothing until the backup has ended, then does its job and says how long it waited.
TEST_P(SecondRun, SaysWithinSecondsThatItWaitsAndStartsNothingMeanwhile) {
  Installation ins;
  ins.AddProbeArchiver();
  kvxtest::WriteFile(ins.plugins + L"\\A\\B.kvx", "a plug-in");
  const std::wstring lock = ins.utils + L"\\salvadex.lock";
  kvxtest::WriteFile(lock, "");
  ASSERT_TRUE(::SetFileAttributesW(lock.c_str(), GetParam().lockAttributes));
  HeldProbe held(ins);
  kvxtest::Process backup = ins.StartTool(L"Salvadex");
  ASSERT_TRUE(kvxtest::WaitUntil([&] { return ins.ArchiverStarts().size() == 1; }));

  kvxtest::Process restore = ins.StartTool(L"Devolvex");
  const std::wstring restoreLog = ins.utils + L"\\devolvex.log";
  const std::string waiting = "waiting for another run of the tools (salvadex.lock is held)";
  EXPECT_TRUE(
      kvxtest::WaitUntil([&] { return Text(restoreLog).find(waiting) != std::string::npos; }, 8000))
      << "no waiting line within seconds:\n"
      << Text(restoreLog);
  ::Sleep(1000);
  EXPECT_EQ(ins.ArchiverStarts().size(), 1u) << "the second run did not wait for the first";
  EXPECT_FALSE(restore.Wait(0));

  ins.ReleaseProbe();
  EXPECT_EQ(backup.ExitCode(), 0u);
  EXPECT_EQ(restore.ExitCode(), 0u);
  const std::string log = Text(restoreLog);
  const size_t waitLine = log.find(waiting);
  ASSERT_NE(waitLine, std::string::npos);
  EXPECT_EQ(log.find(waiting, waitLine + 1), std::string::npos) << "said more than once";
  EXPECT_NE(log.find("for another run to end", waitLine), std::string::npos) << log;
  EXPECT_GT(ins.ArchiverStarts().size(), 1u) << "the restore did not run once it could";
  ::SetFileAttributesW(lock.c_str(), FILE_ATTRIBUTE_NORMAL);
}

INSTANTIATE_TEST_SUITE_P(LockFiles, SecondRun, ::testing::ValuesIn(kLockFiles),
                         [](const ::testing::TestParamInfo<LockCase>& info) {
                           return std::string(info.param.name);
                         });

// An editor or a log collector holds salvadex.log without sharing for a second as a backup
// starts: every line of the run is there afterwards.
TEST(RunLogHeld, ForASecondAsTheRunStartsLosesNoLine) {
  Installation ins;
  kvxtest::WriteFile(ins.plugins + L"\\A\\B.kvx", "a plug-in");
  const std::wstring log = ins.utils + L"\\salvadex.log";
  kvxtest::WriteFile(log, "\xEF\xBB\xBF");
  kvxtest::HeldFile holder(log);
  ASSERT_TRUE(holder.held());
  kvxtest::Process backup = ins.StartTool(L"Salvadex");
  ::Sleep(1000);
  holder.Release();
  EXPECT_EQ(backup.ExitCode(), 0u);

  const std::string text = Text(log);
  for (const char* line : {"==== Salvadex ", "tool folder: ", "walk: ", "==== Salvadex ended after",
                           "for another program to let go of"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_TRUE(kvxtest::FileExists(ins.mirror + L"\\A\\B.kvx"));
}

// The old log held for good (a spreadsheet has it open): the log past its limit cannot be moved
// aside, the run says so in the log, and appends to it.
TEST(RunLogHeld, ARotationThatFailsIsWrittenInTheLog) {
  Installation ins;
  const std::wstring log = ins.utils + L"\\salvadex.log";
  const std::wstring old = ins.utils + L"\\salvadex.old.log";
  kvxtest::WriteFile(log, "\xEF\xBB\xBF" + std::string(1024 * 1024 + 10, 'x') + "\r\n");
  kvxtest::WriteFile(old, "an older log");
  kvxtest::HeldFile holder(old);
  ASSERT_TRUE(holder.held());
  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
  holder.Release();

  const std::string text = Text(log);
  const size_t start = text.find("==== Salvadex ");
  ASSERT_NE(start, std::string::npos) << "the run kept no log";
  const size_t moveLine = text.find("could not move " + kvxtest::Narrow(log), start);
  EXPECT_NE(moveLine, std::string::npos) << text.substr(start);
  EXPECT_NE(text.find(kvxtest::Narrow(old), moveLine), std::string::npos);
  EXPECT_NE(text.find("==== Salvadex ended after", start), std::string::npos);
  EXPECT_EQ(Text(old), "an older log");
}

// The tool run by another account, as when an administrator's run left salvadex.lock readable
// only to itself: the run cannot open the lock, no other run explains it, so the run ends within
// seconds with the system's error and the lock file's path in its log, having changed nothing.
// The test bed's root is the administrator; the other account is the Unix user nobody.
TEST(LockRefused, ToAnotherAccountEndsTheRunWithTheReasonInsteadOfWaitingForEver) {
  Installation ins(L"Other Account", L"Utils", L"Z:\\tmp");
  kvxtest::WriteFile(ins.plugins + L"\\A\\B.kvx", "a plug-in");
  ins.AddArchiver();
  const std::wstring lock = ins.utils + L"\\salvadex.lock";
  kvxtest::WriteFile(lock, "");
  const std::wstring program = ins.AddTool(L"Salvadex");
  const std::string utils = kvxtest::HostPath(ins.utils);
  if (utils.empty() || !kvxtest::RunHostShell("chmod 777 '" + utils + "' && chmod 600 '" + utils +
                                              "/salvadex.lock'")) {
    GTEST_SKIP() << "needs the host";
  }
  const ULONGLONG start = ::GetTickCount64();
  const int exitCode = kvxtest::RunAsOtherAccount(program, 40);
  if (exitCode == -1) GTEST_SKIP() << "needs Wine run as root and a user nobody";
  std::printf("the other account's run took %.1f s, its prefix included\n",
              (::GetTickCount64() - start) / 1000.0);
  EXPECT_NE(exitCode, 124) << "the run was still waiting after 40 s";
  const std::string log = ins.Log(L"salvadex");
  EXPECT_TRUE(kvxtest::Says(log, "could not take the installation's lock " + kvxtest::Narrow(lock)))
      << log;
  EXPECT_TRUE(kvxtest::Says(log, "(error 5)")) << "the system's error is not told:\n" << log;
  EXPECT_FALSE(kvxtest::Says(log, "is held")) << log;
  EXPECT_TRUE(kvxtest::Says(log, "==== Salvadex ended after")) << log;
  EXPECT_FALSE(kvx::FolderExists(ins.mirror)) << "the run went on";
  EXPECT_FALSE(kvxtest::FileExists(ins.archive)) << "the run went on";
}

}  // namespace
