// Starts the command line that follows its own program's name suspended, and ends without
// letting it run or waiting for it: what a tool killed the moment it had created its archiver
// leaves, a process that never runs and whose parent is gone. Its exit code is the new process's
// id, or 0 when it could not be started.
#include <windows.h>

#include <string>
#include <vector>

namespace {

// This program's command line after its own program's name and the blanks that follow it.
std::wstring RestOfCommandLine() {
  const std::wstring line = ::GetCommandLineW();
  size_t at = 0;
  if (!line.empty() && line[0] == L'"') {
    at = line.find(L'"', 1);
    at = at == std::wstring::npos ? line.size() : at + 1;
  } else {
    at = line.find_first_of(L" \t");
    if (at == std::wstring::npos) at = line.size();
  }
  at = line.find_first_not_of(L" \t", at);
  return at == std::wstring::npos ? std::wstring() : line.substr(at);
}

}  // namespace

int wmain() {
  const std::wstring commandLine = RestOfCommandLine();
  std::vector<wchar_t> buffer(commandLine.begin(), commandLine.end());
  buffer.push_back(L'\0');
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE,
                        CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup,
                        &info)) {
    return 0;
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return static_cast<int>(info.dwProcessId);
}
