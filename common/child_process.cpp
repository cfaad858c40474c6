#include "common/child_process.h"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <tlhelp32.h>
#include <winternl.h>

#include "common/handles.h"
#include "common/paths.h"

namespace kvx {

namespace {

// A handle the child may inherit: only what the handle list names is passed on.
unique_hfile OpenNullDevice(DWORD access) {
  SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
  return unique_hfile(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inheritable, OPEN_EXISTING, 0, nullptr));
}

// Named here: mingw-w64 offers them only to builds for Windows 8 (10 for the job list) and later.
// PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY and PROC_THREAD_ATTRIBUTE_JOB_LIST:
constexpr DWORD_PTR kMitigationPolicyAttribute = 0x00020007;
constexpr DWORD_PTR kJobListAttribute = 0x0002000D;
constexpr DWORD kBreakawayAllowed =
    0x00000800 | 0x00001000;  // JOB_OBJECT_LIMIT_(SILENT_)BREAKAWAY_OK
// PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_PREFER_SYSTEM32_ALWAYS_ON: the child loads the
// system's DLLs from System32 before its own folder, where whoever may write Utils could plant
// one; what SetDefaultDllDirectories gives the tools themselves.
constexpr unsigned long long kPreferSystem32Images = 0x1ULL << 60;

// The attributes of one start: the handles it may inherit (only those are passed on) and, when
// asked, the mitigation policy applied to it from its creation and the job it is created in.
// They must outlive CreateProcessW. A system that lacks an attribute refuses it here already.
class StartAttributes {
 public:
  StartAttributes(std::vector<HANDLE> handles, const Mitigations& mitigations, HANDLE job)
      : handles_(std::move(handles)), mitigations_(mitigations), job_(job) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, kMostAttributes, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, kMostAttributes, 0, &size)) return;
    list_ = list;
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
      return;
    }
    if (job_ != nullptr) {
      inJob_ = ::UpdateProcThreadAttribute(list_, 0, kJobListAttribute, &job_, sizeof(job_),
                                           nullptr, nullptr) != FALSE;
    }
    if (mitigations_.empty()) return;
    mitigated_ = ::UpdateProcThreadAttribute(
                     list_, 0, kMitigationPolicyAttribute, mitigations_.data(),
                     mitigations_.size() * sizeof(mitigations_[0]), nullptr, nullptr) != FALSE;
    if (!mitigated_) mitigationError_ = ::GetLastError();
  }
  ~StartAttributes() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  StartAttributes(const StartAttributes&) = delete;
  StartAttributes& operator=(const StartAttributes&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }
  bool mitigated() const { return mitigated_; }
  DWORD mitigationError() const { return mitigationError_; }
  // The job was taken into the list: the child is to be created in it.
  bool inJob() const { return inJob_; }

 private:
  static constexpr DWORD kMostAttributes = 3;
  std::vector<HANDLE> handles_;
  Mitigations mitigations_;
  HANDLE job_;
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool mitigated_ = false;
  DWORD mitigationError_ = 0;
  bool inJob_ = false;
};

ULONGLONG Ticks(const FILETIME& time) {
  return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// The CPU time of every thread of the process `id` now running: Wine keeps no accounting for
// jobs, and no true times of another process, but each thread's times it reads from the system.
ULONGLONG ThreadsTime(DWORD id) {
  const unique_hfile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return 0;
  ULONGLONG total = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Thread32First(snapshot.get(), &entry); more;
       more = ::Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID != id) continue;
    const unique_handle thread(
        ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID));
    FILETIME created{};
    FILETIME ended{};
    FILETIME kernel{};
    FILETIME user{};
    if (thread && ::GetThreadTimes(thread.get(), &created, &ended, &kernel, &user)) {
      total += Ticks(kernel) + Ticks(user);
    }
  }
  return total;
}

// What a child has done so far: the CPU time of each of its threads and, where the system keeps
// them for the job (Windows), the job's CPU time and its reads and writes. A child that is busy
// moves at least one of them; one that waits for ever on a stalled share, or that is stopped,
// moves none. Wine's times of another process are no measure of it: they grow while it is
// stopped.
struct Footprint {
  ULONGLONG threadsTime = 0;
  ULONGLONG jobTime = 0;
  ULONGLONG jobTransfers = 0;
  ULONGLONG jobOperations = 0;
  bool operator==(const Footprint& other) const {
    return threadsTime == other.threadsTime && jobTime == other.jobTime &&
           jobTransfers == other.jobTransfers && jobOperations == other.jobOperations;
  }
};

Footprint FootprintOf(const PROCESS_INFORMATION& child, HANDLE job) {
  Footprint footprint;
  footprint.threadsTime = ThreadsTime(child.dwProcessId);
  JOBOBJECT_BASIC_AND_IO_ACCOUNTING_INFORMATION accounting{};
  if (job != nullptr && ::QueryInformationJobObject(job, JobObjectBasicAndIoAccountingInformation,
                                                    &accounting, sizeof(accounting), nullptr)) {
    const JOBOBJECT_BASIC_ACCOUNTING_INFORMATION& basic = accounting.BasicInfo;
    const IO_COUNTERS& io = accounting.IoInfo;
    footprint.jobTime = static_cast<ULONGLONG>(basic.TotalUserTime.QuadPart) +
                        static_cast<ULONGLONG>(basic.TotalKernelTime.QuadPart);
    footprint.jobTransfers = io.ReadTransferCount + io.WriteTransferCount + io.OtherTransferCount;
    footprint.jobOperations =
        io.ReadOperationCount + io.WriteOperationCount + io.OtherOperationCount;
  }
  return footprint;
}

// Looks at a running child now and then; tells when it has shown no progress for
// kNoProgressLimitMs.
class ProgressWatch {
 public:
  ProgressWatch(const PROCESS_INFORMATION& child, HANDLE job)
      : child_(child),
        job_(job),
        last_(FootprintOf(child, job)),
        since_(::GetTickCount64()),
        lookedAt_(since_) {}

  // Output the child wrote is progress.
  void Wrote() { since_ = ::GetTickCount64(); }

  // True once the child has stood still past the limit; looks at most once a second.
  bool Stalled() {
    const ULONGLONG now = ::GetTickCount64();
    if (now - lookedAt_ < kLookEveryMs) return false;
    lookedAt_ = now;
    const Footprint footprint = FootprintOf(child_, job_);
    if (!(footprint == last_)) {
      last_ = footprint;
      since_ = now;
    }
    return now - since_ >= kNoProgressLimitMs;
  }

  static constexpr DWORD kLookEveryMs = 1000;

 private:
  const PROCESS_INFORMATION& child_;
  HANDLE job_;
  Footprint last_;
  ULONGLONG since_;
  ULONGLONG lookedAt_;
};

// Ends a child that stalled: through the job that holds it, which ends whatever it started
// too, or alone where it is not in one; then waits for its end, which the system sees through.
void EndStalled(const PROCESS_INFORMATION& child, HANDLE job, ChildOutcome& run) {
  if (!(job != nullptr && run.bound && ::TerminateJobObject(job, kStalledExitCode))) {
    ::TerminateProcess(child.hProcess, kStalledExitCode);
  }
  ::WaitForSingleObject(child.hProcess, INFINITE);
  run.stalled = true;
}

// Hands whatever the pipe holds to `output`, without waiting for more; true when it held some.
bool Drained(HANDLE pipe, const OutputSink& output) {
  bool some = false;
  char buffer[16384];
  DWORD available = 0;
  while (::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
    DWORD got = 0;
    if (!::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) || got == 0) return some;
    output(std::string_view(buffer, got));
    some = true;
  }
  return some;
}

// Waits for the child, copying its output as it comes and giving `meanwhile` its steps, and
// ends it once it shows no progress past the limit. The pipe is only ever read when it holds
// something, so whatever else may hold its writing end cannot stall the wait.
void WaitForChild(const PROCESS_INFORMATION& child, HANDLE job, HANDLE pipe,
                  const OutputSink& output, const Meanwhile& meanwhile, ChildOutcome& run) {
  constexpr DWORD kPollMs = 15;
  ProgressWatch watch(child, job);
  bool busy = static_cast<bool>(meanwhile);
  // While output flows the pipe is read again at once: the child waits on a full pipe.
  bool flowing = false;
  for (;;) {
    busy = busy && meanwhile();
    const DWORD wait = busy || flowing ? 0 : (pipe ? kPollMs : ProgressWatch::kLookEveryMs);
    if (::WaitForSingleObject(child.hProcess, wait) != WAIT_TIMEOUT) break;
    flowing = pipe && Drained(pipe, output);
    if (flowing) watch.Wrote();
    if (watch.Stalled()) {
      EndStalled(child, job, run);
      break;
    }
  }
  if (pipe) Drained(pipe, output);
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

std::atomic<JobEntry>& EntryNow() {
  static std::atomic<JobEntry> entry{JobEntry::kNested};
  return entry;
}

std::atomic<bool>& JobAtCreationNow() {
  static std::atomic<bool> ask{false};
  return ask;
}

Mitigations& MitigationsNow() {
  static Mitigations mitigations = DefaultChildMitigations();
  return mitigations;
}

// Whether the job this process runs in, if any, lets its children leave it (the Program
// Compatibility Assistant's job on Windows 7 does).
bool OuterJobAllowsBreakaway() {
  BOOL inJob = FALSE;
  if (!::IsProcessInJob(::GetCurrentProcess(), nullptr, &inJob) || !inJob) return false;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  return ::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits,
                                     sizeof(limits), nullptr) &&
         (limits.BasicLimitInformation.LimitFlags & kBreakawayAllowed) != 0;
}

// How one start is asked of the system.
struct StartRequest {
  Mitigations mitigations;
  bool breakaway = false;
  HANDLE job = nullptr;  // the job to create the child in, if any
};

// Creates the child suspended; false with `error` when the system refuses.
bool CreateSuspended(const std::wstring& commandLine, HANDLE input, HANDLE writer,
                     const StartRequest& request, ChildOutcome& run, PROCESS_INFORMATION& info,
                     DWORD& error) {
  std::vector<HANDLE> inherited;
  for (HANDLE handle : {input, writer}) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) inherited.push_back(handle);
  }
  const StartAttributes attributes(inherited, request.mitigations, request.job);
  run.mitigated = attributes.mitigated();
  run.mitigationError = attributes.mitigationError();
  if (request.job != nullptr && attributes.get() != nullptr && !attributes.inJob()) {
    AskJobAtCreation(false);
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = writer;
  startup.StartupInfo.hStdError = writer;
  startup.lpAttributeList = attributes.get();
  // Without the list nothing is inherited rather than everything inheritable.
  const BOOL inherit = attributes.get() != nullptr && !inherited.empty();
  DWORD flags = CREATE_NEW_PROCESS_GROUP | NORMAL_PRIORITY_CLASS | CREATE_SUSPENDED;
  if (attributes.get() != nullptr) flags |= EXTENDED_STARTUPINFO_PRESENT;
  if (request.breakaway) flags |= CREATE_BREAKAWAY_FROM_JOB;

  // CreateProcessW may write into the command line, so it gets a copy of its own.
  std::vector<wchar_t> buffer(commandLine.begin(), commandLine.end());
  buffer.push_back(L'\0');
  if (::CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, inherit, flags, nullptr, nullptr,
                       &startup.StartupInfo, &info)) {
    return true;
  }
  error = ::GetLastError();
  return false;
}

// Creates the child suspended as `request` asks, or, where the system refuses a part of it, as
// it can: without leaving a job that allows no breakaway (access denied), without the job it was
// to be created in (a job this tool runs in that allows no job inside it refuses it), without
// the mitigation policy a Windows that lacks it refuses (an invalid parameter, or not
// supported). A job refused once is not asked again.
bool StartSuspended(const std::wstring& commandLine, HANDLE input, HANDLE writer,
                    StartRequest request, ChildOutcome& run, PROCESS_INFORMATION& info) {
  bool jobRefused = false;
  for (;;) {
    DWORD error = 0;
    if (CreateSuspended(commandLine, input, writer, request, run, info, error)) {
      if (jobRefused) AskJobAtCreation(false);
      return true;
    }
    const bool policyRefused = error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED;
    if (request.breakaway && error == ERROR_ACCESS_DENIED) {
      request.breakaway = false;
    } else if (request.job != nullptr) {
      request.job = nullptr;
      jobRefused = true;
    } else if (run.mitigated && policyRefused) {
      request.mitigations.clear();
      run.mitigationError = error;
    } else {
      run.error = error;
      run.mitigated = false;
      return false;
    }
  }
}

// The job to create a child in, where the system is asked for that.
HANDLE JobAtCreation() { return JobAtCreationAsked() ? TheToolJob().handle : nullptr; }

// Puts the child, started suspended, in the tool's job, unless it was created there; false when
// it could not join. Whether it is in the job is read back, never taken from the request: a
// system may take an attribute it does not apply.
bool Bind(const PROCESS_INFORMATION& info, ChildOutcome& run) {
  const ToolJob& job = TheToolJob();
  BOOL inJob = FALSE;
  run.boundAtCreation =
      job.handle != nullptr && ::IsProcessInJob(info.hProcess, job.handle, &inJob) && inJob;
  run.bound = run.boundAtCreation ||
              (job.handle != nullptr && ::AssignProcessToJobObject(job.handle, info.hProcess));
  if (!run.bound) run.unboundError = job.handle != nullptr ? ::GetLastError() : job.error;
  return run.bound;
}

bool Resume(const PROCESS_INFORMATION& info, ChildOutcome& run) {
  if (::ResumeThread(info.hThread) != static_cast<DWORD>(-1)) return true;
  run.error = ::GetLastError();
  ::TerminateProcess(info.hProcess, 1);
  return false;
}

// Starts `commandLine` hidden with `writer`, which must be inheritable, as its standard output
// and error, and the null device as its input, bound to the tool's job before it runs (from its
// creation where the system can); `info` holds the child when it started. A tool inside a job
// that allows no job inside it (Windows 7 has no nested jobs) but lets its children leave starts
// the child out of that job and into its own, from then on for every child; one whose job allows
// neither runs it unbound.
bool StartHidden(const std::wstring& commandLine, HANDLE writer, ChildOutcome& run,
                 PROCESS_INFORMATION& info) {
  const unique_hfile input = OpenNullDevice(GENERIC_READ);
  StartRequest request{ChildMitigations(), ChildJobEntry() == JobEntry::kBreakaway,
                       JobAtCreation()};
  if (!StartSuspended(commandLine, input.get(), writer, request, run, info)) return false;
  if (!Bind(info, run) && !request.breakaway && TheToolJob().handle != nullptr &&
      OuterJobAllowsBreakaway()) {
    ::TerminateProcess(info.hProcess, 1);  // suspended: it never ran
    const unique_process_information abandoned(info);
    UseChildJobEntry(JobEntry::kBreakaway);
    request.breakaway = true;
    request.job = JobAtCreation();
    if (!StartSuspended(commandLine, input.get(), writer, request, run, info)) return false;
    Bind(info, run);
  }
  run.started = Resume(info, run);
  if (!run.started) {
    const unique_process_information abandoned(info);
  }
  return run.started;
}

}  // namespace

Mitigations DefaultChildMitigations() { return {kPreferSystem32Images}; }

const Mitigations& ChildMitigations() { return MitigationsNow(); }

void AskChildMitigations(Mitigations mitigations) { MitigationsNow() = std::move(mitigations); }

JobEntry ChildJobEntry() { return EntryNow().load(); }

void UseChildJobEntry(JobEntry entry) { EntryNow().store(entry); }

bool JobAtCreationAsked() { return JobAtCreationNow().load(); }

void AskJobAtCreation(bool ask) { JobAtCreationNow().store(ask); }

ChildOutcome StartHiddenAndWait(const std::wstring& commandLine, const OutputSink& output,
                                const Meanwhile& meanwhile) {
  ChildOutcome run;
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
  WaitForChild(info, TheToolJob().handle, reader.valid() ? reader.get() : nullptr, output,
               meanwhile, run);
  ::GetExitCodeProcess(child.process(), &run.exitCode);
  run.milliseconds = static_cast<DWORD>(::GetTickCount64() - start);
  return run;
}

ChildOutcome StartHiddenAndWaitInto(const std::wstring& commandLine, HANDLE file) {
  ChildOutcome run;
  ::SetHandleInformation(file, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  PROCESS_INFORMATION info{};
  const ULONGLONG start = ::GetTickCount64();
  const bool started = StartHidden(commandLine, file, run, info);
  ::SetHandleInformation(file, HANDLE_FLAG_INHERIT, 0);
  if (!started) return run;
  const unique_process_information child(info);
  WaitForChild(info, TheToolJob().handle, nullptr, nullptr, nullptr, run);
  ::GetExitCodeProcess(child.process(), &run.exitCode);
  run.milliseconds = static_cast<DWORD>(::GetTickCount64() - start);
  return run;
}

namespace {

// The exit code a process ended by EndProcessesOf reports: 7-Zip's own for a run stopped.
constexpr UINT kEndedExitCode = 255;

// Named here: mingw-w64's headers lack them. ProcessCommandLineInformation answers from Windows
// 8.1 on, for a process of either width.
constexpr PROCESSINFOCLASS kCommandLineInformation = static_cast<PROCESSINFOCLASS>(60);
constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);

// A path without the extended-length prefix, as the system names a file elsewhere.
std::wstring WithoutPrefix(const std::wstring& path) {
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + path.substr(8);
  if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
  return path;
}

// The path of the file at `path` once links, substituted drives and short names are resolved,
// its volume named by its device; empty when the file cannot be opened.
std::wstring FinalPath(const std::wstring& path) {
  const unique_hfile file(::CreateFileW(ApiPath(WithoutPrefix(path)).c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) return std::wstring();
  std::vector<wchar_t> buffer(32768);
  const DWORD length =
      ::GetFinalPathNameByHandleW(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_NT);
  return length > 0 && length < buffer.size() ? std::wstring(buffer.data(), length)
                                              : std::wstring();
}

// The program file of `process`, as the system names it; empty when it cannot be told.
std::wstring ImageOf(HANDLE process) {
  std::vector<wchar_t> buffer(32768);
  DWORD length = static_cast<DWORD>(buffer.size());
  if (!::QueryFullProcessImageNameW(process, 0, buffer.data(), &length)) return std::wstring();
  return std::wstring(buffer.data(), length);
}

// One program file: its path as named and, where it can be opened, which file it is on its volume
// and its final path.
class ProgramFile {
 public:
  explicit ProgramFile(const std::wstring& path)
      : path_(WithoutPrefix(path)), identity_(IdentityOf(path_)), final_(FinalPath(path_)) {}

  // Whether `other` is this file. Where both can be opened: the same file (in a folder that
  // tells case apart, a name in another case is another file), named alike or by the same final
  // path (a short name, a substituted drive), since another name of the same file (a hard link)
  // is another installation's; elsewhere, named alike.
  bool Is(const ProgramFile& other) const {
    if (!identity_ || !other.identity_) return SameName(other.path_, path_);
    return *identity_ == *other.identity_ &&
           (SameName(other.path_, path_) || (!final_.empty() && SameName(other.final_, final_)));
  }

 private:
  std::wstring path_;
  std::optional<FolderIdentity> identity_;
  std::wstring final_;
};

// `size` bytes at `address` of another process, read into `into`; false unless all were read.
bool ReadOf(HANDLE process, const void* address, void* into, SIZE_T size) {
  SIZE_T got = 0;
  return ::ReadProcessMemory(process, address, into, size, &got) && got == size;
}

// The command line of `process` read from the parameters its creator wrote into it, which a
// process holds from its creation, suspended or not. Only a process of this one's width has them
// where this one can read them (from a 32-bit process under WOW64, the system gives another
// WOW64 process's 32-bit block).
std::wstring CommandLineFromParameters(HANDLE process, DWORD& error) {
  BOOL mine = FALSE;
  BOOL its = FALSE;
  if (!::IsWow64Process(::GetCurrentProcess(), &mine) || !::IsWow64Process(process, &its)) {
    error = ::GetLastError();
    return std::wstring();
  }
  if (mine && !its) {
    error = ERROR_NOT_SUPPORTED;
    return std::wstring();
  }
  PROCESS_BASIC_INFORMATION basic{};
  const NTSTATUS status =
      ::NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof(basic), nullptr);
  if (!NT_SUCCESS(status)) {
    error = ::RtlNtStatusToDosError(status);
    return std::wstring();
  }
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS parameters{};
  if (!ReadOf(process, basic.PebBaseAddress, &peb, sizeof(peb)) ||
      !ReadOf(process, peb.ProcessParameters, &parameters, sizeof(parameters))) {
    error = ::GetLastError();
    return std::wstring();
  }
  const UNICODE_STRING& text = parameters.CommandLine;
  std::wstring line(text.Length / sizeof(wchar_t), L'\0');
  if (text.Length > text.MaximumLength || !ReadOf(process, text.Buffer, line.data(), text.Length)) {
    error = text.Length > text.MaximumLength ? ERROR_INVALID_DATA : ::GetLastError();
    return std::wstring();
  }
  return line;
}

// The command line `process` was started with; empty with `error` when it cannot be read.
std::wstring CommandLineOf(HANDLE process, DWORD& error) {
  std::vector<unsigned char> buffer(4096);
  ULONG needed = 0;
  NTSTATUS status = ::NtQueryInformationProcess(process, kCommandLineInformation, buffer.data(),
                                                static_cast<ULONG>(buffer.size()), &needed);
  if (status == kInfoLengthMismatch && needed > buffer.size()) {
    buffer.resize(needed);
    status = ::NtQueryInformationProcess(process, kCommandLineInformation, buffer.data(),
                                         static_cast<ULONG>(buffer.size()), &needed);
  }
  if (!NT_SUCCESS(status)) return CommandLineFromParameters(process, error);
  const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
  return std::wstring(text->Buffer, text->Length / sizeof(wchar_t));
}

// A process opened to be looked at and ended; where this account may look but not end it (a
// process of an elevated run, seen from one that is not), to be looked at only.
unique_handle OpenToEnd(DWORD id) {
  constexpr DWORD kLook = PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;
  unique_handle process(::OpenProcess(kLook | PROCESS_VM_READ | PROCESS_TERMINATE, FALSE, id));
  if (!process) process.reset(::OpenProcess(kLook, FALSE, id));
  return process;
}

// The file name of `path`, after its last backslash.
std::wstring FileNameOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L'\\');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace

namespace {

// Reads what can be told of the process `id`, opened as `process`, and tells it to end. One that
// ended by itself meanwhile refuses to be ended (access denied) and is gone all the same.
EndedProcess EndOne(HANDLE process, DWORD id) {
  EndedProcess ended;
  ended.id = id;
  ended.commandLine = CommandLineOf(process, ended.commandLineError);
  if (!::TerminateProcess(process, kEndedExitCode)) {
    const DWORD error = ::GetLastError();
    if (::WaitForSingleObject(process, 0) != WAIT_OBJECT_0) ended.error = error;
  }
  return ended;
}

// Waits for the processes told to end, side by side, within one bound for all.
void WaitForTheirEnd(std::vector<EndedProcess>& found, const std::vector<unique_handle>& handles) {
  const ULONGLONG deadline = ::GetTickCount64() + kEndWaitMs;
  for (size_t at = 0; at < found.size(); ++at) {
    if (found[at].error != 0) continue;
    const ULONGLONG now = ::GetTickCount64();
    const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    found[at].ended = ::WaitForSingleObject(handles[at].get(), left) == WAIT_OBJECT_0;
    if (!found[at].ended) found[at].error = WAIT_TIMEOUT;
  }
}

}  // namespace

std::vector<EndedProcess> EndProcessesOf(const std::wstring& image) {
  std::vector<EndedProcess> found;
  std::vector<unique_handle> handles;
  const ProgramFile program(image);
  const std::wstring fileName = FileNameOf(image);
  const unique_hfile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    // The snapshot names each program by its file name alone: only those of this name are opened.
    if (entry.th32ProcessID == ::GetCurrentProcessId() || !SameName(entry.szExeFile, fileName)) {
      continue;
    }
    unique_handle process = OpenToEnd(entry.th32ProcessID);
    const std::wstring image = process ? ImageOf(process.get()) : std::wstring();
    if (image.empty() || !program.Is(ProgramFile(image))) continue;
    found.push_back(EndOne(process.get(), entry.th32ProcessID));
    handles.push_back(std::move(process));
  }
  WaitForTheirEnd(found, handles);
  return found;
}

bool ExecutarEAguardar(const std::wstring& commandLine) {
  return StartHiddenAndWait(commandLine).started;
}

}  // namespace kvx
