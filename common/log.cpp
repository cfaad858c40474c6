#include "common/log.h"

#include <cstdio>

#include "common/durable.h"
#include "common/held.h"
#include "common/paths.h"
#include "common/phrases.h"

namespace kvx {

namespace {

ULONGLONG SizeOf(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(ApiPath(path).c_str(), GetFileExInfoStandard, &data)) return 0;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return 0;
  return (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace

std::string Utf8(std::wstring_view text) {
  if (text.empty()) return std::string();
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

ToolLog::ToolLog(const std::wstring& path, const std::wstring& oldPath, ULONGLONG limitBytes) {
  if (SizeOf(path) > limitBytes) {
    const std::wstring from = ApiPath(path);
    const std::wstring to = ApiPath(oldPath);
    rotationError_ = RetryWhileHeld(
        [&] {
          return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)
                     ? ERROR_SUCCESS
                     : ::GetLastError();
        },
        &heldWaitMs_);
  }
  Open(path);
}

ToolLog::ToolLog(const std::wstring& path) { Open(path); }

void ToolLog::Open(const std::wstring& path) {
  const std::wstring apiPath = ApiPath(path);
  DWORD waitedMs = 0;
  error_ = RetryWhileHeld(
      [&] {
        // Others may read the log while a run writes it.
        file_.reset(::CreateFileW(apiPath.c_str(), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        return file_ ? ERROR_SUCCESS : ::GetLastError();
      },
      &waitedMs);
  heldWaitMs_ += waitedMs;
  LARGE_INTEGER size{};
  if (file_ && ::GetFileSizeEx(file_.get(), &size) && size.QuadPart == 0) Write("\xEF\xBB\xBF");
}

ToolLog::~ToolLog() { FlushToDisk(); }

void ToolLog::FlushToDisk() {
  if (!file_) return;
  const std::lock_guard<std::mutex> hold(*writing_);
  kvx::FlushToDisk({file_.get()});
}

void ToolLog::Write(std::string_view utf8) {
  if (!file_) return;
  const std::lock_guard<std::mutex> hold(*writing_);
  // What a full disk refused is written with the next line that finds room, so the lines of a
  // run that filled its disk arrive once the run has freed it again.
  if (unwritten_.size() + utf8.size() > kUnwrittenLimit) unwritten_.clear();
  unwritten_.append(utf8);
  DWORD written = 0;
  ::WriteFile(file_.get(), unwritten_.data(), static_cast<DWORD>(unwritten_.size()), &written,
              nullptr);
  unwritten_.erase(0, written);
}

void ToolLog::Line(std::wstring_view text) {
  if (!file_) return;
  Write(Utf8(LocalTimestamp() + L"  " + std::wstring(text) + L"\r\n"));
}

void ToolLog::Output(std::string_view bytes, std::wstring_view prefix, UINT codePage) {
  pending_.append(bytes);
  size_t from = 0;
  for (size_t end = pending_.find('\n'); end != std::string::npos;
       end = pending_.find('\n', from)) {
    std::string_view line(pending_.data() + from, end - from);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Write(Utf8(std::wstring(prefix) + FromCodePage(line, codePage) + L"\r\n"));
    from = end + 1;
  }
  pending_.erase(0, from);
}

void ToolLog::FlushOutput(std::wstring_view prefix) {
  if (!pending_.empty()) Output("\n", prefix);
}

std::wstring ErrorText(DWORD error) {
  wchar_t* message = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<LPWSTR>(&message), 0, nullptr);
  std::wstring text = length > 0 ? std::wstring(message, length) : std::wstring();
  if (message != nullptr) ::LocalFree(message);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  if (text.empty()) text = Say(Phrase::kUnknownError);
  return text + L" " + Say(Phrase::kErrorCode, {std::to_wstring(error)});
}

std::wstring FromCodePage(std::string_view bytes, UINT codePage) {
  if (bytes.empty()) return std::wstring();
  const int size =
      ::MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring text(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(),
                        size);
  return text;
}

namespace {

// Minutes east of UTC that `local` is from `utc`.
int OffsetMinutes(const SYSTEMTIME& utc, const SYSTEMTIME& local) {
  FILETIME utcTime{};
  FILETIME localTime{};
  ::SystemTimeToFileTime(&utc, &utcTime);
  ::SystemTimeToFileTime(&local, &localTime);
  const auto ticks = [](const FILETIME& time) {
    return static_cast<LONGLONG>((static_cast<ULONGLONG>(time.dwHighDateTime) << 32) |
                                 time.dwLowDateTime);
  };
  constexpr LONGLONG kTicksPerMinute = 60LL * 10000000LL;
  // Rounded to the minute: both times come from one reading of the clock, so they differ by
  // whole minutes.
  const LONGLONG difference = ticks(localTime) - ticks(utcTime);
  return static_cast<int>((difference + (difference < 0 ? -1 : 1) * kTicksPerMinute / 2) /
                          kTicksPerMinute);
}

}  // namespace

std::wstring FormatTimestamp(const SYSTEMTIME& local, int offsetMinutes) {
  const wchar_t sign = offsetMinutes < 0 ? L'-' : L'+';
  const int magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  wchar_t text[40];
  std::swprintf(text, 40, L"%04u-%02u-%02u %02u:%02u:%02u %lc%02d:%02d", local.wYear, local.wMonth,
                local.wDay, local.wHour, local.wMinute, local.wSecond, sign, magnitude / 60,
                magnitude % 60);
  return text;
}

// The local time is derived from one reading of UTC, with the rule of the time zone for that
// moment, so the time and its offset always belong together.
std::wstring LocalTimestamp() {
  SYSTEMTIME utc{};
  ::GetSystemTime(&utc);
  utc.wMilliseconds = 0;
  SYSTEMTIME local{};
  if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return FormatTimestamp(utc, 0);
  return FormatTimestamp(local, OffsetMinutes(utc, local));
}

std::wstring Seconds(ULONGLONG milliseconds) {
  wchar_t text[32];
  std::swprintf(text, 32, L"%llu.%03llu s", milliseconds / 1000, milliseconds % 1000);
  return text;
}

}  // namespace kvx
