#include "backup/walk.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/durable.h"
#include "common/file_copy.h"
#include "common/files.h"
#include "common/handles.h"
#include "common/held.h"
#include "common/layout.h"
#include "common/paths.h"
#include "common/tree.h"
#include "common/workers.h"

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

namespace {

// What answers to a copy's place in the mirror.
enum class Place { kNothing, kFile, kOther };

// What answers to `path`: a file there is a copy (a fail-if-exists copy would fail), so the copy
// can be skipped without opening its source; a folder, a link or anything else there is no copy
// of any file. Reading attributes stays in the caller's process under Wine, while every open is
// a round trip to the wineserver.
Place WhatIsAt(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(ApiPath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Place::kNothing;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Place::kOther;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && kvx::IsLinkAt(path)) {
    return Place::kOther;
  }
  return Place::kFile;
}

}  // namespace

bool CreateFolderWithParents(const std::wstring& folder) {
  return kvx::EnsureFolder(folder) != kvx::FolderState::kMissing;
}

bool RemoveStaging(const std::wstring& staging) { return kvx::RemoveTree(staging); }

namespace {

constexpr DWORD kFolderBit = FILE_ATTRIBUTE_DIRECTORY;

// Copies staged before their flush and renames: one flush of the disk's cache serves them all.
// Enough to make that flush rare, few enough to hold their handles open.
constexpr size_t kBatchFiles = 64;
constexpr unsigned long long kBatchBytes = 64ull << 20;

// Copies may be made on a few threads, so that one copy's trips to the file system and the disk
// overlap another's; the walk runs at most kAhead copies and reports ahead of them, so that memory
// stays flat whatever the tree. For now they are made on the walk's own thread (no threads): four
// threads gained about 5 % on a first backup under Wine, while the 32-bit build, run under an
// emulator, lost its copies with them, a failure not yet explained.
constexpr size_t kCopyThreads = 0;
constexpr size_t kAhead = 32;

// The attributes a copy takes from its source, as a plain copy of the file would.
constexpr DWORD kCopiedAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                    FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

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

// The name the folder lists for what answers to `path`: exactly the path's own name when a file
// of that name is there, else the first one the system matched to it (the same name in another
// case, where the folder ignores case); empty when nothing answers.
std::wstring NameListedFor(const std::wstring& path) {
  const std::wstring wanted = path.substr(kvx::FolderPart(path).size());
  WIN32_FIND_DATAW entry{};
  const kvx::unique_hfind find(::FindFirstFileExW(ApiPath(path).c_str(), FindExInfoBasic, &entry,
                                                  FindExSearchNameMatch, nullptr, 0));
  if (!find) return std::wstring();
  const std::wstring first = entry.cFileName;
  do {
    if (wanted == entry.cFileName) return wanted;
  } while (::FindNextFileW(find.get(), &entry));
  return first;
}

// Gives the open file `to` the times (and the attributes other than the archive mark, which a new
// file has) of the file `entry` lists.
DWORD TakeTimesAndAttributes(HANDLE to, const WIN32_FIND_DATAW& entry) {
  // Most files carry no attribute a new file lacks: their times alone are the cheaper call.
  const DWORD attributes = entry.dwFileAttributes & kCopiedAttributes;
  if ((attributes & ~FILE_ATTRIBUTE_ARCHIVE) == 0) {
    return ::SetFileTime(to, nullptr, &entry.ftLastAccessTime, &entry.ftLastWriteTime)
               ? ERROR_SUCCESS
               : ::GetLastError();
  }
  FILE_BASIC_INFO basic{};
  basic.LastAccessTime.LowPart = entry.ftLastAccessTime.dwLowDateTime;
  basic.LastAccessTime.HighPart = static_cast<LONG>(entry.ftLastAccessTime.dwHighDateTime);
  basic.LastWriteTime.LowPart = entry.ftLastWriteTime.dwLowDateTime;
  basic.LastWriteTime.HighPart = static_cast<LONG>(entry.ftLastWriteTime.dwHighDateTime);
  basic.FileAttributes = attributes;
  return ::SetFileInformationByHandle(to, FileBasicInfo, &basic, sizeof(basic)) ? ERROR_SUCCESS
                                                                                : ::GetLastError();
}

// One copy, made on a worker thread: the source read whole into a staging file with the
// attributes and times the listing gave (asking the file again costs more than the copy under
// Wine), and written out of the system's cache. The staging file stays open for the batch's
// flush and rename; a copy that failed leaves nothing there.
class StagingCopy : public kvx::Work {
 public:
  StagingCopy(std::wstring sourcePath, std::wstring stagingPath, std::wstring destinationPath,
              const WIN32_FIND_DATAW& listed)
      : source(std::move(sourcePath)),
        path(std::move(stagingPath)),
        destination(std::move(destinationPath)),
        entry(listed) {}

  void Run(std::vector<char>& buffer) override {
    const kvx::unique_hfile from = kvx::OpenToReadWhenLetGo(source, openError, waitedMs);
    if (openError != ERROR_SUCCESS) return;
    file.reset(::CreateFileW(ApiPath(path).c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    error = file ? kvx::CopyContent(from.get(), file.get(), buffer) : ::GetLastError();
    if (error == ERROR_SUCCESS) error = TakeTimesAndAttributes(file.get(), entry);
    if (error == ERROR_SUCCESS) error = kvx::WriteOutOfCache(file.get());
    if (error == ERROR_SUCCESS) return;
    file.reset();
    RemoveStaging(path);
  }

  const std::wstring source;
  const std::wstring path;
  const std::wstring destination;
  const WIN32_FIND_DATAW entry;
  // What it came to: the open staging file, or why the source could not be opened (after
  // waiting `waitedMs` for another program to let go of it) or copied.
  kvx::unique_hfile file;
  DWORD openError = ERROR_SUCCESS;
  DWORD waitedMs = 0;
  DWORD error = ERROR_SUCCESS;
};

// A whole copy under a staging name, waiting for its flush and its rename into the mirror.
struct StagedCopy {
  kvx::unique_hfile file;
  std::wstring path;
  std::wstring source;
  std::wstring destination;
};

// One depth-first walk. Each level of the descent holds its open enumeration; the folder
// paths of all levels share one buffer, so memory grows with the depth, not its square.
class MirrorWalk {
 public:
  MirrorWalk(bool descend, const kvx::MirrorMap& mirror, const std::wstring& staging,
             WalkProblems* problems)
      : descend_(descend), mirror_(mirror), staging_(staging), problems_(problems) {}

  WalkCounts Run(const std::wstring& root) {
    // A walk cut short while it copied beside their places may have left a copy waiting beside
    // one: its mark in the staging folder tells, and the backup folder is cleared of them.
    if (::GetFileAttributesW(ApiPath(BesideMark()).c_str()) != INVALID_FILE_ATTRIBUTES) {
      RemoveLeftoversBeside();
    }
    // What a walk cut short left there was never renamed into the mirror.
    RemoveStaging(staging_);
    Walk(root);
    TakeAll();
    PutStagedInPlace();
    // A walk that copied beside their places finds the leftovers of that kind, of any run; a
    // walk that copied nothing (a re-run) pays nothing for it.
    if (besideMarked_) {
      RemoveLeftoversBeside();
      ::DeleteFileW(ApiPath(BesideMark()).c_str());
    }
    kvx::RemoveEmptyFolder(staging_);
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
      Tell([this, source = source_] { problems_->FileLeftOut(source); });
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
    Tell([this, folder = path_, other = path_.substr(0, parentLength + 1) + met.first->second] {
      problems_->FolderNotBackedUp(folder, other);
    });
    return true;
  }

  // Removes a file of the tools' own that a run cut short left behind, read-only or not.
  void RemoveLeftover(const std::wstring& path) {
    if (kvx::RemoveTree(path)) Tell([this, path] { problems_->LeftoverRemoved(path); });
  }

  // The mark that this walk, or one cut short, copies beside their places: it stands in the
  // staging folder from the first such copy until the walk has cleared the backup folder of
  // their leftovers.
  std::wstring BesideMark() const { return staging_ + L"\\beside"; }

  // Removes every copy waiting beside its place (kvx::IsToolsOwnName) in the backup folder.
  void RemoveLeftoversBeside() {
    const std::wstring& root = mirror_.backupFolder();
    kvx::TreeVisitor visitor;
    visitor.file = [this, &root](const std::wstring& relative, const WIN32_FIND_DATAW& entry) {
      if (kvx::IsToolsOwnName(entry.cFileName)) RemoveLeftover(root + L"\\" + relative);
    };
    kvx::WalkTree(root, visitor);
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
      Tell([this, source = source_, destination] {
        problems_->FileCopyNamedAsToolsOwn(source, destination);
      });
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
      PlaceTaken(source_, destination);
      return;
    }
    Stage(destination);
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
    TakeAll();
    PutStagedInPlace();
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
      Stage(destination);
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
  // the one after a walk cut short doing so, removes it (RemoveLeftoversBeside).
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
      Tell([this, folder, error = mirrorFolder.error] { problems_->FolderNotMade(folder, error); });
    }
  }

  // Hands the copy of source_ (the file of entry_) to the workers, under the next staging name.
  void Stage(const std::wstring& destination) {
    if (!stagingMade_) stagingMade_ = ::CreateDirectoryW(ApiPath(staging_).c_str(), nullptr) != 0;
    auto copy = std::make_unique<StagingCopy>(
        source_, staging_ + L"\\" + std::to_wstring(stagingNames_++), destination, entry_);
    workers_.Hand(*copy);
    ahead_.push_back(Ahead{std::move(copy), nullptr});
    KeepFewAhead();
  }

  // What the walk met after a copy it handed over and before that copy was taken back: the
  // reports wait for it, so that the log tells everything in the walk's order.
  struct Ahead {
    std::unique_ptr<StagingCopy> copy;
    std::function<void()> report;
  };

  void KeepFewAhead() {
    while (ahead_.size() > kAhead) TakeOldest();
  }

  void TakeAll() {
    while (!ahead_.empty()) TakeOldest();
  }

  // Takes back the oldest copy handed over, once made, or tells the oldest report waiting.
  void TakeOldest() {
    Ahead oldest = std::move(ahead_.front());
    ahead_.pop_front();
    taking_ = true;
    if (oldest.copy) {
      workers_.Wait(*oldest.copy);
      TakeBack(*oldest.copy);
    } else {
      oldest.report();
    }
    taking_ = false;
  }

  void TakeBack(StagingCopy& copy) {
    WaitedToOpen(copy.source, copy.openError, copy.waitedMs);
    const DWORD error = copy.openError != ERROR_SUCCESS ? copy.openError : copy.error;
    if (error != ERROR_SUCCESS) {
      NotCopied(copy.source, error);
      return;
    }
    stagedBytes_ += kvx::SizeOf(copy.entry);
    staged_.push_back(StagedCopy{std::move(copy.file), copy.path, copy.source, copy.destination});
    if (staged_.size() == kBatchFiles || stagedBytes_ >= kBatchBytes) PutStagedInPlace();
  }

  // Tells `problems_` what `report` tells: at once when nothing the walk handed over before is
  // still to be taken back (or while a copy is taken back), else once it is.
  void Tell(std::function<void()> report) {
    if (problems_ == nullptr) return;
    if (taking_ || ahead_.empty()) {
      report();
      return;
    }
    ahead_.push_back(Ahead{nullptr, std::move(report)});
    KeepFewAhead();
  }

  // Puts every staged copy on the disk, then renames each into the mirror: a copy's bytes are
  // there before its name is, so not even a power cut leaves a mirror copy without them.
  // Each was written out of the system's cache by its worker; the full flush of one empties the
  // disk's cache for them all.
  void PutStagedInPlace() {
    if (staged_.empty()) return;
    const DWORD flushError = kvx::FlushToDisk({staged_.back().file.get()});
    for (StagedCopy& copy : staged_) {
      const DWORD error = flushError != ERROR_SUCCESS ? flushError : RenameIntoMirror(copy);
      copy.file.reset();
      if (error == ERROR_SUCCESS) {
        counts_.filesCopied++;
      } else if (error == ERROR_NOT_SAME_DEVICE) {
        PlaceFromBeside(copy);
      } else {
        RemoveStaging(copy.path);
        Unplaced(copy, error);
      }
    }
    staged_.clear();
    stagedBytes_ = 0;
  }

  // The rename never replaces: a copy that is already there stays as it is.
  DWORD RenameIntoMirror(StagedCopy& copy) {
    DWORD waited = 0;
    const DWORD error =
        kvx::RenameOpenFileWhenLetGo(copy.file.get(), copy.destination, false, waited);
    Waited(copy.destination, error, waited);
    return error;
  }

  // The rename met a file at the copy's place: its copy, or another file whose name differs
  // only in case, which a folder that ignores case cannot hold beside it.
  void AlreadyThere(const StagedCopy& copy) {
    if (WhatIsAt(copy.destination) == Place::kOther) {
      PlaceTaken(copy.source, copy.destination);
      return;
    }
    const std::wstring folder = kvx::FolderPart(copy.destination);
    const std::wstring listed = NameListedFor(copy.destination);
    if (listed.empty() || folder + listed == copy.destination) {
      counts_.filesAlreadyThere++;
      return;
    }
    NotBackedUp(copy.source, folder + listed);
  }

  // A folder, a link or anything but a file holds the place of the copy `destination` of
  // `source`: no copy of it is there, and none can be put there.
  void PlaceTaken(const std::wstring& source, const std::wstring& destination) {
    const std::wstring listed = NameListedFor(destination);
    const std::wstring there = listed.empty() ? destination : kvx::FolderPart(destination) + listed;
    counts_.problems++;
    Tell([this, source, there] { problems_->FilePlaceTaken(source, there); });
  }

  void NotBackedUp(const std::wstring& source, const std::wstring& otherCopy) {
    counts_.problems++;
    Tell([this, source, otherCopy] { problems_->FileNotBackedUp(source, otherCopy); });
  }

  // The mirror is on another volume than the staging folder (a junction, a volume mounted on the
  // backup folder): the staged copy is copied again beside its place, on the mirror's volume,
  // put on the disk and renamed from there. Its attributes are set once it has its name: a copy
  // cut short beside its place is never read-only, and never keeps a later one from being made.
  void PlaceFromBeside(const StagedCopy& copy) {
    if (!besideMarked_) {
      const kvx::unique_hfile mark(::CreateFileW(ApiPath(BesideMark()).c_str(), GENERIC_WRITE, 0,
                                                 nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                                 nullptr));
      besideMarked_ = true;
    }
    const std::wstring beside = kvx::FolderPart(copy.destination) + kvx::kBackupBesideName;
    // A leftover of a run cut short, made by an earlier build, may bear a read-only mark, which
    // would refuse the copy that replaces it.
    ::SetFileAttributesW(ApiPath(beside).c_str(), FILE_ATTRIBUTE_NORMAL);
    kvx::unique_hfile placed;
    DWORD attributes = 0;
    DWORD error = CopyStaged(copy.path, beside, placed, attributes);
    RemoveStaging(copy.path);
    if (error == ERROR_SUCCESS) error = ::FlushFileBuffers(placed.get()) ? 0 : ::GetLastError();
    if (error == ERROR_SUCCESS) {
      StagedCopy besideCopy{std::move(placed), beside, copy.source, copy.destination};
      error = RenameIntoMirror(besideCopy);
      placed = std::move(besideCopy.file);
    }
    if (error == ERROR_SUCCESS) {
      // The copy is whole under its name: a mark the system refuses now leaves a plain file.
      SetAttributes(placed.get(), attributes);
      counts_.filesCopied++;
      return;
    }
    placed.reset();
    ::DeleteFileW(ApiPath(beside).c_str());
    Unplaced(copy, error);
  }

  void Unplaced(const StagedCopy& copy, DWORD error) {
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
      AlreadyThere(copy);
    } else {
      NotCopied(copy.source, error);
    }
  }

  // Copies the staged file `from` whole to `to`, with its times; `to` stays open in `placed` for
  // its flush and rename, and `attributes` gets the attributes it is to take after the rename.
  DWORD CopyStaged(const std::wstring& from, const std::wstring& to, kvx::unique_hfile& placed,
                   DWORD& attributes) {
    const kvx::unique_hfile source = kvx::OpenToRead(from, FILE_SHARE_READ);
    if (!source) return ::GetLastError();
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(source.get(), FileBasicInfo, &basic, sizeof(basic))) {
      return ::GetLastError();
    }
    attributes = basic.FileAttributes & kCopiedAttributes;
    basic.FileAttributes = 0;  // left as they are
    placed.reset(::CreateFileW(ApiPath(to).c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!placed) return ::GetLastError();
    const DWORD error = kvx::CopyContent(source.get(), placed.get(), buffer_);
    if (error != ERROR_SUCCESS) return error;
    return ::SetFileInformationByHandle(placed.get(), FileBasicInfo, &basic, sizeof(basic))
               ? ERROR_SUCCESS
               : ::GetLastError();
  }

  // Gives the open file `file` the attributes a copy takes; a new file has the archive mark.
  static void SetAttributes(HANDLE file, DWORD attributes) {
    if ((attributes & ~FILE_ATTRIBUTE_ARCHIVE) == 0) return;
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes;
    ::SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof(basic));
  }

  void NotListed(DWORD error) {
    counts_.problems++;
    Tell([this, folder = path_, error] { problems_->FolderNotListed(folder, error); });
  }

  // Tells of a wait for a file that another program held, whether it ended in time or not.
  void Waited(const std::wstring& path, DWORD error, DWORD waitedMs) {
    if (waitedMs > 0 || kvx::IsHeldError(error)) {
      Tell([this, path, waitedMs] { problems_->FileHeld(path, waitedMs); });
    }
  }

  // An open that ended refused with access denied is told as such: another program's hold gives a
  // sharing or lock violation.
  void WaitedToOpen(const std::wstring& path, DWORD error, DWORD waitedMs) {
    if (error != ERROR_ACCESS_DENIED) {
      Waited(path, error, waitedMs);
    } else if (waitedMs > 0) {
      Tell([this, path, waitedMs] { problems_->FileAccessDenied(path, waitedMs); });
    }
  }

  void NotCopied(const std::wstring& source, DWORD error) {
    counts_.problems++;
    Tell([this, source, error] { problems_->FileNotCopied(source, error); });
  }

  const bool descend_;
  const kvx::MirrorMap& mirror_;
  const std::wstring staging_;
  WalkProblems* const problems_;
  WalkCounts counts_;
  std::vector<Level> levels_;
  std::wstring path_;
  std::wstring source_;
  std::vector<StagedCopy> staged_;
  unsigned long long stagedBytes_ = 0;
  bool stagingMade_ = false;
  bool besideMarked_ = false;
  size_t stagingNames_ = 0;
  // Declared before the workers, so that they are gone before it is.
  std::deque<Ahead> ahead_;
  bool taking_ = false;
  kvx::Workers workers_{kCopyThreads};
  std::vector<char> buffer_;
  WIN32_FIND_DATAW entry_{};
};

}  // namespace

WalkCounts ListarArquivos(const std::wstring& Diretorio, bool Sub, const kvx::MirrorMap& mirror,
                          const std::wstring& staging, WalkProblems* problems) {
  return MirrorWalk(Sub, mirror, staging, problems).Run(Diretorio);
}

}  // namespace salvadex
