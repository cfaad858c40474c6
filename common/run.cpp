#include "common/run.h"

#include <atomic>
#include <vector>

#include "common/event_log.h"
#include "common/hardening.h"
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

std::wstring TestCommandLine(const std::wstring& toolFolder, const std::wstring& archive) {
  return L"\"" + toolFolder + L"7za.exe\" t \"" + archive + L"\"";
}

namespace {

// Said once a run: every start of a run meets the same job.
void TellIfUnbound(RunLog& log, const ChildRun& run) {
  static std::atomic<bool> told{false};
  if (run.started && !run.bound && !told.exchange(true)) {
    log.Line(Say(Phrase::kArchiverNotBound, {ErrorText(run.unboundError)}));
  }
}

void LogArchiverEnd(RunLog& log, const ChildRun& run) {
  TellIfUnbound(log, run);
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

bool RunArchiverFor(RunLog& log, const std::wstring& commandLine, const std::wstring& scratch,
                    const OutputSink& consume) {
  log.Line(Say(Phrase::kArchiverLine, {commandLine}));
  // Deleted on its last close: by this process's, or by the system's when it dies.
  const unique_hfile file(
      ::CreateFileW(ApiPath(scratch).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  std::string piped;
  const ChildRun run =
      file ? RunHiddenInto(commandLine, file.get())
           : RunHidden(commandLine, [&piped](std::string_view bytes) { piped.append(bytes); });
  const bool succeeded = run.started && run.exitCode == 0;
  bool whole = true;
  bool lineEnded = true;
  const auto deliver = [&](std::string_view bytes) {
    if (bytes.empty()) return;
    if (succeeded) {
      consume(bytes);
    } else {
      log.Output(bytes, kArchiverPrefix, CP_UTF8);
    }
    lineEnded = bytes.back() == '\n';
  };
  if (run.started && !file) {
    deliver(piped);
  } else if (run.started) {
    // Read back a piece at a time: a listing grows with the archive's entries.
    std::vector<char> buffer(64 << 10);
    whole = ::SetFilePointerEx(file.get(), LARGE_INTEGER{}, nullptr, FILE_BEGIN) != FALSE;
    while (whole) {
      DWORD got = 0;
      whole = ::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                         nullptr) != FALSE;
      if (got == 0) break;
      deliver(std::string_view(buffer.data(), got));
    }
  }
  if (!succeeded && !lineEnded) log.Output("\n", kArchiverPrefix, CP_UTF8);
  LogArchiverEnd(log, run);
  return succeeded && whole;
}

}  // namespace kvx
