#include "restore/restore.h"

#include <optional>
#include <utility>

#include "common/archiver.h"
#include "common/layout.h"
#include "common/paths.h"
#include "common/phrases.h"
#include "common/tool_run.h"
#include "restore/choice.h"
#include "restore/from_archive.h"
#include "restore/from_backup_folder.h"
#include "common/listing.h"
#include "restore/put_back.h"

namespace devolvex {

using kvx::Phrase;
using kvx::Say;

namespace {

// The record a restore chooses by: the listing of the archive, or where that cannot be read, of
// the archive kept through an update cut short.
struct Record {
  std::wstring archive;  // the archive listed
  kvx::Listed listed = kvx::Listed::kNotWhole;
  std::optional<Choice> choice;  // nothing when no listing could be read whole
};

// Reads the listing of `archive` as the archiver writes it, choosing entry by entry: neither the
// listing nor its entries are held, unless a full volume cut the listing's scratch file: then it
// is read once more through the pipe and held in memory, a whole listing being what every check
// rests on.
Record ReadRecordOf(const std::wstring& toolFolder, const std::wstring& archive,
                    const kvx::MirrorMap& mapping, kvx::ToolLog& log) {
  Record record;
  record.archive = archive;
  for (const bool held : {false, true}) {
    MemberChooser chooser(mapping, MemberStore(kvx::ChosenScratch(toolFolder)));
    record.listed = kvx::ReadListing(
        log, toolFolder, archive, [&chooser](const ArchiveMember& member) { chooser.Add(member); },
        nullptr, nullptr, held);
    if (record.listed == kvx::Listed::kWhole) record.choice = chooser.Finish();
    if (record.listed != kvx::Listed::kCutShort || kvx::SessionEnding()) break;
    log.Line(Say(Phrase::kListingHeldInMemory, {archive}));
  }
  if (record.listed == kvx::Listed::kCutShort) record.listed = kvx::Listed::kNotWhole;
  return record;
}

// A backup cut short between the archiver's removal of the archive and its new one's rename, or
// by a power cut right after the update, left the archive it kept beside it whole: the restore
// reads that one when the archive cannot be listed (the next backup puts it back in its place).
Record ReadRecord(const std::wstring& toolFolder, const kvx::MirrorMap& mapping, PutBack& sink) {
  kvx::ToolLog& log = sink.log();
  Record record = ReadRecordOf(toolFolder, kvx::BackupArchive(toolFolder), mapping, log);
  const std::wstring kept = kvx::KeptArchive(toolFolder);
  if (record.choice || record.listed != kvx::Listed::kNotWhole || kvx::SessionEnding() ||
      ::GetFileAttributesW(kvx::ApiPath(kept).c_str()) == INVALID_FILE_ATTRIBUTES) {
    return record;
  }
  log.Line(Say(Phrase::kRestoringFromKeptArchive, {record.archive, kept}));
  sink.Note(Say(Phrase::kKeptArchiveWasRecord, {record.archive, kept}));
  return ReadRecordOf(toolFolder, kept, mapping, log);
}

// What the record asks of the sources: each chosen member, or every copy when there is no record.
// Each refused entry is a file (or folder) not restored; the tools' own files are none.
Left Chosen(Record& record, PutBack& sink) {
  if (!record.choice) {
    // A missing or unreadable archive: the backup folder is all the backup there is.
    kvx::TellRunFailed(Say(Phrase::kMirrorUnchecked));
    return Left{MemberStore(), true};
  }
  Choice& choice = *record.choice;
  for (const Refusal& refusal : choice.refused) sink.Problem(Say(refusal.why, {refusal.name}));
  for (const std::wstring& name : choice.toolsOwn) {
    sink.log().Line(Say(Phrase::kLeftOutToolsOwn, {name}));
  }
  sink.FoundInPlace(std::move(choice.inPlaceFiles));
  return Left{std::move(choice.members)};
}

// The archive kept through an update cut short, where the record is the archive's own listing:
// it gives, entry by entry, what the archive could not give whole.
Left FromKept(const std::wstring& toolFolder, const Record& record, ExtractionFolder& extraction,
              Left left, PutBack& sink) {
  const std::wstring kept = kvx::KeptArchive(toolFolder);
  if (record.archive == kept) return left;
  size_t given = 0;
  left = FromKeptArchive(toolFolder, kept, extraction, std::move(left), sink, given);
  if (given > 0) {
    sink.Note(kvx::SayCount(given, Phrase::kKeptArchiveGaveOne, Phrase::kKeptArchiveGave,
                            {std::to_wstring(given), kept, record.archive}));
  }
  return left;
}

// The backup folder gives the rest: each member left, checked against its entry; every copy as
// it is where there is no record; then the copies that the record lacks (an update that could not
// read them), compared by name as Windows compares them, as they are.
void FromTheBackupFolder(const Record& record, ExtractionFolder& extraction, Left left,
                         PutBack& sink) {
  kvx::ToolLog& log = sink.log();
  FromBackupFolder backupFolder(sink, extraction.path());
  if (left.everything) {
    log.Line(Say(record.choice ? Phrase::kChosenNotReadBack : Phrase::kMirrorUnchecked));
    backupFolder.Unchecked();
  } else if (!backupFolder.Checked(left.members)) {
    log.Line(Say(Phrase::kChosenNotReadBack));
    backupFolder.Unchecked();
  } else if (record.choice) {
    const SpellingBook& listed = record.choice->listed;
    const size_t taken = backupFolder.Unchecked(
        [&listed](const std::wstring& relative) { return !listed.Holds(relative); });
    if (taken > 0) {
      log.Line(kvx::SayCount(taken, Phrase::kTakenFromBackupFolderOnlyOne,
                             Phrase::kTakenFromBackupFolderOnly, {std::to_wstring(taken)}));
    }
  }
}

}  // namespace

void DescompactarBackup(const std::wstring& toolFolder, kvx::ToolLog& log) {
  const kvx::MirrorMap mapping(toolFolder);
  ExtractionFolder extraction(toolFolder, log);
  PutBack sink(mapping, log);
  Record record = ReadRecord(toolFolder, mapping, sink);
  // Windows is ending the session, and this process with it: an archiver it ended says nothing
  // of the archive, and the next run completes the restore, as after any kill.
  if (kvx::SessionEnding()) return;
  if (record.listed == kvx::Listed::kNotStarted) {
    log.Line(Say(Phrase::kNotListedNothingRestored));
    kvx::TellRunFailed(Say(Phrase::kNotListedNothingRestored));
    return;
  }
  Left left = Chosen(record, sink);
  if (record.choice && !record.choice->refused.empty()) {
    // The archiver matches names as Windows does and rewrites what Windows cannot hold: a
    // refused entry could come out under a chosen entry's name, so nothing comes out at all.
    log.Line(Say(Phrase::kNotExtractedRefusedNames));
  } else {
    left = FromArchive(toolFolder, record.archive, extraction, std::move(left), sink);
    if (kvx::SessionEnding()) return;
    left = FromKept(toolFolder, record, extraction, std::move(left), sink);
  }
  if (kvx::SessionEnding()) return;
  FromTheBackupFolder(record, extraction, std::move(left), sink);
  sink.Account();
}

// Only the backup folder is tested for a backup; a missing archive fails the archive's test.
void RunRestore() {
  kvx::ToolRun run(L"Devolvex", L"devolvex");
  const std::wstring backupFolder = kvx::BackupFolder(run.toolFolder());
  if (kvx::FolderExists(backupFolder)) {
    DescompactarBackup(run.toolFolder(), run.log());
  } else {
    run.log().Line(Say(Phrase::kNoBackupFolderNothingRestored, {backupFolder}));
    kvx::TellRunFailed(Say(Phrase::kNoBackupFolderNothingRestored, {backupFolder}));
  }
}

}  // namespace devolvex
