// Putting a backup in place over the plug-in tree, one whole file at a time.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "common/handles.h"
#include "common/paths.h"
#include "restore/selection.h"

namespace devolvex {

// What putting a backup back did, for the run's log.
struct PutBackCounts {
  size_t filesPutBack = 0;
  size_t problems = 0;
};

// Hears of every file or folder that could not be put in place.
class PutBackProblems {
 public:
  virtual ~PutBackProblems() = default;
  virtual void FolderNotListed(const std::wstring& folder, DWORD error) = 0;
  virtual void FolderNotMade(const std::wstring& folder, DWORD error) = 0;
  virtual void FileNotPutBack(const std::wstring& target, DWORD error) = 0;
  // A copy in the backup folder that is missing, or no longer holds what the archive recorded.
  virtual void CopyMissing(const std::wstring& target, const std::wstring& copy) = 0;
  virtual void CopyDiffers(const std::wstring& target, const std::wstring& copy) = 0;
  // A file put back that keeps the permissions of the restore's own folder.
  virtual void PermissionsNotInherited(const std::wstring& target, DWORD error) = 0;
  // Another program held `path` (a file put back, its target, or a copy read) for `waitedMs`:
  // told whether or not it let go in time.
  virtual void FileHeld(const std::wstring& path, DWORD waitedMs) {
    static_cast<void>(path);
    static_cast<void>(waitedMs);
  }
};

// Files of the restore's own (extracted, or copied from the backup folder) waiting to be put in
// place. Their flushes go first, all together, so the disk empties its cache once for many files;
// then each replaces its target by a rename of the whole file, a read-only mark cleared first, so
// at any moment a target is either as it was or as the backup has it. Across volumes a file is
// first copied beside its target under kCopyBesideName, then renamed over it. A file that cannot
// be replaced (held open by the host, say) is left as it was and told to `problems`, once it has
// been waited for as long as a file held for a moment by a scanner is (common/held.h). A file put
// in place takes the permissions its folder there passes on, as a file the archiver made there.
class PutBackBatch {
 public:
  PutBackBatch(PutBackCounts& counts, PutBackProblems* problems)
      : counts_(counts), problems_(problems) {}
  ~PutBackBatch() { PutInPlace(); }
  PutBackBatch(const PutBackBatch&) = delete;
  PutBackBatch& operator=(const PutBackBatch&) = delete;

  // Puts `source` over `target` (now or with the batch), making the target's folder first.
  void Add(const std::wstring& source, const std::wstring& target);
  // Puts every waiting file in place.
  void PutInPlace();
  // Counts a file found already in place as put back.
  void InPlace() { counts_.filesPutBack++; }
  // Counts a file that was put in place, or tells why it could not be.
  void Tell(const std::wstring& target, DWORD error);
  // Tells of a wait for a held file, when there was one.
  void Waited(const std::wstring& path, DWORD waitedMs);

 private:
  static constexpr size_t kBatchFiles = 64;

  struct Waiting {
    kvx::unique_hfile file;
    std::wstring source;
    std::wstring target;
  };

  bool FolderReady(const std::wstring& target);

  PutBackCounts& counts_;
  PutBackProblems* const problems_;
  std::vector<Waiting> waiting_;
  std::wstring readyFolder_;
};

// Puts every file of the extracted tree `extracted` at the plug-in path that `mapping` gives its
// path there, and makes every empty folder of the tree in the same way. A target that already
// holds exactly the file's bytes is left as it is, neither renamed nor flushed. What is put back
// leaves `extracted`, and so do the folders it empties.
PutBackCounts PutBack(const std::wstring& extracted, const kvx::MirrorMap& mapping,
                      PutBackProblems* problems);

// Puts each of `members` that came out of the archive into `extracted` under its own name at its
// plug-in path (a folder member is made); the members that did not come out are returned.
std::vector<ArchiveMember> PutBackMembers(const std::wstring& extracted,
                                          const std::vector<ArchiveMember>& members,
                                          const kvx::MirrorMap& mapping, PutBackBatch& batch);

// Puts each of `members` back from its copy in the backup folder: a copy that still holds the
// member's size and CRC-32 is copied into `staging` (a folder of the restore's own, on the tool
// folder's volume) and from there put in place by `batch`; a missing or changed copy is told to
// `problems`. The backup folder is only read.
void PutBackFromMirror(const std::vector<ArchiveMember>& members, const kvx::MirrorMap& mapping,
                       const std::wstring& staging, PutBackBatch& batch, PutBackCounts& counts,
                       PutBackProblems* problems);

// Puts every file of the backup folder back, unchecked, as when the archive's listing cannot be
// read: a target that already holds exactly the copy's bytes is left as it is, every other copy
// goes through `staging` as above. The backup folder is only read.
PutBackCounts PutBackWholeMirror(const kvx::MirrorMap& mapping, const std::wstring& staging,
                                 PutBackProblems* problems);

}  // namespace devolvex
