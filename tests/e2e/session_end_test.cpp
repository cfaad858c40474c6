// A logoff or shutdown while a tool works, asked and told as Windows does it: the question
// whether the session may end goes to the tool's window (WM_QUERYENDSESSION), then the answer
// (WM_ENDSESSION), then Windows ends the process and the programs it started.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/installation.h"

namespace {

using kvxtest::HeldProbe;
using kvxtest::Installation;

struct ToolCase {
  const wchar_t* tool;
  const char* log;
  // Lays out what makes the tool start its archiver.
  void (*prepare)(Installation& ins);
};

const ToolCase kTools[] = {
    {L"Salvadex", "salvadex.log",
     [](Installation& ins) { kvxtest::WriteFile(ins.plugins + L"\\A\\B.kvx", "a plug-in"); }},
    {L"Devolvex", "devolvex.log", [](Installation& ins) { kvxtest::MakeFolders(ins.mirror); }},
};

void PrintTo(const ToolCase& c, std::ostream* os) { *os << kvxtest::Narrow(c.tool); }

// What the window answers, as Windows sends it: from another process, waiting for the answer.
LRESULT Ask(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  DWORD_PTR result = 0;
  EXPECT_NE(::SendMessageTimeoutW(window, message, wParam, lParam, SMTO_ABORTIFHUNG, 5000, &result),
            0)
      << "the window did not answer message " << message;
  return static_cast<LRESULT>(result);
}

std::string LogOf(const Installation& ins, const ToolCase& c) {
  const std::wstring path = ins.utils + L"\\" + kvxtest::Widen(c.log);
  return kvxtest::FileExists(path) ? kvxtest::ReadFile(path) : std::string();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

class SessionEnd : public ::testing::TestWithParam<ToolCase> {};

TEST_P(SessionEnd, IsAskedToWaitWhileTheJobRunsAndToldInTheLogWhenItComesAnyway) {
  const ToolCase& c = GetParam();
  Installation ins;
  ins.AddProbeArchiver();
  c.prepare(ins);
  HeldProbe held(ins);
  kvxtest::Process tool = ins.StartTool(c.tool);
  ASSERT_TRUE(kvxtest::WaitUntil([&] { return !ins.ArchiverStarts().empty(); }))
      << "the archiver was not started";
  const std::vector<HWND> windows = kvxtest::UpdaterWindows(tool.id());
  ASSERT_EQ(windows.size(), 1u);
  const HWND window = windows[0];

  // A shutdown or a logoff is asked to wait; a critical end cannot be, and is not refused.
  EXPECT_EQ(Ask(window, WM_QUERYENDSESSION, 0, 0), FALSE) << "a shutdown was let through";
  EXPECT_EQ(Ask(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), FALSE)
      << "a logoff was let through";
  EXPECT_NE(Ask(window, WM_QUERYENDSESSION, 0, ENDSESSION_CRITICAL), FALSE);

  const std::string interrupted =
      "interrupted by the end of the Windows session: run " + kvxtest::Narrow(c.tool) + " again";
  // Another program refused, so the session goes on: nothing is said, the job goes on.
  Ask(window, WM_ENDSESSION, FALSE, 0);
  EXPECT_EQ(LogOf(ins, c).find(interrupted), std::string::npos);
  EXPECT_FALSE(tool.Wait(0));

  // The session ends: once the window has answered, the line is in the log; then Windows ends
  // the tool and its archiver.
  Ask(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  const std::string log = LogOf(ins, c);
  EXPECT_EQ(Count(log, interrupted), 1u) << log;
  tool.KillWithChildren();
  EXPECT_EQ(LogOf(ins, c).find("ended after"), std::string::npos)
      << "the run ended by the session's end looked whole";

  // The next run does the job, as after any kill.
  ins.ReleaseProbe();
  EXPECT_EQ(ins.RunTool(c.tool), 0u);
  const std::string next = LogOf(ins, c);
  EXPECT_NE(next.find("ended after", next.find(interrupted)), std::string::npos) << next;
  EXPECT_EQ(Count(next, interrupted), 1u);
}

INSTANTIATE_TEST_SUITE_P(BothTools, SessionEnd, ::testing::ValuesIn(kTools),
                         [](const ::testing::TestParamInfo<ToolCase>& info) {
                           return kvxtest::Narrow(info.param.tool);
                         });

// Windows may end the archiver before the tool that started it (it is told last): an archiver
// ended so is not an archive that failed its test, and the restore does not turn to the backup
// folder for it. The next run does the job.
TEST(SessionEndMidRestore, AnArchiverEndedByItIsNotAnArchiveThatFailed) {
  Installation ins;
  ins.AddProbeArchiver();
  kvxtest::WriteFile(ins.mirror + L"\\A\\B.kvx", "b as backed up");
  kvxtest::WriteFile(ins.plugins + L"\\A\\B.kvx", "b as the update left it");
  // What an archiver ended from outside reports.
  ::SetEnvironmentVariableW(L"PROBE_EXIT_CODE", L"255");
  HeldProbe held(ins);
  kvxtest::Process tool = ins.StartTool(L"Devolvex");
  ::SetEnvironmentVariableW(L"PROBE_EXIT_CODE", nullptr);
  ASSERT_TRUE(kvxtest::WaitUntil([&] { return !ins.ArchiverStarts().empty(); }));
  const std::vector<HWND> windows = kvxtest::UpdaterWindows(tool.id());
  ASSERT_EQ(windows.size(), 1u);

  Ask(windows[0], WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  ins.ReleaseProbe();
  EXPECT_EQ(tool.ExitCode(), 0u);

  EXPECT_EQ(kvxtest::ReadFile(ins.plugins + L"\\A\\B.kvx"), "b as the update left it");
  const std::string log = ins.Log(L"devolvex");
  EXPECT_TRUE(kvxtest::Says(log, "interrupted by the end of the Windows session")) << log;
  EXPECT_FALSE(kvxtest::Says(log, "backup folder")) << log;
  EXPECT_EQ(ins.ArchiverStarts().size(), 1u) << "the restore went on after the session's end";
}

}  // namespace
