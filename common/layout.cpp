#include "common/layout.h"

#include <iterator>

#include "common/paths.h"

namespace kvx {

std::wstring ArchiverPath(const std::wstring& toolFolder) { return toolFolder + L"7za.exe"; }

std::wstring BackupFolder(const std::wstring& toolFolder) { return toolFolder + L"salvadex"; }

std::wstring BackupArchive(const std::wstring& toolFolder) { return toolFolder + L"salvadex.zip"; }

std::wstring FreshArchive(const std::wstring& toolFolder) {
  return toolFolder + L"salvadex.new.zip";
}

std::wstring DamagedArchive(const std::wstring& toolFolder) {
  return toolFolder + L"salvadex.damaged.zip";
}

std::wstring PreviousArchive(const std::wstring& toolFolder) {
  return toolFolder + L"salvadex.previous.zip";
}

std::wstring KeptArchive(const std::wstring& toolFolder) {
  return toolFolder + L"salvadex.kept.zip";
}

bool IsArchiverTemporary(const std::wstring& name, const std::wstring& archiveName) {
  const std::wstring stem = archiveName + L".tmp";
  if (name.size() < stem.size() || !SameName(name.substr(0, stem.size()), stem)) return false;
  for (size_t at = stem.size(); at < name.size(); ++at) {
    if (name[at] < L'0' || name[at] > L'9') return false;
  }
  return true;
}

std::wstring BackupStaging(const std::wstring& toolFolder) {
  return toolFolder + L"salvadex.partial";
}

std::wstring ExtractionFolder(const std::wstring& toolFolder) {
  return toolFolder + L"salvadex.restore";
}

std::wstring SpareExtractionFolder(const std::wstring& toolFolder) {
  return ExtractionFolder(toolFolder) + L"2";
}

std::wstring ExtractionList(const std::wstring& toolFolder) {
  return ExtractionFolder(toolFolder) + L".list";
}

std::wstring ChosenScratch(const std::wstring& toolFolder) {
  return ExtractionFolder(toolFolder) + L".chosen";
}

std::wstring ListingScratch(const std::wstring& toolFolder) {
  return ExtractionFolder(toolFolder) + L".listing";
}

std::wstring ProofState(const std::wstring& toolFolder) { return toolFolder + L"salvadex.proof"; }

std::wstring SpareProofState(const std::wstring& toolFolder) {
  return toolFolder + L"salvadex.proof2";
}

std::wstring LockFile(const std::wstring& toolFolder) { return toolFolder + L"salvadex.lock"; }

std::wstring LogFile(const std::wstring& toolFolder, const std::wstring& logName) {
  return toolFolder + logName + L".log";
}

std::wstring OldLogFile(const std::wstring& toolFolder, const std::wstring& logName) {
  return toolFolder + logName + L".old.log";
}

namespace {

bool IsToolsOwn(std::wstring_view name) {
  return SameName(name, kCopyBesideName) || SameName(name, kBackupBesideName);
}

}  // namespace

bool IsToolsOwnName(const std::wstring& name) { return IsToolsOwn(name); }

bool HasToolsOwnName(std::wstring_view path) {
  static_assert(std::size(kCopyBesideName) == std::size(kBackupBesideName));
  constexpr size_t kLength = std::size(kCopyBesideName) - 1;
  size_t start = 0;
  for (size_t end = path.find(L'\\');; end = path.find(L'\\', start)) {
    const size_t length = (end == std::wstring_view::npos ? path.size() : end) - start;
    // Most names are of another length: only those of the tools' names' are compared.
    if (length == kLength && IsToolsOwn(path.substr(start, length))) return true;
    if (end == std::wstring_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace kvx
