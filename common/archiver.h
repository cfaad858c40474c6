// The archiver, 7za.exe beside the tools: every command line either tool gives it, and its run
// with the log told what happened. Each path stands in double quotes and is named in full, so
// that neither the current folder nor blanks in a path choose another file.
#pragma once

#include <functional>
#include <string>

#include "common/child_process.h"
#include "common/listing.h"
#include "common/log.h"

namespace kvx {

// What an update does beyond the archiver's own rule, which takes a copy dated after its entry
// or of another size at the same time, and keeps an entry whose copy is dated before it.
struct UpdateChoices {
  // A list file (ListFileWriter) of copies, relative to the backup folder, whose entries stay as
  // they are; empty for none.
  std::wstring leaveOut;
  // Copies dated before their entries are taken too (-ux2): a copy the walk made of a plug-in
  // file older than its entry, or one a person wrote for an entry dated in the future.
  bool takeOlder = false;
  // A copy dated as its entry whose size differs is taken too: the walk's fresh copy of a plug-in
  // file that another version with the same time replaced. Otherwise its entry stays (-uw1): such
  // a copy is one cut short with its times kept, which a proof that could not read the listing
  // whole did not see.
  bool takeSameTime = false;
};

// The update of `archive` (a full path) from everything inside the backup folder but the tools'
// own files beside a target (kvx::IsToolsOwnName), at any depth:
// `"T7za.exe" u -tzip "archive" "Tsalvadex\*" -xr!salvadex.partial -xr!devolvex.partial -uw1`,
// ` -ux2w1` in its place to take older copies too (7za's later -u switch undoes an earlier one),
// and ` -scsUTF-16LE -x@"list"` to leave out the listed ones. The list's names are matched at their
// own depth below the backup folder, case aside.
std::wstring UpdateCommandLine(const std::wstring& toolFolder, const std::wstring& archive,
                               const UpdateChoices& choices = {});

// The update of the backup archive.
std::wstring BackupCommandLine(const std::wstring& toolFolder, const UpdateChoices& choices = {});

// The test of an archive: `"T7za.exe" t "archive"`.
std::wstring TestCommandLine(const std::wstring& toolFolder, const std::wstring& archive);

// The technical listing of the backup archive (each entry's size and CRC-32), its names in UTF-8
// whatever the system's code pages.
std::wstring ListCommandLine(const std::wstring& toolFolder);
// The same of `archive`.
std::wstring ListCommandLine(const std::wstring& toolFolder, const std::wstring& archive);

// The extraction, with full paths into `into` and every question answered yes, of exactly the
// entries of `archive` that the list file `list` names (ListFileWriter), one a line, each at its
// own depth and without wildcards.
std::wstring ExtractCommandLine(const std::wstring& toolFolder, const std::wstring& archive,
                                const std::wstring& into, const std::wstring& list);

// The line with which 7za closes a step (an update, a test, an extraction) once every entry of it
// passed its check. Its exit code alone says nothing of that: a process ended from outside reports
// whatever its killer chose, 0 included (Wine reports 0 for every killed process).
inline constexpr char kArchiverClosingLine[] = "Everything is Ok";

// Watches the archiver's output, as it comes, for its closing line alone on a line of its own.
class ClosingWord {
 public:
  void Feed(std::string_view bytes);
  bool said() const { return said_; }

 private:
  std::string line_;
  bool said_ = false;
};

// One run of the archiver, with whether it said its closing line.
struct ArchiverOutcome : ChildOutcome {
  bool closedOk = false;
};

// Runs one archiver command line hidden, recording in `log` the line, the archiver's own
// output, its exit code and how long it took, or why it could not be started, and says so when it
// ended with 0 but without its closing line. While it runs, `meanwhile` is given its steps
// (StartHiddenAndWait).
ArchiverOutcome RunArchiver(ToolLog& log, const std::wstring& commandLine,
                            const Meanwhile& meanwhile = nullptr);

// The one test of whether an archiver's step ended as it should: it was started, was not ended for
// showing no progress, ended with exit code 0 and said its closing line. Needed, not enough: on a
// full volume 7za's update can say all that over an archive the disk cut, so what it wrote is
// still tested.
inline bool Succeeded(const ArchiverOutcome& run) {
  return run.started && !run.stalled && run.exitCode == 0 && run.closedOk;
}

// Where an output that is data for the caller is written down. kStraight: the archiver writes it
// into the file itself, quickly, and a write that a full volume refuses goes unseen (the archiver
// ignores it and still ends with 0): for an output whose wholeness the caller checks. kPiped: it
// comes through a pipe and this process writes it down, so that a refused write is seen; under
// Wine every line the archiver writes to a pipe costs a round trip, a listing of 10,000 entries
// some 20 s. kHeld: through the pipe, and held in memory: it needs no disk, and costs the memory
// of the whole output, for when the disk could not hold it.
enum class OutputRoute { kStraight, kPiped, kHeld };

// RunArchiver for a command whose output is data for the caller, a listing say: it goes to
// `consume`, piece by piece, when the archiver ends with exit code 0 and its output was written
// down whole as far as `route` can tell, and to the log otherwise. It is written into the file
// `scratch`, which goes when the run ends, however it ends; a write refused there is said in the
// log and the output is not read. Where that file cannot be made, the output comes through a pipe
// and is held in memory. The output is read as UTF-8, which `commandLine` asks the archiver for
// (-sccUTF-8). True when the archiver ended with exit code 0 and `consume` got all that it wrote.
// With `again`, a caller that needs the output twice (a first reading tells what to look for in
// the second) gets it there once more, whole, after `consume` got all of it.
// `started`, where given, tells whether the archiver could be started at all.
bool ReadArchiverOutput(ToolLog& log, const std::wstring& commandLine, const std::wstring& scratch,
                        const OutputSink& consume, const OutputSink& again = nullptr,
                        OutputRoute route = OutputRoute::kPiped, bool* started = nullptr);

// Receives one entry of the archive's listing.
using MemberSink = std::function<void(const ArchiveMember& member)>;

// Reads the listing of `archive` (ListCommandLine) through the scratch file ListingScratch,
// each entry, whole, to `onMember` in the listing's order; with `again`, `between` is called once
// the first reading is done and the whole listing goes once more, entry by entry, to `again`.
// kWhole only when the listing was read whole: the archiver ended with 0, and the listing holds,
// the last one ended, as many entries as the archive's own directory counts. A listing that a
// full volume cut short holds fewer, which is said in the log, and it is no listing. Where the
// archive gives no count of its own (bytes after its end), the listing comes through a pipe
// (OutputRoute::kPiped). An entry handed on before a listing turns out not whole is the caller's
// to forget.
// kNotStarted when the archiver could not be started at all; kCutShort when the archive was
// listed but the scratch file could not hold the listing whole (a full volume). With `held`, the
// listing comes through the pipe and is held in memory instead (OutputRoute::kHeld).
enum class Listed { kWhole, kNotWhole, kNotStarted, kCutShort };
Listed ReadListing(ToolLog& log, const std::wstring& toolFolder, const std::wstring& archive,
                   const MemberSink& onMember, const std::function<void()>& between = nullptr,
                   const MemberSink& again = nullptr, bool held = false);

}  // namespace kvx
