// What Devolvex does, apart from its window: when there is a backup, put it back over the
// plug-in tree, from the archive where what it gives passes its check and from the backup folder
// for whatever the archive cannot give.
#pragma once

#include <string>

#include "common/log.h"

namespace devolvex {

// Restores the backup of the installation whose tool folder is `toolFolder`, read top to bottom as
// a chain of sources, each giving what it holds whole and checked and passing the rest on:
//  1. the record: the archive's listing (read once more through the pipe, held in memory, where a
//     full volume cut its scratch file; the kept archive's where the archive cannot be listed;
//     when the archiver cannot be started at all, nothing is restored); only the entries whose
//     plug-in file does not hold their size and CRC-32 are chosen; a name that would lead out of
//     the folder it is joined onto, that no Windows file can have, or that Windows takes for an
//     earlier entry's is refused; the tools' own files are never put back;
//  2. salvadex.zip, from a listing without refused entries: exactly the chosen entries are
//     extracted into a folder of the tool's own, and each file that comes out is checked against
//     its entry's size and CRC-32 through the handle that then puts it over its plug-in file by a
//     rename of the whole file; after an extraction that did not end, what it left is extracted
//     again, smallest first, as far as the volume has room;
//  3. salvadex.kept.zip, entry by entry: what it holds under the same name, size and CRC-32;
//  4. the backup folder: each copy checked against the listing, staged only where it fits; without
//     a listing every copy as it is; then the copies the listing lacks, as they are;
//  5. the account: how many files were restored, how many could not be, and which archive served.
// No byte that failed a check reaches a plug-in file. A restore cut short at any moment leaves
// every plug-in file as it was or as backed up.
void DescompactarBackup(const std::wstring& toolFolder, kvx::ToolLog& log);

// The whole restore of the installation this program is in.
void RunRestore();

}  // namespace devolvex
