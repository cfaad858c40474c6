#include "common/archiver.h"

#include <atomic>
#include <optional>
#include <vector>

#include "common/layout.h"
#include "common/list_file.h"
#include "common/paths.h"
#include "common/phrases.h"
#include "common/progress.h"

namespace kvx {

namespace {

// `"T7za.exe" ` with its blank: every command line starts so.
std::wstring Archiver(const std::wstring& toolFolder) {
  return L"\"" + ArchiverPath(toolFolder) + L"\" ";
}

std::wstring Quoted(const std::wstring& path) { return L"\"" + path + L"\""; }

constexpr wchar_t kArchiverPrefix[] = L"    7za| ";

}  // namespace

std::wstring UpdateCommandLine(const std::wstring& toolFolder, const std::wstring& archive,
                               const UpdateChoices& choices) {
  // A copy that a run cut short left beside its place in the mirror is no backup of anything.
  std::wstring line = Archiver(toolFolder) + L"u -tzip " + Quoted(archive) + L" " +
                      Quoted(BackupFolder(toolFolder) + L"\\*") + L" -xr!" + kBackupBesideName +
                      L" -xr!" + kCopyBesideName;
  // One -u switch for every state: 7za starts each from its own defaults, so a second would undo
  // the first.
  std::wstring states;
  if (choices.takeOlder) states += L"x2";
  if (!choices.takeSameTime) states += L"w1";
  if (!states.empty()) line += L" -u" + states;
  // Without r, an exclusion names a path at its own depth below the folder the wildcard stands
  // in, not a name at any depth.
  if (!choices.leaveOut.empty())
    line += L" " + std::wstring(kListCharset) + L" -x@" + Quoted(choices.leaveOut);
  return line;
}

std::wstring BackupCommandLine(const std::wstring& toolFolder, const UpdateChoices& choices) {
  return UpdateCommandLine(toolFolder, BackupArchive(toolFolder), choices);
}

std::wstring TestCommandLine(const std::wstring& toolFolder, const std::wstring& archive) {
  return Archiver(toolFolder) + L"t " + Quoted(archive);
}

std::wstring ListCommandLine(const std::wstring& toolFolder) {
  return ListCommandLine(toolFolder, BackupArchive(toolFolder));
}

std::wstring ListCommandLine(const std::wstring& toolFolder, const std::wstring& archive) {
  return Archiver(toolFolder) + L"l -slt -sccUTF-8 " + Quoted(archive);
}

// -r- matches a list line at its own depth only, and -spd takes '*' and '?' as characters: each
// line names one entry (case aside, as Windows names go). A folder's line brings what it holds.
std::wstring ExtractCommandLine(const std::wstring& toolFolder, const std::wstring& archive,
                                const std::wstring& into, const std::wstring& list) {
  return Archiver(toolFolder) + L"x -r- -spd -y " + Quoted(archive) + L" -o" + Quoted(into) + L" " +
         kListCharset + L" @" + Quoted(list);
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

void ClosingWord::Feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (c == '\n') {
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      if (line_ == kArchiverClosingLine) said_ = true;
      line_.clear();
    } else if (line_.size() <= sizeof(kArchiverClosingLine)) {
      line_ += c;
    }
  }
}

ArchiverOutcome RunArchiver(ToolLog& log, const std::wstring& commandLine,
                            const Meanwhile& meanwhile) {
  log.Line(Say(Phrase::kArchiverLine, {commandLine}));
  ShowProgressMarquee();
  ClosingWord closing;
  ArchiverOutcome run;
  static_cast<ChildOutcome&>(run) = StartHiddenAndWait(
      commandLine,
      [&log, &closing](std::string_view bytes) {
        closing.Feed(bytes);
        log.Output(bytes, kArchiverPrefix);
      },
      meanwhile);
  run.closedOk = closing.said();
  log.FlushOutput(kArchiverPrefix);
  LogArchiverEnd(log, commandLine, run);
  if (run.started && !run.stalled && run.exitCode == 0 && !run.closedOk) {
    log.Line(Say(Phrase::kArchiverNoClosingWord, {L"Everything is Ok"}));
  }
  return run;
}

namespace {

// Gives `consume` the whole of `file` from its start, a piece at a time: a listing grows with
// the archive's entries. False when it could not be read back.
bool ReadBack(HANDLE file, const OutputSink& consume) {
  std::vector<char> buffer(64 << 10);
  if (!::SetFilePointerEx(file, LARGE_INTEGER{}, nullptr, FILE_BEGIN)) return false;
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      return false;
    }
    if (got == 0) return true;
    consume(std::string_view(buffer.data(), got));
  }
}

}  // namespace

bool ReadArchiverOutput(ToolLog& log, const std::wstring& commandLine, const std::wstring& scratch,
                        const OutputSink& consume, const OutputSink& again, OutputRoute route,
                        bool* started) {
  log.Line(Say(Phrase::kArchiverLine, {commandLine}));
  ShowProgressMarquee();
  // Deleted on its last close: by this process's, or by the system's when it dies.
  const unique_hfile file(
      route == OutputRoute::kHeld
          ? INVALID_HANDLE_VALUE
          : ::CreateFileW(ApiPath(scratch).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                          nullptr));
  std::string piped;
  DWORD notWritten = ERROR_SUCCESS;
  ChildOutcome run;
  if (file && route == OutputRoute::kStraight) {
    run = StartHiddenAndWaitInto(commandLine, file.get());
  } else {
    run = StartHiddenAndWait(commandLine, [&](std::string_view bytes) {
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
  }
  if (started != nullptr) *started = run.started;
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
  // What a trusted output says comes after the archiver's end in the log, as it came after it.
  if (trusted) LogArchiverEnd(log, commandLine, run);
  if (run.started && !file) {
    deliver(piped);
    if (trusted && again && !piped.empty()) again(piped);
  } else if (run.started && (written || !succeeded)) {
    readBack = ReadBack(file.get(), deliver);
    if (trusted && readBack && again) readBack = ReadBack(file.get(), again);
  }
  if (!trusted && !lineEnded) log.Output("\n", kArchiverPrefix, CP_UTF8);
  if (!trusted) LogArchiverEnd(log, commandLine, run);
  return trusted && readBack;
}

namespace {

// The count of entries the zip archive `archive` keeps in its own directory; nothing when it
// cannot be read or gives none.
std::optional<unsigned long long> DirectoryCount(const std::wstring& archive) {
  const unique_hfile file(::CreateFileW(ApiPath(archive).c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
  LARGE_INTEGER size{};
  if (!file || !::GetFileSizeEx(file.get(), &size)) return std::nullopt;
  const auto at = [&file](unsigned long long offset, size_t length) {
    std::string bytes(length, '\0');
    LARGE_INTEGER where{};
    where.QuadPart = static_cast<LONGLONG>(offset);
    DWORD got = 0;
    if (!::SetFilePointerEx(file.get(), where, nullptr, FILE_BEGIN) ||
        !::ReadFile(file.get(), bytes.data(), static_cast<DWORD>(length), &got, nullptr)) {
      got = 0;
    }
    bytes.resize(got);
    return bytes;
  };
  // The record, its comment of at most 65,535 bytes, and the 64-bit record's locator before it.
  constexpr unsigned long long kMostEnd = 22 + 65535 + 20;
  const unsigned long long whole = static_cast<unsigned long long>(size.QuadPart);
  const unsigned long long from = whole > kMostEnd ? whole - kMostEnd : 0;
  const std::string end = at(from, static_cast<size_t>(whole - from));
  if (end.size() != whole - from) return std::nullopt;
  return ZipDirectoryCount(end, from, at);
}

}  // namespace

Listed ReadListing(ToolLog& log, const std::wstring& toolFolder, const std::wstring& archive,
                   const MemberSink& onMember, const std::function<void()>& between,
                   const MemberSink& again, bool held) {
  const std::optional<unsigned long long> counted = DirectoryCount(archive);
  ListingReader first(onMember);
  ListingReader second(again ? again : MemberSink([](const ArchiveMember&) {}));
  bool firstDone = false;
  bool firstWhole = false;
  // The second reading is wasted on a listing the first found cut: it goes nowhere then.
  const auto finishFirst = [&] {
    if (firstDone) return;
    firstDone = true;
    firstWhole = first.Finish() && first.lastEnded() && (!counted || first.members() == *counted);
    if (firstWhole && between) between();
  };
  OutputSink secondSink;
  if (again) {
    secondSink = [&](std::string_view bytes) {
      finishFirst();
      if (firstWhole) second.Feed(bytes);
    };
  }
  const std::wstring scratch = ListingScratch(toolFolder);
  bool started = false;
  const bool read = ReadArchiverOutput(
      log, ListCommandLine(toolFolder, archive), scratch,
      [&first](std::string_view bytes) { first.Feed(bytes); }, secondSink,
      held      ? OutputRoute::kHeld
      : counted ? OutputRoute::kStraight
                : OutputRoute::kPiped,
      &started);
  if (!started) return Listed::kNotStarted;
  finishFirst();
  if (!read) return Listed::kNotWhole;
  if (!firstWhole) {
    if (counted && !held) {
      log.Line(Say(Phrase::kListingCutShort,
                   {scratch, std::to_wstring(first.members()), std::to_wstring(*counted)}));
      return Listed::kCutShort;
    }
    return Listed::kNotWhole;
  }
  if (!again) return Listed::kWhole;
  const bool secondWhole =
      second.Finish() && second.lastEnded() && second.members() == first.members();
  return secondWhole ? Listed::kWhole : Listed::kNotWhole;
}

}  // namespace kvx
