#include "common/tool_run.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "common/child_process.h"
#include "common/event_log.h"
#include "common/hardening.h"
#include "common/held.h"
#include "common/layout.h"
#include "common/paths.h"
#include "common/phrases.h"
#include "common/progress.h"
#include "common/version.h"

namespace kvx {

namespace {

constexpr DWORD kLockRetryMs = 100;

// The run of this process, for the window's thread to reach when the session ends.
std::mutex currentRunGuard;
ToolRun* currentRun = nullptr;
std::atomic<bool> sessionEnding{false};

std::wstring FileName(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace

unique_hfile OpenLockFile(const std::wstring& path) {
  return unique_hfile(::CreateFileW(ApiPath(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool LockHeldByAnotherRun(DWORD error) { return IsSharingError(error); }

bool LockCannotBeMade(const std::wstring& path, DWORD error) {
  if (LockHeldByAnotherRun(error)) return false;
  const DWORD attributes = ::GetFileAttributesW(ApiPath(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A lock file once made is never removed: where none is there, the open failed to make it.
  // Any other answer (a network error) may pass.
  switch (::GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
      return true;
    default:
      return false;
  }
}

InstallationLock::InstallationLock(const std::wstring& path,
                                   const std::function<void()>& whileWaiting, const Opener& open) {
  const ULONGLONG start = ::GetTickCount64();
  ULONGLONG failingSince = 0;  // when errors that no other run explains began, or 0
  bool told = false;
  std::optional<ProgressPaused> paused;  // from the first sign of another run
  for (;;) {
    file_ = open(path);
    if (file_) break;
    error_ = ::GetLastError();
    if (LockCannotBeMade(path, error_)) break;
    const ULONGLONG now = ::GetTickCount64();
    if (!LockHeldByAnotherRun(error_)) {
      if (failingSince == 0) failingSince = now;
      if (now - failingSince >= kHeldStepLimitMs) {
        refused_ = true;
        break;
      }
    } else {
      failingSince = 0;
      if (!paused) paused.emplace();
    }
    if (!told && whileWaiting && LockHeldByAnotherRun(error_) && now - start >= kWaitNoticeMs) {
      told = true;
      whileWaiting();
    }
    ::Sleep(kLockRetryMs);
  }
  waitedMs_ = ::GetTickCount64() - start;
}

// A run that waits says so in its log at once, so that a wait behind a run that hangs is seen:
// one line, appended without moving the log aside, which the other run may be writing.
ToolRun::ToolRun(const std::wstring& tool, const std::wstring& logName)
    : tool_(tool),
      toolFolder_(ToolFolder()),
      lock_(LockFile(toolFolder_),
            [&] {
              ToolLog(LogFile(toolFolder_, logName))
                  .Line(Say(Phrase::kWaitingForLock, {FileName(LockFile(toolFolder_))}));
            }),
      log_(LogFile(toolFolder_, logName), OldLogFile(toolFolder_, logName),
           ToolLog::kDefaultLimit) {
  log_.Line(Say(Phrase::kStarted, {tool_, L"" KVX_VERSION_TEXT}));
  log_.Line(Say(Phrase::kToolFolder, {toolFolder_}));
  log_.Line(Say(Phrase::kPluginFolder, {PluginFolder(toolFolder_)}));
  EndWhenLockRefused();
  if (!lock_.held()) {
    log_.Line(Say(Phrase::kNoLock, {ErrorText(lock_.error())}));
  } else if (lock_.waitedMs() >= kLockRetryMs) {
    log_.Line(Say(Phrase::kWaited, {Seconds(lock_.waitedMs())}));
  }
  LogHowTheLogWasOpened(logName);
  LogHardening(log_, ProcessHardening());
  TellAdministratorWhenFolderNotWritable();
  EndArchiversLeftRunning();
  ShowProgressMarquee();
  const std::lock_guard<std::mutex> hold(currentRunGuard);
  currentRun = this;
}

// A run that cannot tell whether another runs does nothing: it says why, with the lock file's
// path and the system's reason, and ends. Where its log cannot be written either, the Windows
// event log says it.
void ToolRun::EndWhenLockRefused() {
  if (!lock_.refused()) return;
  const std::wstring why =
      Say(Phrase::kLockRefused, {LockFile(toolFolder_), ErrorText(lock_.error())});
  log_.Line(why);
  failed_ = true;
  closing_.push_back(why);
  const std::wstring end = Say(Phrase::kEndedAfter, {tool_, Seconds(::GetTickCount64() - start_)});
  log_.Line(end);
  ReportRun(end);
  throw RunRefused();
}

// With the lock held, no other run of this installation can be running its archiver: one still
// running was left by a run cut short (its tool killed the moment it had created it suspended,
// before it could bind it to its job, or where no job could hold it), and would hold 7za.exe,
// and whatever it works on, for ever. Without the lock another run may own it: it is left alone.
void ToolRun::EndArchiversLeftRunning() {
  if (!lock_.held()) return;
  for (const EndedProcess& left : EndProcessesOf(ArchiverPath(toolFolder_))) {
    const std::wstring id = std::to_wstring(left.id);
    const std::wstring line =
        left.commandLine.empty() && left.commandLineError != 0
            ? Say(Phrase::kCommandLineUnreadable, {ErrorText(left.commandLineError)})
            : left.commandLine;
    if (left.ended) {
      log_.Line(Say(Phrase::kLeftArchiverEnded, {id, line}));
    } else if (left.error == WAIT_TIMEOUT) {
      log_.Line(Say(Phrase::kLeftArchiverStillRunning, {id, line, Seconds(kEndWaitMs)}));
    } else {
      log_.Line(Say(Phrase::kLeftArchiverNotEnded, {id, line, ErrorText(left.error)}));
    }
  }
}

void ToolRun::LogHowTheLogWasOpened(const std::wstring& logName) {
  const std::wstring logFile = LogFile(toolFolder_, logName);
  if (log_.heldWaitMs() > 0) {
    log_.Line(Say(Phrase::kWaitedForHeld, {logFile, Seconds(log_.heldWaitMs())}));
  }
  if (log_.rotationError() != ERROR_SUCCESS) {
    log_.Line(Say(Phrase::kCouldNotMove,
                  {logFile, OldLogFile(toolFolder_, logName), ErrorText(log_.rotationError())}));
  }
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
  {
    const std::lock_guard<std::mutex> hold(currentRunGuard);
    currentRun = nullptr;
  }
  const std::wstring end = Say(Phrase::kEndedAfter, {tool_, Seconds(::GetTickCount64() - start_)});
  log_.Line(end);
  ReportRun(end);
}

// One event per run, its text the lines that closed it (the account last, then the run's end),
// the account's counts after it. A run that ended before its account (its job threw, the session
// ended) could not say how it went: an error.
void ToolRun::ReportRun(const std::wstring& endLine) {
  WORD type = EVENTLOG_INFORMATION_TYPE;
  DWORD id = kEventRunClean;
  if (failed_ || !accounted_) {
    type = EVENTLOG_ERROR_TYPE;
    id = kEventRunFailed;
  } else if (problems_) {
    type = EVENTLOG_WARNING_TYPE;
    id = kEventRunWithProblems;
  }
  if (closing_.empty()) closing_.push_back(Say(Phrase::kEndedWithoutAccount, {tool_}));
  closing_.push_back(endLine);
  std::vector<std::wstring> strings{closing_.front()};
  for (size_t line = 1; line < closing_.size(); ++line) strings[0] += L"\r\n" + closing_[line];
  strings.insert(strings.end(), counts_.begin(), counts_.end());
  ReportToEventLog(tool_, type, id, strings);
}

void TellRunOfSessionEnd() {
  sessionEnding = true;
  const std::lock_guard<std::mutex> hold(currentRunGuard);
  if (currentRun == nullptr) return;
  currentRun->log_.Line(Say(Phrase::kSessionEnded, {currentRun->tool_}));
  // Windows ends the process once the window has answered: nothing written later is kept.
  currentRun->log_.FlushToDisk();
}

void TellRunAccount(const std::wstring& line, const std::vector<std::wstring>& counts,
                    bool problems) {
  const std::lock_guard<std::mutex> hold(currentRunGuard);
  if (currentRun == nullptr) return;
  currentRun->closing_.push_back(line);
  currentRun->counts_ = counts;
  currentRun->accounted_ = true;
  currentRun->problems_ = currentRun->problems_ || problems;
}

void TellRunFailed(const std::wstring& line) {
  const std::lock_guard<std::mutex> hold(currentRunGuard);
  if (currentRun == nullptr) return;
  if (!line.empty()) currentRun->closing_.push_back(line);
  currentRun->failed_ = true;
}

bool SessionEnding() { return sessionEnding; }

void HearOfSessionEndBeforeChildren() { ::SetProcessShutdownParameters(kToolShutdownLevel, 0); }

}  // namespace kvx
