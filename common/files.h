// Folder helpers both tools use on the file system.
#pragma once

#include <windows.h>

#include <string>

namespace kvx {

// `path` without one trailing backslash, when it has one.
std::wstring WithoutOneTrailingBackslash(std::wstring path);

// True for the "." and ".." entries of a folder listing.
bool IsDotEntry(const wchar_t* name);

enum class FolderState { kMissing, kFound, kMade };

// Makes `folder` (which may end in a backslash) and every missing parent, outermost first,
// stopping at the first level that cannot be made (GetLastError tells why). Says whether the
// folder was already there, was made now, or is missing.
FolderState EnsureFolder(const std::wstring& folder);

// Removes a tree of the tool's own, read-only files included; links in it (IsLink) are removed,
// never followed, while other reparse points (cloud folders) are listed and cleared. A file or
// folder that another program holds for a moment is waited for (see common/held.h). Goes on past
// what cannot be removed; true when nothing is left.
bool RemoveTree(const std::wstring& path);

// Removes an empty folder of the tool's own, waiting for another program that holds it for a
// moment. True when it is gone.
bool RemoveEmptyFolder(const std::wstring& path);

}  // namespace kvx
