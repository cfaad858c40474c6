// What Devolvex does, apart from its window: when there is a backup, extract the backup
// archive over the plug-in folder.
#pragma once

#include <string>

namespace devolvex {

// The archiver's extraction command: the backup archive of the tool folder extracted with
// full paths over the plug-in folder, every question answered yes. The archiver and the
// archive are named by their full paths in the tool folder, so the current folder chooses
// neither.
std::wstring RestoreCommandLine(const std::wstring& toolFolder);

// Has the archiver extract the backup archive over the plug-in folder.
void DescompactarBackup();

// The whole restore of the installation this program is in.
void RunRestore();

}  // namespace devolvex
