// What both tools do around their job: one run at a time per installation, and a log of it.
#pragma once

#include <windows.h>

#include <string>

#include "common/handles.h"
#include "common/log.h"

namespace kvx {

// The lock of one installation: a file in the tool folder held open without sharing, so a
// second run of either tool, from any logon session or over a share, waits until the first
// has ended. The system lets go of it when a process dies, so a killed run never blocks the
// next one.
class InstallationLock {
 public:
  // Takes the lock file at `path`, waiting for as long as another run holds it. Where the
  // file cannot be made at all (a tool folder nobody may write to) the run goes on without it.
  explicit InstallationLock(const std::wstring& path);

  bool held() const { return file_.valid(); }
  DWORD error() const { return error_; }  // why it is not held
  ULONGLONG waitedMs() const { return waitedMs_; }

 private:
  unique_hfile file_;
  DWORD error_ = 0;
  ULONGLONG waitedMs_ = 0;
};

// One run of a tool on the installation it stands in: takes the installation's lock, then
// opens the tool's log and records the run's start; records its end when it goes.
class ToolRun {
 public:
  // `tool` names the tool in the log ("Salvadex"); `logName` is the log's base name in the tool
  // folder ("salvadex" gives salvadex.log, moved aside to salvadex.old.log when it grows large).
  ToolRun(const std::wstring& tool, const std::wstring& logName);
  ~ToolRun();
  ToolRun(const ToolRun&) = delete;
  ToolRun& operator=(const ToolRun&) = delete;

  const std::wstring& toolFolder() const { return toolFolder_; }
  RunLog& log() { return log_; }

 private:
  void TellAdministratorWhenFolderNotWritable();

  std::wstring tool_;
  std::wstring toolFolder_;
  InstallationLock lock_;
  RunLog log_;
  ULONGLONG start_ = ::GetTickCount64();
};

}  // namespace kvx
