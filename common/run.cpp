#include "common/run.h"

#include "common/paths.h"
#include "common/version.h"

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

namespace {

constexpr wchar_t kArchiverPrefix[] = L"    7za| ";

}  // namespace

ToolRun::ToolRun(const std::wstring& tool, const std::wstring& logName)
    : tool_(tool),
      toolFolder_(ToolFolder()),
      lock_(toolFolder_ + L"salvadex.lock"),
      log_(toolFolder_ + logName + L".log", toolFolder_ + logName + L".old.log",
           RunLog::kDefaultLimit) {
  log_.Line(L"==== " + tool_ + L" " + L"" KVX_VERSION_TEXT + L" started");
  log_.Line(L"tool folder: " + toolFolder_);
  log_.Line(L"plug-in folder: " + PluginFolder(toolFolder_));
  if (!lock_.held()) {
    log_.Line(L"could not take the installation's lock, going on without it: " +
              ErrorText(lock_.error()));
  } else if (lock_.waitedMs() >= 100) {
    log_.Line(L"waited " + Seconds(lock_.waitedMs()) + L" for another run to end");
  }
}

ToolRun::~ToolRun() {
  log_.Line(L"==== " + tool_ + L" ended after " + Seconds(::GetTickCount64() - start_));
}

std::wstring TestCommandLine(const std::wstring& toolFolder, const std::wstring& archive) {
  return L"\"" + toolFolder + L"7za.exe\" t \"" + archive + L"\"";
}

ChildRun RunArchiver(RunLog& log, const std::wstring& commandLine) {
  log.Line(L"archiver: " + commandLine);
  const ChildRun run = RunHidden(
      commandLine, [&log](std::string_view bytes) { log.Output(bytes, kArchiverPrefix); });
  log.FlushOutput(kArchiverPrefix);
  if (!run.started) {
    log.Line(L"archiver could not be started: " + ErrorText(run.error));
  } else {
    log.Line(L"archiver ended with exit code " + std::to_wstring(run.exitCode) + L" after " +
             Seconds(run.milliseconds));
  }
  return run;
}

}  // namespace kvx
