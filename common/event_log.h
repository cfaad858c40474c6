// The Windows event log: one event per run in the Application log, and the event a tool leaves
// when it could leave no log of its own. Each program carries the message table of these events
// (common/events.mc): the message of each is its first insertion string, the run's own words in
// the user's language, so the Event Viewer shows the text as it stands once an administrator has
// registered the source with the program as its message file (the tools write nothing to the
// registry). Unregistered, the viewer says it has no description for the event, then shows the
// insertion strings.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace kvx {

// The events' identifiers, as the message table has them.
constexpr DWORD kEventFolderNotWritable = 1;  // error: the tool could write neither lock nor log
constexpr DWORD kEventRunClean = 10;          // information: the run ended with no problem
constexpr DWORD kEventRunWithProblems = 11;   // warning: the run counted problems
constexpr DWORD kEventRunFailed = 12;         // error: the run could not do its job

// Reports an event of the source `source` ("Salvadex") in the Application log: `type` is
// EVENTLOG_INFORMATION_TYPE, EVENTLOG_WARNING_TYPE or EVENTLOG_ERROR_TYPE, `strings` its
// insertion strings in their order. Failing changes nothing.
void ReportToEventLog(const std::wstring& source, WORD type, DWORD id,
                      const std::vector<std::wstring>& strings);

// Reports `text` as the error kEventFolderNotWritable of the source `source`.
void ReportToEventLog(const std::wstring& source, const std::wstring& text);

}  // namespace kvx
