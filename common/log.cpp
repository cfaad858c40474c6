#include "common/log.h"

#include <cstdio>

#include "common/durable.h"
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

RunLog::RunLog(const std::wstring& path, const std::wstring& oldPath, ULONGLONG limitBytes) {
  if (SizeOf(path) > limitBytes) {
    ::MoveFileExW(ApiPath(path).c_str(), ApiPath(oldPath).c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  // Others may read the log while a run writes it.
  file_.reset(::CreateFileW(ApiPath(path).c_str(), FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file_) error_ = ::GetLastError();
  LARGE_INTEGER size{};
  if (file_ && ::GetFileSizeEx(file_.get(), &size) && size.QuadPart == 0) Write("\xEF\xBB\xBF");
}

RunLog::~RunLog() {
  if (file_) FlushToDisk({file_.get()});
}

void RunLog::Write(std::string_view utf8) {
  if (!file_) return;
  // What a full disk refused is written with the next line that finds room, so the lines of a
  // run that filled its disk arrive once the run has freed it again.
  if (unwritten_.size() + utf8.size() > kUnwrittenLimit) unwritten_.clear();
  unwritten_.append(utf8);
  DWORD written = 0;
  ::WriteFile(file_.get(), unwritten_.data(), static_cast<DWORD>(unwritten_.size()), &written,
              nullptr);
  unwritten_.erase(0, written);
}

void RunLog::Line(std::wstring_view text) {
  if (!file_) return;
  Write(Utf8(LocalTimestamp() + L"  " + std::wstring(text) + L"\r\n"));
}

void RunLog::Output(std::string_view bytes, std::wstring_view prefix, UINT codePage) {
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

void RunLog::FlushOutput(std::wstring_view prefix) {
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

std::wstring LocalTimestamp() {
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  wchar_t text[32];
  std::swprintf(text, 32, L"%04u-%02u-%02u %02u:%02u:%02u", now.wYear, now.wMonth, now.wDay,
                now.wHour, now.wMinute, now.wSecond);
  return text;
}

std::wstring Seconds(ULONGLONG milliseconds) {
  wchar_t text[32];
  std::swprintf(text, 32, L"%llu.%03llu s", milliseconds / 1000, milliseconds % 1000);
  return text;
}

}  // namespace kvx
