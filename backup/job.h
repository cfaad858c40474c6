// What Salvadex does, apart from its window: mirror the plug-in tree's KVX files into the
// backup folder, then have the archiver update the backup archive from the mirror and make
// sure the archive it leaves is sound.
#pragma once

#include <string>

#include "common/log.h"

namespace salvadex {

// Has the archiver update the backup archive from the backup folder, then test it. An archive
// that fails its test is rebuilt from the mirror under another name and, once that one tests
// clean, put in its place; the damaged one is kept beside it. When the archiver cannot be
// started or the rebuilt archive fails its test too, everything stays as it was.
void CompactarBackup(const std::wstring& toolFolder, kvx::RunLog& log);

// The whole backup of the installation this program is in.
void RunBackup();

}  // namespace salvadex
