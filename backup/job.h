// What Salvadex does, apart from its window: mirror the plug-in tree's KVX files into the
// backup folder, then have the archiver update the backup archive from the mirror and make
// sure the archive it leaves is sound.
#pragma once

#include <string>

namespace salvadex {

// The whole backup of the installation this program is in.
void RunBackup();

}  // namespace salvadex
