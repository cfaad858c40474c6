// What Devolvex does, apart from its window: when there is a backup, put it back over the
// plug-in tree, from the archive where what it gives passes its check and from the backup folder
// for whatever the archive cannot give.
#pragma once

#include <string>

#include "common/log.h"

namespace devolvex {

// Restores the backup of the installation whose tool folder is `toolFolder`, read top to bottom,
// reading the archive once:
//  1. its listing is read (when the archiver cannot be started at all, nothing is restored), and
//     only the entries whose plug-in file does not hold their size and CRC-32 are chosen; a name
//     that would lead out of the folder it is joined onto, that no Windows file can have, or
//     that Windows takes for an earlier entry's (names that differ only in case) is refused; the
//     tools' own files are never put back; where nothing differs, nothing more is read;
//  2. from an archive without refused entries, exactly the chosen entries are extracted into a
//     folder of the tool's own and each is put over its plug-in file by a rename of the whole
//     file: an extraction that ends clean vouches for what it wrote (the archiver checked each
//     entry's CRC-32), and after one that does not (a damaged entry, a full volume) each file
//     that came out is checked here against its entry's size and CRC-32 first; no byte that
//     failed a check, nor of a refused entry, reaches a plug-in file;
//  3. the backup folder gives whatever the archive could not (a file that failed its check or
//     did not come out, an archive with refused entries, a name the archiver writes under
//     another one), each copy checked against the listing where there is one; without a listing
//     there is nothing the archive's names could be checked by, and every copy is put back as it
//     is;
//  4. the backup folder's copies that the listing lacks (names compared as Windows compares
//     them) are put back as they are;
//  5. the account: how many files were restored, how many could not be.
// A restore cut short at any moment leaves every plug-in file as it was or as backed up.
void DescompactarBackup(const std::wstring& toolFolder, kvx::ToolLog& log);

// The whole restore of the installation this program is in.
void RunRestore();

}  // namespace devolvex
