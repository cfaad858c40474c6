#include "restore/from_archive.h"

#include <algorithm>
#include <unordered_set>

#include "common/archiver.h"
#include "common/files.h"
#include "common/handles.h"
#include "common/list_file.h"
#include "common/layout.h"
#include "common/paths.h"
#include "common/phrases.h"
#include "common/tool_run.h"
#include "restore/choice.h"

namespace devolvex {

using kvx::Phrase;
using kvx::Say;

namespace {

// Whether the archiver writes `member` under its own name (not a.kvx. as a.kvx_, say).
bool ComesOutAsNamed(const ArchiveMember& member) {
  return !kvx::HasNameWindowsWouldChange(member.path);
}

// How writing the extraction list went.
enum class ListFile { kWritten, kNotWritten, kNotReadBack };

// Writes the paths of the `chosen` members that come out under their own names to the list file
// `path` (ListFileWriter). The others go to `elsewhere`; `listed` counts the lines.
ListFile WriteListFile(const std::wstring& path, const MemberStore& chosen, MemberStore& elsewhere,
                       size_t& listed) {
  kvx::ListFileWriter writer(path);
  MemberStore::Reader reader(chosen);
  for (ArchiveMember member; reader.Next(member);) {
    if (!ComesOutAsNamed(member)) {
      elsewhere.Add(member);
      continue;
    }
    listed++;
    if (!writer.Add(member.path)) return ListFile::kNotWritten;
  }
  if (!reader.whole()) return ListFile::kNotReadBack;
  return writer.Finish() ? ListFile::kWritten : ListFile::kNotWritten;
}

// The folders below `root` that a put-back may have emptied: each one that held a staged path
// (a file, or a folder's own path with a backslash after it), and those holding them.
class EmptiedFolders {
 public:
  explicit EmptiedFolders(const std::wstring& root) : root_(root) {}

  // At most this many folders are held between removals: a restore's memory stays flat.
  bool Full() const { return folders_.size() >= kHeld; }

  void Held(const std::wstring& staged) {
    std::wstring folder = kvx::WithoutOneTrailingBackslash(kvx::FolderPart(staged));
    if (folder == last_) return;
    last_ = folder;
    while (folder.size() > root_.size() && folders_.insert(folder).second) {
      folder = kvx::WithoutOneTrailingBackslash(kvx::FolderPart(folder));
    }
  }

  // Removes them innermost first, each with one call, where emptied, and forgets them: listing
  // every folder of the extraction again to clear it costs a restore of every file a tenth of its
  // time. What stays (a folder still holding a file not yet or never put back) is cleared with
  // the extraction.
  void Remove() {
    std::vector<std::wstring> innermostFirst(folders_.begin(), folders_.end());
    std::sort(innermostFirst.begin(), innermostFirst.end(),
              [](const std::wstring& a, const std::wstring& b) { return a.size() > b.size(); });
    for (const std::wstring& folder : innermostFirst) {
      ::RemoveDirectoryW(kvx::ApiPath(folder).c_str());
    }
    folders_.clear();
    last_.clear();
  }

 private:
  static constexpr size_t kHeld = 1024;
  const std::wstring root_;
  std::wstring last_;
  std::unordered_set<std::wstring> folders_;
};

// How far a file that came out of the archive is trusted.
enum class Extraction {
  kClean,     // the archiver checked each entry's CRC-32 as it wrote it, and ended with 0
  kNotClean,  // each file is checked here against its entry's size and CRC-32 first
};

// What became of the chosen members that were extracted.
struct Extracted {
  size_t out = 0;     // came out, and passed their check
  size_t failed = 0;  // came out unlike their entries
  bool whole = true;  // false when the chosen members could not be read back whole
};

// Puts back each of the `chosen` members that came out of the archive into `extracted` under its
// own name and, after an extraction that was not clean, matches its entry, then everything
// waiting; the members that did not come out go to `notOut`, those that came out unlike their
// entries to `failed`.
Extracted PutBackExtracted(const std::wstring& extracted, const MemberStore& chosen,
                           Extraction extraction, PutBack& sink, MemberStore& notOut,
                           MemberStore& failed) {
  Extracted result;
  EmptiedFolders emptied(extracted);
  std::vector<char> buffer;
  MemberStore::Reader reader(chosen);
  for (ArchiveMember member; reader.Next(member);) {
    if (!ComesOutAsNamed(member)) continue;
    const std::wstring source = extracted + L"\\" + member.path;
    if (emptied.Full()) {
      sink.PutInPlace();
      emptied.Remove();
    }
    emptied.Held(member.folder ? source + L"\\" : source);
    const DWORD attributes = ::GetFileAttributesW(kvx::ApiPath(source).c_str());
    const bool folder =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const std::wstring target = sink.mapping().PluginPath(member.path);
    if (attributes == INVALID_FILE_ATTRIBUTES || folder != member.folder) {
      notOut.Add(member);
    } else if (member.folder) {
      sink.MakeFolder(target);
    } else if (extraction == Extraction::kNotClean && !HoldsMember(source, member, buffer)) {
      sink.log().Line(Say(Phrase::kExtractedFailedCheck, {member.path}));
      failed.Add(member);
      ++result.failed;
    } else {
      sink.Add(source, target);
      ++result.out;
    }
  }
  // Before the folder is cleared for anything else.
  sink.PutInPlace();
  emptied.Remove();
  result.whole = reader.whole();
  return result;
}

// An extraction that did not finish (a full disk, say): nothing of it is used, and `left` comes
// from the backup folder instead.
Left NotExtracted(ExtractionFolder& folder, Left left, kvx::ToolLog& log) {
  // An archiver ended by the end of the session: the restore ends with the process.
  if (kvx::SessionEnding()) return {};
  log.Line(Say(Phrase::kNotExtractedRestoringFromMirror));
  kvx::RemoveTree(folder.path());
  return left;
}

// The chosen members could not be read back: the backup folder gives every copy, unchecked.
Left NotReadBack() { return Left{MemberStore(), true}; }

}  // namespace

ExtractionFolder::ExtractionFolder(const std::wstring& toolFolder, kvx::ToolLog& log)
    : toolFolder_(toolFolder), log_(log), path_(kvx::ExtractionFolder(toolFolder)) {
  const std::wstring spare = kvx::SpareExtractionFolder(toolFolder);
  if (kvx::RemoveTree(path_)) {
    kvx::RemoveTree(spare);
    usable_ = true;
    return;
  }
  const DWORD error = ::GetLastError();
  if (kvx::RemoveTree(spare)) {
    log_.Line(Say(Phrase::kExtractingElsewhere, {path_, kvx::ErrorText(error), spare}));
    path_ = spare;
    usable_ = true;
    return;
  }
  log_.Line(Say(Phrase::kCouldNotClear, {path_, kvx::ErrorText(error)}));
}

ExtractionFolder::~ExtractionFolder() {
  // The list goes with the run, also one that a killed run left and this one did not write.
  kvx::RemoveTree(kvx::ExtractionFolder(toolFolder_));
  kvx::RemoveTree(kvx::SpareExtractionFolder(toolFolder_));
  ::DeleteFileW(kvx::ApiPath(kvx::ExtractionList(toolFolder_)).c_str());
}

Left FromArchive(const std::wstring& toolFolder, const std::wstring& archive,
                 ExtractionFolder& folder, MemberStore chosen, PutBack& sink) {
  kvx::ToolLog& log = sink.log();
  if (chosen.empty()) return {};
  if (!folder.usable()) return Left{std::move(chosen)};
  // The archiver writes a name that the system's path rules would change under another one
  // (a.kvx. as a.kvx_), where another entry may be named so: such an entry is not extracted, and
  // its copy in the backup folder, checked against the archive, serves.
  MemberStore fromBackupFolder;
  MemberStore failed;  // came out unlike their entries
  size_t listed = 0;
  const ListFile list =
      WriteListFile(kvx::ExtractionList(toolFolder), chosen, fromBackupFolder, listed);
  if (list == ListFile::kNotReadBack) return NotReadBack();
  if (list == ListFile::kNotWritten) return NotExtracted(folder, Left{std::move(chosen)}, log);
  if (listed > 0) {
    sink.Expect(listed);
    // While the archiver extracts, what a new file gets in each folder the files go to is read.
    MemberStore::Reader ahead(chosen);
    const kvx::Meanwhile readAhead = [&ahead, &sink] {
      ArchiveMember member;
      while (sink.CanReadAhead() && ahead.Next(member)) {
        if (!member.folder && ComesOutAsNamed(member) &&
            sink.ReadAhead(sink.mapping().PluginPath(member.path))) {
          return true;
        }
      }
      return false;
    };
    const kvx::ArchiverOutcome run =
        kvx::RunArchiver(log,
                         kvx::ExtractCommandLine(toolFolder, archive, folder.path(),
                                                 kvx::ExtractionList(toolFolder)),
                         readAhead);
    if (!run.started || kvx::SessionEnding()) {
      return NotExtracted(folder, Left{std::move(chosen)}, log);
    }
    // A damaged entry, a full volume, an archiver ended for showing no progress: what did come
    // out may still be whole, and is put back once it passes the check here.
    const Extraction extraction =
        kvx::Succeeded(run) && !run.stalled ? Extraction::kClean : Extraction::kNotClean;
    if (extraction == Extraction::kNotClean) {
      // A damaged archive, or a volume too full to extract: the run's event is an error even
      // where the backup folder gives every file back.
      log.Line(Say(Phrase::kExtractionNotClean));
      kvx::TellRunFailed(Say(Phrase::kExtractionNotClean));
    }
    // An entry the archiver lists under another name than the archive's (a line break as '_')
    // matches no line of the list and does not come out: no name it made up is put back.
    const Extracted extracted =
        PutBackExtracted(folder.path(), chosen, extraction, sink, fromBackupFolder, failed);
    if (!extracted.whole) return NotReadBack();
    if (extraction == Extraction::kClean) {
      log.Line(Say(Phrase::kExtractedClean, {std::to_wstring(extracted.out)}));
    } else {
      log.Line(Say(Phrase::kExtractedChecked,
                   {std::to_wstring(extracted.out), std::to_wstring(extracted.failed)}));
    }
  }
  MemberStore::Reader reader(fromBackupFolder);
  for (ArchiveMember member; reader.Next(member);) {
    log.Line(Say(Phrase::kTakenFromMirror, {member.path}));
  }
  MemberStore::Reader unlike(failed);
  for (ArchiveMember member; unlike.Next(member);) fromBackupFolder.Add(member);
  return Left{std::move(fromBackupFolder)};
}

}  // namespace devolvex
