#include "support/support.h"

#include <bcrypt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/handles.h"
#include "common/log.h"
#include "common/paths.h"

namespace kvxtest {

using kvx::ApiPath;

std::wstring TestPath(const wchar_t* name) {
  wchar_t buffer[32768];
  const std::wstring self(buffer, ::GetModuleFileNameW(nullptr, buffer, 32768));
  const std::string lines = ReadFile(kvx::FolderPart(self) + L"kvxtest-paths.txt");
  const std::string key = Narrow(name) + "=";
  const size_t at = lines.find(key);
  if (at == std::string::npos) throw std::runtime_error("no path named " + key);
  const size_t from = at + key.size();
  return Widen(lines.substr(from, lines.find('\n', from) - from));
}

TempDir::TempDir(const std::wstring& inner, const std::wstring& parent) {
  wchar_t temp[MAX_PATH + 1];
  std::wstring base = parent;
  if (base.empty()) base.assign(temp, ::GetTempPathW(MAX_PATH + 1, temp));
  if (!base.empty() && base.back() == L'\\') base.pop_back();
  static unsigned counter = 0;
  for (;;) {
    root_ = base + L"\\kvxtest-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
            std::to_wstring(++counter);
    if (::CreateDirectoryW(root_.c_str(), nullptr)) break;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) throw std::runtime_error("no temporary folder");
  }
  path_ = inner.empty() ? root_ : root_ + L"\\" + inner;
  MakeFolders(path_);
}

TempDir::~TempDir() { RemoveTree(root_); }

void RemoveTree(const std::wstring& path) { kvx::RemoveTree(path); }

void MakeFolders(const std::wstring& path) {
  const std::wstring parent = kvx::FolderPart(path);
  if (path.size() <= 3 || IsFolder(path)) return;
  if (parent.size() > 3) MakeFolders(parent.substr(0, parent.size() - 1));
  ::CreateDirectoryW(ApiPath(path).c_str(), nullptr);
}

void WriteFile(const std::wstring& path, const std::string& content) {
  MakeFolders(kvx::FolderPart(path).substr(0, kvx::FolderPart(path).size() - 1));
  kvx::unique_hfile file(::CreateFileW(ApiPath(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) throw std::runtime_error("cannot write " + Narrow(path));
  DWORD written = 0;
  if (!content.empty() && (!::WriteFile(file.get(), content.data(),
                                        static_cast<DWORD>(content.size()), &written, nullptr) ||
                           written != content.size())) {
    throw std::runtime_error("short write " + Narrow(path));
  }
}

namespace {

// Opens a file for reading while others may write, rename or delete it: a file another
// program is writing is read as it stands. A sharing violation (a writer that shares nothing,
// for a moment) is waited out for up to ten seconds.
kvx::unique_hfile OpenForReading(const std::wstring& path) {
  for (int attempt = 0;; ++attempt) {
    kvx::unique_hfile file(::CreateFileW(ApiPath(path).c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file || ::GetLastError() != ERROR_SHARING_VIOLATION || attempt == 500) return file;
    ::Sleep(20);
  }
}

ULONGLONG SizeOfOpen(HANDLE file) {
  LARGE_INTEGER size{};
  return ::GetFileSizeEx(file, &size) ? static_cast<ULONGLONG>(size.QuadPart) : 0;
}

}  // namespace

std::string ReadFile(const std::wstring& path) {
  const kvx::unique_hfile file = OpenForReading(path);
  if (!file) throw std::runtime_error("cannot read " + Narrow(path));
  // A 32-bit test program has little address space to spare: large files are compared by
  // FileDigest and FileTail instead.
  if (SizeOfOpen(file.get()) > kReadWholeLimit) {
    throw std::runtime_error("too large to read whole: " + Narrow(path));
  }
  std::string content;
  char buffer[65536];
  DWORD got = 0;
  while (::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    content.append(buffer, got);
  }
  return content;
}

std::string FileTail(const std::wstring& path, size_t count) {
  const kvx::unique_hfile file = OpenForReading(path);
  if (!file) throw std::runtime_error("cannot read " + Narrow(path));
  const ULONGLONG size = SizeOfOpen(file.get());
  const ULONGLONG from = size > count ? size - count : 0;
  LARGE_INTEGER offset{};
  offset.QuadPart = static_cast<LONGLONG>(from);
  std::string tail(static_cast<size_t>(size - from), '\0');
  DWORD got = 0;
  if (!::SetFilePointerEx(file.get(), offset, nullptr, FILE_BEGIN) ||
      !::ReadFile(file.get(), tail.data(), static_cast<DWORD>(tail.size()), &got, nullptr)) {
    throw std::runtime_error("cannot read " + Narrow(path));
  }
  tail.resize(got);
  return tail;
}

std::string FileDigest(const std::wstring& path) {
  const kvx::unique_hfile file = OpenForReading(path);
  if (!file) throw std::runtime_error("cannot read " + Narrow(path));
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) {
    throw std::runtime_error("no SHA-256 here");
  }
  std::string digest;
  if (::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0) {
    std::vector<unsigned char> buffer(1 << 20);
    DWORD got = 0;
    bool read = true;
    for (;;) {
      read = ::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                        nullptr) != FALSE;
      if (!read || got == 0) break;
      ::BCryptHashData(hash, buffer.data(), got, 0);
    }
    unsigned char value[32];
    if (read && ::BCryptFinishHash(hash, value, sizeof value, 0) == 0) {
      static const char kHex[] = "0123456789abcdef";
      for (unsigned char byte : value) {
        digest += kHex[byte >> 4];
        digest += kHex[byte & 15];
      }
    }
    ::BCryptDestroyHash(hash);
  }
  ::BCryptCloseAlgorithmProvider(algorithm, 0);
  if (digest.empty()) throw std::runtime_error("cannot hash " + Narrow(path));
  return digest;
}

bool FileExists(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(ApiPath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool IsFolder(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(ApiPath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

kvx::unique_hfile HoldWithoutSharing(const std::wstring& path) {
  return kvx::unique_hfile(::CreateFileW(ApiPath(path).c_str(), GENERIC_READ, 0, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

void CopyInto(const std::wstring& source, const std::wstring& destination) {
  if (!::CopyFileW(ApiPath(source).c_str(), ApiPath(destination).c_str(), FALSE)) {
    throw std::runtime_error("cannot copy " + Narrow(source) + " to " + Narrow(destination));
  }
}

namespace {

void Collect(const std::wstring& root, const std::wstring& relative,
             std::map<std::wstring, std::string>* files, bool withContent) {
  const std::wstring folder = relative.empty() ? root : root + L"\\" + relative;
  WIN32_FIND_DATAW entry;
  kvx::unique_hfind find(::FindFirstFileW(ApiPath(folder + L"\\*").c_str(), &entry));
  if (!find) return;
  do {
    const std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring child = relative.empty() ? name : relative + L"\\" + name;
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      Collect(root, child, files, withContent);
    } else {
      (*files)[child] = withContent ? ReadFile(root + L"\\" + child) : std::string();
    }
  } while (::FindNextFileW(find.get(), &entry));
}

}  // namespace

Files Snapshot(const std::wstring& root) {
  std::map<std::wstring, std::string> files;
  Collect(root, L"", &files, true);
  return files;
}

std::set<std::wstring> FileSet(const std::wstring& root) {
  std::map<std::wstring, std::string> files;
  Collect(root, L"", &files, false);
  std::set<std::wstring> names;
  for (const auto& file : files) names.insert(file.first);
  return names;
}

std::map<std::wstring, std::string> DigestsOf(const std::wstring& root) {
  std::map<std::wstring, std::string> digests;
  for (const std::wstring& file : FileSet(root)) digests[file] = FileDigest(root + L"\\" + file);
  return digests;
}

namespace {

// The program of a command line whose first token is quoted; empty otherwise.
std::wstring ProgramOf(const std::wstring& commandLine) {
  if (commandLine.empty() || commandLine[0] != L'"') return std::wstring();
  const size_t close = commandLine.find(L'"', 1);
  return close == std::wstring::npos ? std::wstring() : commandLine.substr(1, close - 1);
}

}  // namespace

Process::Process(const PROCESS_INFORMATION& info, kvx::unique_handle job)
    : job_(std::move(job)), process_(info.hProcess), id_(info.dwProcessId) {
  ::CloseHandle(info.hThread);
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    KillIfRunning();
    job_ = std::move(other.job_);
    process_ = std::move(other.process_);
    id_ = other.id_;
  }
  return *this;
}

Process::~Process() { KillIfRunning(); }

void Process::KillIfRunning() noexcept {
  if (started() && !Wait(0)) Kill();
}

bool Process::Wait(DWORD timeoutMs) {
  return started() && ::WaitForSingleObject(process_.get(), timeoutMs) == WAIT_OBJECT_0;
}

DWORD Process::ExitCode(DWORD timeoutMs) {
  if (!started()) throw std::runtime_error("no program was started");
  if (!Wait(timeoutMs)) {
    Kill();
    throw std::runtime_error("timed out waiting for a program");
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process_.get(), &code);
  return code;
}

void Process::Kill() {
  if (!started()) return;
  ::TerminateProcess(process_.get(), 99);
  // Termination is asynchronous: the program is gone, its files closed, only once its handle
  // is signalled.
  ::WaitForSingleObject(process_.get(), 30000);
}

namespace {

// How many processes of `job` have not ended yet; -1 when that cannot be told.
long ActiveProcesses(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                   sizeof(accounting), nullptr)) {
    return -1;
  }
  return static_cast<long>(accounting.ActiveProcesses);
}

// A job whose processes all end when its last handle closes: a program started in it brings
// every program it starts, and theirs, into it too.
kvx::unique_handle MakeJob() {
  kvx::unique_handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof(limits)) ||
      ActiveProcesses(job.get()) != 0) {
    job.reset();
  }
  return job;
}

}  // namespace

void Process::KillWithChildren() {
  if (!started()) return;
  if (!job_) throw std::runtime_error("the program was started outside a job: cannot end all");
  // A program that the killed one was starting at that very moment is in the job already but
  // may not be running yet: the job is ended again until none of its processes is left.
  const ULONGLONG deadline = ::GetTickCount64() + 30000;
  do {
    ::TerminateJobObject(job_.get(), 99);
    if (ActiveProcesses(job_.get()) == 0) break;
    ::Sleep(20);
  } while (::GetTickCount64() < deadline);
  ::WaitForSingleObject(process_.get(), 30000);
}

Process Start(const std::wstring& commandLine, const std::wstring& currentFolder) {
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  std::vector<wchar_t> buffer(commandLine.begin(), commandLine.end());
  buffer.push_back(L'\0');
  // A program whose path is too long for the command line's parsing is named apart.
  const std::wstring program = ProgramOf(commandLine);
  const bool namedApart = program.size() >= MAX_PATH;
  // Started held, so that it is in its job before it can start anything.
  kvx::unique_handle job = MakeJob();
  // A program copied into place a moment ago may still be held by whoever wrote it (a loaded
  // test bed has been seen to refuse one start): a refused start is tried again for a while.
  bool started = false;
  for (int attempt = 0; !started && attempt < 20; ++attempt) {
    if (attempt > 0) ::Sleep(250);
    started = ::CreateProcessW(namedApart ? ApiPath(program).c_str() : nullptr, buffer.data(),
                               nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                               currentFolder.empty() ? nullptr : currentFolder.c_str(), &startup,
                               &info) != FALSE;
  }
  if (!started) return Process();
  if (job && !::AssignProcessToJobObject(job.get(), info.hProcess)) job.reset();
  ::ResumeThread(info.hThread);
  return Process(info, std::move(job));
}

HeldFile::HeldFile(const std::wstring& path, DWORD sharing) : holder_(std::make_unique<Process>()) {
  const std::wstring probe = dir_ / L"holder.exe";
  CopyInto(TestPath(L"KVX_PROBE"), probe);
  WriteFile(dir_ / L"probe-hold", "");
  ::SetEnvironmentVariableW(L"PROBE_HOLD_FILE", ApiPath(path).c_str());
  ::SetEnvironmentVariableW(L"PROBE_HOLD_SHARING", std::to_wstring(sharing).c_str());
  *holder_ = Start(Quoted(probe), dir_.path());
  ::SetEnvironmentVariableW(L"PROBE_HOLD_FILE", nullptr);
  ::SetEnvironmentVariableW(L"PROBE_HOLD_SHARING", nullptr);
  // Held once an open that asks for what the holder does not share, and shares everything itself,
  // is refused for sharing.
  const DWORD refused = (sharing & FILE_SHARE_READ) == 0     ? GENERIC_READ
                        : (sharing & FILE_SHARE_DELETE) == 0 ? DELETE
                                                             : GENERIC_WRITE;
  held_ =
      holder_->started() && WaitUntil([&] {
        const kvx::unique_hfile mine(::CreateFileW(
            ApiPath(path).c_str(), refused, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING, 0, nullptr));
        return !mine && ::GetLastError() == ERROR_SHARING_VIOLATION;
      });
}

HeldFile::~HeldFile() { Release(); }

void HeldFile::Release() {
  ::DeleteFileW((dir_ / L"probe-hold").c_str());
  if (holder_->started() && !holder_->Wait(30000)) holder_->Kill();
  held_ = false;
}

RunResult Run(const std::wstring& commandLine, const std::wstring& currentFolder, DWORD timeoutMs) {
  RunResult result;
  Process process = Start(commandLine, currentFolder);
  result.started = process.started();
  if (!result.started) return result;
  if (!process.Wait(timeoutMs)) {
    process.Kill();
    throw std::runtime_error("timed out: " + Narrow(commandLine));
  }
  result.exitCode = process.ExitCode();
  return result;
}
namespace {

struct WindowSearch {
  DWORD processId;
  std::vector<HWND> found;
};

BOOL CALLBACK CollectUpdaterWindow(HWND window, LPARAM context) {
  auto& search = *reinterpret_cast<WindowSearch*>(context);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  wchar_t className[64] = {};
  wchar_t caption[64] = {};
  ::GetClassNameW(window, className, 64);
  ::GetWindowTextW(window, caption, 64);
  if (owner == search.processId && std::wstring(className) == L"TfrmUpdater" &&
      std::wstring(caption) == L"Update de KVXs") {
    search.found.push_back(window);
  }
  return TRUE;
}

}  // namespace

std::vector<HWND> UpdaterWindows(DWORD processId) {
  WindowSearch search{processId, {}};
  ::EnumWindows(&CollectUpdaterWindow, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::map<std::wstring, std::string> ArchiveContents(const std::wstring& archive) {
  TempDir out;
  const RunResult run = Run(Quoted(TestPath(L"KVX_ARCHIVER")) + L" x -y -bso0 -bsp0 " +
                            Quoted(archive) + L" -o" + Quoted(out.path()));
  if (!run.started || run.exitCode != 0) {
    throw std::runtime_error("cannot list " + Narrow(archive));
  }
  return Snapshot(out.path());
}

namespace {

// Wine's mapping of a Windows path to its Unix path; empty outside Wine.
std::string UnixPath(const std::wstring& path) {
  using Mapper = char* (*)(const wchar_t*);
  const auto mapper = reinterpret_cast<Mapper>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (mapper == nullptr) return std::string();
  char* unixPath = mapper(path.c_str());
  if (unixPath == nullptr) return std::string();
  std::string result(unixPath);
  ::HeapFree(::GetProcessHeap(), 0, unixPath);
  return result;
}

bool IsLink(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(ApiPath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

bool RunHostShell(const std::string& script) {
  // Wine runs Unix programs too: its loader hands a Unix executable to the host. Such a child
  // cannot be waited for, so it writes the script's exit status to a mark when done, and the
  // mark is awaited. A script that does not even parse writes none: that one takes the wait.
  TempDir markFolder;
  const std::wstring markPath = markFolder / L"status";
  const std::string mark = UnixPath(markPath);
  if (mark.empty()) return false;
  std::wstring command =
      L"Z:\\bin\\sh -c " + Quoted(Widen("(" + script + "); echo $? > '" + mark + "'"));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
    return false;
  }
  const kvx::unique_process_information child(info);
  // The status is written, then its line end: a mark read half written is read again.
  std::string status;
  for (int waited = 0; waited < 300000; waited += 20) {
    if (FileExists(markPath) && (status = ReadFile(markPath)).find('\n') != std::string::npos) {
      return status == "0\n";
    }
    ::Sleep(20);
  }
  return false;
}

std::string HostPath(const std::wstring& path) { return UnixPath(path); }

bool SignalPrograms(const std::wstring& folder, const std::wstring& program,
                    const std::string& signal, const std::string& when) {
  // Wine runs each Windows program as a Unix process in the program's current folder, with its
  // Windows command line as its own: a tool and its archiver run in the tool folder, which is
  // this prefix's own. The programs are found first, so that the signal follows `when` at once.
  // The script holds no double quote, which the command line to the host would take away.
  const std::string host = UnixPath(folder);
  if (host.empty()) return false;
  return RunHostShell(
      "pids= && n=0 && for c in /proc/[0-9]*/cwd; do [ $c -ef '" + host +
      "' ] || continue; pid=${c#/proc/}; pid=${pid%/cwd}; "
      "tr '\\0' ' ' < /proc/$pid/cmdline 2>/dev/null | grep -qiF -- '" +
      Narrow(program) + "' && pids=$pids' '$pid && n=$((n + 1)); done; [ $n -gt 0 ] && (" +
      (when.empty() ? std::string("true") : when) + ") && kill -" + signal + " $pids");
}

int RunAsOtherAccount(const std::wstring& program, int timeoutSeconds) {
  const std::string host = UnixPath(program);
  if (host.empty() || !RunHostShell("[ $(id -u) = 0 ] && id nobody >/dev/null")) return -1;
  TempDir statusFolder;
  const std::wstring statusPath = statusFolder / L"status";
  const std::string status = UnixPath(statusPath);
  const std::string asOther =
      "9>&- setpriv --reuid=nobody --regid=nogroup --clear-groups env -i PATH=/usr/bin:/bin "
      "HOME=\"$p\" WINEPREFIX=\"$p\" WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' ";
  const std::string folder = host.substr(0, host.rfind('/'));
  const std::string script =
      "p=\"$WINEPREFIX-other\"; [ -n \"$WINEPREFIX\" ] || exit 1; "
      // One run as the other account at a time: the prefix is made once, and the server's end
      // below would end another test's run in it.
      "exec 9>\"$p.lock\" && flock 9 || exit 1; "
      "if ! grep -qs '\"Graphics\"=\"null\"' \"$p/user.reg\"; then "
      "rm -rf \"$p\" && mkdir -p \"$p\" && chown nobody:nogroup \"$p\" && " +
      asOther + "/usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 </dev/null; " + asOther +
      "/usr/lib/wine/wine64 reg add 'HKCU\\Software\\Wine\\Drivers' /v Graphics /d null /f "
      ">/dev/null 2>&1 </dev/null; " +
      asOther + "/usr/lib/wine/wineserver -w; fi; cd '" + folder + "' && " + asOther + "timeout " +
      std::to_string(timeoutSeconds) + " /usr/lib/wine/wine64 '" + host +
      "' >/dev/null 2>&1 </dev/null; echo $? > '" + status + "'; " + asOther +
      "/usr/lib/wine/wineserver -k; true";
  if (!RunHostShell(script) || !FileExists(statusPath)) return -1;
  return std::atoi(ReadFile(statusPath).c_str());
}

std::wstring MakeLargeFile(const std::wstring& path, int megabytes, bool random) {
  MakeFolders(kvx::FolderPart(path).substr(0, kvx::FolderPart(path).size() - 1));
  const std::string host = HostPath(path);
  if (host.empty()) return std::wstring();
  const std::string size = std::to_string(megabytes) + "M";
  const std::string make = random
                               ? "head -c " + size + " /dev/urandom > '" + host + "'"
                               : "rm -f '" + host + "' && truncate -s " + size + " '" + host + "'";
  if (!RunHostShell(make + " && printf 'the end' >> '" + host + "'")) return std::wstring();
  return path;
}

SmallVolume::SmallVolume(const std::wstring& path, const std::string& size)
    : host_(HostPath(path)) {
  MakeFolders(path);
  mounted_ = !host_.empty() && RunHostShell("[ $(id -u) = 0 ] && mount -t tmpfs -o size=" + size +
                                            " kvxtest '" + host_ + "'");
}

SmallVolume::~SmallVolume() {
  if (mounted_) RunHostShell("umount -l '" + host_ + "'");
}

bool SmallVolume::FillLeaving(unsigned long long freeBytes) {
  return mounted_ &&
         RunHostShell("a=$(df --output=avail -B1 '" + host_ + "' | tail -n 1) && head -c $((a - " +
                      std::to_string(freeBytes) + ")) /dev/zero > '" + host_ + "/.filler'");
}

void SmallVolume::Unfill() {
  if (mounted_) RunHostShell("rm -f '" + host_ + "/.filler'");
}

bool MakeFolderLink(const std::wstring& link, const std::wstring& target) {
  if (::CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) &&
      IsLink(link)) {
    return true;
  }
  const std::string unixTarget = UnixPath(target);
  const std::string unixLink = UnixPath(link);
  if (unixTarget.empty() || unixLink.empty()) return false;
  return RunHostShell("ln -s '" + unixTarget + "' '" + unixLink + "'") && IsLink(link);
}

std::wstring Widen(const std::string& text) {
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

std::string Narrow(const std::wstring& text) { return kvx::Utf8(text); }

bool HasLine(const std::string& log, const std::string& text) {
  return log.find("  " + text + "\r\n") != std::string::npos;
}

}  // namespace kvxtest
