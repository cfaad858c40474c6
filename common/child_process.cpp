#include "common/child_process.h"

#include <memory>
#include <vector>

#include "common/handles.h"

namespace kvx {

namespace {

// A handle the child may inherit: only what the handle list names is passed on.
unique_hfile OpenNullDevice(DWORD access) {
  SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
  return unique_hfile(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inheritable, OPEN_EXISTING, 0, nullptr));
}

// The attribute list that limits inheritance to `handles`; it must outlive CreateProcessW.
class HandleListAttribute {
 public:
  explicit HandleListAttribute(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    list_ = list;
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  ~HandleListAttribute() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  HandleListAttribute(const HandleListAttribute&) = delete;
  HandleListAttribute& operator=(const HandleListAttribute&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Hands whatever the pipe holds to `output`, without waiting for more.
void Drain(HANDLE pipe, const OutputSink& output) {
  char buffer[16384];
  DWORD available = 0;
  while (::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
    DWORD got = 0;
    if (!::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) || got == 0) return;
    output(std::string_view(buffer, got));
  }
}

// Waits for the child, copying its output as it comes. The pipe is only ever read when it
// holds something, so whatever else may hold its writing end cannot stall the wait.
void WaitForChild(HANDLE process, HANDLE pipe, const OutputSink& output) {
  if (!pipe) {
    ::WaitForSingleObject(process, INFINITE);
    return;
  }
  constexpr DWORD kPollMs = 15;
  while (::WaitForSingleObject(process, kPollMs) == WAIT_TIMEOUT) Drain(pipe, output);
  Drain(pipe, output);
}

// The job that holds this process's children. Its only handle is this process's, never closed
// but by the system when the process ends, however it ends (killed from the task manager, a
// logoff): then the job ends every child still in it, as a child would not otherwise.
struct ToolJob {
  HANDLE handle = nullptr;
  DWORD error = 0;  // why there is none
};

ToolJob MakeToolJob() {
  ToolJob job;
  job.handle = ::CreateJobObjectW(nullptr, nullptr);
  if (job.handle == nullptr) {
    job.error = ::GetLastError();
    return job;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.handle, JobObjectExtendedLimitInformation, &limits,
                                 sizeof(limits))) {
    job.error = ::GetLastError();
    ::CloseHandle(job.handle);
    job.handle = nullptr;
  }
  return job;
}

const ToolJob& TheToolJob() {
  static const ToolJob job = MakeToolJob();
  return job;
}

// Puts the child, started suspended, in the tool's job, then lets it run. A tool that itself
// runs in a job that allows no other (Windows 7 has no nested jobs) runs its child unbound.
bool BindAndResume(const PROCESS_INFORMATION& info, ChildRun& run) {
  const ToolJob& job = TheToolJob();
  run.bound = job.handle != nullptr && ::AssignProcessToJobObject(job.handle, info.hProcess);
  if (!run.bound) run.unboundError = job.handle != nullptr ? ::GetLastError() : job.error;
  if (::ResumeThread(info.hThread) != static_cast<DWORD>(-1)) return true;
  run.error = ::GetLastError();
  ::TerminateProcess(info.hProcess, 1);
  return false;
}

// Starts `commandLine` hidden with `writer`, which must be inheritable, as its standard output
// and error, and the null device as its input; `info` holds the child when it started.
bool StartHidden(const std::wstring& commandLine, HANDLE writer, ChildRun& run,
                 PROCESS_INFORMATION& info) {
  const unique_hfile input = OpenNullDevice(GENERIC_READ);
  std::vector<HANDLE> inherited;
  for (HANDLE handle : {input.get(), writer}) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) inherited.push_back(handle);
  }
  const HandleListAttribute attribute(inherited);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = writer;
  startup.StartupInfo.hStdError = writer;
  startup.lpAttributeList = attribute.get();
  // Without the list nothing is inherited rather than everything inheritable.
  const BOOL inherit = attribute.get() != nullptr && !inherited.empty();
  DWORD flags = CREATE_NEW_PROCESS_GROUP | NORMAL_PRIORITY_CLASS | CREATE_SUSPENDED;
  if (attribute.get() != nullptr) flags |= EXTENDED_STARTUPINFO_PRESENT;

  // CreateProcessW may write into the command line, so it gets a copy of its own.
  std::vector<wchar_t> buffer(commandLine.begin(), commandLine.end());
  buffer.push_back(L'\0');
  run.started = ::CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, inherit, flags, nullptr,
                                 nullptr, &startup.StartupInfo, &info) != FALSE;
  if (!run.started) {
    run.error = ::GetLastError();
    return false;
  }
  if (!BindAndResume(info, run)) {
    const unique_process_information abandoned(info);
    run.started = false;
  }
  return run.started;
}

}  // namespace

ChildRun RunHidden(const std::wstring& commandLine, const OutputSink& output) {
  ChildRun run;
  unique_hfile reader;
  unique_hfile writer;
  if (output) {
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (::CreatePipe(&readEnd, &writeEnd, &inheritable, 65536)) {
      reader.reset(readEnd);
      writer.reset(writeEnd);
      ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    }
  }
  if (!writer) writer = OpenNullDevice(GENERIC_WRITE);

  PROCESS_INFORMATION info{};
  const ULONGLONG start = ::GetTickCount64();
  if (!StartHidden(commandLine, writer.get(), run, info)) return run;
  // The child holds its own writing end now: with ours closed, the pipe ends with the child.
  writer.reset();
  const unique_process_information child(info);
  WaitForChild(child.process(), reader.valid() ? reader.get() : nullptr, output);
  ::GetExitCodeProcess(child.process(), &run.exitCode);
  run.milliseconds = static_cast<DWORD>(::GetTickCount64() - start);
  return run;
}

ChildRun RunHiddenInto(const std::wstring& commandLine, HANDLE file) {
  ChildRun run;
  ::SetHandleInformation(file, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  PROCESS_INFORMATION info{};
  const ULONGLONG start = ::GetTickCount64();
  const bool started = StartHidden(commandLine, file, run, info);
  ::SetHandleInformation(file, HANDLE_FLAG_INHERIT, 0);
  if (!started) return run;
  const unique_process_information child(info);
  ::WaitForSingleObject(child.process(), INFINITE);
  ::GetExitCodeProcess(child.process(), &run.exitCode);
  run.milliseconds = static_cast<DWORD>(::GetTickCount64() - start);
  return run;
}

bool ExecutarEAguardar(const std::wstring& commandLine) { return RunHidden(commandLine).started; }

}  // namespace kvx
