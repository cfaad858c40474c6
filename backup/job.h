// What Salvadex does, apart from its window: mirror the plug-in tree's KVX files into the
// backup folder, then have the archiver update the backup archive from the mirror.
#pragma once

#include <string>

namespace salvadex {

// The archiver's update command: the archive in the tool folder, refreshed from everything
// inside the backup folder. Each path stands in double quotes.
std::wstring BackupCommandLine(const std::wstring& toolFolder);

// Has the archiver update the backup archive from the backup folder.
void CompactarBackup();

// The whole backup of the installation this program is in.
void RunBackup();

}  // namespace salvadex
