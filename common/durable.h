// Getting written bytes onto the disk before a name that relies on them is made: a power cut
// keeps what the file system's journal holds (names made, files renamed) and loses what was
// still in a cache.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "common/handles.h"

namespace kvx {

// Puts the data and metadata of every file (open for writing) on the disk; ERROR_SUCCESS, or
// the first error met. Where the system can write a file out of its cache without also asking
// the disk to empty its own (Windows 8 and later), each file is written out so and the disk's
// cache is emptied once, by the full flush of the last file; elsewhere each file is flushed whole.
DWORD FlushToDisk(const std::vector<HANDLE>& files);

// Opens the file at `path` for writing, with `moreAccess` too, as a flush needs it. A read-only
// file has its mark cleared for the open and set again through the handle; `readOnlyAttributes`,
// when given, gets its attributes then (INVALID_FILE_ATTRIBUTES for a file without the mark).
// Invalid, with GetLastError telling why, when it cannot.
unique_hfile OpenToFlush(const std::wstring& path, DWORD moreAccess, DWORD sharing,
                         DWORD* readOnlyAttributes = nullptr);

// OpenToFlush, waiting for another program that holds the file for a moment (common/held.h).
// `error` gets why it could not be opened, `waitedMs` how long it waited.
unique_hfile OpenToFlushWhenLetGo(const std::wstring& path, DWORD moreAccess, DWORD sharing,
                                  DWORD& error, DWORD& waitedMs,
                                  DWORD* readOnlyAttributes = nullptr);

// Opens the file at `path` and puts its bytes on the disk; ERROR_SUCCESS or the error.
DWORD FlushFileNamed(const std::wstring& path);

// Renames the open file (opened with DELETE access) to `target`, replacing a file there only
// when `replace` is set; ERROR_SUCCESS or the error.
DWORD RenameOpenFile(HANDLE file, const std::wstring& target, bool replace);

// RenameOpenFile, waiting for another program that holds the target for a moment.
DWORD RenameOpenFileWhenLetGo(HANDLE file, const std::wstring& target, bool replace,
                              DWORD& waitedMs);

}  // namespace kvx
