#include "common/runner.h"

#include <windows.h>

#include <vector>

#include "common/handles.h"

namespace kvx {

bool ExecutarEAguardar(const std::wstring& commandLine) {
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION info{};

  // CreateProcessW may write into the command line, so it gets a copy of its own.
  std::vector<wchar_t> buffer(commandLine.begin(), commandLine.end());
  buffer.push_back(L'\0');

  const bool started = ::CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE,
                                        CREATE_NEW_PROCESS_GROUP | NORMAL_PRIORITY_CLASS, nullptr,
                                        nullptr, &startup, &info) != FALSE;
  if (!started) return false;

  const unique_process_information child(info);
  ::WaitForSingleObject(child.process(), INFINITE);
  return true;
}

}  // namespace kvx
