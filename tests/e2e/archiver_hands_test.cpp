// The archive in the archiver's own hands, end to end with the real programs and the real 7za:
// its update deletes the archive before the updated one has the name and flushes nothing, a
// run cut short leaves its temporary file, it can stop for good, and it ends with 0 after a
// full volume cut its output. What must hold every time: an archive that holds all the last
// sound one held is on the disk, the archiver's leftovers go, a run ends, and a listing is read
// only when it is whole.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "support/archive.h"
#include "support/installation.h"
#include "support/power_cut.h"

namespace {

using kvxtest::FileExists;
using kvxtest::Installation;
using kvxtest::Narrow;
using kvxtest::ReadFile;
using kvxtest::WriteFile;

// The temporary file 7za 21.07 updates an archive through: the archive's name with ".tmp" (a
// number after it when that name is taken).
std::wstring ArchiverTemporary(const Installation& ins) { return ins.archive + L".tmp"; }

// Backs up a plug-in tree with a large file that keeps the archiver's update busy, then takes
// b.kvx out of the plug-in tree and out of the backup folder (a host's update removed it, an
// antivirus quarantined its copy): the archive alone holds it. A new plug-in file calls for
// an update.
void OnlyTheArchiveHoldsB(Installation& ins, int largeMegabytes) {
  WriteFile(ins.plugins + L"\\A\\a.kvx", "a");
  WriteFile(ins.plugins + L"\\A\\b.kvx", "only the archive keeps this");
  ASSERT_FALSE(
      kvxtest::MakeLargeFile(ins.plugins + L"\\Big\\large.kvx", largeMegabytes, true).empty())
      << "the host makes the large file";
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  ASSERT_TRUE(::DeleteFileW((ins.plugins + L"\\A\\b.kvx").c_str()));
  ASSERT_TRUE(::DeleteFileW((ins.mirror + L"\\A\\b.kvx").c_str()));
  WriteFile(ins.plugins + L"\\A\\c.kvx", "c");
}

// The archive tests clean and holds b.kvx, which only it held, beside all of the mirror; no
// second name, no temporary file of the archiver's is left beside it.
void ExpectBKept(const Installation& ins) {
  ASSERT_TRUE(kvxtest::ArchiveTestsClean(ins.archive)) << kvxtest::ArchiveTestSays(ins.archive);
  auto expected = kvxtest::SizesOf(ins.mirror);
  expected[L"A\\b.kvx"] = std::string("only the archive keeps this").size();
  EXPECT_EQ(kvxtest::ArchiveListing(ins.archive), expected);
  for (const wchar_t* leftover : {L"salvadex.kept.zip", L"salvadex.zip.tmp", L"salvadex.zip.tmp1",
                                  L"salvadex.new.zip.tmp", L"salvadex.new.zip"}) {
    EXPECT_FALSE(FileExists(ins.utils + L"\\" + leftover)) << Narrow(leftover);
  }
}

// A power cut right after 7za renamed its temporary file over the archive, before anyone
// flushed it: the tool and the archiver are frozen at that moment (the host watches the
// temporary file go), then the power goes. The archive's name then holds bytes the disk never
// got; the archive as it was, kept under a second name, is whole, and the next run puts it back.
TEST(ArchiverHands, APowerCutRightAfterTheUpdateLosesNothing) {
  kvxtest::TempDir base;
  kvxtest::PowerCutVolume volume(base.path());
  if (!volume.mounted()) {
    GTEST_SKIP() << "the power-cut file system takes root, /dev/fuse and python3-fusepy";
  }
  Installation ins(L"My App", L"Utils", base.path());
  ins.AddArchiver();
  ins.AddTool(L"Salvadex");
  OnlyTheArchiveHoldsB(ins, 24);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(volume.WriteBack());

  kvxtest::Process backup = ins.StartTool(L"Salvadex");
  const std::string temporary = kvxtest::HostPath(ArchiverTemporary(ins));
  // A busy loop: the moment between the rename and the tool's next step is short.
  ASSERT_TRUE(kvxtest::SignalPrograms(ins.utils, L"Salvadex.exe", "STOP",
                                      "s=$(date +%s); while [ ! -e '" + temporary +
                                          "' ]; do [ $(($(date +%s) - s)) -lt 120 ] || "
                                          "exit 1; done; while [ -e '" +
                                          temporary + "' ]; do :; done"))
      << "the archiver's temporary file was never seen";
  kvxtest::SignalPrograms(ins.utils, L"7za.exe", "STOP");
  ASSERT_TRUE(volume.Cut());
  kvxtest::SignalPrograms(ins.utils, L"7za.exe", "KILL");
  ASSERT_TRUE(kvxtest::SignalPrograms(ins.utils, L"Salvadex.exe", "KILL"));
  ASSERT_TRUE(backup.Wait(60000));

  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);

  ExpectBKept(ins);
  const std::string log = ins.Log(L"salvadex");
  EXPECT_TRUE(kvxtest::Says(
      log,
      "salvadex.kept.zip through an update cut short is whole again as " + Narrow(ins.archive)))
      << log << volume.Log();
}

// A kill while 7za writes its temporary file (the tool and the archiver with it, as a power cut
// or a logoff ends them): the archive is as it was, and the next run removes the half-written
// temporary file and says so.
TEST(ArchiverHands, AKillWhileTheArchiverWritesItsTemporaryFile) {
  Installation ins;
  ins.AddArchiver();
  OnlyTheArchiveHoldsB(ins, 200);
  if (HasFatalFailure()) return;

  kvxtest::Process backup = ins.StartTool(L"Salvadex");
  ASSERT_TRUE(kvxtest::WaitUntil([&] {
    return FileExists(ArchiverTemporary(ins)) &&
           kvxtest::FileSize(ArchiverTemporary(ins)) > (4u << 20);
  })) << "the archiver never wrote its temporary file";
  backup.KillWithChildren();
  ASSERT_TRUE(FileExists(ArchiverTemporary(ins))) << "killed too late";
  ASSERT_TRUE(FileExists(ins.archive));

  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);

  ExpectBKept(ins);
  const std::string log = ins.Log(L"salvadex");
  EXPECT_TRUE(kvxtest::Says(log, "removed " + Narrow(ArchiverTemporary(ins)) +
                                     ": the archiver's temporary file, left by a run cut short"))
      << log;
}

// What a run cut short at other moments of 7za's update leaves, laid out by hand: killed between
// its delete of the archive and its rename (no archive, a whole temporary file), killed while it
// wrote a second update's temporary file beside an earlier one's name, killed while it updated
// a copy of the archive.
struct Leftover {
  const char* moment;
  const wchar_t* name;
  bool wholeArchiveMovedThere;  // else the first kilobyte of the archive, left beside it
  const char* said;
};

void PrintTo(const Leftover& leftover, std::ostream* out) { *out << leftover.moment; }

class ArchiverLeftovers : public ::testing::TestWithParam<Leftover> {};

TEST_P(ArchiverLeftovers, AreUsedOrRemovedAndSaid) {
  const Leftover& leftover = GetParam();
  Installation ins;
  ins.AddArchiver();
  OnlyTheArchiveHoldsB(ins, 1);
  if (HasFatalFailure()) return;
  const std::wstring path = ins.utils + L"\\" + leftover.name;
  if (leftover.wholeArchiveMovedThere) {
    ASSERT_TRUE(::MoveFileW(ins.archive.c_str(), path.c_str()));
  } else {
    WriteFile(path, ReadFile(ins.archive).substr(0, 1024));
  }

  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);

  ExpectBKept(ins);
  EXPECT_FALSE(FileExists(path));
  const std::string log = ins.Log(L"salvadex");
  EXPECT_TRUE(kvxtest::Says(log, Narrow(path) + leftover.said)) << log;
}

INSTANTIATE_TEST_SUITE_P(
    CutShort, ArchiverLeftovers,
    ::testing::Values(
        Leftover{"BetweenDeleteAndRename", L"salvadex.zip.tmp", true,
                 ", the archiver's temporary file left by a run cut short, tested clean and is "
                 "now "},
        Leftover{"WhileWritingASecondName", L"salvadex.zip.tmp1", false,
                 ": the archiver's temporary file, left by a run cut short"},
        Leftover{"WhileUpdatingACopy", L"salvadex.new.zip.tmp", false,
                 ": the archiver's temporary file, left by a run cut short"}),
    [](const ::testing::TestParamInfo<Leftover>& info) { return info.param.moment; });

// A restore after a backup cut short between 7za's delete of the archive and its rename, or by a
// power cut that left the archive's name empty: the archive kept beside it is whole, and the
// restore reads it, checking the backup folder's copies against it and bringing back b.kvx,
// which only the archive held. The copy of a.kvx changed by hand is not put back unchecked.
TEST(ArchiverHands, ARestoreReadsTheArchiveKeptThroughAnUpdateCutShort) {
  for (const bool emptied : {false, true}) {
    SCOPED_TRACE(emptied ? "the archive's name left empty" : "no archive under its name");
    Installation ins;
    ins.AddArchiver();
    OnlyTheArchiveHoldsB(ins, 1);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(::MoveFileW(ins.archive.c_str(), (ins.utils + L"\\salvadex.kept.zip").c_str()));
    if (emptied) WriteFile(ins.archive, "");
    WriteFile(ins.plugins + L"\\A\\a.kvx", "changed by the host");
    WriteFile(ins.mirror + L"\\A\\a.kvx", "x");

    EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);

    const std::string log = ins.Log(L"devolvex");
    EXPECT_EQ(ReadFile(ins.plugins + L"\\A\\b.kvx"), "only the archive keeps this") << log;
    EXPECT_EQ(ReadFile(ins.plugins + L"\\A\\a.kvx"), "a") << log;
    EXPECT_TRUE(kvxtest::Says(log, "the restore reads " + Narrow(ins.utils) +
                                       "\\salvadex.kept.zip, the archive kept through an update "
                                       "cut short"))
        << log;
    EXPECT_FALSE(kvxtest::Says(log, "put back unchecked")) << log;
    EXPECT_TRUE(FileExists(ins.utils + L"\\salvadex.kept.zip")) << "a restore only reads it";
  }
}

// The real 7za stopped in the middle of its update, as a stalled share or a wedged filter driver
// stops it: it shows no progress, so the run ends it after five minutes, says so, keeps the
// archive it had and ends as a run with a problem; a restore that waited for the installation
// goes ahead once it ends, and the next backup completes the job.
TEST(ArchiverHands, AnArchiverThatShowsNoProgressIsEnded) {
  Installation ins;
  ins.AddArchiver();
  ins.AddTool(L"Devolvex");
  OnlyTheArchiveHoldsB(ins, 200);
  if (HasFatalFailure()) return;
  // New data for the update to compress, so that it is still at work when it is stopped: what it
  // keeps of the archive it copies in a moment.
  ASSERT_FALSE(kvxtest::MakeLargeFile(ins.plugins + L"\\Big\\new.kvx", 100, true).empty());
  const std::string archiveBefore = kvxtest::FileDigest(ins.archive);

  const ULONGLONG start = ::GetTickCount64();
  kvxtest::Process backup = ins.StartTool(L"Salvadex");
  ASSERT_TRUE(kvxtest::WaitUntil([&] {
    return FileExists(ArchiverTemporary(ins)) &&
           kvxtest::FileSize(ArchiverTemporary(ins)) > (4u << 20);
  })) << "the archiver never wrote its temporary file";
  ASSERT_TRUE(kvxtest::SignalPrograms(ins.utils, L"7za.exe", "STOP"));
  kvxtest::Process restore = ins.StartTool(L"Devolvex");

  // Five minutes without progress, and a little for the archiver's end and the log.
  const bool ended = backup.Wait(7 * 60 * 1000);
  kvxtest::SignalPrograms(ins.utils, L"7za.exe", "CONT");
  ASSERT_TRUE(ended) << "the backup still waits for the stopped archiver";
  EXPECT_EQ(backup.ExitCode(), 0u);
  EXPECT_GE(::GetTickCount64() - start, 5u * 60 * 1000) << "ended before the bound";
  EXPECT_EQ(restore.ExitCode(300000), 0u) << "the restore never went ahead";

  const std::string log = ins.Log(L"salvadex");
  EXPECT_TRUE(kvxtest::Says(log, "the archiver showed no progress for 300.000 s and was ended: \"" +
                                     Narrow(ins.utils) + "\\7za.exe\" u -tzip"))
      << log;
  // The run's account, after the archiver's end, counts it as the run's one problem.
  const size_t stalled = log.find("the archiver showed no progress");
  ASSERT_NE(stalled, std::string::npos) << log;
  EXPECT_TRUE(kvxtest::Says(log.substr(stalled), " already in the backup, 1 problems")) << log;
  EXPECT_EQ(kvxtest::FileDigest(ins.archive), archiveBefore) << "the archive it had is gone";

  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
  ExpectBKept(ins);
}

std::wstring PlugIn(const Installation& ins, int i) {
  return ins.plugins + L"\\Set " + std::to_wstring(i % 10) + L"\\plug-in number " +
         std::to_wstring(i) + L".kvx";
}

// The restore's listing written into a volume with 64 KiB left: 7za's output is cut and it
// still ends with 0. A cut listing is no listing: the restore says so, and reads it again through
// the pipe, held in memory, so that every copy stays checked.
TEST(ArchiverHands, AListingCutByAFullVolumeIsNotReadAsWhole) {
  Installation ins;
  kvxtest::SmallVolume volume(ins.utils, "16m");
  if (!volume.mounted()) GTEST_SKIP() << "mounting a small volume takes root under Wine";
  ins.AddArchiver();
  ins.AddTool(L"Salvadex");
  ins.AddTool(L"Devolvex");
  for (int i = 0; i < 300; ++i) WriteFile(PlugIn(ins, i), "backed up " + std::to_string(i));
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  ASSERT_EQ(kvxtest::ArchiveListing(ins.archive).size(), 300u);
  for (int i = 0; i < 300; i += 7) WriteFile(PlugIn(ins, i), "changed since");
  ASSERT_TRUE(volume.FillLeaving(64 * 1024));

  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);

  const std::string log = ins.Log(L"devolvex");
  EXPECT_TRUE(kvxtest::Says(log, "the archiver's output could not be written whole into " +
                                     Narrow(ins.utils) + "\\salvadex.restore.listing"))
      << log;
  EXPECT_FALSE(kvxtest::Says(log, "the archive lacks were put back")) << log;
  EXPECT_FALSE(kvxtest::Says(log, "could not be extracted whole")) << log;
  EXPECT_TRUE(kvxtest::Says(log, "is read again through the pipe, held in memory")) << log;
  // No room to stage a copy either: each plug-in file is as it was or as backed up.
  std::string unlike;
  for (int i = 0; i < 300; i += 7) {
    const std::string now = ReadFile(PlugIn(ins, i));
    if (now != "changed since" && now != "backed up " + std::to_string(i)) unlike += " " + now;
  }
  EXPECT_EQ(unlike, "") << log;

  // With room again, the next restore reads the whole listing and puts the backup back.
  volume.Unfill();
  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);
  const std::string next = ins.Log(L"devolvex").substr(log.size());
  EXPECT_FALSE(kvxtest::Says(next, "could not be written whole")) << next;
  for (int i = 0; i < 300; i += 7) {
    EXPECT_EQ(ReadFile(PlugIn(ins, i)), "backed up " + std::to_string(i)) << next;
  }
}

}  // namespace
