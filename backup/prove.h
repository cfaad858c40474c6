// The backup folder and the backup archive held against each other: two copies of every file,
// each able to put the other right. A backup that has never been read again vouches for nothing.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/archiver.h"
#include "common/log.h"
#include "common/paths.h"

namespace salvadex {

// What a proof found and did, for the run's log and account.
struct ProofCounts {
  bool listed = false;  // the archive's listing was read whole
  size_t entries = 0;   // file entries held against the backup folder
  size_t reread = 0;    // copies re-read whole and compared with their entry's CRC-32
  unsigned long long rereadBytes = 0;
  size_t lacked = 0;      // copies the archive lacks, which the update takes
  size_t foundWrong = 0;  // copies wrong, unreadable, or gone with nothing to copy again
  size_t putRight = 0;    // of those, put right from the archive's entry
  size_t problems = 0;    // what stays wrong or could not be looked at
  // For the update: whether a copy may be dated before its entry (the walk's copy of a plug-in
  // file older than its entry, a person's copy), and the copies found wrong and not put right,
  // below the backup folder, which it leaves out.
  bool olderCopies = false;
  std::vector<std::wstring> leftOut;
  // Whether a copy is gone whose plug-in file the walk copies again: that file may bear its
  // entry's time with another size (another version, its time kept), and the update takes it.
  bool copiedAgain = false;
  // Copies an hour off their entries' local DOS time (a change of the UTC offset since another
  // tool made the zip) that this run did not re-read, which it leaves out too, each a problem.
  std::vector<std::wstring> unread;
};

// How much of the backup folder a proof re-reads.
enum class ProofScope {
  // Every run: every entry by name, size and time, and a share of the copies re-read whole, so
  // that every copy is re-read at least once in any kRoundRuns runs in a row.
  kShare,
  // Before a damaged archive is rebuilt from the backup folder: every copy re-read.
  kWhole,
};

// Runs in a round of re-reading: a copy is re-read at least once in any this many runs.
inline constexpr int kRoundRuns = 8;

// A backup folder of at most this many bytes and copies is re-read whole every run: reading it
// costs less than a program's start.
inline constexpr unsigned long long kReadWholeBytes = 4ull << 20;
inline constexpr size_t kReadWholeCopies = 512;

// Holds the backup archive's listing against the backup folder, entry by entry as the listing is
// read (names as the file system compares them): a copy gone, a copy that is not a file, and a
// copy dated as its entry (within the zip's two seconds, in UTC; an hour off too where the entry
// carries only the zip's local DOS time) whose size differs from it or, in the share re-read,
// whose bytes differ from the entry's CRC-32 or cannot be read. Each is told in the log. A copy
// found wrong, and a copy gone with no plug-in file that the walk would copy again (in the whole
// scope, any copy gone), is put right from the archive's entry: extracted into the staging
// folder, checked against the entry's size and CRC-32, put on the disk and renamed over the copy,
// so that a kill or a power cut leaves the wrong copy or the right one. The archive is never
// changed, nor any plug-in file. A copy dated otherwise, older or newer, was made by the walk or
// by a person and is left for the update to take. A copy found wrong and not put right is in
// ProofCounts::leftOut. With the share scope, the copies the archive lacks are told, and where the
// round stands is kept (RoundPlace): what cannot be kept, or read back, is said and counted a
// problem. A listing that cannot be read whole puts nothing right and is a problem; the copies
// found wrong before it gave out are left out all the same, each a problem. Nothing is done when
// there is no archive.
ProofCounts ProveBackupFolder(const std::wstring& toolFolder, const kvx::MirrorMap& mirror,
                              kvx::ToolLog& log, ProofScope scope);

// The bucket of the re-reading round that the copy `relative` (below the backup folder) falls in;
// one of kBuckets, fixed by its name as the file system compares names.
inline constexpr unsigned kBuckets = 4096;
unsigned BucketOf(const std::wstring& relative);

// Where a run's share of the round ends: from the bucket `start`, the fewest whole buckets that
// hold at least 1/kRoundRuns of `total` bytes (at least one bucket), given the bytes each bucket
// holds. Returns how many buckets the share takes.
unsigned ShareLength(const unsigned long long (&bytes)[kBuckets], unsigned start,
                     unsigned long long total);

// The update's choices after `proof`: copies dated before their entries are taken where the proof
// saw any, a copy dated as its entry with another size only where the proof read the whole listing
// and saw a copy gone that the walk copies again, and each copy it left wrong is left out, named in
// the log and listed in a list file in the staging folder, so that its entry stays as the archive
// holds it. Nothing, said in the log, when that list cannot be written: an update then would take
// the wrong bytes.
std::optional<kvx::UpdateChoices> UpdateChoicesAfter(const std::wstring& toolFolder,
                                                     kvx::ToolLog& log, const ProofCounts& proof);

// Removes the list UpdateChoicesAfter wrote, and the staging folder where that leaves it empty.
void RemoveLeaveOutList(const std::wstring& toolFolder);

// Where the round of re-reading stands between runs: the bucket the next share starts at, and the
// buckets that hold a copy a run could not read (another program held it) or found wrong, which
// the next run re-reads besides its share. It is kept in kvx::ProofState, replaced whole by a
// rename once a share is read; where that name cannot be replaced (a folder there, a file another
// program holds or whose access list refuses its deletion), in kvx::SpareProofState, which is then
// the later of the two and takes the first name by a rename as soon as it can.
struct RoundPlace {
  unsigned start = 0;
  std::bitset<kBuckets> unread;
};

// What a state file holds for `place`: "start/kBuckets", then the unread buckets, if any, on a
// line of their own.
std::string RoundPlaceText(const RoundPlace& place);

// The place a state file's `text` holds; none where it holds anything else, a start past the last
// bucket, a bucket twice or another count of buckets (an earlier build's "start/kBuckets" is a
// place).
std::optional<RoundPlace> ParseRoundPlace(std::string_view text);

// Says in the log what a proof held against what, found and put right.
void LogProof(kvx::ToolLog& log, const ProofCounts& counts);

}  // namespace salvadex
