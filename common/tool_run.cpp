#include "common/tool_run.h"

#include "common/event_log.h"
#include "common/hardening.h"
#include "common/layout.h"
#include "common/paths.h"
#include "common/version.h"
#include "common/phrases.h"

namespace kvx {

InstallationLock::InstallationLock(const std::wstring& path) {
  const ULONGLONG start = ::GetTickCount64();
  for (;;) {
    file_.reset(::CreateFileW(ApiPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file_) break;
    error_ = ::GetLastError();
    if (error_ != ERROR_SHARING_VIOLATION) break;
    ::Sleep(100);
  }
  waitedMs_ = ::GetTickCount64() - start;
}

ToolRun::ToolRun(const std::wstring& tool, const std::wstring& logName)
    : tool_(tool),
      toolFolder_(ToolFolder()),
      lock_(LockFile(toolFolder_)),
      log_(LogFile(toolFolder_, logName), OldLogFile(toolFolder_, logName), RunLog::kDefaultLimit) {
  log_.Line(Say(Phrase::kStarted, {tool_, L"" KVX_VERSION_TEXT}));
  log_.Line(Say(Phrase::kToolFolder, {toolFolder_}));
  log_.Line(Say(Phrase::kPluginFolder, {PluginFolder(toolFolder_)}));
  if (!lock_.held()) {
    log_.Line(Say(Phrase::kNoLock, {ErrorText(lock_.error())}));
  } else if (lock_.waitedMs() >= 100) {
    log_.Line(Say(Phrase::kWaited, {Seconds(lock_.waitedMs())}));
  }
  LogHardening(log_, ProcessHardening());
  TellAdministratorWhenFolderNotWritable();
}

// A tool folder the run cannot write leaves no log there; with UAC file virtualization turned
// off, that is what an unelevated run meets below Program Files. The Windows event log is where
// an administrator then looks.
void ToolRun::TellAdministratorWhenFolderNotWritable() {
  if (lock_.held() && log_.open()) return;
  const DWORD error = !log_.open() ? log_.error() : lock_.error();
  ReportToEventLog(tool_, Say(Phrase::kFolderNotWritable, {tool_, toolFolder_, ErrorText(error)}));
}

ToolRun::~ToolRun() {
  log_.Line(Say(Phrase::kEndedAfter, {tool_, Seconds(::GetTickCount64() - start_)}));
}

}  // namespace kvx
