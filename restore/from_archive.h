// The archive as the source of a restore: extracted into a folder of the tool's own, and each
// file that comes out under its own name, and passes its check, handed to the put-back.
#pragma once

#include <string>
#include <vector>

#include "common/log.h"
#include "common/listing.h"
#include "restore/member_store.h"
#include "restore/put_back.h"

namespace devolvex {

// What the archive could not give, for the backup folder to give instead.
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

// Extracts exactly the chosen members of `archive`, each by its own name at its own depth, and puts
// back each that comes out under its own name: after an extraction that ended clean as it is (the
// archiver checked its CRC-32), after one that did not only when it matches its entry's size and
// CRC-32 here. A member that would not come out under its own name (a name the archiver writes
// under another one, a.kvx. as a.kvx_) is not extracted, and one that did not come out, or came out
// unlike its entry, never reaches the plug-in tree from the extraction. What the archive could
// not give is left: those members, or every chosen member when the archiver could not be started
// or the list not written; everything when the chosen members could not be read back whole.
Left FromArchive(const std::wstring& toolFolder, const std::wstring& archive,
                 ExtractionFolder& folder, MemberStore chosen, PutBack& sink);

}  // namespace devolvex
