// The permissions of the files a restore puts in place.
#pragma once

#include <windows.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace kvx {

// The access a file newly made in a folder would get there ("DACL for a New Object"): the
// folder's entries that pass on to files, or, where it passes none on (inheritance removed and
// its grants for "this folder only"), its maker's default access-control list. Never an empty
// list that a new file would not get. This is what CreatePrivateObjectSecurityEx computes from
// the folder's descriptor and the maker's token; computed here from the same two, since Wine's
// gives a descriptor without a list and so cannot be tested against.
struct NewFileAccess {
  DWORD error = ERROR_SUCCESS;  // the system's, when it could not say
  bool fromFolder = false;      // what the folder passes on, rather than the maker's default
  // The file's own entries, as an ACL: none when the folder passes entries on (the system adds
  // those itself when the list is set unprotected), else the maker's default list.
  std::vector<unsigned char> ownEntries;
  // The whole list, as the system writes it for a file made there: what the folder passes on,
  // each entry marked inherited (its inheritance flags gone, generic rights mapped to a file's,
  // CREATOR OWNER and CREATOR GROUP replaced by the maker's owner and primary group), or else
  // the maker's default list. Set as it is, it asks the system for no lookup of the folder.
  std::vector<unsigned char> wholeList;
};

// NewFileAccess for a file made by the holder of `token` in a folder of descriptor `folder`.
NewFileAccess AccessOfNewFileIn(PSECURITY_DESCRIPTOR folder, HANDLE token);

// Gives open files exactly the permissions a file newly made in their folder would get there
// (AccessOfNewFileIn with this process's token), as the archiver's own extraction over the plug-in
// tree gave them: a file renamed into a folder keeps the descriptor of the folder it was made in,
// while the archiver, when it replaces a file, deletes it and makes a new one. Given to a staged
// file before its rename, so no moment finds it in the plug-in tree with its staging folder's
// access. The folder's descriptor is read once a folder (a restore puts files back folder after
// folder, and reading it costs more than setting the list), and whether the files' volume keeps
// access lists at all (FAT32 and exFAT do not: nothing to do there) once: every file given access
// is one staged in the restore's folder, and a rename never leaves its volume. One restore, on one
// thread.
class AccessOfNewFiles {
 public:
  // Gives `file` (open with READ_CONTROL | WRITE_DAC, and FILE_WRITE_ATTRIBUTES where
  // `readOnlyAttributes` is given) the access of a new file in `folder` (no trailing backslash
  // needed). `readOnlyAttributes`, for a file with a read-only mark, are its attributes, set again
  // through the handle: Wine keeps no access-control list and writes a new one as Unix mode bits,
  // which hold the read-only mark too, and so drops it. The owner, the attributes and the content
  // stay. ERROR_SUCCESS, or the system's error (the file is then as it was).
  DWORD Give(HANDLE file, const std::wstring& folder,
             DWORD readOnlyAttributes = INVALID_FILE_ATTRIBUTES);
  // Reads ahead what a new file in `folder` gets, for a later Give there (while the archiver
  // extracts, say); taken, and forgotten, by that folder's first Give. True when it read it now,
  // false when it was already held or no more can be. At most kAhead folders are held, so that a
  // restore's memory stays flat; one that could not be read is read again at its Give.
  bool ReadAhead(const std::wstring& folder);
  bool CanReadAhead() const { return ahead_.size() < kAhead; }
  static constexpr size_t kAhead = 1024;

 private:
  // Reads what a new file in `folder` gets, unless that folder was the last one asked.
  void Know(HANDLE file, const std::wstring& folder);

  std::wstring folder_;
  bool known_ = false;
  // Of the files' volume, read once: the files given access are staged in one folder and
  // renamed within their volume.
  bool volumeKnown_ = false;
  bool keepsLists_ = true;
  NewFileAccess access_;
  SECURITY_DESCRIPTOR descriptor_{};  // holding access_.wholeList
  std::unordered_map<std::wstring, NewFileAccess> ahead_;
};

// AccessOfNewFiles for the file `path`, in its own folder, opened by name.
DWORD InheritFromFolder(const std::wstring& path);

// Tells, of the files of one run whose permissions the system refused, only the first: a share
// that refuses the right to change permissions refuses it for every file. One per run.
class PermissionRefusals {
 public:
  // Counts a refusal; true for the run's first, the one to tell.
  bool First() { return ++count_ == 1; }
  int count() const { return count_; }

 private:
  int count_ = 0;
};

}  // namespace kvx
