// Every name of the tools' own in the tool folder, derived from the tool folder in one place:
// the archiver they start, the backup folder and archive, the folders and files each run makes
// beside them and removes again, the lock and the logs. The tool folder ends in a backslash.
#pragma once

#include <string>
#include <string_view>

namespace kvx {

// The standalone console archiver beside the tools.
std::wstring ArchiverPath(const std::wstring& toolFolder);

// The backup folder: the root of the mirror tree.
std::wstring BackupFolder(const std::wstring& toolFolder);

// The backup archive beside the backup folder.
std::wstring BackupArchive(const std::wstring& toolFolder);

// An archive rebuilt from the backup folder, before it takes the backup archive's place.
std::wstring FreshArchive(const std::wstring& toolFolder);

// Where a backup archive that failed its test is kept once a rebuilt one has replaced it.
std::wstring DamagedArchive(const std::wstring& toolFolder);

// Where a sound backup archive is kept once a fresh one that may hold less has replaced it.
std::wstring PreviousArchive(const std::wstring& toolFolder);

// The backup archive's second name while the archiver updates it: the archive as it was, whole
// on the disk, until the updated one is flushed and tested.
std::wstring KeptArchive(const std::wstring& toolFolder);

// Whether `name` (one component) is a temporary file the archiver writes beside `archiveName`
// while it updates it: the archive's name with ".tmp" and, where that was taken, a number.
bool IsArchiverTemporary(const std::wstring& name, const std::wstring& archiveName);

// Where the backup stages its copies before renaming them into the backup folder: outside the
// mirror, on its volume.
std::wstring BackupStaging(const std::wstring& toolFolder);

// Where the backup keeps the place in its round of re-reading the backup folder's copies, so
// that a run killed or a clock set back neither skips nor repeats a share.
std::wstring ProofState(const std::wstring& toolFolder);

// Where that place is kept when ProofState's file cannot be replaced; where it holds a place, it is
// the later of the two.
std::wstring SpareProofState(const std::wstring& toolFolder);

// Where the restore extracts the archive before putting its files in place, and the spare folder
// beside it for when the first cannot be cleared (a file in it held for good).
std::wstring ExtractionFolder(const std::wstring& toolFolder);
std::wstring SpareExtractionFolder(const std::wstring& toolFolder);

// The file that names the entries a limited extraction takes, one per line.
std::wstring ExtractionList(const std::wstring& toolFolder);

// The file that holds the entries a restore chose from the listing until they are put back.
std::wstring ChosenScratch(const std::wstring& toolFolder);

// The file the archiver writes its listing into, deleted when it is read.
std::wstring ListingScratch(const std::wstring& toolFolder);

// The installation's lock, which both tools take.
std::wstring LockFile(const std::wstring& toolFolder);

// A tool's log ("salvadex" gives salvadex.log), and where it is moved aside when it grows large.
std::wstring LogFile(const std::wstring& toolFolder, const std::wstring& logName);
std::wstring OldLogFile(const std::wstring& toolFolder, const std::wstring& logName);

// The name a file is copied under beside its target when the target lies on another volume than
// the folder it comes from: it holds no ".kvx", so neither the host nor a backup takes it.
inline constexpr wchar_t kCopyBesideName[] = L"devolvex.partial";

// The same for the backup, where the backup folder lies on another volume than the tool folder:
// a copy waits under this name in its mirror folder until it is renamed into place.
inline constexpr wchar_t kBackupBesideName[] = L"salvadex.partial";

// Whether `name` (one component) is a name the tools write beside a target of theirs
// (kCopyBesideName, kBackupBesideName), in any case: never a plug-in file nor a copy of one.
bool IsToolsOwnName(const std::wstring& name);

// Whether a component of `path` (separated by backslashes) IsToolsOwnName: what lies at or below
// such a name is the tools' own to the archive's update, which leaves every such name out.
bool HasToolsOwnName(std::wstring_view path);

}  // namespace kvx
