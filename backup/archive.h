// The backup archive's life cycle: updated from the backup folder, tested, and replaced only by
// an archive that tested clean and holds at least what it held, in one step.
#pragma once

#include <string>

#include "common/archiver.h"
#include "common/log.h"

namespace salvadex {

// Has the archiver update the backup archive from the backup folder, then test it; true when
// the archive left holds the whole backup folder and tested clean, and no archive was found
// damaged on the way (a damaged archive is a problem of the run even once it is rebuilt whole).
// An archiver's step counts as ended only with exit code 0 and its own closing line
// (kvx::Succeeded): an update ended from outside did not end, and the archive stays as it was.
// An update that does not complete is told in the log: where another program held copies and
// let them go, the archive is updated once more; where the update failed whole, a copy of the
// archive is updated instead (bytes after the archive's end left out), and where even that fails,
// a fresh archive is built from the backup folder, the archive kept beside it as
// salvadex.previous.zip. An archive that fails its test is rebuilt the same way, the damaged one
// kept beside it. An archive is replaced only by one that tested clean, in one step, so that at
// every moment there is an archive. Through the archiver's own update, which deletes the archive
// before its new one has the name and flushes nothing, the archive keeps a second name until the
// new one is flushed and tested. Where more than salvadex.zip is there (that second name, the
// archiver's temporary files, a fresh archive, left by a run cut short or by this run's update
// that did not end), they are settled in one place by what each holds: the name goes to one that
// tests clean and holds every entry any of them holds whole, in its newest version, or the
// archive is rebuilt taking from each; nothing that holds an entry the archive lacks is removed.
// An archiver that shows no progress for five minutes is ended: the archive it had stays, and the
// run has a problem. Every update takes `update`'s choices (the copies the proof left wrong are
// left out, copies dated before their entries taken); a rebuild takes those of its own proof.
bool CompactarBackup(const std::wstring& toolFolder, kvx::ToolLog& log,
                     const kvx::UpdateChoices& update);

}  // namespace salvadex
