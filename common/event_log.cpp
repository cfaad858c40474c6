#include "common/event_log.h"

#include <windows.h>

namespace kvx {

void ReportToEventLog(const std::wstring& source, const std::wstring& text) {
  const HANDLE log = ::RegisterEventSourceW(nullptr, source.c_str());
  if (log == nullptr) return;
  const wchar_t* strings[] = {text.c_str()};
  constexpr DWORD kEventId = 1;
  ::ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, kEventId, nullptr, 1, 0, strings, nullptr);
  ::DeregisterEventSource(log);
}

}  // namespace kvx
