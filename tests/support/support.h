// What the Windows test programs share: temporary folders, small file helpers, and starting
// the real programs.
#pragma once

#include <windows.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/handles.h"

namespace kvxtest {

// A path that the build wrote into kvxtest-paths.txt beside the test program: KVX_BIN_DIR,
// KVX_ARCHIVER or KVX_PROBE.
std::wstring TestPath(const wchar_t* name);

// A fresh, uniquely named folder below the system's temporary folder, or below `parent`
// (optionally with the given name inside it), removed with all its contents when the object
// goes.
class TempDir {
 public:
  explicit TempDir(const std::wstring& inner = L"", const std::wstring& parent = L"");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder, without a trailing backslash.
  const std::wstring& path() const { return path_; }
  std::wstring operator/(const std::wstring& relative) const { return path_ + L"\\" + relative; }

 private:
  std::wstring root_;
  std::wstring path_;
};

// Removes a tree; links are removed, never followed.
void RemoveTree(const std::wstring& path);

// Writes `content` to `path`, creating its missing folders.
void WriteFile(const std::wstring& path, const std::string& content);
// The whole content of a file; others may be writing it meanwhile. Throws for files past
// kReadWholeLimit: compare those with FileDigest and FileTail.
std::string ReadFile(const std::wstring& path);
constexpr unsigned long long kReadWholeLimit = 64ull << 20;
// The last `count` bytes of a file (all of it when shorter), read without the rest.
std::string FileTail(const std::wstring& path, size_t count);
// The SHA-256 of a file's content as lowercase hex, read in chunks of a mebibyte.
std::string FileDigest(const std::wstring& path);
bool FileExists(const std::wstring& path);
bool IsFolder(const std::wstring& path);
void MakeFolders(const std::wstring& path);
void CopyInto(const std::wstring& source, const std::wstring& destination);

// Opens `path` for reading and shares nothing, as a program that holds its file does: no other
// may read, write, rename or delete it while the handle is open. Invalid when it cannot.
kvx::unique_hfile HoldWithoutSharing(const std::wstring& path);

class Process;

// A file held open without sharing by another process (a copy of the probe), as a scanner or the
// host holds it: no other may open, rename or delete it until Release(), which returns once that
// process has ended and so let go of it. Released when the object goes. With `sharing` (a share
// mode of CreateFileW, FILE_SHARE_READ say), others may do that much meanwhile: read it, but not
// rename or delete it.
class HeldFile {
 public:
  explicit HeldFile(const std::wstring& path, DWORD sharing = 0);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  bool held() const { return held_; }
  void Release();

 private:
  TempDir dir_;
  std::unique_ptr<Process> holder_;
  bool held_ = false;
};

// Files by relative path with their content.
using Files = std::map<std::wstring, std::string>;

// Every file below `root`, by relative path, with its content.
Files Snapshot(const std::wstring& root);

// True when the text of a log holds `text`.
inline bool Says(const std::string& log, const std::string& text) {
  return log.find(text) != std::string::npos;
}
// Every file below `root`, by relative path.
std::set<std::wstring> FileSet(const std::wstring& root);
// Every file below `root`, by relative path, with the SHA-256 of its content (FileDigest).
std::map<std::wstring, std::string> DigestsOf(const std::wstring& root);

struct RunResult {
  bool started = false;
  DWORD exitCode = 0;
};

// Runs a command line with the given current folder (empty: this process's) and waits.
RunResult Run(const std::wstring& commandLine, const std::wstring& currentFolder = L"",
              DWORD timeoutMs = 120000);

// A program started and not yet waited for; killed when the object goes while it still runs.
// It owns the program's process handle alone, so the handle is closed once, after any kill
// has been seen through.
class Process {
 public:
  Process() = default;
  // Takes the process of `info`, and the job that holds it and all it starts (may be empty).
  Process(const PROCESS_INFORMATION& info, kvx::unique_handle job);
  Process(Process&& other) noexcept = default;
  Process& operator=(Process&& other) noexcept;
  ~Process();

  bool started() const { return process_.valid(); }
  HANDLE handle() const { return process_.get(); }
  DWORD id() const { return id_; }
  // Waits up to `timeoutMs`; true when the program has ended.
  bool Wait(DWORD timeoutMs);
  // Waits for the end (throws after `timeoutMs`, the program killed) and gives the exit code.
  DWORD ExitCode(DWORD timeoutMs = 120000);
  // Ends the program at once, as the task manager does, and waits until it is gone.
  void Kill();
  // Ends the program and every program it started, and theirs, as a power cut or a logoff
  // does, and waits until all are gone.
  void KillWithChildren();

 private:
  void KillIfRunning() noexcept;

  // Declared first, so that it closes last: closing it ends whatever the program left running.
  kvx::unique_handle job_;
  kvx::unique_handle process_;
  DWORD id_ = 0;
};

// Starts a command line with the given current folder (empty: this process's).
Process Start(const std::wstring& commandLine, const std::wstring& currentFolder = L"");

// Waits until `condition` holds, looking every 20 ms; false when `timeoutMs` passed first.
template <typename Condition>
bool WaitUntil(Condition condition, DWORD timeoutMs = 60000) {
  const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
  while (!condition()) {
    if (::GetTickCount64() > deadline) return false;
    ::Sleep(20);
  }
  return true;
}

// The top-level windows of the process that are the tools' window: class TfrmUpdater, caption
// "Update de KVXs".
std::vector<HWND> UpdaterWindows(DWORD processId);

// Lists the files in a zip archive with the real archiver: relative paths with content.
std::map<std::wstring, std::string> ArchiveContents(const std::wstring& archive);

// Makes `link` a symbolic link to the folder `target`. Where the system's own call does not
// make one (Wine's is a stub), a Unix link is made instead, which Wine shows as a folder link.
// False when neither works.
bool MakeFolderLink(const std::wstring& link, const std::wstring& target);

// Under Wine, runs a POSIX shell script on the host and waits until it has finished; false
// outside Wine or when it fails. For fixtures that the Windows API makes slowly or not at all.
bool RunHostShell(const std::string& script);
// Under Wine, the host's path for a Windows path; empty outside Wine.
std::string HostPath(const std::wstring& path);

// Under Wine, sends the Unix signal `signal` ("STOP", "CONT", "KILL") to every program
// `program` ("7za.exe") running with `folder` as its current folder, once the host's shell
// command `when` (if any) has ended with 0: a real archiver stopped as a wedged driver or a
// stalled share stops it, a tool frozen at a moment the host sees. False when none was found,
// when `when` failed, or outside Wine.
bool SignalPrograms(const std::wstring& folder, const std::wstring& program,
                    const std::string& signal, const std::string& when = "");

// A file of `megabytes` MiB that ends in the mark "the end", made by the host so it is quick:
// zeros, or with `random` bytes that do not compress. Replaces a file there; makes missing
// folders. Empty when there is no host to make it.
std::wstring MakeLargeFile(const std::wstring& path, int megabytes, bool random = false);

// A small volume of its own (a tmpfs of `size`, "16m" say) mounted by the host over the folder
// `path`, and taken away again when the object goes. Only root may mount: elsewhere, and
// outside Wine, mounted() is false.
class SmallVolume {
 public:
  SmallVolume(const std::wstring& path, const std::string& size);
  ~SmallVolume();
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;

  bool mounted() const { return mounted_; }
  // Fills the volume until only `freeBytes` are left; false when the host cannot.
  bool FillLeaving(unsigned long long freeBytes);
  // Frees what FillLeaving took.
  void Unfill();

 private:
  std::string host_;
  bool mounted_ = false;
};

// Under Wine run as root, runs `program` as another account: the Unix user nobody, with a Wine
// prefix of its own beside the tests' one (made on first use, about half a minute, and kept),
// which uses Wine's null display driver, since that account may not reach the tests' display.
// The program's folder and what it works on must be open to that account. Waits at most
// `timeoutSeconds`; gives the program's exit code, 124 when it was still running then, or -1
// when there is no such account here (not root, not under Wine).
int RunAsOtherAccount(const std::wstring& program, int timeoutSeconds);

std::wstring Quoted(const std::wstring& text);
std::string Narrow(const std::wstring& text);
std::wstring Widen(const std::string& text);

// True when a tool's log holds `text` as a whole line of the tool's own (after its time stamp).
bool HasLine(const std::string& log, const std::string& text);

}  // namespace kvxtest
