// The archives that meet beside each other, settled by what each holds, end to end with the real
// programs and the real 7za: salvadex.zip, the kept second name, 7za's temporary file and a fresh
// archive, stale from an earlier run or newer, whole or damaged. Whatever meets, the archive
// left holds every entry any of them held whole, in its newest version; nothing that holds an
// entry it lacks is removed; a damaged archive is kept as salvadex.damaged.zip and the run's event
// says so first; and an archiver ended from outside, which reports exit code 0, is no update.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/archive.h"
#include "support/installation.h"

namespace {

using kvxtest::FileExists;
using kvxtest::Files;
using kvxtest::HasLine;
using kvxtest::Installation;
using kvxtest::Narrow;
using kvxtest::ReadFile;
using kvxtest::Says;
using kvxtest::WriteFile;

constexpr char kFoundDamaged[] =
    "the backup archive was found damaged this run: it failed its test";
constexpr char kOnlyNewer[] = "only the newer archive holds this";
constexpr char kOnlyOlder[] = "only the older archive holds this";
// Long enough to be compressed, so that a byte flipped in it fails the member's CRC-32.
constexpr char kB[] = "b, the same in every archive: b b b b b b b b b b b b b b b b b b b b b b";

// What lies where the layout puts an archive.
enum class Holds { kNothing, kOlder, kNewer, kNewerDamaged };

struct Meeting {
  const char* name;
  Holds archive;        // salvadex.zip
  Holds kept;           // salvadex.kept.zip
  Holds temporary;      // salvadex.zip.tmp
  Holds fresh;          // salvadex.new.zip
  bool olderHoldsMore;  // the older archive holds an entry the newer one lacks (it was rebuilt)
  bool cutShort;        // the layout is what a run cut short leaves
};

void PrintTo(const Meeting& meeting, std::ostream* out) { *out << meeting.name; }

void SetWrittenTime(const std::wstring& path, int secondsAgo) {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER time{};
  time.LowPart = now.dwLowDateTime;
  time.HighPart = now.dwHighDateTime;
  time.QuadPart -= static_cast<unsigned long long>(secondsAgo) * 10'000'000;
  const FILETIME then{time.LowPart, time.HighPart};
  const kvx::unique_hfile file(
      ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file.valid()) << Narrow(path);
  ASSERT_TRUE(::SetFileTime(file.get(), nullptr, nullptr, &then));
}

// The walk's account line of the last run in `log`: how many problems it counted, or -1.
long ProblemsOfTheLastRun(const std::string& log) {
  const size_t line = log.rfind(" already in the backup, ");
  if (line == std::string::npos) return -1;
  return std::stol(log.substr(line + std::string(" already in the backup, ").size()));
}

class ArchivesThatMeet : public ::testing::TestWithParam<Meeting> {
 protected:
  // Two backups: the older archive holds a.kvx as it was and b.kvx (and, where it holds more,
  // o.kvx, which the newer one lacks: it was rebuilt after the copy was lost); the newer one
  // holds a.kvx changed since and n.kvx. Then n.kvx and o.kvx leave the plug-in tree and the
  // backup folder (a host's update removed them, an antivirus quarantined their copies): only
  // the archives hold them.
  void BackUpTwice(bool olderHoldsMore) {
    ins.AddArchiver();
    WriteFile(Plugin(L"A\\a.kvx"), "a as it was");
    SetWrittenTime(Plugin(L"A\\a.kvx"), 3600);
    WriteFile(Plugin(L"A\\b.kvx"), kB);
    if (olderHoldsMore) WriteFile(Plugin(L"O\\o.kvx"), kOnlyOlder);
    ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
    older = ReadFile(ins.archive);
    if (olderHoldsMore) {
      ASSERT_TRUE(::DeleteFileW(Plugin(L"O\\o.kvx").c_str()));
      ASSERT_TRUE(::DeleteFileW((ins.mirror + L"\\O\\o.kvx").c_str()));
      ASSERT_TRUE(::DeleteFileW(ins.archive.c_str()));
    }
    // The walk never replaces a copy: a person replaced this one with a newer one, which the
    // update takes.
    WriteFile(Plugin(L"A\\a.kvx"), "a changed since");
    WriteFile(ins.mirror + L"\\A\\a.kvx", "a changed since");
    WriteFile(Plugin(L"N\\n.kvx"), kOnlyNewer);
    ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
    newer = ReadFile(ins.archive);
    ASSERT_TRUE(::DeleteFileW(Plugin(L"N\\n.kvx").c_str()));
    ASSERT_TRUE(::DeleteFileW((ins.mirror + L"\\N\\n.kvx").c_str()));
    ASSERT_TRUE(::DeleteFileW(ins.archive.c_str()));
  }

  // Lays out what `holds` says at `name` in the tool folder.
  void Lay(const wchar_t* name, Holds holds) {
    const std::wstring path = ins.utils + L"\\" + name;
    if (holds == Holds::kNothing) return;
    WriteFile(path, holds == Holds::kOlder ? older : newer);
    if (holds == Holds::kNewerDamaged) {
      kvxtest::FlipAByteOfTheMember(path, L"A\\b.kvx");
      ASSERT_FALSE(kvxtest::ArchiveTestsClean(path));
      damaged = kvxtest::FileDigest(path);
    }
  }

  std::wstring Plugin(const std::wstring& relative) const { return ins.plugins + L"\\" + relative; }

  Installation ins;
  std::string older;
  std::string newer;
  std::string damaged;
};

TEST_P(ArchivesThatMeet, TheArchiveLeftHoldsEveryEntryAnyOfThemHeldWhole) {
  const Meeting& meeting = GetParam();
  BackUpTwice(meeting.olderHoldsMore);
  if (HasFatalFailure()) return;
  Lay(L"salvadex.zip", meeting.archive);
  Lay(L"salvadex.kept.zip", meeting.kept);
  Lay(L"salvadex.zip.tmp", meeting.temporary);
  Lay(L"salvadex.new.zip", meeting.fresh);
  const std::string before = ins.Log(L"salvadex");

  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);

  const std::string log = ins.Log(L"salvadex").substr(before.size());
  ASSERT_TRUE(kvxtest::ArchiveTestsClean(ins.archive))
      << kvxtest::ArchiveTestSays(ins.archive) << log;
  Files expected{{L"A\\a.kvx", "a changed since"}, {L"A\\b.kvx", kB}, {L"N\\n.kvx", kOnlyNewer}};
  if (meeting.olderHoldsMore) expected[L"O\\o.kvx"] = kOnlyOlder;
  EXPECT_EQ(kvxtest::ArchiveContents(ins.archive), expected) << log;
  for (const wchar_t* leftover : {L"salvadex.kept.zip", L"salvadex.zip.tmp", L"salvadex.new.zip",
                                  L"salvadex.previous.zip", L"salvadex.partial"}) {
    EXPECT_FALSE(FileExists(ins.utils + L"\\" + leftover)) << Narrow(leftover) << "\n" << log;
  }
  const bool foundDamaged = !damaged.empty();
  const std::wstring keptDamaged = ins.utils + L"\\salvadex.damaged.zip";
  if (foundDamaged && meeting.cutShort) {
    // Settled before the update, byte for byte as it was found.
    EXPECT_EQ(kvxtest::FileDigest(keptDamaged), damaged) << log;
  } else if (foundDamaged) {
    // Found by the test after the run's own update, which wrote the damaged member on as it was.
    EXPECT_TRUE(FileExists(keptDamaged)) << log;
    EXPECT_FALSE(kvxtest::ArchiveTestsClean(keptDamaged)) << log;
  } else {
    EXPECT_FALSE(FileExists(keptDamaged)) << log;
  }
  // A damaged archive found is what the run's event says first (an error: its line closes the
  // run), even once it is rebuilt whole; the walk and the proof counted nothing wrong.
  EXPECT_EQ(HasLine(log, kFoundDamaged), foundDamaged) << log;
  EXPECT_EQ(ProblemsOfTheLastRun(log), 0) << log;
  if (!meeting.cutShort) {
    EXPECT_FALSE(Says(log, "update cut short")) << log;
  }

  // The next run finds one archive and nothing to settle.
  const std::string settled = ins.Log(L"salvadex");
  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
  const std::string next = ins.Log(L"salvadex").substr(settled.size());
  EXPECT_FALSE(Says(next, "archives left beside each other")) << next;
  EXPECT_FALSE(HasLine(next, kFoundDamaged)) << next;
  EXPECT_EQ(ProblemsOfTheLastRun(next), 0) << next;
  EXPECT_EQ(kvxtest::ArchiveContents(ins.archive), expected) << next;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ArchivesThatMeet,
    ::testing::Values(
        // A run cut short while testing its update left the kept archive; later a member of the
        // newer archive went bad.
        Meeting{"AStaleKeptArchiveBesideANewerDamagedOne", Holds::kNewerDamaged, Holds::kOlder,
                Holds::kNothing, Holds::kNothing, false, true},
        // A run cut between 7za's delete and its rename, with a stale kept archive beside.
        Meeting{"NoArchiveAnOlderKeptOneAndAWholeTemporaryFile", Holds::kNothing, Holds::kOlder,
                Holds::kNewer, Holds::kNothing, false, true},
        Meeting{"AStaleFreshArchiveBesideANewerOne", Holds::kNewer, Holds::kNothing,
                Holds::kNothing, Holds::kOlder, false, true},
        Meeting{"AStaleTemporaryFileBesideANewerArchive", Holds::kNewer, Holds::kNothing,
                Holds::kOlder, Holds::kNothing, false, true},
        Meeting{"AStaleArchiveBesideANewerKeptOne", Holds::kOlder, Holds::kNewer, Holds::kNothing,
                Holds::kNothing, false, true},
        Meeting{"AStaleArchiveBesideANewerTemporaryFile", Holds::kOlder, Holds::kNothing,
                Holds::kNewer, Holds::kNothing, false, true},
        // Each holds an entry the other lacks: the rebuild takes from both.
        Meeting{"ADamagedArchiveBesideAKeptOneThatHoldsAnEntryItLacks", Holds::kNewerDamaged,
                Holds::kOlder, Holds::kNothing, Holds::kNothing, true, true},
        Meeting{"ASoundArchiveBesideAKeptOneThatHoldsAnEntryItLacks", Holds::kNewer, Holds::kOlder,
                Holds::kNothing, Holds::kNothing, true, true},
        Meeting{"AFreshArchiveThatHoldsAnEntryTheArchiveLacks", Holds::kNewer, Holds::kNothing,
                Holds::kNothing, Holds::kOlder, true, true},
        // No run was cut short: the run's own update meets the damaged archive and keeps it.
        Meeting{"ADamagedArchiveAlone", Holds::kNewerDamaged, Holds::kNothing, Holds::kNothing,
                Holds::kNothing, false, false}),
    [](const ::testing::TestParamInfo<Meeting>& info) { return info.param.name; });

// The real 7za killed from outside half way through an update that adds a large new copy: under
// Wine a killed process reports exit code 0, but 7za never said its closing line. The update did
// not end: the archive is as it was, its temporary file and the kept second name go, the log
// never says the archive tested clean, the run counts a problem, and the next run completes.
TEST(AnArchiverEndedFromOutside, IsNoUpdate) {
  Installation ins;
  ins.AddArchiver();
  WriteFile(ins.plugins + L"\\A\\a.kvx", "a");
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  ASSERT_FALSE(kvxtest::MakeLargeFile(ins.plugins + L"\\Big\\large.kvx", 300, true).empty())
      << "the host makes the large file";
  const std::string archiveBefore = kvxtest::FileDigest(ins.archive);
  const std::wstring temporary = ins.archive + L".tmp";
  const std::string before = ins.Log(L"salvadex");

  kvxtest::Process backup = ins.StartTool(L"Salvadex");
  ASSERT_TRUE(kvxtest::WaitUntil(
      [&] { return FileExists(temporary) && kvxtest::FileSize(temporary) > (8u << 20); }, 120000))
      << "the archiver never wrote its temporary file";
  ASSERT_TRUE(kvxtest::SignalPrograms(ins.utils, L"7za.exe", "KILL"));
  EXPECT_EQ(backup.ExitCode(300000), 0u);

  const std::string log = ins.Log(L"salvadex").substr(before.size());
  EXPECT_TRUE(Says(log, "archiver ended with exit code 0")) << log;
  EXPECT_TRUE(Says(log,
                   "the archive's update did not end (exit code 0 without the archiver's "
                   "closing line)"))
      << log;
  EXPECT_FALSE(HasLine(log, "the archive tested clean")) << log;
  EXPECT_EQ(ProblemsOfTheLastRun(log), 1) << log;
  EXPECT_EQ(kvxtest::FileDigest(ins.archive), archiveBefore) << log;
  EXPECT_FALSE(FileExists(temporary)) << log;
  EXPECT_FALSE(FileExists(ins.utils + L"\\salvadex.kept.zip")) << log;
  EXPECT_TRUE(Says(log, "removed " + Narrow(temporary) +
                            ": the archiver's temporary file of this run's update, which did not "
                            "end"))
      << log;
  EXPECT_FALSE(Says(log, "update cut short")) << log;

  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
  const std::string next = ins.Log(L"salvadex").substr(before.size() + log.size());
  EXPECT_TRUE(HasLine(next, "the archive tested clean")) << next;
  EXPECT_EQ(ProblemsOfTheLastRun(next), 0) << next;
  kvxtest::ExpectSoundBackup(ins);
}

}  // namespace
