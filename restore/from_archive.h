// The archives as sources of a restore: salvadex.zip, then salvadex.kept.zip entry by entry.
// Each extracts what it is asked for into a folder of the tool's own, hands each file that comes
// out under its own name to the put-back, which checks it against its entry, and passes on what
// it could not give whole.
#pragma once

#include <string>
#include <vector>

#include "common/log.h"
#include "common/listing.h"
#include "restore/member_store.h"
#include "restore/put_back.h"

namespace devolvex {

// What a source could not give, for the next one to give instead.
struct Left {
  MemberStore members;      // each to be checked against its entry
  bool everything = false;  // no listing to check against: every copy, as it is
};

// The folder a restore extracts into, and stages the backup folder's copies in: the extraction
// folder, cleared of what a restore cut short left there, or the spare one beside it when a file
// there stays held (a scanner that keeps it open, a deleted file someone still holds). When
// neither can be cleared, nothing is extracted. Both folders and the extraction list go when the
// restore ends.
class ExtractionFolder {
 public:
  ExtractionFolder(const std::wstring& toolFolder, kvx::ToolLog& log);
  ~ExtractionFolder();
  ExtractionFolder(const ExtractionFolder&) = delete;
  ExtractionFolder& operator=(const ExtractionFolder&) = delete;

  const std::wstring& path() const { return path_; }
  // False when the folder could not be cleared: nothing is extracted into it then.
  bool usable() const { return usable_; }

 private:
  const std::wstring toolFolder_;
  kvx::ToolLog& log_;
  std::wstring path_;
  bool usable_ = false;
};

// Extracts exactly the members `wanted` of `archive`, each by its own name at its own depth, and
// hands each that comes out under its own name to the put-back, which puts it back only once it
// holds its entry's size and CRC-32 (whatever the archiver said of its step, which only decides
// whether the log calls the extraction clean). A file unlike its entry is removed at once. After
// an extraction that did not end (a full volume, an archiver ended), what is left is extracted
// once more, smallest first, as much as the volume has room for. A member that would not come out
// under its own name (a name the archiver writes under another one, a.kvx. as a.kvx_) is not
// extracted. What the archive could not give is left, each named in the log with why: every
// wanted member when the archiver could not be started or the list not written; everything when
// the members could not be read back whole.
Left FromArchive(const std::wstring& toolFolder, const std::wstring& archive,
                 ExtractionFolder& folder, Left wanted, PutBack& sink);

// The archive kept through an update cut short (`kept`), entry by entry: each member of `wanted`
// for which it holds an entry of the same name, size and CRC-32 is extracted from it as
// FromArchive does; the rest is left. How many files it gave goes to `given`.
Left FromKeptArchive(const std::wstring& toolFolder, const std::wstring& kept,
                     ExtractionFolder& folder, Left wanted, PutBack& sink, size_t& given);

}  // namespace devolvex
