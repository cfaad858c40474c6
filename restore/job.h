// What Devolvex does, apart from its window: when there is a backup, test the backup archive
// and, when it tests clean, extract it beside the plug-in tree and put each file in place.
#pragma once

#include <string>

#include "common/log.h"

namespace devolvex {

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
