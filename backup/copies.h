// How a backup's copy is made whole: staged, put on the disk with its batch, then renamed into its
// mirror place (from beside it where that is another volume), never over a copy already there.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "backup/walk.h"
#include "common/handles.h"

namespace salvadex {

// The name the folder lists for what answers to `path`: exactly the path's own name when a file
// of that name is there, else the first one the system matched to it (the same name in another
// case, where the folder ignores case); empty when nothing answers.
std::wstring NameListedFor(const std::wstring& path);

// What answers to a copy's place in the mirror.
enum class Place { kNothing, kFile, kOther };

// What answers to `path`: a file there is a copy (a fail-if-exists copy would fail), so the copy
// can be skipped without opening its source; a folder, a link or anything else there is no copy
// of any file. Reading attributes stays in the caller's process under Wine, while every open is
// a round trip to the wineserver.
Place WhatIsAt(const std::wstring& path);

// The copies of one walk. Each file is read whole into a file of the folder `staging` (the
// source waited for while another program holds it for a moment), with the attributes and times
// its listing gave. Copies are staged in batches, so that the disk empties its cache once for
// many files: the batch is put on the disk (kvx::FlushToDisk), then each copy is
// renamed into its mirror place, so neither a walk cut short nor a power cut leaves a part of a
// file under a mirror name. `staging` should be on the mirror's volume and is outside the mirror;
// where the rename finds the mirror on another volume, the copy is copied again beside its place
// (kvx::kBackupBesideName), put on the disk and renamed from there. What a walk cut short left in
// `staging` is removed at the start, and so is the folder at the end. A walk that copied beside
// their places, and the one after a walk cut short doing so (a mark in `staging` tells), list the
// backup folder `backupFolder` once more and remove every copy left waiting beside its place.
//
// What each copy came to is added to `counts` (copied, already there, problems) and told to
// `problems`, when there is one, as it is met.
class MirrorCopies {
 public:
  MirrorCopies(const std::wstring& staging, const std::wstring& backupFolder, WalkCounts& counts,
               WalkProblems* problems);
  MirrorCopies(const MirrorCopies&) = delete;
  MirrorCopies& operator=(const MirrorCopies&) = delete;

  // Removes what a walk cut short left in the staging folder: it was never renamed into the
  // mirror.
  void Begin();
  // Copies `source`, the file `listed` describes, to a staging file, to be renamed to
  // `destination` with its batch.
  void Make(const std::wstring& source, const std::wstring& destination,
            const WIN32_FIND_DATAW& listed);
  // Puts every staged copy on the disk, then renames each into its place.
  void PutStagedInPlace();
  // Puts the last batch in place and removes the staging folder.
  void Finish();
  // A folder, a link or anything but a file holds the place of the copy `destination` of
  // `source`: no copy of it is there, and none can be put there.
  void PlaceTaken(const std::wstring& source, const std::wstring& destination);

 private:
  // A whole copy under a staging name, waiting for its flush and its rename into the mirror.
  struct StagedCopy {
    kvx::unique_hfile file;
    std::wstring path;
    std::wstring source;
    std::wstring destination;
  };

  // The mark that this walk, or one cut short, copies beside their places: it stands in the
  // staging folder from the first such copy until the backup folder is cleared of their leftovers.
  std::wstring BesideMark() const { return staging_ + L"\\beside"; }
  void RemoveLeftoversBeside();
  DWORD RenameIntoMirror(StagedCopy& copy);
  void AlreadyThere(const StagedCopy& copy);
  void PlaceFromBeside(const StagedCopy& copy);
  void Unplaced(const StagedCopy& copy, DWORD error);
  DWORD CopyStaged(const std::wstring& from, const std::wstring& to, kvx::unique_hfile& placed,
                   DWORD& attributes);
  void NotBackedUp(const std::wstring& source, const std::wstring& otherCopy);
  void NotCopied(const std::wstring& source, DWORD error);
  void Waited(const std::wstring& path, DWORD error, DWORD waitedMs);
  void WaitedToOpen(const std::wstring& path, DWORD error, DWORD waitedMs);

  const std::wstring staging_;
  const std::wstring backupFolder_;
  WalkCounts& counts_;
  WalkProblems* const problems_;
  std::vector<StagedCopy> staged_;
  unsigned long long stagedBytes_ = 0;
  bool stagingMade_ = false;
  bool besideMarked_ = false;
  size_t stagingNames_ = 0;
  std::vector<char> buffer_;
};

}  // namespace salvadex
