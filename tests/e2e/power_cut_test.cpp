// Power cuts, end to end with the real programs and the real archiver, the whole installation on
// a file system that forgets every byte not flushed when the power goes (names it keeps, as
// journaling file systems do). What must hold after a cut at any moment, during a run or right
// after it: every mirror copy absent or whole, every plug-in file as it was or as backed up;
// and the next run, itself followed by a cut, completes the mirror, the archive and the
// restore.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <set>

#include "support/archive.h"
#include "support/installation.h"
#include "support/power_cut.h"

namespace {

using kvxtest::Installation;
using kvxtest::Narrow;
using Digests = std::map<std::wstring, std::string>;
using kvxtest::DigestsOf;

std::set<std::wstring> NamesOf(const Digests& files) {
  std::set<std::wstring> names;
  for (const auto& file : files) names.insert(file.first);
  return names;
}

// The files of `files` (below `root`) whose content is none of those `allowed` for their name,
// one a line with their size: what a failure shows.
std::string FilesUnlike(const std::wstring& root, const Digests& files,
                        std::initializer_list<const Digests*> allowed) {
  std::string unlike;
  for (const auto& [name, digest] : files) {
    bool matches = false;
    for (const Digests* expected : allowed) {
      const auto found = expected->find(name);
      matches = matches || (found != expected->end() && found->second == digest);
    }
    if (!matches) {
      unlike += "\n  " + Narrow(name) + " (" +
                std::to_string(kvxtest::FileSize(root + L"\\" + name)) + " bytes)";
    }
  }
  return unlike;
}

// When the kills fall, in percent of a whole run's job.
constexpr int kKillMoments[] = {20, 45, 70, 90};

// An installation on its own power-cut volume, with a plug-in tree of a few dozen small files
// and one of a few megabytes that does not compress, durable before each test starts.
class PowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!volume.mounted()) {
      GTEST_SKIP() << "the power-cut file system takes root, /dev/fuse and python3-fusepy";
    }
    ins = std::make_unique<Installation>(L"My App", L"Utils", base.path());
    ins->AddArchiver();
    ins->AddTool(L"Salvadex");
    ins->AddTool(L"Devolvex");
    for (int i = 0; i < 36; ++i) {
      kvxtest::WriteFile(Plugin(i), std::string(1000 + 211 * i, static_cast<char>('a' + i % 26)) +
                                        " plug-in " + std::to_string(i));
    }
    ASSERT_FALSE(kvxtest::MakeLargeFile(ins->plugins + L"\\Big\\large.kvx", 3, true).empty());
    ASSERT_TRUE(volume.WriteBack());
  }

  std::wstring Plugin(int i) const {
    return ins->plugins + L"\\Set " + std::to_wstring(i % 6) + L"\\item" + std::to_wstring(i) +
           L".kvx";
  }

  // A whole run of a tool, then a cut; how long its job took, up to the last line of its log
  // (the window's going away after it is no part of the job).
  DWORD RunThenCut(const std::wstring& tool) {
    const std::wstring log =
        ins->utils + L"\\" + (tool == L"Salvadex" ? L"salvadex.log" : L"devolvex.log");
    const auto runsLogged = [&] {
      const std::string text = kvxtest::FileExists(log) ? kvxtest::ReadFile(log) : "";
      size_t count = 0;
      for (size_t at = text.find(" ended after "); at != std::string::npos;
           at = text.find(" ended after ", at + 1)) {
        ++count;
      }
      return count;
    };
    const size_t before = runsLogged();
    const ULONGLONG start = ::GetTickCount64();
    kvxtest::Process run = ins->StartTool(tool);
    EXPECT_TRUE(kvxtest::WaitUntil([&] { return runsLogged() > before; }, 300000));
    const DWORD took = static_cast<DWORD>(::GetTickCount64() - start);
    EXPECT_EQ(run.ExitCode(300000), 0u);
    EXPECT_TRUE(volume.Cut());
    return took;
  }

  // A run of a tool killed with the archiver it runs, after `ms`, then a cut.
  void KillThenCut(const std::wstring& tool, DWORD ms) {
    kvxtest::Process run = ins->StartTool(tool);
    ::Sleep(ms);
    run.KillWithChildren();
    ASSERT_TRUE(volume.Cut());
  }

  // Every mirror copy is byte for byte its plug-in file; with `complete`, every plug-in file
  // has its copy.
  void ExpectMirror(bool complete) {
    const Digests plugins = DigestsOf(ins->plugins);
    const Digests mirror = DigestsOf(ins->mirror);
    EXPECT_EQ(FilesUnlike(ins->mirror, mirror, {&plugins}), "")
        << "mirror copies unlike their plug-in files";
    if (complete) {
      EXPECT_EQ(NamesOf(mirror), NamesOf(plugins));
    }
  }

  // A complete, true mirror, and an archive that tests clean and holds exactly the mirror.
  void ExpectCompleteBackup() {
    ExpectMirror(true);
    // The file system's log says what the last cut put back.
    ASSERT_TRUE(kvxtest::ArchiveTestsClean(ins->archive))
        << kvxtest::FileSize(ins->archive) << " bytes\n"
        << volume.Log() << "\n"
        << kvxtest::ReadFile(ins->utils + L"\\salvadex.log");
    EXPECT_EQ(kvxtest::ArchiveListing(ins->archive), kvxtest::SizesOf(ins->mirror));
    std::string unlike;
    for (const auto& [name, content] : kvxtest::ArchiveContents(ins->archive)) {
      const std::wstring copy = ins->mirror + L"\\" + name;
      if (!kvxtest::FileExists(copy) || kvxtest::ReadFile(copy) != content) {
        unlike += "\n  " + Narrow(name);
      }
    }
    EXPECT_EQ(unlike, "") << "archived unlike the mirror";
  }

  // Back to no backup at all. Names are durable at once: no write-back is needed.
  void RemoveTheBackup() {
    for (const wchar_t* name :
         {L"salvadex", L"salvadex.zip", L"salvadex.partial", L"salvadex.new.zip",
          L"salvadex.damaged.zip", L"salvadex.kept.zip"}) {
      kvxtest::RemoveTree(ins->utils + L"\\" + name);
    }
  }

  kvxtest::TempDir base;
  kvxtest::PowerCutVolume volume{base.path()};
  std::unique_ptr<Installation> ins;
};

TEST_F(PowerCut, ABackupThatEndedKeepsItsMirrorAndArchive) {
  RunThenCut(L"Salvadex");
  {
    SCOPED_TRACE("the first backup, then a cut");
    ExpectCompleteBackup();
    // The record of a run that ended survives the cut too.
    EXPECT_NE(kvxtest::ReadFile(ins->utils + L"\\salvadex.log").find("the archive tested clean"),
              std::string::npos);
  }

  // An update adds plug-in files; the next backup, then a cut.
  for (int i = 36; i < 48; ++i) kvxtest::WriteFile(Plugin(i), "added " + std::to_string(i));
  ASSERT_TRUE(volume.WriteBack());
  RunThenCut(L"Salvadex");
  SCOPED_TRACE("the next backup, then a cut");
  ExpectCompleteBackup();
}

TEST_F(PowerCut, ABackupKilledAtAnyMomentLeavesNoCopyHalfAndTheNextCompletes) {
  // How long a whole first backup takes here, so that the kills fall across all of it: the
  // copies, the archiver's update, its test.
  const DWORD whole = RunThenCut(L"Salvadex");
  for (const int percent : kKillMoments) {
    SCOPED_TRACE("killed at " + std::to_string(percent) + "% of " + std::to_string(whole) + " ms");
    RemoveTheBackup();
    KillThenCut(L"Salvadex", whole * percent / 100);
    ExpectMirror(false);

    RunThenCut(L"Salvadex");
    ExpectCompleteBackup();
  }
}

// Backed up, then changed by an update of the host: a third of the files rewritten, the large
// one replaced, one removed and one added.
class PowerCutRestore : public PowerCut {
 protected:
  void SetUp() override {
    PowerCut::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(ins->RunTool(L"Salvadex"), 0u);
    // Whatever the backup flushed or not: here only the restore is at stake.
    ASSERT_TRUE(volume.WriteBack());
    backedUp = DigestsOf(ins->plugins);
    for (int i = 0; i < 36; i += 3) kvxtest::WriteFile(Plugin(i), "updated " + std::to_string(i));
    ASSERT_FALSE(kvxtest::MakeLargeFile(ins->plugins + L"\\Big\\large.kvx", 3, true).empty());
    ASSERT_TRUE(::DeleteFileW(Plugin(1).c_str()));
    kvxtest::WriteFile(ins->plugins + L"\\Set 1\\added.kvx", "added by the update");
    ASSERT_TRUE(volume.WriteBack());
    updated = DigestsOf(ins->plugins);
    ASSERT_TRUE(kvxtest::RunHostShell("cp -a '" + kvxtest::HostPath(ins->plugins) + "' '" +
                                      kvxtest::HostPath(saved / L"Plugins") + "'"));
  }

  // The plug-in tree as the update left it, durable.
  void BackToTheUpdate() {
    const std::string plugins = kvxtest::HostPath(ins->plugins);
    ASSERT_TRUE(kvxtest::RunHostShell("rm -rf '" + plugins + "' && cp -a '" +
                                      kvxtest::HostPath(saved / L"Plugins") + "' '" + plugins +
                                      "'"));
    ASSERT_TRUE(volume.WriteBack());
  }

  // Each plug-in file is as the update left it or as backed up, and none is gone.
  void ExpectAsItWasOrAsBackedUp() {
    const Digests now = DigestsOf(ins->plugins);
    EXPECT_EQ(FilesUnlike(ins->plugins, now, {&updated, &backedUp}), "")
        << "plug-in files neither as they were nor as backed up";
    std::string gone;
    for (const auto& file : updated) {
      if (now.count(file.first) == 0) gone += "\n  " + Narrow(file.first);
    }
    EXPECT_EQ(gone, "") << "plug-in files gone";
  }

  // The backup, and what the update added beside it, which a restore leaves alone.
  void ExpectRestored() {
    Digests expected = backedUp;
    for (const auto& [name, digest] : updated) expected.emplace(name, digest);
    const Digests now = DigestsOf(ins->plugins);
    EXPECT_EQ(FilesUnlike(ins->plugins, now, {&expected}), "") << "plug-in files not restored";
    EXPECT_EQ(NamesOf(now), NamesOf(expected));
  }

  // A restore that ended, then a cut; then restores killed at each moment, each followed by a cut
  // and by a restore that ends.
  void RestoresEndedAndKilledThenCut() {
    const DWORD whole = RunThenCut(L"Devolvex");
    {
      SCOPED_TRACE("a restore that ended, then a cut");
      ExpectRestored();
    }
    for (const int percent : kKillMoments) {
      SCOPED_TRACE("killed at " + std::to_string(percent) + "% of " + std::to_string(whole) +
                   " ms");
      BackToTheUpdate();
      KillThenCut(L"Devolvex", whole * percent / 100);
      ExpectAsItWasOrAsBackedUp();

      RunThenCut(L"Devolvex");
      ExpectRestored();
    }
  }

  kvxtest::TempDir saved;
  Digests backedUp;
  Digests updated;
};

TEST_F(PowerCutRestore, EveryFileIsAsItWasOrAsBackedUpAndTheNextRestoreCompletes) {
  RestoresEndedAndKilledThenCut();
}

// The same with the archive damaged: the backup folder brings the backup back, through the
// same flushes and renames.
TEST_F(PowerCutRestore, FromTheBackupFolderEveryFileIsAsItWasOrAsBackedUp) {
  kvxtest::FlipAByteOfTheFirstMember(ins->archive);
  ASSERT_TRUE(volume.WriteBack());
  RestoresEndedAndKilledThenCut();
  EXPECT_NE(kvxtest::ReadFile(ins->utils + L"\\devolvex.log")
                .find("the extraction did not end clean: each file that came out is checked"),
            std::string::npos);
}

}  // namespace
