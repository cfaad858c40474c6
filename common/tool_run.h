// What both tools do around their job: one run at a time per installation, a log of it, and
// what the end of the Windows session does to it.
#pragma once

#include <windows.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/handles.h"
#include "common/log.h"

namespace kvx {

// Opens the lock file at `path` as InstallationLock holds it: for reading only, sharing nothing.
// Nothing is ever written to it, so neither its read-only mark nor its owner keeps a run from
// holding it; and a file opened without sharing excludes every other open, for reading too.
unique_hfile OpenLockFile(const std::wstring& path);

// The lock of one installation: a file in the tool folder held open without sharing, so a
// second run of either tool, from any logon session or over a share, waits until the first
// has ended. The system lets go of it when a process dies, so a killed run never blocks the
// next one. While it waits for another run, the run shows as paused (common/progress.h).
class InstallationLock {
 public:
  // Takes the lock file at `path`, waiting for as long as another run holds it (a sharing or
  // lock violation). Any other error (access denied, a network hiccup) is tried again for as
  // long as a held file is waited for (kHeldStepLimitMs, common/held.h), then the lock is
  // refused(): no run goes on that cannot tell whether another runs. A file that cannot be made at
  // all (a tool folder nobody may write to) lets the run go on without it, at once. Once a wait
  // for another run has lasted kWaitNoticeMs, `whileWaiting` is called, once.
  // `open` opens the lock file as OpenLockFile does, GetLastError telling why it could not.
  using Opener = std::function<unique_hfile(const std::wstring& path)>;
  explicit InstallationLock(const std::wstring& path,
                            const std::function<void()>& whileWaiting = nullptr,
                            const Opener& open = OpenLockFile);

  static constexpr ULONGLONG kWaitNoticeMs = 1000;

  bool held() const { return file_.valid(); }
  // Not held for an error that no other run explains: the run must not go on.
  bool refused() const { return refused_; }
  DWORD error() const { return error_; }  // why it is not held
  ULONGLONG waitedMs() const { return waitedMs_; }

 private:
  unique_hfile file_;
  DWORD error_ = 0;
  bool refused_ = false;
  ULONGLONG waitedMs_ = 0;
};

// True when `error`, met opening the lock file, says that another run holds it: the one error
// worth waiting on for as long as it lasts.
bool LockHeldByAnotherRun(DWORD error);

// Thrown by ToolRun when the installation's lock is refused: the run ends there, its reason in
// the log, before its job has done anything.
class RunRefused : public std::runtime_error {
 public:
  RunRefused() : std::runtime_error("the installation's lock was refused") {}
};

// True when `error`, met opening the lock file at `path`, means that the file cannot be made
// at all (nothing is there and nothing may be made, or a folder is there), rather than that it
// is held or out of reach for a while.
bool LockCannotBeMade(const std::wstring& path, DWORD error);

// One run of a tool on the installation it stands in: takes the installation's lock, then
// opens the tool's log and records the run's start, and ends every archiver of the installation
// that a run cut short left running, each named in the log; records its end when it goes, and
// leaves one event in the Windows event log (common/event_log.h) whose text is the run's closing
// account: an error when the run could not do its job (TellRunFailed), else a warning when its
// account counted problems, else information. Where the lock is refused, the constructor records
// why and the run's end, leaves that error, and throws RunRefused.
class ToolRun {
 public:
  // `tool` names the tool in the log ("Salvadex"); `logName` is the log's base name in the tool
  // folder ("salvadex" gives salvadex.log, moved aside to salvadex.old.log when it grows large).
  ToolRun(const std::wstring& tool, const std::wstring& logName);
  ~ToolRun();
  ToolRun(const ToolRun&) = delete;
  ToolRun& operator=(const ToolRun&) = delete;

  const std::wstring& toolFolder() const { return toolFolder_; }
  ToolLog& log() { return log_; }

 private:
  void TellAdministratorWhenFolderNotWritable();
  void EndWhenLockRefused();
  void EndArchiversLeftRunning();
  void LogHowTheLogWasOpened(const std::wstring& logName);
  void ReportRun(const std::wstring& endLine);
  friend void TellRunOfSessionEnd();
  friend void TellRunAccount(const std::wstring& line, const std::vector<std::wstring>& counts,
                             bool problems);
  friend void TellRunFailed(const std::wstring& line);

  std::wstring tool_;
  std::wstring toolFolder_;
  InstallationLock lock_;
  ToolLog log_;
  ULONGLONG start_ = ::GetTickCount64();
  // What the run's event says: the lines that closed the run, its counts, how it went.
  std::vector<std::wstring> closing_;
  std::vector<std::wstring> counts_;
  bool accounted_ = false;
  bool problems_ = false;
  bool failed_ = false;
};

// The closing account of this process's run, as its log says it in `line`: the text of the run's
// event, whose next insertion strings are `counts`, in the order the tool gives them; with
// `problems` the event is a warning. Safe from any thread; with no run under way it does nothing.
void TellRunAccount(const std::wstring& line, const std::vector<std::wstring>& counts,
                    bool problems);

// This process's run could not do its job (nothing to restore from, no archiver, an archive that
// fails), as its log says in `line` (or the account, when empty): the run's event is an error.
void TellRunFailed(const std::wstring& line = {});

// Called when Windows ends the session while this process's run is under way, after which
// Windows ends the process: the run's log says so, on the disk, and SessionEnding() turns true.
// Safe from any thread; with no run under way it only sets the flag.
void TellRunOfSessionEnd();

// True once the session is ending: a program the run started that ends now (the archiver gets
// its own end-of-session event and ends) was ended by the session's end, and what it left says
// nothing about the files it worked on. An archiver ended so is not an archive that failed.
bool SessionEnding();

// Asks Windows to tell this process of the end of the session before the programs it starts
// (whose level is the default), so the run hears of it before its archiver is ended.
// ("SetProcessShutdownParameters": higher levels are told first; 0x100-0x3FF are the
// applications'.)
constexpr DWORD kToolShutdownLevel = 0x380;
void HearOfSessionEndBeforeChildren();

}  // namespace kvx
