#include "backup/walk.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backup/copies.h"
#include "common/files.h"
#include "common/handles.h"
#include "common/layout.h"
#include "common/paths.h"
#include "common/tree.h"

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

bool CreateFolderWithParents(const std::wstring& folder) {
  return kvx::EnsureFolder(folder) != kvx::FolderState::kMissing;
}

namespace {

constexpr DWORD kFolderBit = FILE_ATTRIBUTE_DIRECTORY;

// The names a mirror folder holds, exactly as listed, and found again in any case.
class FolderNames {
 public:
  void Add(const std::wstring& name) {
    exact_.insert(name);
    anyCase_.emplace(kvx::NameKey(name), name);
  }
  bool Holds(const std::wstring& name) const { return exact_.count(name) != 0; }
  // A name held that differs from `name` only in case; null when there is none.
  const std::wstring* InOtherCase(const std::wstring& name) const {
    const auto found = anyCase_.find(kvx::NameKey(name));
    return found == anyCase_.end() || found->second == name ? nullptr : &found->second;
  }

 private:
  std::unordered_set<std::wstring> exact_;
  std::unordered_map<std::wstring, std::wstring> anyCase_;
};

// Adds the names a mirror folder lists to `names`.
void AddNamesListedIn(const std::wstring& folder, FolderNames& names) {
  WIN32_FIND_DATAW entry{};
  const kvx::unique_hfind find(::FindFirstFileExW(ApiPath(folder + L"*").c_str(), FindExInfoBasic,
                                                  &entry, FindExSearchNameMatch, nullptr,
                                                  FIND_FIRST_EX_LARGE_FETCH));
  if (!find) return;
  do {
    // Only a file is a copy: a folder or a link of a copy's name holds its place and is told
    // when the copy's rename meets it.
    const bool file = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                      !kvx::IsLink(entry.dwFileAttributes, entry.dwReserved0);
    if (file) names.Add(entry.cFileName);
  } while (::FindNextFileW(find.get(), &entry));
}

// One depth-first walk. Each level of the descent holds its open enumeration; the folder
// paths of all levels share one buffer, so memory grows with the depth, not its square.
class MirrorWalk {
 public:
  MirrorWalk(bool descend, const kvx::MirrorMap& mirror, const std::wstring& staging,
             WalkProblems* problems)
      : descend_(descend),
        mirror_(mirror),
        problems_(problems),
        copies_(staging, mirror.backupFolder(), counts_, problems) {}

  WalkCounts Run(const std::wstring& root) {
    copies_.Begin();
    Walk(root);
    copies_.Finish();
    return counts_;
  }

 private:
  // A selected file met in a folder: its name there, the name of its copy, and whether its copy
  // was counted as already in the backup.
  struct SeenFile {
    std::wstring name;
    std::wstring copyName;
    bool countedThere = false;
  };

  // A mirror folder that files of one plug-in folder need, made or found at the first of them.
  struct MirrorFolder {
    FolderState state = FolderState::kMissing;
    DWORD error = 0;
    // What the mirror folder lists, read only once two names of its files differ only in case.
    FolderNames names;
    bool listed = false;
    // One record per copy's name in any case (kvx::NameKey).
    std::unordered_map<std::wstring, SeenFile> seen;
  };

  struct Level {
    kvx::unique_hfind find;
    size_t pathLength = 0;
    std::optional<kvx::FolderIdentity> identity;  // read only once a link is met
    bool identityRead = false;
    // The mirror folders of this level's files: most levels need one, the one of a plain name,
    // and each file name holding "Plugins" one more below it. They are found by what they add
    // to the first, in any case (kvx::NameKey), so that memory grows with the depth, not its
    // square.
    std::unordered_map<std::wstring, MirrorFolder> mirrors;
    size_t plainMirrorLength = 0;  // read at the level's first selected file
    // The sub-folders met, by name in any case, with their names as listed.
    std::unordered_map<std::wstring, std::wstring> folders;
  };

  void Walk(const std::wstring& root) {
    path_ = root;
    if (!Enter()) return;
    for (;;) {
      if (HandleEntry()) continue;  // descended: entry_ is the new level's first entry
      while (!::FindNextFileW(levels_.back().find.get(), &entry_)) {
        // A listing that breaks off (a network share gone, a disk failing) leaves the rest of
        // the folder unseen: a problem of the run like a folder not listed at all.
        const DWORD error = ::GetLastError();
        if (error != ERROR_NO_MORE_FILES) NotListed(error);
        levels_.pop_back();
        if (levels_.empty()) return;
        path_.resize(levels_.back().pathLength);
      }
    }
  }

  // Opens an enumeration of the folder in path_; on success entry_ holds its first entry.
  bool Enter() {
    const std::wstring pattern = ApiPath(path_ + L"\\*.*");
    kvx::unique_hfind find(::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry_,
                                              FindExSearchNameMatch, nullptr,
                                              FIND_FIRST_EX_LARGE_FETCH));
    if (!find) {
      NotListed(::GetLastError());
      return false;
    }
    counts_.foldersListed++;
    Level level;
    level.find = std::move(find);
    level.pathLength = path_.size();
    levels_.push_back(std::move(level));
    return true;
  }

  // Handles entry_ of the innermost level; true when it opened a deeper level.
  bool HandleEntry() {
    const size_t parentLength = path_.size();
    if (PossuiAtributo(entry_.dwFileAttributes, kFolderBit)) {
      if (!descend_ || IsDotEntry(entry_.cFileName)) return false;
      path_.append(1, L'\\').append(entry_.cFileName);
      if (!TwinOfAFolderMet(parentLength) && !LeadsBackUp(entry_.dwFileAttributes) && Enter()) {
        return true;
      }
      path_.resize(parentLength);
      return false;
    }
    source_.assign(path_).append(1, L'\\').append(entry_.cFileName);
    if (kvx::IsToolsOwnName(entry_.cFileName)) {
      RemoveLeftover(source_);
      return false;
    }
    if (!IsKvxPath(source_)) return false;
    counts_.filesSelected++;
    if (kvx::IsDeviceName(entry_.cFileName)) {
      counts_.problems++;
      if (problems_ != nullptr) problems_->FileLeftOut(source_);
      return false;
    }
    CopyToMirror();
    return false;
  }

  // True when the folder in path_ has a name that differs only in case from a sub-folder its
  // parent listed before it: told as not backed up.
  bool TwinOfAFolderMet(size_t parentLength) {
    const auto met =
        levels_.back().folders.emplace(kvx::NameKey(entry_.cFileName), entry_.cFileName);
    if (met.second || met.first->second == entry_.cFileName) return false;
    counts_.problems++;
    if (problems_ != nullptr) {
      problems_->FolderNotBackedUp(path_, path_.substr(0, parentLength + 1) + met.first->second);
    }
    return true;
  }

  // Removes a file of the tools' own that a run cut short left behind, read-only or not.
  void RemoveLeftover(const std::wstring& path) {
    if (kvx::RemoveTree(path) && problems_ != nullptr) problems_->LeftoverRemoved(path);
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
    const std::wstring destination = mirror_.MirrorPath(source_);
    if (TakesToolsOwnName(destination)) {
      counts_.problems++;
      if (problems_ != nullptr) problems_->FileCopyNamedAsToolsOwn(source_, destination);
      return;
    }
    const std::wstring folder = kvx::FolderPart(destination);
    MirrorFolder& mirrorFolder = MirrorFolderOf(levels_.back(), folder);
    if (mirrorFolder.state == FolderState::kMissing) {
      NotCopied(source_, mirrorFolder.error);
      return;
    }
    const std::wstring name = destination.substr(folder.size());
    const auto seen =
        mirrorFolder.seen.emplace(kvx::NameKey(name), SeenFile{entry_.cFileName, name});
    SeenFile& file = seen.first->second;
    if (!seen.second) {
      if (file.copyName == name) {
        // Two names of this folder with one mirror path ("MorePlugins.kvx" and
        // "MorePLUGINS.kvx" both become "MoreUtils\salvadex.kvx"): the path is the earlier
        // one's.
        NotBackedUp(source_, destination);
        return;
      }
      CopyBesideAnotherCase(mirrorFolder, destination, file);
      file = SeenFile{entry_.cFileName, name};
      return;
    }
    // A folder this walk has just made holds only what the walk put there, and those names
    // fail the rename themselves: only a folder found already there is worth asking first.
    // Asking by name matches a copy of the name in any case: with one name of its kind in this
    // folder, that copy is this file's (the same file, to a folder that ignores case).
    const Place place =
        mirrorFolder.state == FolderState::kFound ? WhatIsAt(destination) : Place::kNothing;
    if (place == Place::kFile) {
      counts_.filesAlreadyThere++;
      file.countedThere = true;
      return;
    }
    if (place == Place::kOther) {
      copies_.PlaceTaken(source_, destination);
      return;
    }
    copies_.Make(source_, destination, entry_);
  }

  // Whether the copy `destination`, or a folder it would lie in below the backup folder, takes a
  // name of the tools' own ("Plugins.partial" maps to "Utils\salvadex.partial"): the archive's
  // update leaves every such name out, so such a copy would be counted and never archived.
  bool TakesToolsOwnName(const std::wstring& destination) const {
    const std::wstring& root = mirror_.backupFolder();
    const bool below = destination.compare(0, root.size(), root) == 0;
    return kvx::HasToolsOwnName(std::wstring_view(destination).substr(below ? root.size() : 0));
  }

  // Two names of this folder differ only in case: only the names the mirror folder lists tell
  // which copy is whose, for this file and for the one met before it. A copy of another name is
  // never taken for a file's own. Nor do both stay, even where the mirror folder keeps case: the
  // archiver refuses a folder holding two names that differ only in case ("Duplicate filename on
  // disk") and would update the archive with nothing at all.
  void CopyBesideAnotherCase(MirrorFolder& mirrorFolder, const std::wstring& destination,
                             const SeenFile& earlier) {
    const std::wstring folder = kvx::FolderPart(destination);
    const std::wstring name = destination.substr(folder.size());
    const std::wstring earlierSource = path_ + L"\\" + earlier.name;
    const std::wstring& earlierCopy = earlier.copyName;
    // The earlier one's copy, when it was staged, is put in place first, so that it is listed.
    copies_.PutStagedInPlace();
    if (!mirrorFolder.listed) {
      AddNamesListedIn(folder, mirrorFolder.names);
      mirrorFolder.listed = true;
    } else if (!earlier.countedThere) {
      const std::wstring listed = NameListedFor(folder + earlierCopy);
      if (!listed.empty()) mirrorFolder.names.Add(listed);
    }
    const std::wstring* other = mirrorFolder.names.InOtherCase(earlierCopy);
    if (earlier.countedThere && !mirrorFolder.names.Holds(earlierCopy) && other != nullptr) {
      counts_.filesAlreadyThere--;
      NotBackedUp(earlierSource, folder + *other);
    }
    if (mirrorFolder.names.Holds(name)) {
      counts_.filesAlreadyThere++;
    } else if ((other = mirrorFolder.names.InOtherCase(name)) != nullptr) {
      NotBackedUp(source_, folder + *other);
    } else {
      mirrorFolder.names.Add(name);
      copies_.Make(source_, destination, entry_);
    }
  }

  // The mirror folder `folder` of a file of `level`, made or found once for all its files.
  MirrorFolder& MirrorFolderOf(Level& level, const std::wstring& folder) {
    if (level.plainMirrorLength == 0) {
      level.plainMirrorLength = kvx::FolderPart(mirror_.MirrorPath(path_ + L"\\_")).size();
    }
    const auto met = level.mirrors.try_emplace(
        kvx::NameKey(folder.substr(std::min(level.plainMirrorLength, folder.size()))));
    MirrorFolder& mirrorFolder = met.first->second;
    if (met.second) ReadyMirrorFolder(mirrorFolder, folder);
    return mirrorFolder;
  }

  // Finds or makes the mirror folder `folder`. A copy that a run cut short left waiting beside its
  // place is not looked for here: a re-run would pay a lookup of a missing name in every mirror
  // folder. It is never archived nor restored, and the walk that copies beside their places, or
  // the one after a walk cut short doing so, removes it (backup/copies.h).
  void ReadyMirrorFolder(MirrorFolder& mirrorFolder, const std::wstring& folder) {
    const std::wstring path = kvx::WithoutOneTrailingBackslash(folder);
    if (kvx::FolderExists(path)) {
      mirrorFolder.state = FolderState::kFound;
      return;
    }
    // Most missing mirror folders have their parent: one call makes them.
    if (::CreateDirectoryW(ApiPath(path).c_str(), nullptr)) {
      mirrorFolder.state = FolderState::kMade;
      return;
    }
    mirrorFolder.state = EnsureFolder(folder);
    if (mirrorFolder.state == FolderState::kMissing) {
      mirrorFolder.error = ::GetLastError();
      if (problems_ != nullptr) problems_->FolderNotMade(folder, mirrorFolder.error);
    }
  }

  void NotBackedUp(const std::wstring& source, const std::wstring& otherCopy) {
    counts_.problems++;
    if (problems_ != nullptr) problems_->FileNotBackedUp(source, otherCopy);
  }

  void NotListed(DWORD error) {
    counts_.problems++;
    if (problems_ != nullptr) problems_->FolderNotListed(path_, error);
  }

  void NotCopied(const std::wstring& source, DWORD error) {
    counts_.problems++;
    if (problems_ != nullptr) problems_->FileNotCopied(source, error);
  }

  const bool descend_;
  const kvx::MirrorMap& mirror_;
  WalkProblems* const problems_;
  WalkCounts counts_;
  MirrorCopies copies_;  // after the counts it adds to
  std::vector<Level> levels_;
  std::wstring path_;
  std::wstring source_;
  WIN32_FIND_DATAW entry_{};
};

}  // namespace

WalkCounts ListarArquivos(const std::wstring& Diretorio, bool Sub, const kvx::MirrorMap& mirror,
                          const std::wstring& staging, WalkProblems* problems) {
  return MirrorWalk(Sub, mirror, staging, problems).Run(Diretorio);
}

}  // namespace salvadex
