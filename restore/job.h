// What Devolvex does, apart from its window: when there is a backup, test the backup archive
// and, when it tests clean, extract it beside the plug-in tree and put each file in place.
#pragma once

#include <string>

#include "common/log.h"

namespace devolvex {

// Where the archive is extracted before its files are put in place: a folder of the tool's
// own in the tool folder, outside the plug-in tree and outside the backup folder.
std::wstring ExtractionFolder(const std::wstring& toolFolder);

// Where the archive is extracted when the extraction folder cannot be cleared (a file in it held
// for good by another program): beside it.
std::wstring SpareExtractionFolder(const std::wstring& toolFolder);

// The archiver's extraction command: the backup archive of the tool folder extracted with
// full paths into the extraction folder, every question answered yes. The archiver and the
// archive are named by their full paths in the tool folder, so the current folder chooses
// neither.
std::wstring RestoreCommandLine(const std::wstring& toolFolder);
// The same into another folder of the tool's own.
std::wstring RestoreCommandLine(const std::wstring& toolFolder, const std::wstring& into);

// The archiver's technical listing of the backup archive (each entry's size and CRC-32), its
// names in UTF-8 whatever the system's code pages.
std::wstring ListCommandLine(const std::wstring& toolFolder);

// The file beside the extraction folder that names the entries to extract, one per line.
std::wstring ListFile(const std::wstring& toolFolder);

// The extraction command limited to the entries that the list file names.
std::wstring SelectiveRestoreCommandLine(const std::wstring& toolFolder);
std::wstring SelectiveRestoreCommandLine(const std::wstring& toolFolder, const std::wstring& into);

// Has the archiver test the backup archive and, only when the test passes, extract into the
// extraction folder every file that the plug-in folder does not already hold (its size and
// CRC-32 differ from the archive's), or the whole archive when its listing cannot be used;
// then puts each extracted file over the plug-in folder, at the path the backup's mapping gives
// back, by a rename of the whole file. An archive that is damaged, cut short, missing, not a zip
// or locked by a password, or an extraction that does not finish (a full disk), never writes a
// byte there: the backup folder's copies are put back instead, each checked against the archive's
// listing where it can be read. A restore cut short at any moment leaves every plug-in file as it
// was or as backed up.
void DescompactarBackup(const std::wstring& toolFolder, kvx::RunLog& log);

// The whole restore of the installation this program is in.
void RunRestore();

}  // namespace devolvex
