// The one way a restore writes into the plug-in tree, whichever source a file comes from (the
// archive's extraction, or the backup folder), and the account of what it did.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "common/handles.h"
#include "common/held.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/security.h"
#include "restore/choice.h"

namespace devolvex {

// Files of the restore's own (extracted, or copied from the backup folder) waiting to be put in
// place. Their flushes go first, all together, so the disk empties its cache once for many files;
// then each replaces its target by a rename of the whole file, a read-only mark cleared first, so
// at any moment a target is either as it was or as the backup has it. Across volumes a file is
// first copied beside its target under kCopyBesideName, then renamed over it. A file that cannot
// be replaced (held open by the host, say) is left as it was and named in the log, once it has
// been waited for as long as a file held for a moment by a scanner is (common/held.h). Before its
// rename, a file gets the access a file newly made in its folder there would get, through the
// one handle that also flushes and renames it; where the system refuses that (a share without the
// right to change permissions), the log says so once a run and the file is restored all the same.
//
// Every problem is named in the log and counted; Account() says what was put back in the end.
class PutBack {
 public:
  PutBack(const kvx::MirrorMap& mapping, kvx::ToolLog& log) : mapping_(mapping), log_(log) {}
  ~PutBack() { PutInPlace(); }
  PutBack(const PutBack&) = delete;
  PutBack& operator=(const PutBack&) = delete;

  const kvx::MirrorMap& mapping() const { return mapping_; }
  kvx::ToolLog& log() { return log_; }

  // What became of a file handed to Add.
  enum class Handed {
    kWaiting,     // it waits for its rename, with the batch
    kUnlike,      // it does not hold its entry, and is gone from where it was staged
    kNotPutBack,  // it could not be taken (named in the log and counted)
  };
  // Puts the file `staged` over `target` (now or with the batch), making the target's folder.
  // With `member`, only once the file holds the member's size and CRC-32, read through the one
  // handle that also flushes and renames it: whatever the archiver said of its step, no byte that
  // failed this check reaches a plug-in file. A file unlike its entry is removed at once, so that
  // a file a full volume cut leaves its room to what comes next.
  Handed Add(const std::wstring& staged, const std::wstring& target,
             const ArchiveMember* member = nullptr);
  // True, and counted as put back, when `target` already holds exactly the `size` bytes of
  // `source`: it needs neither a rename nor a flush. With `removeSource` the source (a file of the
  // restore's own) goes at once.
  bool AlreadyThere(const std::wstring& source, const std::wstring& target, unsigned long long size,
                    bool removeSource);
  // Counts the plug-in files `files` (by NameDigest) that were found in place, before anything
  // was extracted, copied or counted.
  void FoundInPlace(kvx::DigestSet files);
  // The next `entries` to settle (files put back or not, folders made) are the progress shown
  // (common/progress.h).
  void Expect(size_t entries) {
    expected_ = entries;
    settledBefore_ = SettledCount();
  }
  // Makes the folder `target` of the plug-in tree.
  void MakeFolder(const std::wstring& target);
  // Puts every waiting file in place.
  void PutInPlace();
  // Reads ahead what a new file in the folder of `target` gets (AccessOfNewFiles::ReadAhead).
  bool ReadAhead(const std::wstring& target) { return access_.ReadAhead(kvx::FolderPart(target)); }
  bool CanReadAhead() const { return access_.CanReadAhead(); }

  // A file that could not be put back, with the system's reason.
  void NotPutBack(const std::wstring& target, DWORD error);
  // A problem named by a whole line of the log, counted as a file not put back.
  void Problem(const std::wstring& line);
  // Tells of a wait for a file another program held, when there was one.
  // `error`, what the last try gave: an open refused with access denied is told as such, since
  // another program's hold gives a sharing or lock violation.
  void Waited(const std::wstring& path, DWORD waitedMs, DWORD error = ERROR_SUCCESS);
  // The same, from what the waits met: a refusal that was never another program's sharing
  // violation is told as refused access.
  void Waited(const std::wstring& path, const kvx::HeldWait& wait);

  // A line of the account that says which sources served and why (the kept archive read in the
  // archive's place): it closes the log's account and the run's event, which is then at least a
  // warning.
  void Note(const std::wstring& line) { notes_.push_back(line); }

  // The restore's account, once everything is in place: how many files the plug-in folder now
  // holds as backed up, and how many could not be put back, then the notes.
  void Account();

 private:
  static constexpr size_t kBatchFiles = 64;

  struct Waiting {
    kvx::unique_hfile file;
    std::wstring source;
    std::wstring target;
    DWORD readOnly;  // its attributes when it bears a read-only mark, else INVALID_FILE_ATTRIBUTES
  };

  bool FolderReady(const std::wstring& target);
  void GiveAccess(const Waiting& file);
  void Settled(const std::wstring& target, DWORD error);
  size_t SettledCount() const { return putBack_ + notPutBack_ + foldersMade_; }
  void ShowProgress() const;
  // Counts `target` as put back, unless it was counted before: a file found in place, or put back,
  // by one source and met again by another (the backup folder's pass after the chosen entries
  // could not be read back) is one file.
  void Counted(const std::wstring& target);

  const kvx::MirrorMap& mapping_;
  kvx::ToolLog& log_;
  std::vector<Waiting> waiting_;
  std::vector<std::wstring> notes_;
  std::wstring readyFolder_;
  std::vector<char> buffers_;
  kvx::AccessOfNewFiles access_;
  kvx::PermissionRefusals refusals_;
  kvx::DigestSet counted_;  // the plug-in files counted as put back, by NameDigest
  size_t putBack_ = 0;
  size_t notPutBack_ = 0;
  size_t foldersMade_ = 0;
  size_t expected_ = 0;
  size_t settledBefore_ = 0;
};

}  // namespace devolvex
