// The record of one run, appended to a text file in the tool folder for whoever has to find
// out afterwards what happened.
#pragma once

#include <windows.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/handles.h"

namespace kvx {

// A UTF-8 text file (with a byte-order mark, so Notepad reads it right) that each run appends
// to, a line at a time as the run goes, so a run cut short leaves what happened until then.
// Writing it never fails the job: a log that cannot be opened or written takes the lines and
// keeps nothing.
class ToolLog {
 public:
  // A log that keeps nothing.
  ToolLog() = default;
  // Opens `path` for appending. A log past `limitBytes` is first moved to `oldPath`, replacing
  // an older one there, and a new one is begun. A program that holds either file for a moment
  // is waited for as any held file is (common/held.h); a rotation that still fails leaves the
  // log where it is, to be appended to, and says why in rotationError().
  ToolLog(const std::wstring& path, const std::wstring& oldPath, ULONGLONG limitBytes);
  // Opens `path` for appending without ever moving it aside: for a line written while another
  // run may be writing the same log.
  explicit ToolLog(const std::wstring& path);
  // The record of a run that ended is put on the disk, so that a power cut after it keeps it.
  ~ToolLog();
  ToolLog(ToolLog&&) noexcept = default;
  ToolLog& operator=(ToolLog&&) noexcept = default;

  static constexpr ULONGLONG kDefaultLimit = 1024 * 1024;

  bool open() const { return file_.valid(); }
  DWORD error() const { return error_; }  // why it is not open
  // Why the log past its limit could not be moved aside (ERROR_SUCCESS when it was, or needed
  // not be).
  DWORD rotationError() const { return rotationError_; }
  // How long the open and the rotation waited for another program to let go of the files.
  DWORD heldWaitMs() const { return heldWaitMs_; }

  // One line, stamped with the local date and time and its offset from UTC. Lines may come from
  // more than one thread (the window's thread tells of the end of the session).
  void Line(std::wstring_view text);
  // What is written so far is put on the disk: before the process is ended from outside.
  void FlushToDisk();
  // Text that another program wrote, in the system's OEM code page unless `codePage` says
  // otherwise, as lines of their own behind `prefix`. A line split across calls is kept until
  // its end comes (or Flush).
  void Output(std::string_view bytes, std::wstring_view prefix, UINT codePage = CP_OEMCP);
  void FlushOutput(std::wstring_view prefix);

 private:
  void Open(const std::wstring& path);
  void Write(std::string_view utf8);

  static constexpr size_t kUnwrittenLimit = 256 * 1024;

  unique_hfile file_;
  DWORD error_ = ERROR_SUCCESS;
  DWORD rotationError_ = ERROR_SUCCESS;
  DWORD heldWaitMs_ = 0;
  std::unique_ptr<std::mutex> writing_ = std::make_unique<std::mutex>();
  std::string pending_;    // another program's output, up to its next line end
  std::string unwritten_;  // lines the file did not take yet
};

// The system's message for an error code, on one line, with the code: "Access is denied.
// (error 5)".
std::wstring ErrorText(DWORD error);

// Local time with its offset from UTC, ISO 8601's way: "2026-12-16 07:30:01 -03:00". The offset
// makes each line stand alone, through the hour that the end of daylight-saving time repeats.
std::wstring LocalTimestamp();
// `local` written so, `offsetMinutes` east of UTC (negative west of it).
std::wstring FormatTimestamp(const SYSTEMTIME& local, int offsetMinutes);

// A duration as "1.234 s".
std::wstring Seconds(ULONGLONG milliseconds);

std::string Utf8(std::wstring_view text);

// `bytes` in the code page `codePage` (CP_OEMCP, CP_UTF8, ...) as text.
std::wstring FromCodePage(std::string_view bytes, UINT codePage);

}  // namespace kvx
