#include "common/event_log.h"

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

void ReportToEventLog(const std::wstring& source, WORD type, DWORD id,
                      const std::vector<std::wstring>& strings) {
  const unique_event_source log(::RegisterEventSourceW(nullptr, source.c_str()));
  if (!log) return;
  std::vector<const wchar_t*> inserts;
  for (const std::wstring& text : strings) inserts.push_back(text.c_str());
  ::ReportEventW(log.get(), type, 0, id, nullptr, static_cast<WORD>(inserts.size()), 0,
                 inserts.data(), nullptr);
}

void ReportToEventLog(const std::wstring& source, const std::wstring& text) {
  ReportToEventLog(source, EVENTLOG_ERROR_TYPE, kEventFolderNotWritable, {text});
}

}  // namespace kvx
