#include "common/archiver.h"

#include <atomic>
#include <vector>

#include "common/layout.h"
#include "common/paths.h"
#include "common/phrases.h"

namespace kvx {

namespace {

// `"T7za.exe" ` with its blank: every command line starts so.
std::wstring Archiver(const std::wstring& toolFolder) {
  return L"\"" + ArchiverPath(toolFolder) + L"\" ";
}

std::wstring Quoted(const std::wstring& path) { return L"\"" + path + L"\""; }

constexpr wchar_t kArchiverPrefix[] = L"    7za| ";

}  // namespace

std::wstring UpdateCommandLine(const std::wstring& toolFolder, const std::wstring& archive) {
  // A copy that a run cut short left beside its place in the mirror is no backup of anything.
  return Archiver(toolFolder) + L"u -tzip " + Quoted(archive) + L" " +
         Quoted(BackupFolder(toolFolder) + L"\\*") + L" -xr!" + kBackupBesideName + L" -xr!" +
         kCopyBesideName;
}

std::wstring BackupCommandLine(const std::wstring& toolFolder) {
  return UpdateCommandLine(toolFolder, BackupArchive(toolFolder));
}

std::wstring TestCommandLine(const std::wstring& toolFolder, const std::wstring& archive) {
  return Archiver(toolFolder) + L"t " + Quoted(archive);
}

std::wstring ListCommandLine(const std::wstring& toolFolder) {
  return Archiver(toolFolder) + L"l -slt -sccUTF-8 " + Quoted(BackupArchive(toolFolder));
}

std::wstring RestoreCommandLine(const std::wstring& toolFolder) {
  return RestoreCommandLine(toolFolder, ExtractionFolder(toolFolder));
}

// -r- matches a list line at its own depth only, and -spd takes '*' and '?' as characters: each
// line names one entry (case aside, as Windows names go). A folder's line brings what it holds.
std::wstring RestoreCommandLine(const std::wstring& toolFolder, const std::wstring& into) {
  return Archiver(toolFolder) + L"x -r- -spd -y " + Quoted(BackupArchive(toolFolder)) + L" -o" +
         Quoted(into) + L" -scsUTF-8 @" + Quoted(ExtractionList(toolFolder));
}

namespace {

// Said once a run: every start of a run meets the same job.
void TellIfUnbound(ToolLog& log, const ChildOutcome& run) {
  static std::atomic<bool> told{false};
  if (run.started && !run.bound && !told.exchange(true)) {
    log.Line(Say(Phrase::kArchiverNotBound, {ErrorText(run.unboundError)}));
  }
}

void LogArchiverEnd(ToolLog& log, const std::wstring& commandLine, const ChildOutcome& run) {
  TellIfUnbound(log, run);
  if (!run.started) {
    log.Line(Say(Phrase::kArchiverNotStarted, {ErrorText(run.error)}));
    return;
  }
  if (run.stalled)
    log.Line(Say(Phrase::kArchiverStalled, {commandLine, Seconds(kNoProgressLimitMs)}));
  log.Line(Say(Phrase::kArchiverEnded, {std::to_wstring(run.exitCode), Seconds(run.milliseconds)}));
}

}  // namespace

ChildOutcome RunArchiver(ToolLog& log, const std::wstring& commandLine,
                         const Meanwhile& meanwhile) {
  log.Line(Say(Phrase::kArchiverLine, {commandLine}));
  const ChildOutcome run = StartHiddenAndWait(
      commandLine, [&log](std::string_view bytes) { log.Output(bytes, kArchiverPrefix); },
      meanwhile);
  log.FlushOutput(kArchiverPrefix);
  LogArchiverEnd(log, commandLine, run);
  return run;
}

bool ReadArchiverOutput(ToolLog& log, const std::wstring& commandLine, const std::wstring& scratch,
                        const OutputSink& consume) {
  log.Line(Say(Phrase::kArchiverLine, {commandLine}));
  // Deleted on its last close: by this process's, or by the system's when it dies.
  const unique_hfile file(
      ::CreateFileW(ApiPath(scratch).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  // The archiver's output comes through a pipe and this process writes it down: the archiver
  // ignores a write that a full volume refuses and still ends with 0, so only here is a cut
  // output seen.
  std::string piped;
  DWORD notWritten = ERROR_SUCCESS;
  const ChildOutcome run = StartHiddenAndWait(commandLine, [&](std::string_view bytes) {
    if (!file) {
      piped.append(bytes);
      return;
    }
    if (notWritten != ERROR_SUCCESS) return;
    DWORD put = 0;
    if (!::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr)) {
      notWritten = ::GetLastError();
    } else if (put != bytes.size()) {
      notWritten = ERROR_DISK_FULL;
    }
  });
  const bool written = notWritten == ERROR_SUCCESS;
  const bool succeeded = run.started && run.exitCode == 0 && !run.stalled;
  const bool trusted = succeeded && written;
  bool readBack = true;
  bool lineEnded = true;
  const auto deliver = [&](std::string_view bytes) {
    if (bytes.empty()) return;
    if (trusted) {
      consume(bytes);
    } else {
      log.Output(bytes, kArchiverPrefix, CP_UTF8);
    }
    lineEnded = bytes.back() == '\n';
  };
  if (!written) log.Line(Say(Phrase::kOutputCutShort, {scratch, ErrorText(notWritten)}));
  if (run.started && !file) {
    deliver(piped);
  } else if (run.started && (written || !succeeded)) {
    // Read back a piece at a time: a listing grows with the archive's entries.
    std::vector<char> buffer(64 << 10);
    readBack = ::SetFilePointerEx(file.get(), LARGE_INTEGER{}, nullptr, FILE_BEGIN) != FALSE;
    while (readBack) {
      DWORD got = 0;
      readBack = ::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                            nullptr) != FALSE;
      if (got == 0) break;
      deliver(std::string_view(buffer.data(), got));
    }
  }
  if (!trusted && !lineEnded) log.Output("\n", kArchiverPrefix, CP_UTF8);
  LogArchiverEnd(log, commandLine, run);
  return trusted && readBack;
}

}  // namespace kvx
