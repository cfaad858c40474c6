// The backup archive's life cycle: updated from the backup folder, tested, and replaced only by
// an archive that tested clean and holds at least what it held, in one step.
#pragma once

#include <string>

#include "common/archiver.h"
#include "common/log.h"

namespace salvadex {

// Has the archiver update the backup archive from the backup folder, then test it; true when
// the archive left holds the whole backup folder and tested clean. An update that does not
// complete is told in the log: where another program held copies and let them go, the archive is
// updated once more; where the update failed whole, a copy of the archive is updated instead (bytes
// after the archive's end left out), and where even that fails, a fresh archive is built from the
// backup folder, the archive kept beside it as salvadex.previous.zip. An archive that fails its
// test is rebuilt the same way, the damaged one kept beside it. An archive is replaced only by one
// that tested clean, in one step (a fresh archive that cannot take its place is put there by the
// next run), so that at every moment there is an archive. Through the archiver's own update, which
// deletes the archive before its new one has the name and flushes nothing, the archive keeps a
// second name until the new one is flushed and tested; a run that finds that name, or the
// archiver's temporary files, left by a run cut short, settles them first. An archiver that shows
// no progress for five minutes is ended: the archive it had stays, and the run has a problem.
// Every update takes `update`'s choices (the copies the proof left wrong are left out, copies
// dated before their entries taken); a rebuild of a damaged archive takes those of its own proof.
bool CompactarBackup(const std::wstring& toolFolder, kvx::ToolLog& log,
                     const kvx::UpdateChoices& update);

}  // namespace salvadex
