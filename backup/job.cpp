#include "backup/job.h"

#include <optional>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "backup/prove.h"
#include "backup/walk.h"
#include "common/layout.h"
#include "common/paths.h"
#include "common/phrases.h"
#include "common/tool_run.h"

namespace salvadex {

using kvx::Phrase;
using kvx::Say;

namespace {

class LoggedProblems : public WalkProblems {
 public:
  explicit LoggedProblems(kvx::ToolLog& log) : log_(log) {}
  void FolderNotListed(const std::wstring& folder, DWORD error) override {
    log_.Line(Say(Phrase::kCouldNotList, {folder, kvx::ErrorText(error)}));
  }
  void FolderNotMade(const std::wstring& folder, DWORD error) override {
    log_.Line(Say(Phrase::kCouldNotMake, {folder, kvx::ErrorText(error)}));
  }
  void FileNotCopied(const std::wstring& source, DWORD error) override {
    log_.Line(Say(Phrase::kCouldNotCopy, {source, kvx::ErrorText(error)}));
  }
  void FileLeftOut(const std::wstring& source) override {
    log_.Line(Say(Phrase::kLeftOutDeviceName, {source}));
  }
  void FileHeld(const std::wstring& path, DWORD waitedMs) override {
    log_.Line(Say(Phrase::kWaitedForHeld, {path, kvx::Seconds(waitedMs)}));
  }
  void FileNotBackedUp(const std::wstring& source, const std::wstring& otherCopy) override {
    log_.Line(Say(Phrase::kNotBackedUpOtherCase, {source, otherCopy}));
  }
  void FileAccessDenied(const std::wstring& path, DWORD waitedMs) override {
    log_.Line(Say(Phrase::kWaitedAccessDenied, {path, kvx::Seconds(waitedMs)}));
  }
  void FolderNotBackedUp(const std::wstring& folder, const std::wstring& otherFolder) override {
    log_.Line(Say(Phrase::kFolderNotBackedUpOtherCase, {folder, otherFolder}));
  }
  void FilePlaceTaken(const std::wstring& source, const std::wstring& there) override {
    log_.Line(Say(Phrase::kNotBackedUpPlaceTaken, {source, there}));
  }
  void FileCopyNamedAsToolsOwn(const std::wstring& source, const std::wstring& copy) override {
    log_.Line(Say(Phrase::kNotBackedUpToolsOwnName, {source, copy}));
  }
  void LeftoverRemoved(const std::wstring& path) override {
    log_.Line(Say(Phrase::kRemovedLeftover, {path}));
  }

 private:
  kvx::ToolLog& log_;
};

void LogCounts(kvx::ToolLog& log, const WalkCounts& counts) {
  const std::vector<std::wstring> values{
      std::to_wstring(counts.foldersListed), std::to_wstring(counts.filesSelected),
      std::to_wstring(counts.filesCopied), std::to_wstring(counts.filesAlreadyThere),
      std::to_wstring(counts.problems)};
  const std::wstring line =
      Say(Phrase::kWalkCounts, {values[0], values[1], values[2], values[3], values[4]});
  log.Line(line);
  kvx::TellRunAccount(line, values, counts.problems > 0);
}

}  // namespace

void RunBackup() {
  kvx::ToolRun run(L"Salvadex", L"salvadex");
  const std::wstring& toolFolder = run.toolFolder();
  LoggedProblems problems(run.log());
  const kvx::MirrorMap mirror(toolFolder);
  // Before the walk adds copies and the update takes them: a copy gone wrong is put right from
  // the archive while the archive still holds its bytes.
  const ProofCounts proof = ProveBackupFolder(toolFolder, mirror, run.log(), ProofScope::kShare);
  WalkCounts counts = ListarArquivos(mirror.pluginFolder(), true, mirror,
                                     kvx::BackupStaging(toolFolder), &problems);
  counts.problems += proof.problems;
  if (!kvx::FolderExists(kvx::BackupFolder(toolFolder))) {
    run.log().Line(Say(Phrase::kNoBackupFolderNoArchiver, {kvx::BackupFolder(toolFolder)}));
  } else {
    // The update takes only copies that are right: one the proof left wrong stays out of it.
    const std::optional<kvx::UpdateChoices> update =
        UpdateChoicesAfter(toolFolder, run.log(), proof);
    if (!update || !CompactarBackup(toolFolder, run.log(), *update)) {
      // The account is the run's: an archive that does not hold the whole backup folder is one
      // of its problems, and one the run could not do its job without.
      counts.problems++;
      kvx::TellRunFailed();
    }
    RemoveLeaveOutList(toolFolder);
  }
  LogCounts(run.log(), counts);
  LogProof(run.log(), proof);
}

}  // namespace salvadex
