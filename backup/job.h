// What Salvadex does, apart from its window: mirror the plug-in tree's KVX files into the
// backup folder, then have the archiver update the backup archive from the mirror and make
// sure the archive it leaves is sound.
#pragma once

#include <string>

#include "common/log.h"

namespace salvadex {

// Has the archiver update the backup archive from the backup folder, then test it; true when
// the archive left holds the whole backup folder and tested clean. An update that does not
// complete is told in the log: where another program held copies, they are waited for and the
// archive updated once more; where the update failed whole, a fresh archive is built from the
// backup folder. An archive that fails its test is rebuilt the same way, the damaged one kept
// beside it. The archive that was there stays until a fresh one has tested clean.
bool CompactarBackup(const std::wstring& toolFolder, kvx::ToolLog& log);

// The whole backup of the installation this program is in.
void RunBackup();

}  // namespace salvadex
