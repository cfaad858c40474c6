#include "common/event_log.h"

#include <windows.h>

#include "common/handles.h"

namespace kvx {

namespace {

// An event source (RegisterEventSourceW), closed with DeregisterEventSource.
struct event_source_traits {
  using pointer = HANDLE;
  static pointer invalid() noexcept { return nullptr; }
  static bool is_valid(pointer h) noexcept { return h != nullptr; }
  static void close(pointer h) noexcept { ::DeregisterEventSource(h); }
};

using unique_event_source = unique_any<event_source_traits>;

}  // namespace

void ReportToEventLog(const std::wstring& source, const std::wstring& text) {
  const unique_event_source log(::RegisterEventSourceW(nullptr, source.c_str()));
  if (!log) return;
  const wchar_t* strings[] = {text.c_str()};
  constexpr DWORD kEventId = 1;
  ::ReportEventW(log.get(), EVENTLOG_ERROR_TYPE, 0, kEventId, nullptr, 1, 0, strings, nullptr);
}

}  // namespace kvx
