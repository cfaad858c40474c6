// The Windows event log, where an administrator looks when a tool could leave no log of its own.
#pragma once

#include <string>

namespace kvx {

// Reports `text` as an error of the source `source` ("Salvadex") in the Application log. The
// source is not registered (the tools write nothing to the registry), so the Event Viewer says
// it has no description for the event and then shows the text. Failing changes nothing.
void ReportToEventLog(const std::wstring& source, const std::wstring& text);

}  // namespace kvx
