// Path helpers shared by both tools. Paths are UTF-16 text with backslash separators.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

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

// True when the system's path rules would read `name` (one component, no separator) as another
// name or a device: it ends in a dot or a blank (trimmed), or its base name, before the first dot
// and without trailing blanks, is a DOS device (CON, PRN, AUX, NUL, COM1-9, LPT1-9, any case).
// "." and ".." are neither.
bool NameWindowsWouldChange(std::wstring_view name);

// True when a component of `path` (separated by backslashes) is one that NameWindowsWouldChange.
bool HasNameWindowsWouldChange(const std::wstring& path);

// True when the base name of `name` is a DOS device's: such a file, named without the
// extended-length prefix, is the device (a read of COM1.kvx waits for ever). The numbered ones
// take the digits 1-9 and the superscripts 1, 2 and 3 (COM\u00B9, LPT\u00B3).
bool IsDeviceName(std::wstring_view name);

// The key under which the file system finds `name`: each UTF-16 unit upper-cased alone with the
// system's simple up-case of the BMP (RtlUpcaseUnicodeChar: one unit for one, no locale's special
// rules), surrogates kept as they are, as the file system's own up-case table compares names.
// Names the file system takes for one file have one key; letters outside the BMP that differ
// only in case (U+10400 and U+10428) keep two.
std::wstring NameKey(std::wstring_view name);

// Whether two names (or two paths, compared whole) are the same to a file system that ignores
// case, as Windows' are: every comparison of two names goes through here.
bool SameName(std::wstring_view a, std::wstring_view b);

// Paths from this many characters on take the extended-length prefix: a folder's path without
// it may not pass 247 characters (room is kept for an 8.3 name), a file's 259.
inline constexpr size_t kPrefixFrom = 248;

// The form of `path` to hand to the file API. An absolute path (drive or UNC) of kPrefixFrom
// characters or more, or one with a component that the system's rules would change
// (NameWindowsWouldChange), gets the extended-length prefix (\\?\ or \\?\UNC\), with doubled
// separators folded because the system no longer normalises such paths: it then names exactly
// that file. Other paths, relative and already prefixed ones are returned as they are.
std::wstring ApiPath(const std::wstring& path);

// Whether an entry of `attributes` and reparse tag `reparseTag` is a link, to be removed as it is
// and never listed or followed: only a name surrogate is one (a junction, a symbolic link and the
// like: IsReparseTagNameSurrogate). Other reparse points, the folders a cloud client keeps among
// them, are files and folders like any other. A reparse point whose tag could not be read (0, a
// value no tag has) counts as a link, so that nothing beyond it is ever reached.
bool IsLink(DWORD attributes, DWORD reparseTag);

// The reparse tag of `path` itself (never of what it leads to), or 0 when it has none or it
// cannot be read.
DWORD ReparseTagOf(const std::wstring& path);

// Whether `path` itself is a link (IsLink), read from the file system.
bool IsLinkAt(const std::wstring& path);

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

// The plug-in folder that stands beside the tool folder: the last "Utils\" of the tool folder,
// in any case, replaced by "Plugins" (C:\App\Utils\ gives C:\App\Plugins, without a trailing
// backslash; C:\NetUtils\App\Utils\ gives C:\NetUtils\App\Plugins). A tool folder without
// "Utils\" is its own plug-in folder.
std::wstring PluginFolder(const std::wstring& toolFolder);

// Where a backup keeps each plug-in file, and where a restore puts it back: one rule and its
// inverse. A plug-in file's mirror path is the backup folder followed by its path below the
// plug-in folder, with every "Plugins" of that part replaced by "Utils\salvadex" in any case; the
// folders above the plug-in folder are never rewritten, so every copy lands in the backup folder.
// Back again, every "Utils\salvadex" of a path below the backup folder (an archive's entry)
// becomes "Plugins". A plug-in path that itself holds "Utils\salvadex" is the one the inverse
// cannot tell apart: it comes back with "Plugins" in that place.
//
// Where the tool folder holds no "Utils\", the plug-in folder is the tool folder itself, which
// holds the backup folder: there every "Plugins" of the whole path is replaced, so that a copy
// never lands below the folder it was copied from and a backup is never copied into itself.
class MirrorMap {
 public:
  // The installation whose tool folder is `toolFolder` (ending in a backslash).
  explicit MirrorMap(const std::wstring& toolFolder);
  // A plug-in folder and a backup folder given as they are (without trailing backslashes).
  MirrorMap(std::wstring pluginFolder, std::wstring backupFolder);

  // The mirror path of the plug-in file or folder `source`, a path below the plug-in folder.
  std::wstring MirrorPath(const std::wstring& source) const;
  // The plug-in path of `relative`, a path below the backup folder (an archive's entry).
  std::wstring PluginPath(const std::wstring& relative) const;

  const std::wstring& pluginFolder() const { return pluginFolder_; }
  const std::wstring& backupFolder() const { return backupFolder_; }

 private:
  std::wstring pluginFolder_;  // without a trailing backslash
  std::wstring backupFolder_;
  bool wholePath_ = false;  // the plug-in folder is the tool folder
};

}  // namespace kvx
