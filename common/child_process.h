// Starts a program hidden and waits for it to end.
#pragma once

#include <windows.h>

#include <functional>
#include <string_view>
#include <string>
#include <vector>

namespace kvx {

// What became of one start of a child.
struct ChildOutcome {
  bool started = false;
  DWORD error = 0;     // why it could not be started
  DWORD exitCode = 0;  // once it has ended
  DWORD milliseconds = 0;
  // In the tool's job, which ends the child when the tool ends, however it ends; when not, why
  // (the job could not be made, or the job this tool runs in allows no job inside it).
  bool bound = false;
  DWORD unboundError = 0;
  // In that job from its creation (PROC_THREAD_ATTRIBUTE_JOB_LIST, Windows 10 1607 and later), so
  // that not even a tool killed the moment it created the child leaves it behind; when not, it
  // was put in the job after its creation, before it ran.
  bool boundAtCreation = false;
  // Started with the mitigation policy asked at its creation (ChildMitigations); when not, the
  // system's reason (a Windows that lacks a policy refuses it, and the child starts without).
  bool mitigated = false;
  DWORD mitigationError = 0;
  // Ended by the runner after it showed no progress for kNoProgressLimitMs; `exitCode` is then
  // kStalledExitCode.
  bool stalled = false;
};

// How long a child may show no progress (its CPU time, its reads and writes, its output all
// standing still) before the runner ends it: far beyond any pause of a busy archiver, whose
// slowest read of a slow disk still moves its counts.
inline constexpr DWORD kNoProgressLimitMs = 5 * 60 * 1000;
inline constexpr DWORD kStalledExitCode = 255;

// The process-creation mitigation flags asked for a child (PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY:
// one 64-bit word, or two from Windows 10 1703 on).
using Mitigations = std::vector<unsigned long long>;

// What each child is asked to run under from its creation: its DLLs from System32 first. A
// policy a tool sets on itself (SetProcessMitigationPolicy: RedirectionGuard) is its own; Windows
// offers no creation flag for RedirectionGuard, so the archiver runs without it.
Mitigations DefaultChildMitigations();
const Mitigations& ChildMitigations();
// Asks `mitigations` of every later child instead (a test asks for what the system refuses).
void AskChildMitigations(Mitigations mitigations);

// How a child gets into the tool's job. kNested: it starts in whatever job the tool runs in and
// joins the tool's own inside it (Windows 8 and later). kBreakaway: it starts out of the job the
// tool runs in (CREATE_BREAKAWAY_FROM_JOB) and joins the tool's own, for a tool inside a job that
// allows no job inside it but lets children leave (Windows 7, which has no nested jobs, in the
// Program Compatibility Assistant's job). The runner turns to kBreakaway by itself the first time
// a child cannot join the tool's job inside such a job; where leaving is refused, the child
// starts as with kNested, unbound.
enum class JobEntry { kNested, kBreakaway };
JobEntry ChildJobEntry();
void UseChildJobEntry(JobEntry entry);

// Whether a child is asked into the tool's job at its creation (ChildOutcome::boundAtCreation).
// Off: under Wine 8 a child created so inside a tool that itself runs in a job (the test bed's,
// a deployment tool's) outlives the tool when the tool alone is killed, which the older way does
// not. Asked, the runner turns it off by itself the first time the system refuses it.
bool JobAtCreationAsked();
void AskJobAtCreation(bool ask);

// Receives the bytes the child writes to its standard output and error, as they come.
using OutputSink = std::function<void(std::string_view bytes)>;

// Work for this process while a child runs: one short step a call, false once there is none left.
using Meanwhile = std::function<bool()>;

// Starts `commandLine` as a hidden child at normal priority in a process group of its own,
// inheriting this process's environment and current folder, and waits for it to end, however
// long it takes. The child is put in a job of this process's own before it runs, so that it
// ends with this process even when this one is killed from outside (see ChildOutcome::bound). Its
// standard input is the null device, so a question it asks reads the end of input instead of
// waiting for an answer nobody can give; its standard output and error go to `output`, or to the
// null device without one. It inherits those handles and no other. While it runs, `meanwhile`
// is given its steps, the child's output read between them. A child that shows no progress for
// kNoProgressLimitMs is ended through the job (ChildOutcome::stalled).
ChildOutcome StartHiddenAndWait(const std::wstring& commandLine, const OutputSink& output = nullptr,
                                const Meanwhile& meanwhile = nullptr);

// StartHiddenAndWait with the child's standard output and error written straight into `file`, an
// open file it may write at its current position: a long output then never waits on a pipe.
ChildOutcome StartHiddenAndWaitInto(const std::wstring& commandLine, HANDLE file);

// One process found running the program of a given file, and what ending it gave.
struct EndedProcess {
  DWORD id = 0;
  // As the process was started; empty when it could not be read, `commandLineError` telling why.
  std::wstring commandLine;
  DWORD commandLineError = 0;
  // Gone once EndProcessesOf returned; when not, why: the system's refusal (access denied: a
  // process of another account), or WAIT_TIMEOUT when it was still there after kEndWaitMs.
  bool ended = false;
  DWORD error = 0;
};

// How long EndProcessesOf waits for the processes it ended to be gone: ending one is
// asynchronous, and one in the middle of a read from a slow share ends once the read does.
inline constexpr DWORD kEndWaitMs = 5000;

// Ends every process but this one whose program is the file `image` (a full path), whatever
// started it, and waits up to kEndWaitMs for them to be gone. A process runs `image` when its
// image is that very file, named alike (as the file system compares names) or by the same final
// path (a short name, a substituted drive); where either file cannot be opened, when it is named
// alike. A process this account may not look at is not counted: nothing tells what it runs.
std::vector<EndedProcess> EndProcessesOf(const std::wstring& image);

// StartHiddenAndWait without output: true when the child was started (its exit code is not read),
// false when it could not be.
bool ExecutarEAguardar(const std::wstring& commandLine);

}  // namespace kvx
