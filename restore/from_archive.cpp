#include "restore/from_archive.h"

#include <algorithm>
#include <unordered_set>

#include "common/archiver.h"
#include "common/digests.h"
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

// Writes the paths of the `members` that come out under their own names to the list file `path`
// (ListFileWriter). The others go to `elsewhere`; `listed` counts the lines.
ListFile WriteListFile(const std::wstring& path, const MemberStore& members, MemberStore& elsewhere,
                       size_t& listed) {
  kvx::ListFileWriter writer(path);
  MemberStore::Reader reader(members);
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

// What became of the members of one extraction.
struct Round {
  bool ran = false;       // the archiver was started on them
  bool clean = false;     // it ended its step: exit code 0 and its closing line
  size_t out = 0;         // came out, and held their entries
  bool whole = true;      // false when the members could not be read back whole
  MemberStore unlike;     // came out unlike their entries, and were removed
  MemberStore notOut;     // did not come out
  MemberStore elsewhere;  // not extracted: they would come out under another name
};

// Hands each of the `members` that came out into `extracted` to the put-back, which checks it
// against its entry, then puts everything waiting in place.
void PutBackExtracted(const std::wstring& extracted, const MemberStore& members, PutBack& sink,
                      Round& round) {
  EmptiedFolders emptied(extracted);
  MemberStore::Reader reader(members);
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
      round.notOut.Add(member);
    } else if (member.folder) {
      sink.MakeFolder(target);
    } else {
      const PutBack::Handed handed = sink.Add(source, target, &member);
      if (handed == PutBack::Handed::kUnlike) round.unlike.Add(member);
      if (handed == PutBack::Handed::kWaiting) ++round.out;
    }
  }
  // Before the folder is used for anything else.
  sink.PutInPlace();
  emptied.Remove();
  round.whole = reader.whole();
}

// One extraction of exactly `members` (each comes out under its own name), each file put back
// once it passes its check.
Round Extract(const std::wstring& toolFolder, const std::wstring& archive, ExtractionFolder& folder,
              const MemberStore& members, PutBack& sink) {
  Round round;
  kvx::ToolLog& log = sink.log();
  size_t listed = 0;
  const ListFile list =
      WriteListFile(kvx::ExtractionList(toolFolder), members, round.elsewhere, listed);
  if (list == ListFile::kNotReadBack) {
    round.whole = false;
    return round;
  }
  if (list == ListFile::kNotWritten) return round;
  // An empty list would have the archiver extract every entry.
  if (listed == 0) {
    round.ran = true;
    round.clean = true;
    return round;
  }
  sink.Expect(listed);
  // While the archiver extracts, what a new file gets in each folder the files go to is read.
  MemberStore::Reader ahead(members);
  const kvx::Meanwhile readAhead = [&ahead, &sink] {
    ArchiveMember member;
    while (sink.CanReadAhead() && ahead.Next(member)) {
      if (!member.folder && sink.ReadAhead(sink.mapping().PluginPath(member.path))) return true;
    }
    return false;
  };
  const kvx::ArchiverOutcome run = kvx::RunArchiver(
      log,
      kvx::ExtractCommandLine(toolFolder, archive, folder.path(), kvx::ExtractionList(toolFolder)),
      readAhead);
  if (!run.started || kvx::SessionEnding()) return round;
  round.ran = true;
  round.clean = kvx::Succeeded(run);
  if (!round.clean) {
    // A damaged archive, a volume too full to extract, an archiver ended from outside: the run's
    // event is an error even where another source gives every file back.
    log.Line(Say(Phrase::kExtractionNotClean));
    kvx::TellRunFailed(Say(Phrase::kExtractionNotClean));
  }
  // An entry the archiver lists under another name than the archive's (a line break as '_')
  // matches no line of the list and does not come out: no name it made up is put back.
  PutBackExtracted(folder.path(), members, sink, round);
  if (!round.whole) return round;
  if (round.clean) {
    log.Line(kvx::SayCount(round.out, Phrase::kExtractedCleanOne, Phrase::kExtractedClean,
                           {std::to_wstring(round.out)}));
  } else {
    log.Line(kvx::SayCount(round.out, Phrase::kExtractedCheckedOne, Phrase::kExtractedChecked,
                           {std::to_wstring(round.out), std::to_wstring(round.unlike.size())}));
  }
  return round;
}

// The bytes the volume of `folder` has free for this process; 0 when it cannot tell.
unsigned long long FreeBytes(const std::wstring& folder) {
  ULARGE_INTEGER free{};
  if (!::GetDiskFreeSpaceExW(kvx::ApiPath(folder + L"\\").c_str(), &free, nullptr, nullptr)) {
    return 0;
  }
  return free.QuadPart;
}

// What a file of `size` bytes takes of a volume: its clusters and one more for its record.
unsigned long long Footprint(unsigned long long size) {
  constexpr unsigned long long kCluster = 4096;
  return (size + kCluster - 1) / kCluster * kCluster + kCluster;
}

// Splits `members` into those that fit together into `room` bytes, smallest first (`fit`), and
// the rest (`noRoom`). Only their sizes are held while choosing.
void SmallestFirst(const MemberStore& members, unsigned long long room, MemberStore& fit,
                   MemberStore& noRoom) {
  std::vector<unsigned long long> sizes;
  {
    MemberStore::Reader reader(members);
    for (ArchiveMember member; reader.Next(member);) {
      if (!member.folder) sizes.push_back(Footprint(member.size));
    }
  }
  std::sort(sizes.begin(), sizes.end());
  // Files below `limit` fit, and `atLimit` of those of exactly that size.
  unsigned long long used = 0;
  unsigned long long limit = ~0ull;
  size_t atLimit = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (used + sizes[i] > room) {
      limit = sizes[i];
      atLimit = static_cast<size_t>(
          i - (std::lower_bound(sizes.begin(), sizes.end(), limit) - sizes.begin()));
      break;
    }
    used += sizes[i];
  }
  MemberStore::Reader reader(members);
  for (ArchiveMember member; reader.Next(member);) {
    const unsigned long long size = Footprint(member.size);
    if (member.folder || size < limit || (size == limit && atLimit > 0)) {
      if (!member.folder && size == limit) --atLimit;
      fit.Add(member);
    } else {
      noRoom.Add(member);
    }
  }
}

void Append(const MemberStore& from, MemberStore& to) {
  MemberStore::Reader reader(from);
  for (ArchiveMember member; reader.Next(member);) to.Add(member);
}

// Names each member of `members` in the log with `why` and passes it on to `left`.
void PassOn(const MemberStore& members, Phrase why, Left& left, kvx::ToolLog& log) {
  MemberStore::Reader reader(members);
  for (ArchiveMember member; reader.Next(member);) {
    log.Line(Say(why, {member.path}));
    left.members.Add(member);
  }
}

// An extraction that could not be started (the archiver, its list): nothing of it is used, and
// `left` comes from the next source instead.
Left NotExtracted(ExtractionFolder& folder, Left left, kvx::ToolLog& log) {
  // An archiver ended by the end of the session: the restore ends with the process.
  if (kvx::SessionEnding()) return {};
  log.Line(Say(Phrase::kNotExtractedRestoringFromMirror));
  kvx::RemoveTree(folder.path());
  return left;
}

// The chosen members could not be read back: the backup folder gives every copy, unchecked.
Left NotReadBack() { return Left{MemberStore(), true}; }

// After an extraction that did not end, what it left is extracted once more: what a full volume
// cut is gone now, so the smaller files that the archiver never reached fit. What still has no
// room, or fails again, is passed on with why.
Left ExtractWhatIsLeftAgain(const std::wstring& toolFolder, const std::wstring& archive,
                            ExtractionFolder& folder, const Round& first, Left left,
                            PutBack& sink) {
  kvx::ToolLog& log = sink.log();
  MemberStore again;
  Append(first.unlike, again);
  Append(first.notOut, again);
  // Room is kept for the archiver's list and the log.
  constexpr unsigned long long kKept = 1 << 20;
  const unsigned long long free = FreeBytes(toolFolder);
  MemberStore fit;
  MemberStore noRoom;
  SmallestFirst(again, free > kKept ? free - kKept : 0, fit, noRoom);
  MemberStore::Reader reader(noRoom);
  for (ArchiveMember member; reader.Next(member);) {
    log.Line(Say(Phrase::kNoRoomToExtract,
                 {member.path, std::to_wstring(member.size), std::to_wstring(free)}));
    left.members.Add(member);
  }
  if (fit.empty()) return left;
  log.Line(kvx::SayCount(fit.size(), Phrase::kExtractingAgainOne, Phrase::kExtractingAgain,
                         {std::to_wstring(fit.size())}));
  const Round second = Extract(toolFolder, archive, folder, fit, sink);
  if (!second.whole) return NotReadBack();
  if (!second.ran) {
    PassOn(fit, Phrase::kNotOutExtractionStopped, left, log);
    return left;
  }
  PassOn(second.unlike, Phrase::kExtractedFailedCheck, left, log);
  PassOn(second.notOut, second.clean ? Phrase::kTakenFromMirror : Phrase::kNotOutExtractionStopped,
         left, log);
  return left;
}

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
                 ExtractionFolder& folder, Left wanted, PutBack& sink) {
  kvx::ToolLog& log = sink.log();
  if (wanted.everything || wanted.members.empty()) return wanted;
  if (!folder.usable()) return wanted;
  // The archiver writes a name that the system's path rules would change under another one
  // (a.kvx. as a.kvx_), where another entry may be named so: such an entry is not extracted, and
  // the next source gives it. The wanted members are read where they wait, never all held.
  Left left;
  const Round first = Extract(toolFolder, archive, folder, wanted.members, sink);
  if (!first.whole) return NotReadBack();
  if (!first.ran) return NotExtracted(folder, std::move(wanted), log);
  PassOn(first.elsewhere, Phrase::kTakenFromMirror, left, log);
  if (kvx::SessionEnding()) return {};
  if (first.clean) {
    PassOn(first.unlike, Phrase::kExtractedFailedCheck, left, log);
    PassOn(first.notOut, Phrase::kTakenFromMirror, left, log);
    return left;
  }
  if (first.unlike.empty() && first.notOut.empty()) return left;
  return ExtractWhatIsLeftAgain(toolFolder, archive, folder, first, std::move(left), sink);
}

Left FromKeptArchive(const std::wstring& toolFolder, const std::wstring& kept,
                     ExtractionFolder& folder, Left wanted, PutBack& sink, size_t& given) {
  given = 0;
  if (wanted.everything || wanted.members.empty() || !folder.usable() ||
      ::GetFileAttributesW(kvx::ApiPath(kept).c_str()) == INVALID_FILE_ATTRIBUTES) {
    return wanted;
  }
  // Each wanted file by its name as Windows takes it, its size and its CRC-32.
  const auto key = [](const ArchiveMember& member) {
    return kvx::Digest(kvx::NameKey(member.path) + L"|" + std::to_wstring(member.size) + L"|" +
                       std::to_wstring(member.crc));
  };
  kvx::DigestSet sought;
  {
    MemberStore::Reader reader(wanted.members);
    for (ArchiveMember member; reader.Next(member);) {
      if (!member.folder && member.hasCrc && ComesOutAsNamed(member)) sought.Insert(key(member));
    }
  }
  if (sought.size() == 0) return wanted;
  kvx::ToolLog& log = sink.log();
  log.Line(Say(Phrase::kAskingKeptArchive, {kept}));
  MemberStore found;
  kvx::DigestSet foundKeys;
  // A listing a full volume cut is read once more through the pipe, held in memory.
  kvx::Listed listed = kvx::Listed::kCutShort;
  for (bool held = false; listed == kvx::Listed::kCutShort && !kvx::SessionEnding(); held = true) {
    found = MemberStore();
    foundKeys = kvx::DigestSet();
    listed = kvx::ReadListing(
        log, toolFolder, kept,
        [&](const ArchiveMember& member) {
          if (member.folder || !member.hasCrc || !kvx::IsSafeMemberPath(member.path)) return;
          const std::uint64_t digest = key(member);
          if (sought.Holds(digest) && foundKeys.Insert(digest)) found.Add(member);
        },
        nullptr, nullptr, held);
    if (listed == kvx::Listed::kCutShort && held) break;
    if (listed == kvx::Listed::kCutShort) log.Line(Say(Phrase::kListingHeldInMemory, {kept}));
  }
  if (listed != kvx::Listed::kWhole || found.empty()) return wanted;
  Left fromKept = FromArchive(toolFolder, kept, folder, Left{std::move(found)}, sink);
  if (fromKept.everything) return fromKept;
  // What the kept archive could not give either, and what it does not hold, go on.
  kvx::DigestSet notGiven;
  {
    MemberStore::Reader reader(fromKept.members);
    for (ArchiveMember member; reader.Next(member);) notGiven.Insert(key(member));
  }
  Left left;
  MemberStore::Reader reader(wanted.members);
  for (ArchiveMember member; reader.Next(member);) {
    const bool takenFromKept = !member.folder && member.hasCrc && foundKeys.Holds(key(member)) &&
                               !notGiven.Holds(key(member));
    if (takenFromKept) {
      ++given;
    } else {
      left.members.Add(member);
    }
  }
  if (!reader.whole()) return NotReadBack();
  return left;
}

}  // namespace devolvex
