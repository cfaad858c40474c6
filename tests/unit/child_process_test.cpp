#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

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
  const kvx::ChildOutcome run = kvx::StartHiddenAndWait(Quoted(probe));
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
  const kvx::ChildOutcome run = kvx::StartHiddenAndWait(
      Quoted(probe), [&output](std::string_view bytes) { output += bytes; });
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
  const kvx::ChildOutcome run = kvx::StartHiddenAndWaitInto(Quoted(probe), file.get());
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
  std::thread runner([this] { kvx::StartHiddenAndWait(Quoted(probe), [](std::string_view) {}); });
  ASSERT_TRUE(kvxtest::WaitUntil([&] { return kvxtest::ProbeStarts(dir.path()).size() == 1; }));

  held.reset();
  const kvx::unique_hfile again(
      ::CreateFileW(heldPath.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  const DWORD error = ::GetLastError();
  ::DeleteFileW((dir / L"probe-hold").c_str());
  runner.join();
  EXPECT_TRUE(again.valid()) << "the child still holds the file: error " << error;
}

// Work for the meanwhile runs while the child does, in steps, with the child's output still
// read; once the work says it is done it is not asked again, and the wait goes on to the end.
TEST_F(RunnerTest, GivesWorkItsStepsWhileTheChildRuns) {
  ::SetEnvironmentVariableW(L"PROBE_OUTPUT", L"hello");
  kvxtest::WriteFile(dir / L"probe-hold", "");
  int steps = 0;
  bool childSeenRunning = false;
  std::string output;
  const kvx::ChildOutcome run = kvx::StartHiddenAndWait(
      Quoted(probe), [&output](std::string_view bytes) { output += bytes; },
      [&] {
        ++steps;
        if (steps == 1) {
          childSeenRunning =
              kvxtest::WaitUntil([&] { return kvxtest::ProbeStarts(dir.path()).size() == 1; });
        }
        if (steps < 3) return true;
        ::DeleteFileW((dir / L"probe-hold").c_str());
        return false;
      });
  ::SetEnvironmentVariableW(L"PROBE_OUTPUT", nullptr);
  ASSERT_TRUE(run.started);
  EXPECT_TRUE(childSeenRunning);
  EXPECT_EQ(steps, 3);
  EXPECT_EQ(run.exitCode, 0u);
  EXPECT_NE(output.find("hello\n"), std::string::npos) << output;
}

// Work that is not done when the child ends is left: the wait is the child's, not the work's.
TEST_F(RunnerTest, EndsWithTheChildWhateverWorkIsLeft) {
  int steps = 0;
  const kvx::ChildOutcome run = kvx::StartHiddenAndWait(Quoted(probe), nullptr, [&steps] {
    ++steps;
    ::Sleep(1);
    return true;
  });
  ASSERT_TRUE(run.started);
  EXPECT_GE(steps, 1);
  EXPECT_EQ(kvxtest::ProbeStarts(dir.path()).size(), 1u);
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

// Each child is asked to run under the mitigation policy from its creation; Wine takes the
// attribute (and applies none of it), so the request itself is what shows here.
TEST_F(RunnerTest, AsksTheChildsMitigationPolicyAtItsCreation) {
  ASSERT_EQ(kvx::ChildMitigations(), kvx::DefaultChildMitigations());
  const kvx::ChildOutcome run = kvx::StartHiddenAndWait(Quoted(probe));
  ASSERT_TRUE(run.started);
  EXPECT_TRUE(run.mitigated) << "error " << run.mitigationError;
  EXPECT_EQ(kvxtest::ProbeStarts(dir.path()).size(), 1u);
}

// A Windows that lacks a policy refuses it: the child starts all the same, without it, and the
// refusal is kept. (A request of three words is refused by every Windows and by Wine.)
TEST_F(RunnerTest, AChildWhosePolicyIsRefusedStartsWithoutIt) {
  kvx::AskChildMitigations({1, 0, 0});
  const kvx::ChildOutcome run = kvx::StartHiddenAndWait(Quoted(probe));
  kvx::AskChildMitigations(kvx::DefaultChildMitigations());
  ASSERT_TRUE(run.started) << "error " << run.error;
  EXPECT_FALSE(run.mitigated);
  EXPECT_NE(run.mitigationError, 0u);
  EXPECT_EQ(run.exitCode, 0u);
  EXPECT_EQ(kvxtest::ProbeStarts(dir.path()).size(), 1u);
}

// Whether this system creates a process in the job that PROC_THREAD_ATTRIBUTE_JOB_LIST names
// (Windows 10 1607 and later), seen here apart from the runner: the probe created so, suspended,
// then ended before it ever ran.
bool SystemCreatesInJob(const std::wstring& program) {
  const kvx::unique_handle job(::CreateJobObjectW(nullptr, nullptr));
  HANDLE jobs[] = {job.get()};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!job || !::InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
  const bool taken = ::UpdateProcThreadAttribute(list, 0, 0x0002000D, jobs, sizeof(jobs), nullptr,
                                                 nullptr) != FALSE;
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.lpAttributeList = list;
  std::wstring line = Quoted(program);
  PROCESS_INFORMATION info{};
  const bool created = taken && ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                                                 CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                                                 nullptr, nullptr, &startup.StartupInfo, &info);
  ::DeleteProcThreadAttributeList(list);
  if (!created) return false;
  const kvx::unique_process_information child(info);
  BOOL inJob = FALSE;
  const bool in = ::IsProcessInJob(child.process(), job.get(), &inJob) && inJob;
  ::TerminateProcess(child.process(), 1);
  ::WaitForSingleObject(child.process(), 30000);
  return in;
}

struct CreationCase {
  const char* label;
  bool asked;  // whether the runner asks the system to create the child in its job
};

void PrintTo(const CreationCase& creation, std::ostream* out) { *out << creation.label; }

class JobAtCreationTest : public RunnerTest, public testing::WithParamInterface<CreationCase> {
 protected:
  void TearDown() override {
    kvx::AskJobAtCreation(true);
    RunnerTest::TearDown();
  }
};

// The child is in the tool's job from its creation wherever the system can put it there, so that
// a tool killed the moment it created it leaves nothing; asked the older way (a system that
// refuses the attribute), it is put there after its creation, before it runs. Either way it is
// bound.
TEST_P(JobAtCreationTest, TheChildIsInTheToolsJobBeforeItRuns) {
  const bool systemCreatesInJob = SystemCreatesInJob(probe);
  std::printf("this system %s a process in the job PROC_THREAD_ATTRIBUTE_JOB_LIST names\n",
              systemCreatesInJob ? "creates" : "does not create");
  kvx::AskJobAtCreation(GetParam().asked);
  const kvx::ChildOutcome run = kvx::StartHiddenAndWait(Quoted(probe));
  ASSERT_TRUE(run.started) << "error " << run.error;
  EXPECT_TRUE(run.bound) << "error " << run.unboundError;
  EXPECT_EQ(run.boundAtCreation, GetParam().asked && systemCreatesInJob);
  EXPECT_EQ(kvx::JobAtCreationAsked(), GetParam().asked && systemCreatesInJob);
  EXPECT_EQ(kvxtest::ProbeStarts(dir.path()).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Jobs, JobAtCreationTest,
                         testing::Values(CreationCase{"Asked", true},
                                         CreationCase{"TheOlderWay", false}),
                         [](const testing::TestParamInfo<CreationCase>& info) {
                           return std::string(info.param.label);
                         });

// A job of this test's own that this process runs in, as Windows 7 runs a program without a
// manifest in the Program Compatibility Assistant's job. This process stays in it until it
// ends: each case runs in a process of its own.
kvx::unique_handle EnterOuterJob(DWORD limits) {
  kvx::unique_handle job(::CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = limits;
  if (!job ||
      !::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info,
                                 sizeof(info)) ||
      !::AssignProcessToJobObject(job.get(), ::GetCurrentProcess())) {
    return kvx::unique_handle();
  }
  return job;
}

// How many processes `job` holds, its nested jobs' included.
DWORD ProcessesIn(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  ::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof(info),
                              nullptr);
  return info.ActiveProcesses;
}

struct EntryCase {
  const char* label;
  DWORD outerLimits;
  DWORD inOuterJob;  // processes in the outer job while the child runs: this one, and the child?
};

void PrintTo(const EntryCase& entry, std::ostream* out) { *out << entry.label; }

class BreakawayTest : public RunnerTest, public testing::WithParamInterface<EntryCase> {
 protected:
  void TearDown() override {
    kvx::UseChildJobEntry(kvx::JobEntry::kNested);
    RunnerTest::TearDown();
  }
};

// Started to break away, the child leaves a job that lets it and joins the tool's own; where
// the job refuses, it starts all the same, inside it, as it always did.
TEST_P(BreakawayTest, TheChildLeavesTheToolsJobOnlyWhereItMay) {
  const kvx::unique_handle outer = EnterOuterJob(GetParam().outerLimits);
  ASSERT_TRUE(outer.valid()) << "error " << ::GetLastError();
  kvx::UseChildJobEntry(kvx::JobEntry::kBreakaway);
  kvxtest::WriteFile(dir / L"probe-hold", "");
  kvx::ChildOutcome run;
  std::thread runner([&] { run = kvx::StartHiddenAndWait(Quoted(probe)); });
  const bool recorded =
      kvxtest::WaitUntil([&] { return kvxtest::ProbeStarts(dir.path()).size() == 1; });
  const DWORD inOuterJob = ProcessesIn(outer.get());
  ::DeleteFileW((dir / L"probe-hold").c_str());
  runner.join();

  ASSERT_TRUE(recorded);
  EXPECT_TRUE(run.started);
  EXPECT_TRUE(run.bound) << "error " << run.unboundError;
  EXPECT_EQ(inOuterJob, GetParam().inOuterJob);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, BreakawayTest,
    testing::Values(EntryCase{"BreakawayAllowed", JOB_OBJECT_LIMIT_BREAKAWAY_OK, 1},
                    EntryCase{"SilentBreakaway", JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK, 1},
                    EntryCase{"BreakawayRefused", 0, 2}),
    [](const testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.label); });

}  // namespace
