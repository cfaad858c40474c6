// What a backup says it saved is what the backup folder and the archive hold: an archiver that
// could not finish its update, two names that differ only in case, an installation below a
// folder whose name ends in "Utils", and a backup folder on a volume of its own. End to end with
// the real programs, the real archiver, files held by another process and small volumes mounted
// by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "common/handles.h"
#include "support/archive.h"
#include "support/installation.h"

namespace {

using kvxtest::HasLine;
using kvxtest::HeldFile;
using kvxtest::Installation;
using kvxtest::Narrow;
using kvxtest::ReadFile;
using kvxtest::WriteFile;
using Files = std::map<std::wstring, std::string>;

std::string LogOf(const Installation& ins) { return ReadFile(ins.utils + L"\\salvadex.log"); }

constexpr char kTestedClean[] = "the archive tested clean";
constexpr char kMissedCopies[] =
    "the archive could not be updated (exit code 1): copies that the archiver could not read are "
    "only in the backup folder";

// A mirror copy that the archive lacks (a copy an earlier run made, the archive not yet updated
// from it), held by another program while the archiver reads the backup folder.
class HeldMirrorCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    ins.AddArchiver();
    for (const auto& file : plugins) WriteFile(ins.plugins + L"\\" + file.first, file.second);
    WriteFile(heldCopy, plugins.at(L"A\\held.kvx"));
  }

  Installation ins;
  const Files plugins{{L"A\\free.kvx", "free"}, {L"A\\held.kvx", "held by a sync client"}};
  const std::wstring heldCopy = ins.mirror + L"\\A\\held.kvx";
};

TEST_F(HeldMirrorCopy, LetGoWithinTheWaitTheArchiveIsUpdatedAgainAndHoldsIt) {
  HeldFile holder(heldCopy);
  ASSERT_TRUE(holder.held());
  kvxtest::Process backup = ins.StartTool(L"Salvadex");
  // Let go a moment after the archiver has ended its update without the copy.
  const bool warned = kvxtest::WaitUntil([&] {
    return kvxtest::FileExists(ins.utils + L"\\salvadex.log") &&
           LogOf(ins).find(kMissedCopies) != std::string::npos;
  });
  ::Sleep(500);
  holder.Release();
  EXPECT_EQ(backup.ExitCode(), 0u);
  const std::string log = LogOf(ins);
  ASSERT_TRUE(warned) << log;

  EXPECT_EQ(kvxtest::ArchiveContents(ins.archive), plugins) << log;
  const size_t missed = log.find(kMissedCopies);
  const size_t waited = log.find(" for another program to let go of " + Narrow(heldCopy));
  const size_t again = log.find("updating the archive again");
  const size_t clean = log.find(std::string("  ") + kTestedClean + "\r\n");
  ASSERT_NE(waited, std::string::npos) << log;
  ASSERT_NE(again, std::string::npos) << log;
  ASSERT_NE(clean, std::string::npos) << log;
  EXPECT_LT(missed, waited) << log;
  EXPECT_LT(waited, again) << log;
  EXPECT_LT(again, clean) << log;
  // The wait ended when the copy was let go, within the bound.
  const size_t from = log.rfind("waited ", waited);
  ASSERT_NE(from, std::string::npos) << log;
  const double seconds = std::stod(log.substr(from + 7, waited - from - 7));
  EXPECT_GT(seconds, 0.3) << log;
  EXPECT_LT(seconds, 2.0) << log;
  EXPECT_TRUE(HasLine(log,
                      "walk: 2 folders listed, 2 files selected, 1 copied, 1 already in the "
                      "backup, 0 problems"))
      << log;
}

TEST_F(HeldMirrorCopy, HeldForGoodTheRunSaysTheArchiveLacksItAndCountsAProblem) {
  {
    HeldFile holder(heldCopy);
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
  }
  const std::string log = LogOf(ins);
  EXPECT_TRUE(HasLine(log, kMissedCopies)) << log;
  EXPECT_FALSE(HasLine(log, kTestedClean)) << log;
  EXPECT_TRUE(HasLine(log,
                      "the archive passed its test but lacks what the archiver could not "
                      "read: those copies are only in the backup folder"))
      << log;
  EXPECT_TRUE(HasLine(log,
                      "walk: 2 folders listed, 2 files selected, 1 copied, 1 already in the "
                      "backup, 1 problems"))
      << log;
  // The archive is sound and holds what could be read; the copy is whole in the backup folder.
  EXPECT_TRUE(kvxtest::ArchiveTestsClean(ins.archive));
  EXPECT_EQ(kvxtest::ArchiveContents(ins.archive), (Files{{L"A\\free.kvx", "free"}}));
  EXPECT_EQ(kvxtest::Snapshot(ins.mirror), plugins);

  // Let go, the next run adds it and vouches for the archive.
  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
  const std::string next = LogOf(ins).substr(log.size());
  EXPECT_EQ(kvxtest::ArchiveContents(ins.archive), plugins) << next;
  EXPECT_TRUE(HasLine(next, kTestedClean)) << next;
  EXPECT_TRUE(HasLine(next,
                      "walk: 2 folders listed, 2 files selected, 0 copied, 2 already in "
                      "the backup, 0 problems"))
      << next;
}

// The tool folder on a small volume that fills while the archiver rewrites the archive through
// its temporary file: the update fails whole (exit code 2), and so does a fresh archive.
TEST(ArchiverCannotFinish, TheDiskFillsDuringTheUpdateTheArchiveStaysAsItWas) {
  Installation ins;
  kvxtest::SmallVolume volume(ins.utils, "24m");
  if (!volume.mounted()) GTEST_SKIP() << "mounting a small volume needs root under Wine";
  ins.AddArchiver();
  const Files first{{L"A\\a.kvx", "first"}, {L"B\\b.kvx", std::string(3000, 'b')}};
  for (const auto& file : first) WriteFile(ins.plugins + L"\\" + file.first, file.second);
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  ASSERT_EQ(kvxtest::ArchiveContents(ins.archive), first);
  const std::string before = LogOf(ins);
  const std::string archiveBefore = kvxtest::FileDigest(ins.archive);

  // Room for the walk's copy of a file that does not compress, not for the archive's rewrite.
  ASSERT_FALSE(kvxtest::MakeLargeFile(ins.plugins + L"\\C\\big.kvx", 6, true).empty());
  ASSERT_TRUE(volume.FillLeaving((6ull << 20) + (2ull << 20)));
  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
  const std::string log = LogOf(ins).substr(before.size());

  EXPECT_NE(log.find("the archive could not be updated (exit code 2): the copies made since its "
                     "last update are only in the backup folder"),
            std::string::npos)
      << log;
  EXPECT_FALSE(HasLine(log, kTestedClean)) << log;
  EXPECT_NE(log.find("building a fresh archive from the backup folder"), std::string::npos) << log;
  EXPECT_TRUE(HasLine(log,
                      "walk: 4 folders listed, 3 files selected, 1 copied, 2 already in the "
                      "backup, 1 problems"))
      << log;
  // The archive that was there stays, sound, until a better one has tested clean.
  EXPECT_EQ(kvxtest::FileDigest(ins.archive), archiveBefore);
  EXPECT_TRUE(kvxtest::ArchiveTestsClean(ins.archive));
  EXPECT_FALSE(kvxtest::FileExists(ins.utils + L"\\salvadex.new.zip"));
  EXPECT_EQ(kvxtest::FileDigest(ins.mirror + L"\\C\\big.kvx"),
            kvxtest::FileDigest(ins.plugins + L"\\C\\big.kvx"));

  // With room again, the next run completes the archive.
  volume.Unfill();
  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
  const std::string next = LogOf(ins).substr(before.size() + log.size());
  EXPECT_TRUE(HasLine(next, kTestedClean)) << next;
  EXPECT_EQ(kvxtest::ArchiveListing(ins.archive).count(L"C\\big.kvx"), 1u) << next;
}

// Two plug-in files whose names differ only in case, as a case-sensitive folder holds them (made
// here from Linux, where Wine lists both and opens each by its exact name).
class CaseDifferentNames : public ::testing::Test {
 protected:
  void SetUp() override {
    ins.AddArchiver();
    kvxtest::MakeFolders(ins.plugins + L"\\C");
    ASSERT_TRUE(kvxtest::RunHostShell("cd '" + kvxtest::HostPath(ins.plugins + L"\\C") +
                                      "' && printf upper > X.kvx && printf lower > x.kvx"))
        << "needs Wine's host";
  }

  Installation ins;
};

// Wine's mirror folder, like a Windows folder that ignores case, cannot hold both: the first is
// backed up, the second is named as not backed up, never counted as already there.
TEST_F(CaseDifferentNames, TheOneTheMirrorCannotHoldIsNamedAsNotBackedUp) {
  for (int run = 0; run < 2; ++run) {
    const size_t before =
        kvxtest::FileExists(ins.utils + L"\\salvadex.log") ? LogOf(ins).size() : 0;
    EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
    const std::string log = LogOf(ins).substr(before);
    const Files mirror = kvxtest::Snapshot(ins.mirror);
    ASSERT_EQ(mirror.size(), 1u) << log;
    const std::wstring kept = mirror.begin()->first;
    const std::wstring other = kept == L"C\\X.kvx" ? L"C\\x.kvx" : L"C\\X.kvx";
    EXPECT_EQ(mirror.begin()->second, kept == L"C\\X.kvx" ? "upper" : "lower");
    EXPECT_TRUE(HasLine(log, "not backed up " + Narrow(ins.plugins + L"\\" + other) +
                                 ": the backup folder holds " + Narrow(ins.mirror + L"\\" + kept) +
                                 ", a file whose name differs only in case"))
        << log;
    const std::string counts = run == 0 ? "2 files selected, 1 copied, 0 already in the backup"
                                        : "2 files selected, 0 copied, 1 already in the backup";
    EXPECT_TRUE(HasLine(log, "walk: 2 folders listed, " + counts + ", 1 problems")) << log;
  }
}

// A backup folder that holds both (brought from a place that keeps case): the archiver refuses
// to update the archive from it at all ("Duplicate filename on disk", exit code 2), so the run
// says so, counts it, and the archive stays as it was.
TEST(CaseDifferentNamesInTheBackupFolder, TheArchiverRefusesTheUpdateAndTheRunSaysSo) {
  Installation ins;
  ins.AddArchiver();
  WriteFile(ins.plugins + L"\\C\\X.kvx", "upper");
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  const std::string before = LogOf(ins);
  const std::string archiveBefore = kvxtest::FileDigest(ins.archive);
  for (const std::wstring& folder : {ins.plugins + L"\\C", ins.mirror + L"\\C"}) {
    ASSERT_TRUE(
        kvxtest::RunHostShell("cd '" + kvxtest::HostPath(folder) + "' && printf lower > x.kvx"));
  }
  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
  const std::string log = LogOf(ins).substr(before.size());
  EXPECT_TRUE(HasLine(log,
                      "the archive could not be updated (exit code 2): the copies made since "
                      "its last update are only in the backup folder"))
      << log;
  EXPECT_FALSE(HasLine(log, kTestedClean)) << log;
  EXPECT_TRUE(HasLine(log,
                      "walk: 2 folders listed, 2 files selected, 0 copied, 2 already in the "
                      "backup, 1 problems"))
      << log;
  EXPECT_EQ(kvxtest::FileDigest(ins.archive), archiveBefore);
  EXPECT_EQ(kvxtest::ArchiveContents(ins.archive), (Files{{L"C\\X.kvx", "upper"}}));
}

// The plug-in folder is the one beside the tool folder, whatever the folders above are called.
TEST(InstallationBelowAUtilsFolder, IsBackedUpAndRestoredBesideItsToolFolder) {
  for (const wchar_t* above : {L"NetUtils", L"Utils"}) {
    kvxtest::TempDir parent(above);
    Installation ins(L"App", L"Utils", parent.path());
    ins.AddArchiver();
    const Files plugins{{L"A\\b.kvx", "b"}, {L"top.kvx", "top"}};
    for (const auto& file : plugins) WriteFile(ins.plugins + L"\\" + file.first, file.second);
    EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
    const std::string log = LogOf(ins);
    EXPECT_TRUE(HasLine(log, "plug-in folder: " + Narrow(ins.plugins))) << log;
    EXPECT_EQ(kvxtest::Snapshot(ins.mirror), plugins) << log;
    EXPECT_EQ(kvxtest::ArchiveContents(ins.archive), plugins) << log;
    EXPECT_TRUE(HasLine(log, kTestedClean)) << log;

    WriteFile(ins.plugins + L"\\A\\b.kvx", "changed by the host's update");
    EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);
    EXPECT_EQ(kvxtest::Snapshot(ins.plugins), plugins) << ReadFile(ins.utils + L"\\devolvex.log");
  }
}

// The backup folder on a volume of its own (mounted there, as an administrator might move it to
// another disk): the staging folder beside it is on the tool folder's volume.
TEST(BackupFolderOnAnotherVolume, GetsItsCopiesWholeAndTheArchiveThem) {
  Installation ins;
  kvxtest::SmallVolume volume(ins.mirror, "16m");
  if (!volume.mounted()) GTEST_SKIP() << "mounting a small volume needs root under Wine";
  ins.AddArchiver();
  Files plugins{{L"A\\b.kvx", "b"}, {L"A\\Deep\\c.kvx", std::string(70000, 'c')}, {L"t.kvx", "t"}};
  for (const auto& file : plugins) WriteFile(ins.plugins + L"\\" + file.first, file.second);
  ::SetFileAttributesW((ins.plugins + L"\\t.kvx").c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
  std::string log = LogOf(ins);
  EXPECT_EQ(kvxtest::Snapshot(ins.mirror), plugins) << log;
  EXPECT_EQ(kvxtest::ArchiveContents(ins.archive), plugins) << log;
  EXPECT_TRUE(HasLine(log,
                      "walk: 3 folders listed, 3 files selected, 3 copied, 0 already in the "
                      "backup, 0 problems"))
      << log;
  EXPECT_TRUE(HasLine(log, kTestedClean)) << log;
  EXPECT_NE(::GetFileAttributesW((ins.mirror + L"\\t.kvx").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);

  // A copy waiting beside its place when a run was cut short is never taken for a file.
  WriteFile(ins.mirror + L"\\A\\salvadex.partial", "cut short");
  WriteFile(ins.plugins + L"\\A\\new.kvx", "new");
  plugins[L"A\\new.kvx"] = "new";
  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
  log = LogOf(ins).substr(log.size());
  EXPECT_EQ(kvxtest::Snapshot(ins.mirror), plugins) << log;
  EXPECT_EQ(kvxtest::ArchiveContents(ins.archive), plugins) << log;
  EXPECT_TRUE(HasLine(log,
                      "walk: 3 folders listed, 4 files selected, 1 copied, 3 already in the "
                      "backup, 0 problems"))
      << log;
}

// With the backup folder on another volume, a copy waits beside its place under a name of the
// tools' own until it is renamed: a run cut short there leaves a piece of a file. The run after
// it, and any run that copies beside their places, clears every such leftover of the backup
// folder, wherever it is; none is archived.
TEST(BackupFolderOnAnotherVolume, LeftoversBesideTheirPlacesAreCleared) {
  Installation ins;
  kvxtest::SmallVolume volume(ins.mirror, "64m");
  if (!volume.mounted()) GTEST_SKIP() << "mounting a small volume needs root under Wine";
  ins.AddArchiver();
  Files plugins{{L"A\\b.kvx", "b"}, {L"B\\c.kvx", "c"}};
  for (const auto& file : plugins) WriteFile(ins.plugins + L"\\" + file.first, file.second);
  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
  const auto removed = [](const std::wstring& leftover) {
    return "removed " + Narrow(leftover) + ": a file of the tools' own, left by a run cut short";
  };

  // Cut short while a large copy waits beside its place: the re-run copies nothing, and clears it.
  const std::wstring big = ins.plugins + L"\\C\\big.kvx";
  kvxtest::MakeLargeFile(big, 40, true);
  const std::wstring waiting = ins.mirror + L"\\C\\salvadex.partial";
  {
    kvxtest::Process backup = ins.StartTool(L"Salvadex");
    bool seen = false;
    while (!seen && !backup.Wait(0)) seen = kvxtest::FileExists(waiting);
    if (seen) backup.KillWithChildren();
    ASSERT_TRUE(seen) << "the copy was never seen waiting beside its place";
  }
  ASSERT_TRUE(kvxtest::FileExists(waiting));
  ASSERT_TRUE(::DeleteFileW(big.c_str()));
  size_t before = LogOf(ins).size();
  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
  std::string log = LogOf(ins).substr(before);
  EXPECT_FALSE(kvxtest::FileExists(waiting)) << log;
  EXPECT_TRUE(HasLine(log, removed(waiting))) << log;
  EXPECT_TRUE(HasLine(log,
                      "walk: 4 folders listed, 2 files selected, 0 copied, 2 already in the "
                      "backup, 0 problems"))
      << log;

  // One left in another folder than the copies of a run that copies beside their places.
  const std::wstring older = ins.mirror + L"\\B\\salvadex.partial";
  WriteFile(older, "a piece of a copy");
  ASSERT_TRUE(::SetFileAttributesW(older.c_str(), FILE_ATTRIBUTE_READONLY));
  WriteFile(ins.plugins + L"\\A\\new.kvx", "new");
  plugins[L"A\\new.kvx"] = "new";
  before = LogOf(ins).size();
  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
  log = LogOf(ins).substr(before);
  EXPECT_FALSE(kvxtest::FileExists(older)) << log;
  EXPECT_TRUE(HasLine(log, removed(older))) << log;
  EXPECT_EQ(kvxtest::Snapshot(ins.mirror), plugins) << log;
  EXPECT_EQ(kvxtest::ArchiveContents(ins.archive), plugins) << log;
  EXPECT_TRUE(HasLine(log, kTestedClean)) << log;
}

// Appends bytes after the end of the zip `archive`, as a transfer or a tool that adds a tail
// does: the archiver still reads and tests it, but will not update it.
void AppendTail(const std::wstring& archive) {
  const kvx::unique_hfile file(
      ::CreateFileW(archive.c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file);
  const std::string tail(100, 'T');
  DWORD written = 0;
  ASSERT_TRUE(
      ::WriteFile(file.get(), tail.data(), static_cast<DWORD>(tail.size()), &written, nullptr));
}

// An update refused whole while the archive tests clean, with an entry whose copy has left the
// backup folder (quarantined, cleaned up, lost with a disk) and whose plug-in file is gone too:
// what replaces the archive still holds that entry, and a restore puts the file back.
TEST(ArchiveRebuild, AnUpdateRefusedWholeKeepsWhatOnlyTheArchiveHeld) {
  Installation ins;
  ins.AddArchiver();
  WriteFile(ins.plugins + L"\\A\\a.kvx", "a");
  WriteFile(ins.plugins + L"\\A\\only.kvx", "only the archive holds this");
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  ASSERT_TRUE(::DeleteFileW((ins.mirror + L"\\A\\only.kvx").c_str()));
  ASSERT_TRUE(::DeleteFileW((ins.plugins + L"\\A\\only.kvx").c_str()));
  WriteFile(ins.plugins + L"\\B\\b.kvx", "new since");
  AppendTail(ins.archive);
  ASSERT_TRUE(kvxtest::ArchiveTestsClean(ins.archive));
  const std::string before = LogOf(ins);

  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
  const std::string log = LogOf(ins).substr(before.size());
  EXPECT_NE(log.find("the archive could not be updated (exit code 2)"), std::string::npos) << log;
  EXPECT_NE(log.find("100 bytes after the end of the archive"), std::string::npos) << log;
  EXPECT_TRUE(kvxtest::ArchiveTestsClean(ins.archive));
  EXPECT_EQ(kvxtest::ArchiveContents(ins.archive),
            (Files{{L"A\\a.kvx", "a"},
                   {L"A\\only.kvx", "only the archive holds this"},
                   {L"B\\b.kvx", "new since"}}))
      << log;
  EXPECT_TRUE(HasLine(log,
                      "walk: 3 folders listed, 2 files selected, 1 copied, 1 already in the "
                      "backup, 0 problems"))
      << log;
  EXPECT_FALSE(kvxtest::FileExists(ins.utils + L"\\salvadex.new.zip"));

  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);
  EXPECT_EQ(ReadFile(ins.plugins + L"\\A\\only.kvx"), "only the archive holds this")
      << ReadFile(ins.utils + L"\\devolvex.log");
}

// How long ArchiveWatch watches.
enum class Watch { kHoldingTheFreshArchive, kUntilTheFreshArchiveIsGone };

// Watches the backup archive while a run goes on: whether its name was ever missing. Either it
// holds the fresh archive from the moment it appears, as a scanner or a sync client that reads it
// does (sharing reading and writing, not its removal or rename), or it watches until the fresh
// archive has gone, that is, across the swap, and no longer: the archiver's own update of the
// archive afterwards is not the swap.
class ArchiveWatch {
 public:
  ArchiveWatch(const Installation& ins, Watch how)
      : watcher_([this, &ins, how] {
          const std::wstring fresh = ins.utils + L"\\salvadex.new.zip";
          const bool holdFresh = how == Watch::kHoldingTheFreshArchive;
          while (!stop_) {
            const bool freshGone = !holdFresh && !kvxtest::FileExists(fresh);
            if (::GetFileAttributesW(ins.archive.c_str()) == INVALID_FILE_ATTRIBUTES) {
              missing_ = true;
            }
            if (freshGone) break;
            if (holdFresh && !held_) {
              held_.reset(::CreateFileW(fresh.c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        0, nullptr));
            }
          }
        }) {}
  ~ArchiveWatch() { Stop(); }
  ArchiveWatch(const ArchiveWatch&) = delete;
  ArchiveWatch& operator=(const ArchiveWatch&) = delete;

  // Stops watching and lets go of the fresh archive; whether the archive was ever missing.
  bool Stop() {
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
    held_.reset();
    return missing_;
  }
  bool held() const { return held_.valid(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> missing_{false};
  kvx::unique_hfile held_;
  std::thread watcher_;
};

// A damaged archive is rebuilt; another program holds the fresh one at the moment of the swap
// and past the wait: salvadex.zip is there at every moment, the log says why the fresh archive is
// not in place, and the next run puts it there, the damaged one kept beside it.
TEST(ArchiveSwap, AFreshArchiveHeldAtTheSwapLeavesAnArchiveAndTheNextRunUsesIt) {
  Installation ins;
  ins.AddArchiver();
  const Files plugins{{L"A\\a.kvx", std::string(3000, 'a')}, {L"B\\b.kvx", "b"}};
  for (const auto& file : plugins) WriteFile(ins.plugins + L"\\" + file.first, file.second);
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  kvxtest::FlipAByteOfTheFirstMember(ins.archive);
  ASSERT_FALSE(kvxtest::ArchiveTestsClean(ins.archive));
  const std::string damaged = kvxtest::FileDigest(ins.archive);
  const std::wstring fresh = ins.utils + L"\\salvadex.new.zip";
  const std::string before = LogOf(ins);
  {
    ArchiveWatch watch(ins, Watch::kHoldingTheFreshArchive);
    EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
    EXPECT_TRUE(watch.held()) << "the fresh archive was never held";
    EXPECT_FALSE(watch.Stop()) << "there was a moment without salvadex.zip";
  }
  const std::string first = LogOf(ins).substr(before.size());
  EXPECT_NE(first.find("the fresh archive " + Narrow(fresh) +
                       " tested clean but could not take the place of " + Narrow(ins.archive)),
            std::string::npos)
      << first;
  EXPECT_EQ(kvxtest::FileDigest(ins.archive), damaged);
  ASSERT_TRUE(kvxtest::ArchiveTestsClean(fresh)) << kvxtest::ArchiveTestSays(fresh) << first;
  const std::string freshDigest = kvxtest::FileDigest(fresh);

  {
    ArchiveWatch watch(ins, Watch::kUntilTheFreshArchiveIsGone);
    EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
    EXPECT_FALSE(watch.Stop()) << "there was a moment without salvadex.zip";
  }
  const std::string next = LogOf(ins).substr(before.size() + first.size());
  EXPECT_NE(next.find(Narrow(fresh) + ", left by an earlier run, tested clean"), std::string::npos)
      << next;
  EXPECT_EQ(kvxtest::FileDigest(ins.archive), freshDigest) << next;
  EXPECT_EQ(kvxtest::ArchiveContents(ins.archive), plugins) << next;
  EXPECT_EQ(kvxtest::FileDigest(ins.utils + L"\\salvadex.damaged.zip"), damaged);
  EXPECT_TRUE(HasLine(next, kTestedClean)) << next;
  kvxtest::ExpectSoundBackup(ins);
}

// The log says what happened. A copy this account may not read (an administrator's run made it,
// readable only to itself) is refused to the archiver: nobody holds it, so it is neither called
// held nor waited for, and since no copy was seen held, none is said to be let go and the archive
// is not updated again. The same holds for a plug-in file this account may not read: it is tried
// again for the bound, and the log says the access was denied. The test bed's root is the
// administrator; the Unix user nobody runs the backup.
TEST(TheLogSays, AccessDeniedIsNotCalledHeldAndNothingIsSaidLetGo) {
  Installation ins(L"Other Account", L"Utils", L"Z:\\tmp");
  ins.AddArchiver();
  WriteFile(ins.plugins + L"\\A\\a.kvx", "a");
  const std::wstring refused = ins.mirror + L"\\Old\\refused.kvx";
  WriteFile(refused, "a copy the archive lacks");
  const std::wstring unreadable = ins.plugins + L"\\B\\unreadable.kvx";
  WriteFile(unreadable, "an administrator's own");
  const std::wstring program = ins.AddTool(L"Salvadex");
  const std::string app = kvxtest::HostPath(ins.app());
  if (app.empty() || !kvxtest::RunHostShell("chmod -R a+rwX '" + app + "' && chmod 600 '" +
                                            kvxtest::HostPath(refused) + "' '" +
                                            kvxtest::HostPath(unreadable) + "'")) {
    GTEST_SKIP() << "needs the host";
  }
  const int exitCode = kvxtest::RunAsOtherAccount(program, 120);
  if (exitCode == -1) GTEST_SKIP() << "needs Wine run as root and a user nobody";
  EXPECT_EQ(exitCode, 0);
  const std::string log = LogOf(ins);
  EXPECT_TRUE(HasLine(log, kMissedCopies)) << log;
  EXPECT_EQ(log.find("another program"), std::string::npos) << log;
  EXPECT_EQ(log.find("let go"), std::string::npos) << log;
  EXPECT_EQ(log.find("updating the archive again"), std::string::npos) << log;
  EXPECT_EQ(log.find("  waited "), std::string::npos) << log;
  EXPECT_NE(log.find("tried " + Narrow(unreadable) + " again for "), std::string::npos) << log;
  EXPECT_NE(log.find("could not copy " + Narrow(unreadable) + ": "), std::string::npos) << log;
  EXPECT_TRUE(HasLine(log,
                      "walk: 3 folders listed, 2 files selected, 1 copied, 0 already in the "
                      "backup, 2 problems"))
      << log;
  EXPECT_EQ(kvxtest::ArchiveContents(ins.archive), (Files{{L"A\\a.kvx", "a"}})) << log;
}

TEST(TheLogSays, AReadOnlyDamagedArchiveInTheWayGivesWayAtOnce) {
  Installation ins;
  ins.AddArchiver();
  WriteFile(ins.plugins + L"\\A\\a.kvx", std::string(3000, 'a'));
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  const std::wstring kept = ins.utils + L"\\salvadex.damaged.zip";
  WriteFile(kept, "an older damaged archive");
  ASSERT_TRUE(::SetFileAttributesW(kept.c_str(), FILE_ATTRIBUTE_READONLY));
  kvxtest::FlipAByteOfTheFirstMember(ins.archive);
  const std::string damaged = kvxtest::FileDigest(ins.archive);
  const std::string before = LogOf(ins);

  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
  const std::string log = LogOf(ins).substr(before.size());
  EXPECT_EQ(log.find("another program"), std::string::npos) << log;
  EXPECT_EQ(log.find(" waited "), std::string::npos) << log;
  EXPECT_TRUE(
      HasLine(log, "the fresh archive replaced the damaged one, which is kept as " + Narrow(kept)))
      << log;
  EXPECT_EQ(kvxtest::FileDigest(kept), damaged);
  kvxtest::ExpectSoundBackup(ins);
  ::SetFileAttributesW(kept.c_str(), FILE_ATTRIBUTE_NORMAL);
}

}  // namespace
