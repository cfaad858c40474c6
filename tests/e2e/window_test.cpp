// The window of both tools as a person sees it while the job runs: on screen, answering, not
// closed by a close request, and gone with the tool once the job has ended.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "support/installation.h"

namespace {

using kvxtest::HeldProbe;
using kvxtest::Installation;
using kvxtest::UpdaterWindows;

struct ToolCase {
  const wchar_t* tool;
  // Lays out what makes the tool start its archiver.
  void (*prepare)(Installation& ins);
};

const ToolCase kTools[] = {
    {L"Salvadex",
     [](Installation& ins) { kvxtest::WriteFile(ins.plugins + L"\\A\\B.kvx", "a plug-in"); }},
    {L"Devolvex", [](Installation& ins) { kvxtest::MakeFolders(ins.mirror); }},
};

void PrintTo(const ToolCase& c, std::ostream* os) { *os << kvxtest::Narrow(c.tool); }

// The window's thread handles a message sent from here within a few seconds.
bool Answers(HWND window) {
  DWORD_PTR result = 0;
  return ::SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 5000, &result) != 0;
}

class WindowTest : public ::testing::TestWithParam<ToolCase> {};

TEST_P(WindowTest, IsOnScreenForTheWholeJobAndGoesWithIt) {
  Installation ins;
  ins.AddProbeArchiver();
  GetParam().prepare(ins);
  HeldProbe held(ins);
  kvxtest::Process tool = ins.StartTool(GetParam().tool);

  ASSERT_TRUE(kvxtest::WaitUntil([&] { return !ins.ArchiverStarts().empty(); }))
      << "the archiver was not started";
  // The window came first: it is there as soon as the job reaches the archiver.
  const std::vector<HWND> windows = UpdaterWindows(tool.id());
  ASSERT_EQ(windows.size(), 1u) << "no window while the job runs";
  const HWND window = windows[0];
  EXPECT_TRUE(::IsWindowVisible(window));
  EXPECT_TRUE(Answers(window));

  const size_t startsBeforeClose = ins.ArchiverStarts().size();
  ASSERT_TRUE(::PostMessageW(window, WM_CLOSE, 0, 0));
  EXPECT_FALSE(tool.Wait(1500)) << "a close request ended the tool while the job ran";
  EXPECT_TRUE(::IsWindowVisible(window));
  EXPECT_TRUE(Answers(window));
  EXPECT_FALSE(tool.Wait(0));
  EXPECT_EQ(ins.ArchiverStarts().size(), startsBeforeClose) << "the job went on past the archiver";

  ins.ReleaseProbe();
  EXPECT_EQ(tool.ExitCode(), 0u);
  EXPECT_FALSE(::IsWindow(window));
  EXPECT_TRUE(UpdaterWindows(tool.id()).empty());
}

INSTANTIATE_TEST_SUITE_P(BothTools, WindowTest, ::testing::ValuesIn(kTools),
                         [](const ::testing::TestParamInfo<ToolCase>& info) {
                           return kvxtest::Narrow(info.param.tool);
                         });

}  // namespace
