// Starts a program hidden and waits for it to end.
#pragma once

#include <windows.h>

#include <functional>
#include <string_view>
#include <string>

namespace kvx {

// What became of one start of a child.
struct ChildRun {
  bool started = false;
  DWORD error = 0;     // why it could not be started
  DWORD exitCode = 0;  // once it has ended
  DWORD milliseconds = 0;
  // In the tool's job, which ends the child when the tool ends, however it ends; when not, why
  // (the job could not be made, or the job this tool runs in allows no job inside it).
  bool bound = false;
  DWORD unboundError = 0;
};

// Receives the bytes the child writes to its standard output and error, as they come.
using OutputSink = std::function<void(std::string_view bytes)>;

// Starts `commandLine` as a hidden child at normal priority in a process group of its own,
// inheriting this process's environment and current folder, and waits for it to end, however
// long it takes. The child is put in a job of this process's own before it runs, so that it
// ends with this process even when this one is killed from outside (see ChildRun::bound). Its
// standard input is the null device, so a question it asks reads the end of input instead of
// waiting for an answer nobody can give; its standard output and error go to `output`, or to the
// null device without one. It inherits those handles and no other.
ChildRun RunHidden(const std::wstring& commandLine, const OutputSink& output = nullptr);

// RunHidden with the child's standard output and error written straight into `file`, an open
// file it may write at its current position: a long output then never waits on a pipe.
ChildRun RunHiddenInto(const std::wstring& commandLine, HANDLE file);

// RunHidden without output: true when the child was started (its exit code is not read),
// false when it could not be.
bool ExecutarEAguardar(const std::wstring& commandLine);

}  // namespace kvx
