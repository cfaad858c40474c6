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

// Reads the archive's listing as the archiver writes it, choosing entry by entry: neither the
// listing nor its entries are held. Nothing when it could not be read whole; `listed` says how
// the reading went.
std::optional<Choice> ChooseFromListing(const std::wstring& toolFolder, const std::wstring& archive,
                                        const kvx::MirrorMap& mapping, kvx::ToolLog& log,
                                        kvx::Listed& listed) {
  MemberChooser chooser(mapping, MemberStore(kvx::ChosenScratch(toolFolder)));
  listed = kvx::ReadListing(log, toolFolder, archive,
                            [&chooser](const ArchiveMember& member) { chooser.Add(member); });
  if (listed != kvx::Listed::kWhole) return std::nullopt;
  return chooser.Finish();
}

// Each refused entry is a file (or folder) not restored; the tools' own files are none.
void Refuse(const Choice& choice, PutBack& sink) {
  for (const Refusal& refusal : choice.refused) sink.Problem(Say(refusal.why, {refusal.name}));
  for (const std::wstring& name : choice.toolsOwn) {
    sink.log().Line(Say(Phrase::kLeftOutToolsOwn, {name}));
  }
}

// Copies that a backup made but the archive does not hold (an update that could not read them):
// the backup folder is the whole backup.
void FromBackupFolderOnly(FromBackupFolder& backupFolder, const SpellingBook& listed,
                          kvx::ToolLog& log) {
  const size_t taken = backupFolder.Unchecked(
      [&listed](const std::wstring& relative) { return !listed.Holds(relative); });
  if (taken > 0) log.Line(Say(Phrase::kTakenFromBackupFolderOnly, {std::to_wstring(taken)}));
}

}  // namespace

void DescompactarBackup(const std::wstring& toolFolder, kvx::ToolLog& log) {
  const kvx::MirrorMap mapping(toolFolder);
  ExtractionFolder extraction(toolFolder, log);
  PutBack sink(mapping, log);

  std::wstring archive = kvx::BackupArchive(toolFolder);
  kvx::Listed listed = kvx::Listed::kNotWhole;
  std::optional<Choice> choice = ChooseFromListing(toolFolder, archive, mapping, log, listed);
  // Windows is ending the session, and this process with it: an archiver it ended says nothing
  // of the archive, and the next run completes the restore, as after any kill.
  if (kvx::SessionEnding()) return;
  // A backup cut short between the archiver's removal of the archive and its new one's rename,
  // or by a power cut right after the update, left the archive it kept beside it whole: the
  // restore reads that one (the next backup puts it back in its place).
  const std::wstring kept = kvx::KeptArchive(toolFolder);
  if (!choice && listed == kvx::Listed::kNotWhole &&
      ::GetFileAttributesW(kvx::ApiPath(kept).c_str()) != INVALID_FILE_ATTRIBUTES) {
    log.Line(Say(Phrase::kRestoringFromKeptArchive, {archive, kept}));
    archive = kept;
    choice = ChooseFromListing(toolFolder, archive, mapping, log, listed);
    if (kvx::SessionEnding()) return;
  }
  if (listed == kvx::Listed::kNotStarted) {
    log.Line(Say(Phrase::kNotListedNothingRestored));
    kvx::TellRunFailed(Say(Phrase::kNotListedNothingRestored));
    return;
  }
  Left left{{}, !choice};
  if (choice) {
    Refuse(*choice, sink);
    sink.FoundInPlace(std::move(choice->inPlaceFiles));
    left.members = std::move(choice->members);
  } else {
    // A missing or unreadable archive: the backup folder is all the backup there is.
    kvx::TellRunFailed(Say(Phrase::kMirrorUnchecked));
  }

  if (choice && !choice->refused.empty()) {
    // The archiver matches names as Windows does and rewrites what Windows cannot hold: a
    // refused entry could come out under a chosen entry's name, so nothing comes out at all.
    log.Line(Say(Phrase::kNotExtractedRefusedNames));
  } else if (choice) {
    left = FromArchive(toolFolder, archive, extraction, std::move(left.members), sink);
  }

  if (kvx::SessionEnding()) return;
  FromBackupFolder backupFolder(sink, extraction.path());
  if (left.everything) {
    log.Line(Say(choice ? Phrase::kChosenNotReadBack : Phrase::kMirrorUnchecked));
    backupFolder.Unchecked();
  } else if (!backupFolder.Checked(left.members)) {
    log.Line(Say(Phrase::kChosenNotReadBack));
    backupFolder.Unchecked();
  } else if (choice) {
    FromBackupFolderOnly(backupFolder, choice->listed, log);
  }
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
