#include <gtest/gtest.h>

#include "common/runner.h"
#include "support/probe_record.h"
#include "support/support.h"

namespace {

using kvxtest::Narrow;
using kvxtest::Quoted;

// The probe in a folder of its own whose path holds a blank.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { kvxtest::CopyInto(kvxtest::TestPath(L"KVX_PROBE"), probe); }
  void TearDown() override {
    ::SetEnvironmentVariableW(L"PROBE_EXIT_CODE", nullptr);
    ::SetEnvironmentVariableW(L"KVX_PROBE_VARIABLE", nullptr);
  }

  kvxtest::TempDir dir{L"Tool Folder"};
  std::wstring probe = dir / L"probe.exe";
};

TEST_F(RunnerTest, StartsTheChildHiddenWithThisProcesssFolderAndEnvironment) {
  kvxtest::TempDir current;
  wchar_t previous[MAX_PATH];
  ::GetCurrentDirectoryW(MAX_PATH, previous);
  ASSERT_TRUE(::SetCurrentDirectoryW(current.path().c_str()));
  ::SetEnvironmentVariableW(L"KVX_PROBE_VARIABLE", L"inherited \u00E7");
  const std::wstring command = Quoted(probe) + L" u -tzip \"a b.zip\" \"c\\*\"";

  const bool started = kvx::ExecutarEAguardar(command);
  ::SetCurrentDirectoryW(previous);

  ASSERT_TRUE(started);
  // The child has ended when the call returns: its record is complete.
  const auto starts = kvxtest::ProbeStarts(dir.path());
  ASSERT_EQ(starts.size(), 1u);
  auto start = starts[0];
  EXPECT_EQ(start["command"], Narrow(command));
  EXPECT_EQ(start["folder"], Narrow(current.path()));
  EXPECT_EQ(start["flags"], std::to_string(STARTF_USESHOWWINDOW));
  EXPECT_EQ(start["show"], std::to_string(SW_HIDE));
  EXPECT_EQ(start["priority"], std::to_string(NORMAL_PRIORITY_CLASS));
  EXPECT_EQ(start["variable"], "inherited \xC3\xA7");
}

TEST_F(RunnerTest, AChildThatFailsStillCountsAsStarted) {
  ::SetEnvironmentVariableW(L"PROBE_EXIT_CODE", L"7");
  EXPECT_TRUE(kvx::ExecutarEAguardar(Quoted(probe)));
  EXPECT_EQ(kvxtest::ProbeStarts(dir.path()).size(), 1u);
}

TEST_F(RunnerTest, AProgramThatCannotStartGivesFalseAndLeavesNoHandle) {
  kvxtest::WriteFile(dir / L"7za.exe", "not a program");
  DWORD handlesBefore = 0;
  ::GetProcessHandleCount(::GetCurrentProcess(), &handlesBefore);
  EXPECT_FALSE(kvx::ExecutarEAguardar(Quoted(dir / L"missing.exe") + L" x"));
  EXPECT_FALSE(kvx::ExecutarEAguardar(Quoted(dir / L"7za.exe") + L" x"));
  EXPECT_FALSE(kvx::ExecutarEAguardar(L""));
  DWORD handlesAfter = 0;
  ::GetProcessHandleCount(::GetCurrentProcess(), &handlesAfter);
  EXPECT_EQ(handlesAfter, handlesBefore);
}

TEST_F(RunnerTest, ClosesBothChildHandles) {
  ASSERT_TRUE(kvx::ExecutarEAguardar(Quoted(probe)));  // first start loads what it needs
  DWORD handlesBefore = 0;
  ::GetProcessHandleCount(::GetCurrentProcess(), &handlesBefore);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(kvx::ExecutarEAguardar(Quoted(probe)));
  DWORD handlesAfter = 0;
  ::GetProcessHandleCount(::GetCurrentProcess(), &handlesAfter);
  EXPECT_EQ(handlesAfter, handlesBefore);
}

}  // namespace
