#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/handles.h"

#include "common/child_process.h"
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
  EXPECT_EQ(start["flags"], std::to_string(STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES));
  EXPECT_EQ(start["show"], std::to_string(SW_HIDE));
  EXPECT_EQ(start["priority"], std::to_string(NORMAL_PRIORITY_CLASS));
  EXPECT_EQ(start["variable"], "inherited \xC3\xA7");
}

// A question nobody can answer must not hang the tool: the child reads the end of input.
TEST_F(RunnerTest, TheChildsInputEndsAtOnce) {
  ::SetEnvironmentVariableW(L"PROBE_READ_STDIN", L"1");
  const kvx::ChildRun run = kvx::RunHidden(Quoted(probe));
  ::SetEnvironmentVariableW(L"PROBE_READ_STDIN", nullptr);
  ASSERT_TRUE(run.started);
  const auto starts = kvxtest::ProbeStarts(dir.path());
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].at("stdin"), "eof");
}

TEST_F(RunnerTest, HandsTheChildsOutputAndErrorOverAndGivesItsExitCode) {
  ::SetEnvironmentVariableW(L"PROBE_OUTPUT", L"hello");
  ::SetEnvironmentVariableW(L"PROBE_EXIT_CODE", L"2");
  std::string output;
  const kvx::ChildRun run =
      kvx::RunHidden(Quoted(probe), [&output](std::string_view bytes) { output += bytes; });
  ::SetEnvironmentVariableW(L"PROBE_OUTPUT", nullptr);
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 2u);
  EXPECT_NE(output.find("hello\n"), std::string::npos) << output;
  EXPECT_NE(output.find("error: hello\n"), std::string::npos) << output;
}

TEST_F(RunnerTest, WritesTheChildsOutputAndErrorIntoAFile) {
  ::SetEnvironmentVariableW(L"PROBE_OUTPUT", L"hello");
  ::SetEnvironmentVariableW(L"PROBE_EXIT_CODE", L"3");
  const kvx::unique_hfile file(::CreateFileW((dir / L"out.txt").c_str(),
                                             GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                             CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(file.valid());
  const kvx::ChildRun run = kvx::RunHiddenInto(Quoted(probe), file.get());
  ::SetEnvironmentVariableW(L"PROBE_OUTPUT", nullptr);
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 3u);
  // The handle was lent for the start only: no later child inherits it.
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(file.get(), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  const std::string output = kvxtest::ReadFile(dir / L"out.txt");
  EXPECT_NE(output.find("hello\n"), std::string::npos) << output;
  EXPECT_NE(output.find("error: hello\n"), std::string::npos) << output;
}

// Only the handles the child needs are passed on: a file this process holds open, with an
// inheritable handle, is free again once this process lets go, while the child still runs.
TEST_F(RunnerTest, TheChildInheritsNoOtherHandle) {
  const std::wstring heldPath = dir / L"held.txt";
  SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
  kvx::unique_hfile held(
      ::CreateFileW(heldPath.c_str(), GENERIC_WRITE, 0, &inheritable, CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(held.valid());
  kvxtest::WriteFile(dir / L"probe-hold", "");
  std::thread runner([this] { kvx::RunHidden(Quoted(probe), [](std::string_view) {}); });
  ASSERT_TRUE(kvxtest::WaitUntil([&] { return kvxtest::ProbeStarts(dir.path()).size() == 1; }));

  held.reset();
  const kvx::unique_hfile again(
      ::CreateFileW(heldPath.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  const DWORD error = ::GetLastError();
  ::DeleteFileW((dir / L"probe-hold").c_str());
  runner.join();
  EXPECT_TRUE(again.valid()) << "the child still holds the file: error " << error;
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
