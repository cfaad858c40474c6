// The log's own words, in the language of the user's Windows: Portuguese for any Portuguese
// Windows, English otherwise. Both say the same in lines of the same shape, so dates, paths,
// counts, codes and the system's own messages stand where they stand in either language.
#pragma once

#include <initializer_list>
#include <string>

namespace kvx {

enum class Phrase {
  kStarted,             // {0} tool, {1} version
  kEndedAfter,          // {0} tool, {1} duration
  kToolFolder,          // {0} folder
  kPluginFolder,        // {0} folder
  kNoLock,              // {0} system's reason
  kWaited,              // {0} duration
  kWaitingForLock,      // {0} the lock file's name
  kSessionEnded,        // {0} tool
  kBackupUnderWay,      // why the end of the session should wait, for the user
  kRestoreUnderWay,     // why the end of the session should wait, for the user
  kArchiverLine,        // {0} command line
  kArchiverNotStarted,  // {0} system's reason
  kArchiverEnded,       // {0} exit code, {1} duration
  kCouldNotList,        // {0} folder, {1} system's reason
  kCouldNotMake,        // {0} folder, {1} system's reason
  kCouldNotCopy,        // {0} file, {1} system's reason
  kCouldNotMove,        // {0} from, {1} to, {2} system's reason
  kNotOnDisk,           // {0} file, {1} system's reason
  kWalkCounts,          // {0} folders, {1} selected, {2} copied, {3} already there, {4} problems
  kTestedClean,
  kRebuilding,
  kFreshFailedToo,
  kFreshReplacedDamaged,  // {0} where the damaged one is kept
  kFreshIsNow,            // {0} archive
  kUpdateMissedCopies,    // {0} exit code
  kUpdateFailed,          // {0} exit code
  kUpdatingAgain,
  kFreshNotMade,  // {0} exit code
  kTestedCleanButIncomplete,
  kNotBackedUpOtherCase,      // {0} file, {1} the copy of another name
  kNoBackupFolderNoArchiver,  // {0} folder
  kNotListedNothingRestored,
  kCouldNotClear,                  // {0} folder, {1} system's reason
  kRestoredCounts,                 // {0} kRestoredFiles, {1} plug-in folder, {2} kNotPutBackCount
  kRefusedMemberName,              // {0} the archive's entry
  kTakenFromBackupFolderOnly,      // {0} files
  kCouldNotPutBack,                // {0} file, {1} system's reason
  kNoBackupFolderNothingRestored,  // {0} folder
  kLeftOutDeviceName,              // {0} file
  kExtractionNotClean,
  kNotExtractedRestoringFromMirror,
  kMirrorUnchecked,
  kChosenNotReadBack,
  kMirrorCopyDiffers,            // {0} plug-in file, {1} copy
  kMirrorCopyMissing,            // {0} plug-in file, {1} copy
  kTakenFromMirror,              // {0} entry
  kWaitedForHeld,                // {0} file, {1} duration
  kArchiverNotBound,             // {0} system's reason
  kLeftArchiverEnded,            // {0} process id, {1} command line
  kLeftArchiverNotEnded,         // {0} process id, {1} command line, {2} system's reason
  kLeftArchiverStillRunning,     // {0} process id, {1} command line, {2} duration
  kCommandLineUnreadable,        // {0} system's reason
  kExtractingElsewhere,          // {0} folder, {1} system's reason, {2} the other folder
  kDllSearchNotLimited,          // {0} system's reason
  kRedirectionTrustNotEnforced,  // {0} system's reason
  kVirtualizationNotOff,         // {0} system's reason
  kFolderNotWritable,            // {0} tool, {1} folder, {2} system's reason
  kEndedWithoutAccount,          // {0} tool
  kPermissionsRefusedForRun,     // {0} first file, {1} system's reason
  kPermissionsRefusedCount,      // {0} how many restored files in all
  // Names as Windows takes them, in a restore
  kRefusedNoWindowsName,  // {0} the archive's entry
  kRefusedOtherCase,      // {0} the archive's entry
  kCopyOtherCase,         // {0} copy
  kLeftOutToolsOwn,       // {0} entry or copy
  kNotExtractedRefusedNames,
  // The lock refused, the waits said as what they met, the archive's rebuild and swap.
  kLockRefused,         // {0} the lock file, {1} system's reason
  kWaitedAccessDenied,  // {0} file, {1} duration
  kRebuildingFromCopy,
  kTailLeftOut,                 // {0} bytes, {1} archive
  kCopyNotUpdated,              // {0} exit code
  kFreshReplacedKept,           // {0} archive, {1} where the archive it replaced is kept
  kFreshNotInPlace,             // {0} fresh archive, {1} archive, {2} system's reason
  kFreshFromEarlierRun,         // {0} fresh archive
  kLeftoverFreshRemoved,        // {0} fresh archive
  kFolderNotBackedUpOtherCase,  // {0} folder, {1} the folder of another name
  kRemovedLeftover,             // {0} file
  // The backup folder held against the archive.
  kProofNotListed,
  kCopyLacked,         // {0} copy
  kCopyGoneWalkTakes,  // {0} copy, {1} plug-in file
  kCopyGone,           // {0} copy
  kCopyNotAFile,       // {0} copy
  kCopyWrongSize,      // {0} copy, {1} its size, {2} the size recorded
  kCopyWrongContent,   // {0} copy, {1} its CRC-32, {2} the CRC-32 recorded
  kCopyUnreadable,     // {0} copy, {1} system's reason
  kCopyHeldNextRun,    // {0} copy
  kCopyNewerLeft,      // {0} copy
  kCopyPutRight,       // {0} copy
  kCopyNotPutRight,    // {0} copy, {1} system's reason
  kEntryNotExtracted,  // {0} copy
  kProofCounts,        // {0} entries, {1} copies re-read, {2} bytes, {3} put right, {4} found wrong
  kProofBeforeRebuild,
  // Where the round of re-reading stands, kept between runs.
  kRoundPlaceNotRead,     // {0} state file, {1} why
  kRoundPlaceGarbled,     // {0} state file
  kRoundPlaceNotKept,     // {0} state file, {1} why
  kRoundPlaceKeptBeside,  // {0} the state file's second name
  kRoundPlaceStays,
  kFolderHoldsTheName,  // why a file could not be read or replaced
  // The archive kept under a second name through the archiver's update, its leftovers, its bound.
  kKeptArchivePutBack,        // {0} kept archive, {1} archive
  kKeptArchiveLetGo,          // {0} kept archive, {1} archive
  kKeptArchiveDamaged,        // {0} kept archive
  kArchiverLeftoverRemoved,   // {0} the archiver's temporary file
  kArchiverLeftoverUsed,      // {0} the archiver's temporary file, {1} archive
  kArchiverStalled,           // {0} command line, {1} duration
  kOutputCutShort,            // {0} file, {1} system's reason
  kListingCutShort,           // {0} file, {1} entries listed, {2} entries the archive counts
  kExtractedClean,            // {0} files
  kExtractedChecked,          // {0} files that passed, {1} files that did not
  kExtractedFailedCheck,      // {0} entry
  kRestoringFromKeptArchive,  // {0} archive, {1} the archive kept through an update
  kNotBackedUpPlaceTaken,     // {0} file, {1} what holds its copy's place
  kNotBackedUpToolsOwnName,   // {0} file, {1} the copy it would have
  kArchiverNoClosingWord,     // {0} the archiver's closing line
  // What the update takes and leaves out after the proof.
  kCopyOlderTaken,          // {0} copy
  kCopyLeftOut,             // {0} copy
  kLeaveOutListNotWritten,  // {0} list file, {1} system's reason
  kCopyHourOffUnread,       // {0} copy
  // The restore's sources in order, each file's reason, and counts that agree in number.
  kExtractedCleanOne,             // {0} files (1)
  kExtractedCheckedOne,           // {0} files that passed (1), {1} files that did not
  kNotOutExtractionStopped,       // {0} entry
  kNoRoomToExtract,               // {0} entry, {1} its size, {2} bytes free
  kExtractingAgain,               // {0} files
  kExtractingAgainOne,            // {0} files (1)
  kAskingKeptArchive,             // {0} the archive kept through an update
  kListingHeldInMemory,           // {0} archive
  kKeptArchiveWasRecord,          // {0} archive, {1} the archive kept through an update
  kKeptArchiveGave,               // {0} files, {1} the kept archive, {2} archive
  kKeptArchiveGaveOne,            // {0} files (1), {1} the kept archive, {2} archive
  kRestoredFiles,                 // {0} files
  kRestoredFilesOne,              // {0} files (1)
  kNotPutBackCount,               // {0} files
  kNotPutBackCountOne,            // {0} files (1)
  kTakenFromBackupFolderOnlyOne,  // {0} files (1)
  // The archives that meet beside each other, settled by what each holds.
  kArchivesMeet,              // {0} the archives, one after another
  kArchiveTakesTheName,       // {0} archive, {1} the archive's name
  kDamagedArchiveKeptAs,      // {0} archive, {1} where it is kept
  kArchiveNoLongerNeeded,     // {0} archive, {1} the archive that holds all it holds
  kArchiveUnreadableRemoved,  // {0} archive
  kArchiveHoldsMoreStays,     // {0} archive, {1} the archive that lacks some of it
  kNoArchiveHoldsAll,
  kCopyTakenFrom,             // {0} copy, {1} archive
  kCopyNotTakenFrom,          // {0} copy, {1} archive, {2} system's reason
  kKeptArchiveBackThisRun,    // {0} kept archive, {1} archive
  kKeptArchiveDoneThisRun,    // {0} kept archive, {1} archive
  kLeftoverOfThisRunRemoved,  // {0} the archiver's temporary file
  kUpdateNotEnded,            // {0} exit code
  kArchiveFoundDamaged,
  kErrorCode,  // {0} code: what follows the system's message
  kUnknownError,
};

// True when the user's Windows speaks Portuguese (of Brazil, Portugal or anywhere else).
bool SpeaksPortuguese();

// The phrase in the user's language, with {0}, {1}, ... replaced by `values` in order.
std::wstring Say(Phrase phrase, std::initializer_list<std::wstring> values = {});

// The same in the language given, whatever the user's.
std::wstring SayIn(bool portuguese, Phrase phrase, std::initializer_list<std::wstring> values);

// Say `many`, or `one` where `count` is 1: the words around a count agree with it in number.
inline std::wstring SayCount(size_t count, Phrase one, Phrase many,
                             std::initializer_list<std::wstring> values = {}) {
  return Say(count == 1 ? one : many, values);
}

}  // namespace kvx
