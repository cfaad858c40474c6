// Stands in for the archiver in tests: appends one record of how it was started to
// "probe-record.txt" in its own folder, then, for as long as a file "probe-hold" is in that
// folder, waits; then ends with the exit code that PROBE_EXIT_CODE names (0 when unset), after the
// archiver's closing line "Everything is Ok" when that code is 0.
//
// A record is UTF-8 lines: "command=", "folder=" (current folder), "flags=" and "show="
// (start-up record), "priority=" (priority class), "variable=" (KVX_PROBE_VARIABLE), "stdin="
// (what a read of standard input gave: "eof", "data" or "error", only when PROBE_READ_STDIN is
// set), then a line "end". With PROBE_OUTPUT set, its text is written to standard output and
// "error: " with it to standard error. With PROBE_HOLD_FILE set, it holds that file open without
// sharing from before its record until it ends, as a scanner that has a file open does; with
// PROBE_HOLD_SHARING set too, sharing what that number (CreateFileW's share mode) lets others do.
#include <windows.h>

#include <string>

namespace {

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

std::wstring Variable(const wchar_t* name) {
  wchar_t buffer[4096];
  const DWORD length = ::GetEnvironmentVariableW(name, buffer, 4096);
  return length > 0 && length < 4096 ? std::wstring(buffer, length) : std::wstring();
}

std::wstring OwnFolder() {
  wchar_t buffer[32768];
  std::wstring path(buffer, ::GetModuleFileNameW(nullptr, buffer, 32768));
  return path.substr(0, path.find_last_of(L'\\') + 1);
}

// What one read of standard input gives. A console nobody types into would block here.
std::string ReadInput() {
  char buffer[64];
  DWORD got = 0;
  if (!::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr)) {
    return ::GetLastError() == ERROR_BROKEN_PIPE ? "eof" : "error";
  }
  return got == 0 ? "eof" : "data";
}

void Write(DWORD stream, const std::string& text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(stream), text.data(), static_cast<DWORD>(text.size()), &written,
              nullptr);
}

// Appends one record with a single write, so a reader sees it whole or not yet (it counts a
// record only once its "end" line is complete). Readers share everything; a test's own open
// may still share less for a moment, which is waited out.
void AppendRecord(const std::wstring& path, const std::string& record) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      ::WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
      ::CloseHandle(file);
      return;
    }
    if (::GetLastError() != ERROR_SHARING_VIOLATION) return;
    ::Sleep(20);
  }
}

}  // namespace

int wmain() {
  const std::wstring held = Variable(L"PROBE_HOLD_FILE");
  const std::wstring sharingText = Variable(L"PROBE_HOLD_SHARING");
  const DWORD sharing = sharingText.empty() ? 0 : static_cast<DWORD>(std::stoul(sharingText));
  // Closed by the system when the probe ends.
  // The test looks, now and then, whether the file is held yet, through a handle of its own: an
  // open that shares nothing fails while that one is open, so it is tried again.
  for (int attempt = 0; !held.empty() && attempt < 3000; ++attempt) {
    if (::CreateFileW(held.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr) != INVALID_HANDLE_VALUE ||
        ::GetLastError() != ERROR_SHARING_VIOLATION) {
      break;
    }
    ::Sleep(10);
  }
  STARTUPINFOW startup{};
  ::GetStartupInfoW(&startup);
  wchar_t folder[32768];
  const DWORD folderLength = ::GetCurrentDirectoryW(32768, folder);

  std::string record;
  record += "command=" + Utf8(::GetCommandLineW()) + "\n";
  record += "folder=" + Utf8(std::wstring(folder, folderLength)) + "\n";
  record += "flags=" + std::to_string(startup.dwFlags) + "\n";
  record += "show=" + std::to_string(startup.wShowWindow) + "\n";
  record += "priority=" + std::to_string(::GetPriorityClass(::GetCurrentProcess())) + "\n";
  record += "variable=" + Utf8(Variable(L"KVX_PROBE_VARIABLE")) + "\n";
  if (!Variable(L"PROBE_READ_STDIN").empty()) record += "stdin=" + ReadInput() + "\n";
  record += "end\n";

  AppendRecord(OwnFolder() + L"probe-record.txt", record);
  const std::string output = Utf8(Variable(L"PROBE_OUTPUT"));
  if (!output.empty()) {
    Write(STD_OUTPUT_HANDLE, output + "\n");
    Write(STD_ERROR_HANDLE, "error: " + output + "\n");
  }
  while (::GetFileAttributesW((OwnFolder() + L"probe-hold").c_str()) != INVALID_FILE_ATTRIBUTES) {
    ::Sleep(20);
  }
  const std::wstring exitCode = Variable(L"PROBE_EXIT_CODE");
  const int code = exitCode.empty() ? 0 : std::stoi(exitCode);
  // A step of the archiver's that ended well closes with this line of its own.
  if (code == 0) Write(STD_OUTPUT_HANDLE, "Everything is Ok\n");
  return code;
}
