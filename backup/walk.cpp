#include "backup/walk.h"

#include <optional>
#include <vector>

#include "common/files.h"
#include "common/handles.h"
#include "common/paths.h"

namespace salvadex {

using kvx::ApiPath;
using kvx::EnsureFolder;
using kvx::FolderState;
using kvx::IsDotEntry;

bool PossuiAtributo(DWORD Attr, DWORD Bit) { return (Attr & Bit) == Bit; }

bool IsKvxPath(const std::wstring& path) {
  static constexpr wchar_t kMark[] = L".KVX";
  constexpr size_t kMarkLength = 4;
  if (path.size() < kMarkLength) return false;
  for (size_t at = 0; at + kMarkLength <= path.size(); ++at) {
    size_t matched = 0;
    while (matched < kMarkLength) {
      wchar_t c = path[at + matched];
      if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
      if (c != kMark[matched]) break;
      ++matched;
    }
    if (matched == kMarkLength) return true;
  }
  return false;
}

std::wstring MirrorPath(const std::wstring& source) {
  return kvx::ReplaceAllIgnoringCase(source, L"Plugins", L"Utils\\salvadex");
}

namespace {

// True when something answers to `path`: a file or folder there makes a fail-if-exists copy
// fail, so the copy can be skipped without opening its source. Reading attributes stays in
// the caller's process under Wine, while every open is a round trip to the wineserver.
bool SomethingIsAt(const std::wstring& path) {
  return ::GetFileAttributesW(ApiPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

bool CreateFolderWithParents(const std::wstring& folder) {
  return kvx::EnsureFolder(folder) != kvx::FolderState::kMissing;
}

bool RemoveStaging(const std::wstring& staging) {
  const std::wstring path = ApiPath(staging);
  ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  return ::DeleteFileW(path.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND;
}

namespace {

constexpr DWORD kFolderBit = FILE_ATTRIBUTE_DIRECTORY;

// One depth-first walk. Each level of the descent holds its open enumeration; the folder
// paths of all levels share one buffer, so memory grows with the depth, not its square.
class MirrorWalk {
 public:
  MirrorWalk(bool descend, const std::wstring& staging, WalkProblems* problems)
      : descend_(descend), staging_(ApiPath(staging)), problems_(problems) {}

  WalkCounts Run(const std::wstring& root) {
    path_ = root;
    RemoveStaging(staging_);
    if (!Enter()) return counts_;
    for (;;) {
      if (HandleEntry()) continue;  // descended: entry_ is the new level's first entry
      while (!::FindNextFileW(levels_.back().find.get(), &entry_)) {
        levels_.pop_back();
        if (levels_.empty()) return counts_;
        path_.resize(levels_.back().pathLength);
      }
    }
  }

 private:
  struct Level {
    kvx::unique_hfind find;
    size_t pathLength = 0;
    std::optional<kvx::FolderIdentity> identity;  // read only once a link is met
    bool identityRead = false;
  };

  // Opens an enumeration of the folder in path_; on success entry_ holds its first entry.
  bool Enter() {
    const std::wstring pattern = ApiPath(path_ + L"\\*.*");
    kvx::unique_hfind find(::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry_,
                                              FindExSearchNameMatch, nullptr,
                                              FIND_FIRST_EX_LARGE_FETCH));
    if (!find) {
      counts_.problems++;
      if (problems_ != nullptr) problems_->FolderNotListed(path_, ::GetLastError());
      return false;
    }
    counts_.foldersListed++;
    levels_.push_back(Level{std::move(find), path_.size(), std::nullopt, false});
    return true;
  }

  // Handles entry_ of the innermost level; true when it opened a deeper level.
  bool HandleEntry() {
    const size_t parentLength = path_.size();
    if (PossuiAtributo(entry_.dwFileAttributes, kFolderBit)) {
      if (!descend_ || IsDotEntry(entry_.cFileName)) return false;
      path_.append(1, L'\\').append(entry_.cFileName);
      if (!LeadsBackUp(entry_.dwFileAttributes) && Enter()) return true;
      path_.resize(parentLength);
      return false;
    }
    source_.assign(path_).append(1, L'\\').append(entry_.cFileName);
    if (IsKvxPath(source_)) {
      counts_.filesSelected++;
      CopyToMirror();
    }
    return false;
  }

  // True when the folder in path_ is a link to a folder already on the descent chain.
  bool LeadsBackUp(DWORD attributes) {
    if (!PossuiAtributo(attributes, FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    const auto target = kvx::IdentityOf(path_);
    if (!target) return false;
    const std::wstring child = path_;
    for (Level& level : levels_) {
      if (!level.identityRead) {
        level.identity = kvx::IdentityOf(child.substr(0, level.pathLength));
        level.identityRead = true;
      }
      if (level.identity == target) return true;
    }
    return false;
  }

  void CopyToMirror() {
    const std::wstring destination = MirrorPath(source_);
    const std::wstring folder = kvx::FolderPart(destination);
    // Files of one folder come one after another: its mirror folder is made or found once.
    if (folder != readyFolder_) {
      readyFolder_ = folder;
      readyFolderState_ = EnsureFolder(folder);
      readyFolderError_ = readyFolderState_ == FolderState::kMissing ? ::GetLastError() : 0;
      if (readyFolderError_ != 0 && problems_ != nullptr) {
        problems_->FolderNotMade(folder, readyFolderError_);
      }
    }
    if (readyFolderState_ == FolderState::kMissing) {
      NotCopied(readyFolderError_);
      return;
    }
    // A folder this walk has just made holds only what the walk put there, and those names
    // fail the rename themselves: only a folder found already there is worth asking first.
    if (readyFolderState_ == FolderState::kFound && SomethingIsAt(destination)) {
      counts_.filesAlreadyThere++;
      return;
    }
    if (!::CopyFileW(ApiPath(source_).c_str(), staging_.c_str(), FALSE)) {
      NotCopied(::GetLastError());
      RemoveStaging(staging_);
      return;
    }
    // The rename never replaces: a copy that is already there stays as it is.
    if (!::MoveFileExW(staging_.c_str(), ApiPath(destination).c_str(), 0)) {
      const DWORD error = ::GetLastError();
      RemoveStaging(staging_);
      if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
        counts_.filesAlreadyThere++;
      } else {
        NotCopied(error);
      }
      return;
    }
    counts_.filesCopied++;
  }

  void NotCopied(DWORD error) {
    counts_.problems++;
    if (problems_ != nullptr) problems_->FileNotCopied(source_, error);
  }

  const bool descend_;
  const std::wstring staging_;
  WalkProblems* const problems_;
  WalkCounts counts_;
  std::vector<Level> levels_;
  std::wstring path_;
  std::wstring source_;
  std::wstring readyFolder_;
  FolderState readyFolderState_ = FolderState::kMissing;
  DWORD readyFolderError_ = 0;
  WIN32_FIND_DATAW entry_{};
};

}  // namespace

WalkCounts ListarArquivos(const std::wstring& Diretorio, bool Sub, const std::wstring& staging,
                          WalkProblems* problems) {
  return MirrorWalk(Sub, staging, problems).Run(Diretorio);
}

}  // namespace salvadex
