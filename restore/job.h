// What Devolvex does, apart from its window: when there is a backup, test the backup archive
// and, when it tests clean, extract it over the plug-in folder.
#pragma once

#include <string>

#include "common/log.h"

namespace devolvex {

// The archiver's extraction command: the backup archive of the tool folder extracted with
// full paths over the plug-in folder, every question answered yes. The archiver and the
// archive are named by their full paths in the tool folder, so the current folder chooses
// neither.
std::wstring RestoreCommandLine(const std::wstring& toolFolder);

// Has the archiver test the backup archive and, only when the test passes, extract it over
// the plug-in folder: an archive that is damaged, cut short, not a zip or locked by a password
// never writes a byte there.
void DescompactarBackup(const std::wstring& toolFolder, kvx::RunLog& log);

// The whole restore of the installation this program is in.
void RunRestore();

}  // namespace devolvex
