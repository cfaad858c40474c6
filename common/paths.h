// Path helpers shared by both tools. Paths are UTF-16 text with backslash separators.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace kvx {

// Text up to and including the last backslash or colon; empty when there is neither.
std::wstring FolderPart(const std::wstring& path);

// The full path of a loaded module (null: the running executable), read whole however long
// it is; empty when the system cannot tell.
std::wstring ModuleFileName(HMODULE module);

// The folder of the running executable, ending in a backslash. The path is read whole,
// however long it is.
std::wstring ToolFolder();

// Every non-overlapping occurrence of `pattern` in `source`, found with the system's
// locale-aware upper-casing of both, replaced by `replacement` as given. Inserted text is
// never searched again, and everything not replaced keeps its case.
std::wstring ReplaceAllIgnoringCase(const std::wstring& source, const std::wstring& pattern,
                                    const std::wstring& replacement);

// The form of `path` to hand to the file API: paths of MAX_PATH characters or more get the
// extended-length prefix (\\?\ or \\?\UNC\), with doubled separators folded because the
// system no longer normalises such paths; shorter, relative and already prefixed paths are
// returned as they are.
std::wstring ApiPath(const std::wstring& path);

// True when `path` names a folder. A link passes only if it can be opened; a path whose
// attributes cannot be read fails only when it is missing or malformed.
bool FolderExists(const std::wstring& path);

// Which folder a path leads to, links followed: the same volume and file index mean the same
// folder, however it is reached.
struct FolderIdentity {
  DWORD volume = 0;
  DWORD indexHigh = 0;
  DWORD indexLow = 0;
  bool operator==(const FolderIdentity& other) const {
    return volume == other.volume && indexHigh == other.indexHigh && indexLow == other.indexLow;
  }
  bool operator!=(const FolderIdentity& other) const { return !(*this == other); }
};

// The identity of the folder at `path`; none when it cannot be opened.
std::optional<FolderIdentity> IdentityOf(const std::wstring& path);

}  // namespace kvx

namespace kvx {

// The plug-in folder that stands beside the tool folder: every "Utils\" replaced by
// "Plugins", in any case (C:\App\Utils\ gives C:\App\Plugins, without a trailing backslash).
std::wstring PluginFolder(const std::wstring& toolFolder);

// The backup folder inside the tool folder: the root of the mirror tree.
std::wstring BackupFolder(const std::wstring& toolFolder);

// The backup archive beside the backup folder.
std::wstring BackupArchive(const std::wstring& toolFolder);

}  // namespace kvx
