// Putting an extracted backup in place over the plug-in tree, one whole file at a time.
#pragma once

#include <windows.h>

#include <string>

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
  virtual void FolderNotMade(const std::wstring& folder, DWORD error) = 0;
  virtual void FileNotPutBack(const std::wstring& target, DWORD error) = 0;
};

// The name a file is copied under beside its target when the target lies on another volume
// than the extracted backup: it holds no ".kvx", so neither the host nor a backup takes it.
inline constexpr wchar_t kCopyBesideName[] = L"devolvex.partial";

// Moves every file of the tree `extracted` to the same place below `target`, making the
// folders the tree has. Each file replaces its target by a rename of the whole file, a
// read-only mark cleared first, so at any moment a target is either as it was or as the
// backup has it; across volumes a file is first copied beside its target under
// kCopyBesideName, then renamed over it. A file that cannot be replaced (held open by the
// host, say) is left as it was and told to `problems`. A target that already holds exactly the
// file's bytes is left as it is, neither renamed nor flushed. What is put back leaves `extracted`,
// and so do the folders it empties.
PutBackCounts PutBack(const std::wstring& extracted, const std::wstring& target,
                      PutBackProblems* problems);

}  // namespace devolvex
