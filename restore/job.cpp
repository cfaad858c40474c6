#include "restore/job.h"

#include <optional>
#include <vector>

#include "common/archiver.h"
#include "common/files.h"
#include "common/layout.h"
#include "common/paths.h"
#include "common/phrases.h"
#include "common/tool_run.h"
#include "restore/put_back.h"
#include "restore/selection.h"

namespace devolvex {

using kvx::Phrase;
using kvx::Say;

namespace {

class LoggedProblems : public PutBackProblems {
 public:
  explicit LoggedProblems(kvx::RunLog& log) : log_(log) {}
  void FolderNotListed(const std::wstring& folder, DWORD error) override {
    log_.Line(Say(Phrase::kCouldNotList, {folder, kvx::ErrorText(error)}));
  }
  void FolderNotMade(const std::wstring& folder, DWORD error) override {
    log_.Line(Say(Phrase::kCouldNotMake, {folder, kvx::ErrorText(error)}));
  }
  void FileNotPutBack(const std::wstring& target, DWORD error) override {
    log_.Line(Say(Phrase::kCouldNotPutBack, {target, kvx::ErrorText(error)}));
  }
  void CopyMissing(const std::wstring& target, const std::wstring& copy) override {
    log_.Line(Say(Phrase::kMirrorCopyMissing, {target, copy}));
  }
  void CopyDiffers(const std::wstring& target, const std::wstring& copy) override {
    log_.Line(Say(Phrase::kMirrorCopyDiffers, {target, copy}));
  }
  void PermissionsNotInherited(const std::wstring& target, DWORD error) override {
    log_.Line(Say(Phrase::kPermissionsNotInherited, {target, kvx::ErrorText(error)}));
  }
  void FileHeld(const std::wstring& path, DWORD waitedMs) override {
    log_.Line(Say(Phrase::kWaitedForHeld, {path, kvx::Seconds(waitedMs)}));
  }

 private:
  kvx::RunLog& log_;
};

// Clears what a restore cut short left in the extraction folder; says so when it cannot.
bool ClearExtractionFolder(const std::wstring& folder, kvx::RunLog& log) {
  if (kvx::RemoveTree(folder)) return true;
  log.Line(Say(Phrase::kCouldNotClear, {folder, kvx::ErrorText(::GetLastError())}));
  return false;
}

// The extraction folder, cleared of what a restore cut short left there; the spare one beside it
// when a file there stays held (a scanner that keeps it open, a deleted file someone still holds);
// none when neither can be cleared.
std::optional<std::wstring> ClearedExtractionFolder(const std::wstring& toolFolder,
                                                    kvx::RunLog& log) {
  const std::wstring folder = kvx::ExtractionFolder(toolFolder);
  const std::wstring spare = kvx::SpareExtractionFolder(toolFolder);
  if (kvx::RemoveTree(folder)) {
    kvx::RemoveTree(spare);
    return folder;
  }
  const DWORD error = ::GetLastError();
  if (kvx::RemoveTree(spare)) {
    log.Line(Say(Phrase::kExtractingElsewhere, {folder, kvx::ErrorText(error), spare}));
    return spare;
  }
  log.Line(Say(Phrase::kCouldNotClear, {folder, kvx::ErrorText(error)}));
  return std::nullopt;
}

// Writes the paths of `members` to the list file `path`, one per line, in UTF-8.
bool WriteListFile(const std::wstring& path, const std::vector<ArchiveMember>& members) {
  std::wstring text;
  for (const ArchiveMember& member : members) text += member.path + L"\r\n";
  const std::string bytes = kvx::Utf8(text);
  const kvx::unique_hfile file(::CreateFileW(kvx::ApiPath(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  return file &&
         ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                     nullptr) &&
         written == bytes.size();
}

// One restore: where its files come from, and its account.
class Restore {
 public:
  // Restores into the plug-in tree through `extracted`, a cleared folder of the tool's own.
  Restore(const std::wstring& toolFolder, const std::wstring& extracted, kvx::RunLog& log)
      : toolFolder_(toolFolder),
        mapping_(toolFolder),
        extracted_(extracted),
        log_(log),
        problems_(log) {}

  // From an archive that tested clean: only what differs is extracted, where the listing can
  // be used; what does not come out of the archiver under its own name is taken from the backup
  // folder, checked against the listing; the backup folder serves too when the archive cannot be
  // extracted whole.
  void FromArchive() {
    MemberChooser chooser(mapping_);
    if (!ReadListing(chooser)) {
      FromWholeExtraction();
      return;
    }
    const MembersToExtract chosen = chooser.Finish();
    inPlace_ = chosen.inPlace;
    if (chosen.members.empty()) return Done();
    std::vector<ArchiveMember> left = chosen.members;
    if (WriteListFile(kvx::ExtractionList(toolFolder_), left)) {
      const kvx::ChildRun some =
          kvx::RunArchiver(log_, kvx::SelectiveRestoreCommandLine(toolFolder_, extracted_));
      if (!Extracted(some, &left)) return;
      left = PutBackExtracted(left);
      if (left.empty()) return Done();
    }
    // The archiver writes a name that the system's path rules would change under another one
    // (a.kvx. as a.kvx_): such an entry never comes out under its own name, and its copy in the
    // backup folder, checked against the archive, serves. Another name that did not come back as
    // listed (the list file's reading trims leading blanks, say) has the whole archive extracted.
    std::vector<ArchiveMember> fromMirror;
    std::vector<ArchiveMember> again;
    for (const ArchiveMember& member : left) {
      (kvx::HasNameWindowsWouldChange(member.path) ? fromMirror : again).push_back(member);
    }
    if (!again.empty()) {
      if (!ClearExtractionFolder(extracted_, log_)) return;
      const kvx::ChildRun all =
          kvx::RunArchiver(log_, kvx::RestoreCommandLine(toolFolder_, extracted_));
      if (!Extracted(all, &left)) return;
      again = PutBackExtracted(again);
      fromMirror.insert(fromMirror.end(), again.begin(), again.end());
    }
    for (const ArchiveMember& member : fromMirror) {
      log_.Line(Say(Phrase::kTakenFromMirror, {member.path}));
    }
    FromMirror(fromMirror);
  }

  // From the backup folder, the archive having failed its test: each copy is checked against
  // the archive's listing where it can still be read, and used as it is where it cannot.
  void FromMirrorInstead(Phrase why) {
    log_.Line(Say(why));
    kvx::RemoveTree(extracted_);
    MemberChooser chooser(mapping_);
    if (ReadListing(chooser)) {
      const MembersToExtract chosen = chooser.Finish();
      inPlace_ = chosen.inPlace;
      FromMirror(chosen.members);
    } else {
      FromWholeMirror();
    }
  }

 private:
  // Tells each entry to `chooser` as the archiver's listing is read: neither the listing nor its
  // entries are held. False when the listing could not be read whole.
  bool ReadListing(MemberChooser& chooser) {
    ListingReader reader([&chooser](const ArchiveMember& member) { chooser.Add(member); });
    const bool listed = kvx::RunArchiverFor(
        log_, kvx::ListCommandLine(toolFolder_), kvx::ListingScratch(toolFolder_),
        [&reader](std::string_view bytes) { reader.Feed(bytes); });
    return listed && reader.Finish();
  }

  // True when the archiver extracted. Otherwise (a full disk, say) `members`, or every copy
  // unchecked without a listing, come from the backup folder instead, once what the extraction
  // left is cleared; nothing is restored when the archiver could not be started at all.
  bool Extracted(const kvx::ChildRun& run, const std::vector<ArchiveMember>* members) {
    if (run.started && run.exitCode == 0) return true;
    if (!run.started) {
      log_.Line(Say(Phrase::kNotExtractedNothingRestored));
      return false;
    }
    log_.Line(Say(Phrase::kNotExtractedRestoringFromMirror));
    kvx::RemoveTree(extracted_);
    if (members != nullptr) {
      FromMirror(*members);
    } else {
      FromWholeMirror();
    }
    return false;
  }

  void FromWholeExtraction() {
    if (!ClearExtractionFolder(extracted_, log_)) return;
    const kvx::ChildRun all =
        kvx::RunArchiver(log_, kvx::RestoreCommandLine(toolFolder_, extracted_));
    if (!Extracted(all, nullptr)) return;
    Add(PutBack(extracted_, mapping_, &problems_));
    Done();
  }

  std::vector<ArchiveMember> PutBackExtracted(const std::vector<ArchiveMember>& members) {
    PutBackCounts counts;
    std::vector<ArchiveMember> left;
    {
      PutBackBatch batch(counts, &problems_);
      left = PutBackMembers(extracted_, members, mapping_, batch);
    }
    Add(counts);
    return left;
  }

  void FromMirror(const std::vector<ArchiveMember>& members) {
    PutBackCounts counts;
    {
      PutBackBatch batch(counts, &problems_);
      PutBackFromMirror(members, mapping_, extracted_, batch, counts, &problems_);
    }
    Add(counts);
    Done();
  }

  // Every copy of the backup folder, unchecked: there is no listing to check it against.
  void FromWholeMirror() {
    log_.Line(Say(Phrase::kMirrorUnchecked));
    Add(PutBackWholeMirror(mapping_, extracted_, &problems_));
    Done();
  }

  void Add(const PutBackCounts& counts) {
    putBack_ += counts.filesPutBack;
    notPutBack_ += counts.problems;
  }

  void Done() {
    log_.Line(
        Say(Phrase::kRestoredCounts, {std::to_wstring(inPlace_ + putBack_), mapping_.pluginFolder(),
                                      std::to_wstring(notPutBack_)}));
  }

  const std::wstring toolFolder_;
  const kvx::MirrorMap mapping_;
  const std::wstring extracted_;
  kvx::RunLog& log_;
  LoggedProblems problems_;
  size_t inPlace_ = 0;
  size_t putBack_ = 0;
  size_t notPutBack_ = 0;
};

}  // namespace

void DescompactarBackup(const std::wstring& toolFolder, kvx::RunLog& log) {
  const kvx::ChildRun test =
      kvx::RunArchiver(log, kvx::TestCommandLine(toolFolder, kvx::BackupArchive(toolFolder)));
  if (!test.started) {
    log.Line(Say(Phrase::kNotTestedNothingRestored));
    return;
  }
  const std::optional<std::wstring> extracted = ClearedExtractionFolder(toolFolder, log);
  if (!extracted) return;
  Restore restore(toolFolder, *extracted, log);
  // No byte of an archive that failed its test reaches a plug-in file: the backup folder, which
  // the archive was made from, serves instead.
  if (test.exitCode == 0) {
    restore.FromArchive();
  } else {
    restore.FromMirrorInstead(Phrase::kFailedRestoringFromMirror);
  }
  // The list goes with the run, also one that a killed run left and this one did not write.
  kvx::RemoveTree(kvx::ExtractionFolder(toolFolder));
  kvx::RemoveTree(kvx::SpareExtractionFolder(toolFolder));
  ::DeleteFileW(kvx::ApiPath(kvx::ExtractionList(toolFolder)).c_str());
}

// Only the backup folder is tested for a backup; a missing archive fails the archive's test.
void RunRestore() {
  kvx::ToolRun run(L"Devolvex", L"devolvex");
  const std::wstring backupFolder = kvx::BackupFolder(run.toolFolder());
  if (kvx::FolderExists(backupFolder)) {
    DescompactarBackup(run.toolFolder(), run.log());
  } else {
    run.log().Line(Say(Phrase::kNoBackupFolderNothingRestored, {backupFolder}));
  }
}

}  // namespace devolvex
