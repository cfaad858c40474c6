// An archiver that a run cut short left behind, end to end with the real programs and the real
// 7za: a tool killed the moment it had created its archiver suspended, before it could bind it to
// its job, leaves a 7za.exe that never runs and never ends, its parent gone; it holds
// Utils\7za.exe, which an update of the host then cannot replace. The next run of either tool
// ends it before its own job, names it in its log, and does its job; an archiver of another
// installation, even one whose folder differs only in case in a folder that tells case apart, is
// none of its business.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "common/archiver.h"
#include "common/handles.h"
#include "support/archive.h"
#include "support/installation.h"

namespace {

using kvxtest::Installation;
using kvxtest::Narrow;
using kvxtest::ReadFile;
using kvxtest::WriteFile;

// A program left suspended by a starter that has ended (tests/probe/leave_suspended.cpp), as a
// tool killed while it started its archiver leaves it; ended when the object goes if it is still
// there, so that the test leaves nothing running.
class LeftSuspended {
 public:
  explicit LeftSuspended(const std::wstring& commandLine) : commandLine_(commandLine) {
    const std::wstring line =
        kvxtest::Quoted(kvxtest::TestPath(L"KVX_LEAVE_SUSPENDED")) + L" " + commandLine;
    std::vector<wchar_t> buffer(line.begin(), line.end());
    buffer.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    // In no job of the test's: what the starter leaves outlives it, as what a tool leaves does.
    if (!::CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &info)) {
      return;
    }
    const kvx::unique_process_information starter(info);
    DWORD id = 0;
    if (::WaitForSingleObject(starter.process(), 60000) != WAIT_OBJECT_0) {
      ::TerminateProcess(starter.process(), 99);
      return;
    }
    if (!::GetExitCodeProcess(starter.process(), &id) || id == 0) return;
    id_ = id;
    // Its id stays its own while it lives, and a suspended process lives until it is ended.
    process_.reset(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id));
  }
  ~LeftSuspended() {
    if (!Running()) return;
    ::TerminateProcess(process_.get(), 99);
    ::WaitForSingleObject(process_.get(), 30000);
  }
  LeftSuspended(const LeftSuspended&) = delete;
  LeftSuspended& operator=(const LeftSuspended&) = delete;

  bool started() const { return process_.valid(); }
  bool Running() const {
    return process_.valid() && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT;
  }
  DWORD id() const { return id_; }
  const std::wstring& commandLine() const { return commandLine_; }

 private:
  std::wstring commandLine_;
  DWORD id_ = 0;
  kvx::unique_handle process_;
};

std::wstring Upper(std::wstring text) {
  ::CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

struct ToolCase {
  const char* label;
  const wchar_t* tool;
  const wchar_t* logName;
  // That the run did its job: after a backup whose a.kvx has changed and b.kvx is new.
  std::function<void(const Installation&)> expectJobDone;
};

void PrintTo(const ToolCase& tool, std::ostream* out) { *out << tool.label; }

const ToolCase kTools[] = {
    {"Backup", L"Salvadex", L"salvadex",
     [](const Installation& ins) {
       EXPECT_EQ(ReadFile(ins.mirror + L"\\A\\b.kvx"), "b");
       kvxtest::ExpectSoundBackup(ins);
     }},
    {"Restore", L"Devolvex", L"devolvex",
     [](const Installation& ins) {
       EXPECT_EQ(ReadFile(ins.plugins + L"\\A\\a.kvx"), "a as backed up");
       EXPECT_EQ(ReadFile(ins.plugins + L"\\A\\b.kvx"), "b");
     }},
};

class LeftArchiver : public testing::TestWithParam<ToolCase> {};

TEST_P(LeftArchiver, TheNextRunEndsItNamesItAndDoesItsJob) {
  Installation ins;
  ins.AddArchiver();
  WriteFile(ins.plugins + L"\\A\\a.kvx", "a as backed up");
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  Installation other(L"Other App");
  other.AddArchiver();
  // Beside this installation, its twin whose folder's name differs only in case, as a folder that
  // tells case apart holds it (Wine's drives do): made by the host, since Wine's own calls take the
  // name for the folder there.
  const std::wstring app = ins.app();
  const std::wstring parent = app.substr(0, app.find_last_of(L'\\') + 1);
  const std::wstring twin = parent + L"MY APP\\Utils";
  const std::string host = kvxtest::HostPath(app);
  ASSERT_TRUE(kvxtest::RunHostShell("mkdir -p '" + host + "/../MY APP/Utils' && cp '" + host +
                                    "/Utils/7za.exe' '" + host + "/../MY APP/Utils/'"))
      << "no host to make the twin";

  // A restore's and a backup's archiver, the second named through the folders above the
  // installation in another case, which name the same file; and a test of the archive of another
  // installation and of the twin.
  const std::wstring tools = ins.utils + L"\\";
  const LeftSuspended extraction(kvx::ExtractCommandLine(
      tools, ins.archive, tools + L"salvadex.restore", tools + L"salvadex.restore.list"));
  const LeftSuspended update(kvx::BackupCommandLine(Upper(parent) + L"My App\\Utils\\"));
  const LeftSuspended elsewhere(kvx::TestCommandLine(other.utils + L"\\", other.archive));
  const LeftSuspended inTwin(kvx::TestCommandLine(twin + L"\\", twin + L"\\salvadex.zip"));
  ASSERT_TRUE(extraction.started() && update.started() && elsewhere.started() && inTwin.started());
  ASSERT_TRUE(extraction.Running() && update.Running());

  WriteFile(ins.plugins + L"\\A\\a.kvx", "a changed");
  WriteFile(ins.plugins + L"\\A\\b.kvx", "b");
  EXPECT_EQ(ins.RunTool(GetParam().tool), 0u);

  const std::string log = ins.Log(GetParam().logName);
  for (const LeftSuspended* left : {&extraction, &update}) {
    EXPECT_FALSE(left->Running()) << "left running: " << Narrow(left->commandLine());
    EXPECT_TRUE(
        kvxtest::HasLine(log, "ended an archiver left running by a run cut short (process " +
                                  std::to_string(left->id()) + "): " + Narrow(left->commandLine())))
        << log;
  }
  for (const LeftSuspended* others : {&elsewhere, &inTwin}) {
    EXPECT_TRUE(others->Running())
        << "another installation's archiver was ended: " << Narrow(others->commandLine());
    EXPECT_FALSE(kvxtest::Says(log, "(process " + std::to_string(others->id()) + ")")) << log;
  }
  GetParam().expectJobDone(ins);
}

INSTANTIATE_TEST_SUITE_P(Tools, LeftArchiver, testing::ValuesIn(kTools),
                         [](const testing::TestParamInfo<ToolCase>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
