// The walk that mirrors the KVX files of the plug-in tree into the backup folder.
#pragma once

#include <windows.h>

#include <string>

#include "common/paths.h"

namespace salvadex {

// True when every bit of `Bit` is set in `Attr`.
bool PossuiAtributo(DWORD Attr, DWORD Bit);

// True when the path, with ASCII letters upper-cased, contains ".KVX" anywhere.
bool IsKvxPath(const std::wstring& path);

// Creates `folder` (which may end in a backslash) and every missing parent, outermost
// first, stopping at the first level that cannot be made. True when the folder is there.
bool CreateFolderWithParents(const std::wstring& folder);

// What a walk did, for the run's log.
struct WalkCounts {
  size_t foldersListed = 0;
  size_t filesSelected = 0;
  size_t filesCopied = 0;
  size_t filesAlreadyThere = 0;
  size_t problems = 0;
};

// Hears of everything a walk had to pass over.
class WalkProblems {
 public:
  virtual ~WalkProblems() = default;
  virtual void FolderNotListed(const std::wstring& folder, DWORD error) = 0;
  virtual void FolderNotMade(const std::wstring& folder, DWORD error) = 0;
  virtual void FileNotCopied(const std::wstring& source, DWORD error) = 0;
  // A file whose name is a device's (COM1.kvx): the archiver, which names the files it reads by
  // plain paths, would read the device and wait for ever or store nothing.
  virtual void FileLeftOut(const std::wstring& source) = 0;
  // Another program held `path` (a source, or a copy's place in the mirror) and the walk waited
  // `waitedMs` for it: told before the file is copied, or before FileNotCopied when it stayed
  // held.
  virtual void FileHeld(const std::wstring& path, DWORD waitedMs) {
    static_cast<void>(path);
    static_cast<void>(waitedMs);
  }
  // Opening `path` was refused with access denied, tried again for `waitedMs`: a refusal the wait
  // did not mend (no right to read it, a file being deleted), which no other program's hold
  // explains. Told before FileNotCopied.
  virtual void FileAccessDenied(const std::wstring& path, DWORD waitedMs) {
    static_cast<void>(path);
    static_cast<void>(waitedMs);
  }
  // The backup folder holds `otherCopy` where the copy of `source` belongs, under a name that
  // differs from it only in case (two such files of a case-sensitive folder): `source` is not
  // backed up.
  virtual void FileNotBackedUp(const std::wstring& source, const std::wstring& otherCopy) {
    static_cast<void>(source);
    static_cast<void>(otherCopy);
  }
  // The plug-in folder holds `otherFolder` beside `folder`, under a name that differs from it
  // only in case (a case-sensitive folder): their copies would share one mirror folder, so
  // `folder`, the one met second, and all below it are not backed up.
  virtual void FolderNotBackedUp(const std::wstring& folder, const std::wstring& otherFolder) {
    static_cast<void>(folder);
    static_cast<void>(otherFolder);
  }
  // The backup folder holds `there`, a folder, a link or anything but a file, at the place of the
  // copy of `source`: no copy of `source` is there nor can be put there, so it is not backed up.
  virtual void FilePlaceTaken(const std::wstring& source, const std::wstring& there) {
    static_cast<void>(source);
    static_cast<void>(there);
  }
  // The copy of `source` would be `copy`, whose name or a folder's on its way below the backup
  // folder is one of the tools' own (kvx::HasToolsOwnName): the archive's update leaves every such
  // name out, so `source` is not backed up and no mirror folder is made for it.
  virtual void FileCopyNamedAsToolsOwn(const std::wstring& source, const std::wstring& copy) {
    static_cast<void>(source);
    static_cast<void>(copy);
  }
  // A file of the tools' own (kvx::IsToolsOwnName) that a run cut short left where a run writes
  // one, in the plug-in tree or in a mirror folder, was removed.
  virtual void LeftoverRemoved(const std::wstring& path) { static_cast<void>(path); }
};

// Walks `Diretorio` (given without a trailing backslash) depth-first, descending into
// sub-folders when `Sub` is set, and copies every selected file to the mirror path that `mirror`
// gives it unless a copy is already there. Every file is read and written by a path that names
// exactly it, whatever its name; a file named as a device is left out. A file that another
// program holds for a moment is waited for (see common/held.h). Whatever cannot be listed (a
// listing that breaks off included), made or copied is passed over, and told to `problems` when
// there is one. Each file goes to its own mirror folder, whatever the order of a folder's
// listing: a name holding "Plugins" maps below a mirror folder of its own.
//
// The tools' own files (kvx::IsToolsOwnName) are never selected: what a run cut short left of
// them in the plug-in tree, or in a mirror folder the walk finds there, is removed (a read-only
// mark cleared first). A selected file whose copy would take such a name, or lie below a folder
// of such a name, is told (FileCopyNamedAsToolsOwn) and counted as a problem, never copied.
//
// Where a plug-in folder holds two sub-folders whose names differ only in case, the one met
// second is told as not backed up and not walked: to the backup folder, which ignores case, both
// are one folder, and no file is copied into another folder's mirror.
//
// Where two selected files of a folder have names that differ only in case, a copy counts as
// already there only when its mirror folder lists a file of exactly its name: a copy whose name
// differs only in case is the other file's, the source is told as not backed up, and it is never
// put beside it (the archiver refuses a folder holding both). A file alone with its name in its
// folder takes a copy of its name in any case for its own: to a folder that ignores case they
// are one file. Only a file is a copy: a folder or a link at a copy's place is told
// (FilePlaceTaken) and counted as a problem, never as the copy.
//
// Each copy is made whole as backup/copies.h says: staged in the folder `staging` (on the
// mirror's volume, outside the mirror), put on the disk with its batch, then renamed into place,
// so neither a walk cut short nor a power cut leaves a part of a file under a mirror name. What
// the walk tells `problems` it tells in the order it met it, each file's reports together. A walk
// that copied beside their places, and the one after a walk cut short doing so (a mark in `staging`
// tells), list the backup folder once more and remove every copy left waiting beside its place
// (LeftoverRemoved); a walk that copies nothing beside lists nothing more.
WalkCounts ListarArquivos(const std::wstring& Diretorio, bool Sub, const kvx::MirrorMap& mirror,
                          const std::wstring& staging, WalkProblems* problems = nullptr);

}  // namespace salvadex
