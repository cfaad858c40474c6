#include "backup/job.h"

#include "backup/walk.h"
#include "common/paths.h"
#include "common/run.h"

namespace salvadex {

namespace {

constexpr wchar_t kFreshArchive[] = L"salvadex.new.zip";
constexpr wchar_t kDamagedArchive[] = L"salvadex.damaged.zip";
// Copies are made here, in the tool folder and so outside the mirror, then renamed into it.
constexpr wchar_t kStaging[] = L"salvadex.partial";

class LoggedProblems : public WalkProblems {
 public:
  explicit LoggedProblems(kvx::RunLog& log) : log_(log) {}
  void FolderNotListed(const std::wstring& folder, DWORD error) override {
    log_.Line(L"could not list " + folder + L": " + kvx::ErrorText(error));
  }
  void FolderNotMade(const std::wstring& folder, DWORD error) override {
    log_.Line(L"could not make " + folder + L": " + kvx::ErrorText(error));
  }
  void FileNotCopied(const std::wstring& source, DWORD error) override {
    log_.Line(L"could not copy " + source + L": " + kvx::ErrorText(error));
  }

 private:
  kvx::RunLog& log_;
};

bool Passed(const kvx::ChildRun& run) { return run.started && run.exitCode == 0; }

// Moves `from` to `to`, replacing what is there; says so in the log when it cannot.
bool MoveLogged(kvx::RunLog& log, const std::wstring& from, const std::wstring& to) {
  if (::MoveFileExW(kvx::ApiPath(from).c_str(), kvx::ApiPath(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  log.Line(L"could not move " + from + L" to " + to + L": " + kvx::ErrorText(::GetLastError()));
  return false;
}

// Builds a fresh archive from the mirror and puts it in place of the damaged one.
void RebuildArchive(const std::wstring& toolFolder, kvx::RunLog& log) {
  const std::wstring archive = kvx::BackupArchive(toolFolder);
  const std::wstring fresh = toolFolder + kFreshArchive;
  log.Line(L"the archive failed its test: building a fresh one from the backup folder");
  // A leftover of a run cut short is only ever a copy of the mirror, which is still there.
  ::DeleteFileW(kvx::ApiPath(fresh).c_str());
  if (!kvx::RunArchiver(log, UpdateCommandLine(toolFolder, kFreshArchive)).started) return;
  if (!Passed(kvx::RunArchiver(log, kvx::TestCommandLine(toolFolder, fresh)))) {
    log.Line(L"the fresh archive failed its test too: the archive is left as it was");
    ::DeleteFileW(kvx::ApiPath(fresh).c_str());
    return;
  }
  const bool archiveThere =
      ::GetFileAttributesW(kvx::ApiPath(archive).c_str()) != INVALID_FILE_ATTRIBUTES;
  if (archiveThere && !MoveLogged(log, archive, toolFolder + kDamagedArchive)) return;
  if (!MoveLogged(log, fresh, archive)) return;
  log.Line(archiveThere ? L"the fresh archive replaced the damaged one, which is kept as " +
                              toolFolder + kDamagedArchive
                        : L"the fresh archive is now " + archive);
}

void LogCounts(kvx::RunLog& log, const WalkCounts& counts) {
  log.Line(L"walk: " + std::to_wstring(counts.foldersListed) + L" folders listed, " +
           std::to_wstring(counts.filesSelected) + L" files selected, " +
           std::to_wstring(counts.filesCopied) + L" copied, " +
           std::to_wstring(counts.filesAlreadyThere) + L" already in the backup, " +
           std::to_wstring(counts.problems) + L" problems");
}

}  // namespace

std::wstring UpdateCommandLine(const std::wstring& toolFolder, const std::wstring& archiveName) {
  return L"\"" + toolFolder + L"7za.exe\" u -tzip \"" + toolFolder + archiveName + L"\" \"" +
         kvx::BackupFolder(toolFolder) + L"\\*\"";
}

std::wstring BackupCommandLine(const std::wstring& toolFolder) {
  return UpdateCommandLine(toolFolder, L"salvadex.zip");
}

void CompactarBackup(const std::wstring& toolFolder, kvx::RunLog& log) {
  if (!kvx::RunArchiver(log, BackupCommandLine(toolFolder)).started) return;
  const kvx::ChildRun test =
      kvx::RunArchiver(log, kvx::TestCommandLine(toolFolder, kvx::BackupArchive(toolFolder)));
  if (!test.started) return;
  if (test.exitCode == 0) {
    log.Line(L"the archive tested clean");
    return;
  }
  RebuildArchive(toolFolder, log);
}

void RunBackup() {
  kvx::ToolRun run(L"Salvadex", L"salvadex");
  const std::wstring& toolFolder = run.toolFolder();
  LoggedProblems problems(run.log());
  LogCounts(run.log(),
            ListarArquivos(kvx::PluginFolder(toolFolder), true, toolFolder + kStaging, &problems));
  if (kvx::FolderExists(kvx::BackupFolder(toolFolder))) {
    CompactarBackup(toolFolder, run.log());
  } else {
    run.log().Line(L"no backup folder " + kvx::BackupFolder(toolFolder) +
                   L": the archiver is not started");
  }
}

}  // namespace salvadex
