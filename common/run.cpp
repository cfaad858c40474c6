#include "common/run.h"

#include "common/paths.h"
#include "common/version.h"
#include "common/words.h"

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
  log_.Line(Say(Phrase::kStarted, {tool_, L"" KVX_VERSION_TEXT}));
  log_.Line(Say(Phrase::kToolFolder, {toolFolder_}));
  log_.Line(Say(Phrase::kPluginFolder, {PluginFolder(toolFolder_)}));
  if (!lock_.held()) {
    log_.Line(Say(Phrase::kNoLock, {ErrorText(lock_.error())}));
  } else if (lock_.waitedMs() >= 100) {
    log_.Line(Say(Phrase::kWaited, {Seconds(lock_.waitedMs())}));
  }
}

ToolRun::~ToolRun() {
  log_.Line(Say(Phrase::kEndedAfter, {tool_, Seconds(::GetTickCount64() - start_)}));
}

std::wstring TestCommandLine(const std::wstring& toolFolder, const std::wstring& archive) {
  return L"\"" + toolFolder + L"7za.exe\" t \"" + archive + L"\"";
}

namespace {

void LogArchiverEnd(RunLog& log, const ChildRun& run) {
  if (!run.started) {
    log.Line(Say(Phrase::kArchiverNotStarted, {ErrorText(run.error)}));
  } else {
    log.Line(
        Say(Phrase::kArchiverEnded, {std::to_wstring(run.exitCode), Seconds(run.milliseconds)}));
  }
}

}  // namespace

ChildRun RunArchiver(RunLog& log, const std::wstring& commandLine) {
  log.Line(Say(Phrase::kArchiverLine, {commandLine}));
  const ChildRun run = RunHidden(
      commandLine, [&log](std::string_view bytes) { log.Output(bytes, kArchiverPrefix); });
  log.FlushOutput(kArchiverPrefix);
  LogArchiverEnd(log, run);
  return run;
}

ChildRun RunArchiverFor(RunLog& log, const std::wstring& commandLine, std::string& output) {
  log.Line(Say(Phrase::kArchiverLine, {commandLine}));
  output.clear();
  const ChildRun run =
      RunHidden(commandLine, [&output](std::string_view bytes) { output.append(bytes); });
  if (run.started && run.exitCode != 0) {
    log.Output(output, kArchiverPrefix);
    log.FlushOutput(kArchiverPrefix);
  }
  LogArchiverEnd(log, run);
  return run;
}

}  // namespace kvx
