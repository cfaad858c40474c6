#include "restore/job.h"

#include <optional>
#include <vector>

#include "common/files.h"
#include "common/paths.h"
#include "common/run.h"
#include "common/words.h"
#include "restore/put_back.h"
#include "restore/selection.h"

namespace devolvex {

using kvx::Phrase;
using kvx::Say;

namespace {

class LoggedProblems : public PutBackProblems {
 public:
  explicit LoggedProblems(kvx::RunLog& log) : log_(log) {}
  void FolderNotMade(const std::wstring& folder, DWORD error) override {
    log_.Line(Say(Phrase::kCouldNotMake, {folder, kvx::ErrorText(error)}));
  }
  void FileNotPutBack(const std::wstring& target, DWORD error) override {
    log_.Line(Say(Phrase::kCouldNotPutBack, {target, kvx::ErrorText(error)}));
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

// Writes `paths` to the list file `path`, one per line, in UTF-8.
bool WriteListFile(const std::wstring& path, const std::vector<std::wstring>& paths) {
  std::wstring text;
  for (const std::wstring& name : paths) text += name + L"\r\n";
  const std::string bytes = kvx::Utf8(text);
  const kvx::unique_hfile file(::CreateFileW(kvx::ApiPath(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  return file &&
         ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                     nullptr) &&
         written == bytes.size();
}

// True when every one of `paths` came out below `extracted`: the archiver took each name
// back as it was listed.
bool AllExtracted(const std::wstring& extracted, const std::vector<std::wstring>& paths) {
  for (const std::wstring& name : paths) {
    if (::GetFileAttributesW(kvx::ApiPath(extracted + L"\\" + name).c_str()) ==
        INVALID_FILE_ATTRIBUTES) {
      return false;
    }
  }
  return true;
}

// Extracts into `extracted` what the plug-in folder lacks: only the entries that differ when
// the archive's listing can be used, the whole archive otherwise. The number of files found
// already in place, or nothing when the archiver could not extract.
std::optional<size_t> Extract(const std::wstring& toolFolder, const std::wstring& plugins,
                              const std::wstring& extracted, kvx::RunLog& log) {
  // Each entry is told as the listing is read: neither the listing nor its entries are held.
  MemberChooser chooser(plugins);
  ListingReader reader([&chooser](const ArchiveMember& member) { chooser.Add(member); });
  const bool listed = kvx::RunArchiverFor(
      log, ListCommandLine(toolFolder), ExtractionFolder(toolFolder) + L".listing",
      [&reader](std::string_view bytes) { reader.Feed(bytes); });
  if (listed && reader.Finish()) {
    const MembersToExtract chosen = chooser.Finish();
    if (chosen.paths.empty()) return chosen.inPlace;
    if (WriteListFile(ListFile(toolFolder), chosen.paths)) {
      const kvx::ChildRun some = kvx::RunArchiver(log, SelectiveRestoreCommandLine(toolFolder));
      if (!some.started || some.exitCode != 0) return std::nullopt;
      if (AllExtracted(extracted, chosen.paths)) return chosen.inPlace;
    }
    // A name that did not come back as listed (the list file's reading trims spaces, say):
    // the whole archive is extracted, and what is in place is told apart byte for byte.
    if (!ClearExtractionFolder(extracted, log)) return std::nullopt;
  }
  const kvx::ChildRun all = kvx::RunArchiver(log, RestoreCommandLine(toolFolder));
  if (!all.started || all.exitCode != 0) return std::nullopt;
  return 0;
}

}  // namespace

std::wstring ListCommandLine(const std::wstring& toolFolder) {
  return L"\"" + toolFolder + L"7za.exe\" l -slt -sccUTF-8 \"" + kvx::BackupArchive(toolFolder) +
         L"\"";
}

std::wstring ListFile(const std::wstring& toolFolder) {
  return ExtractionFolder(toolFolder) + L".list";
}

std::wstring SelectiveRestoreCommandLine(const std::wstring& toolFolder) {
  return RestoreCommandLine(toolFolder) + L" -scsUTF-8 @\"" + ListFile(toolFolder) + L"\"";
}

std::wstring ExtractionFolder(const std::wstring& toolFolder) {
  return toolFolder + L"salvadex.restore";
}

std::wstring RestoreCommandLine(const std::wstring& toolFolder) {
  return L"\"" + toolFolder + L"7za.exe\" x -r -y \"" + kvx::BackupArchive(toolFolder) +
         L"\" -o\"" + ExtractionFolder(toolFolder) + L"\"";
}

void DescompactarBackup(const std::wstring& toolFolder, kvx::RunLog& log) {
  const kvx::ChildRun test =
      kvx::RunArchiver(log, kvx::TestCommandLine(toolFolder, kvx::BackupArchive(toolFolder)));
  if (!test.started) {
    log.Line(Say(Phrase::kNotTestedNothingRestored));
    return;
  }
  if (test.exitCode != 0) {
    log.Line(Say(Phrase::kFailedNothingRestored));
    return;
  }
  const std::wstring extracted = ExtractionFolder(toolFolder);
  if (!ClearExtractionFolder(extracted, log)) return;
  const std::wstring plugins = kvx::WithoutOneTrailingBackslash(kvx::PluginFolder(toolFolder));
  const std::optional<size_t> inPlace = Extract(toolFolder, plugins, extracted, log);
  if (!inPlace) {
    log.Line(Say(Phrase::kNotExtractedNothingRestored));
  } else {
    LoggedProblems problems(log);
    const PutBackCounts counts = PutBack(extracted, plugins, &problems);
    log.Line(Say(Phrase::kRestoredCounts, {std::to_wstring(*inPlace + counts.filesPutBack), plugins,
                                           std::to_wstring(counts.problems)}));
  }
  // The list goes with the run, also one that a killed run left and this one did not write.
  kvx::RemoveTree(extracted);
  ::DeleteFileW(kvx::ApiPath(ListFile(toolFolder)).c_str());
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
