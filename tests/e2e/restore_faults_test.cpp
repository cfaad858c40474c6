// Restores on a bad day, end to end with the real programs, real kills and the real archiver:
// cut short at any moment, out of space, facing a file the host holds, across volumes. What
// must hold every time: each plug-in file is either as it was before the restore or exactly as
// the backup has it, nothing of the restore's own is left in the plug-in tree, and a later
// restore brings the whole backup back.
#include <gtest/gtest.h>

#include <functional>

#include "common/log.h"
#include "support/archive.h"
#include "support/installation.h"

namespace {

using kvxtest::FileDigest;
using kvxtest::FileExists;
using kvxtest::Installation;
using kvxtest::Narrow;
using kvxtest::ReadFile;
using kvxtest::Says;
using kvxtest::Snapshot;
using kvxtest::WriteFile;
using Digests = std::map<std::wstring, std::string>;
using kvxtest::DigestsOf;
using kvxtest::Files;

// Each file is as the update left it or as backed up, and nothing else is there.
void ExpectAsItWasOrAsBackedUp(const Digests& now, const Digests& updated,
                               const Digests& backedUp) {
  for (const auto& [name, digest] : now) {
    const auto before = updated.find(name);
    const auto backup = backedUp.find(name);
    const bool asItWas = before != updated.end() && before->second == digest;
    const bool asBackedUp = backup != backedUp.end() && backup->second == digest;
    EXPECT_TRUE(asItWas || asBackedUp) << Narrow(name) << " is neither as it was nor as backed up";
  }
}

// The identity of a file's data: a file replaced by a rename gets a new one, a file written in
// place keeps it.
ULONGLONG FileIndex(const std::wstring& path) {
  const kvx::unique_hfile file(::CreateFileW(path.c_str(), 0,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                             nullptr, OPEN_EXISTING, 0, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  EXPECT_TRUE(::GetFileInformationByHandle(file.get(), &info)) << Narrow(path);
  return (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

// The system's own words for an error, as the archiver and the tools quote them.
std::string SystemWords(DWORD error) {
  const std::string text = Narrow(kvx::ErrorText(error));
  return text.substr(0, text.rfind(" (error "));
}

// A plug-in tree to back up, then change as a host's update does.
struct Tree {
  const char* name;
  std::function<bool(Installation&)> makeBackedUp;  // false: the host cannot make it here
  std::function<void(Installation&)> update;
};

void PrintTo(const Tree& tree, std::ostream* out) { *out << tree.name; }

const Tree kTrees[] = {
    {"OneLargeFile",
     [](Installation& ins) {
       WriteFile(ins.plugins + L"\\A\\small.kvx", "small as backed up");
       return !kvxtest::MakeLargeFile(ins.plugins + L"\\Big\\large.kvx", 150, true).empty();
     },
     [](Installation& ins) {
       WriteFile(ins.plugins + L"\\A\\small.kvx", "small as the update left it");
       kvxtest::MakeLargeFile(ins.plugins + L"\\Big\\large.kvx", 150, true);
     }},
    {"HundredsOfSmallFiles",
     [](Installation& ins) {
       for (int i = 0; i < 400; ++i) {
         WriteFile(
             ins.plugins + L"\\F" + std::to_wstring(i % 9) + L"\\" + std::to_wstring(i) + L".kvx",
             std::string(3000 + i, static_cast<char>('a' + i % 26)) + " as backed up");
       }
       return true;
     },
     [](Installation& ins) {
       for (int i = 0; i < 400; i += 2) {
         WriteFile(
             ins.plugins + L"\\F" + std::to_wstring(i % 9) + L"\\" + std::to_wstring(i) + L".kvx",
             "changed by the update " + std::to_string(i));
       }
       ::DeleteFileW((ins.plugins + L"\\F1\\1.kvx").c_str());
       WriteFile(ins.plugins + L"\\F1\\added.kvx", "added by the update");
     }},
    // The same, with the archive damaged: the backup folder brings the backup back.
    {"HundredsOfSmallFilesFromTheBackupFolder",
     [](Installation& ins) {
       for (int i = 0; i < 300; ++i) {
         WriteFile(
             ins.plugins + L"\\G" + std::to_wstring(i % 7) + L"\\" + std::to_wstring(i) + L".kvx",
             std::string(2000 + i, static_cast<char>('a' + i % 26)) + " as backed up");
       }
       return true;
     },
     [](Installation& ins) {
       for (int i = 0; i < 300; i += 2) {
         WriteFile(
             ins.plugins + L"\\G" + std::to_wstring(i % 7) + L"\\" + std::to_wstring(i) + L".kvx",
             "changed by the update " + std::to_string(i));
       }
       ::DeleteFileW((ins.plugins + L"\\G1\\1.kvx").c_str());
       WriteFile(ins.plugins + L"\\G1\\added.kvx", "added by the update");
       kvxtest::FlipAByteOfTheFirstMember(ins.archive);
     }},
};

class RestoreCutShort : public ::testing::TestWithParam<Tree> {
 protected:
  void SetUp() override {
    ins.AddArchiver();
    if (!GetParam().makeBackedUp(ins)) GTEST_SKIP() << "the host makes the large file";
    ASSERT_EQ(ins.RunTool(L"Salvadex", L"", 600000), 0u);
    backedUp = DigestsOf(ins.plugins);
    GetParam().update(ins);
    updated = DigestsOf(ins.plugins);
    ASSERT_TRUE(kvxtest::RunHostShell("cp -a '" + kvxtest::HostPath(ins.plugins) + "' '" +
                                      kvxtest::HostPath(saved.path() + L"\\Plugins") + "'"));
  }

  // Puts the plug-in tree back as the update left it.
  void BackToTheUpdate() {
    const std::string plugins = kvxtest::HostPath(ins.plugins);
    ASSERT_TRUE(kvxtest::RunHostShell("rm -rf '" + plugins + "' && cp -a '" +
                                      kvxtest::HostPath(saved.path() + L"\\Plugins") + "' '" +
                                      plugins + "'"));
  }

  // The backup, and what the update added beside it, which a restore leaves alone.
  Digests AfterARestore() const {
    Digests expected = backedUp;
    for (const auto& [name, digest] : updated) expected.emplace(name, digest);
    return expected;
  }

  Installation ins;
  kvxtest::TempDir saved;
  Digests backedUp;
  Digests updated;
};

TEST_P(RestoreCutShort, EveryFileIsAsItWasOrAsBackedUpAndTheNextRestoreCompletes) {
  // How long a whole restore takes here, so that the kills fall across all of it: the test,
  // the extraction, putting the files in place.
  const ULONGLONG start = ::GetTickCount64();
  ASSERT_EQ(ins.RunTool(L"Devolvex", L"", 600000), 0u);
  const DWORD whole = static_cast<DWORD>(::GetTickCount64() - start);
  ASSERT_EQ(DigestsOf(ins.plugins), AfterARestore());

  for (const int percent : {10, 25, 40, 55, 70, 85, 95}) {
    SCOPED_TRACE("killed at " + std::to_string(percent) + "% of " + std::to_string(whole) + " ms");
    BackToTheUpdate();
    kvxtest::Process restore = ins.StartTool(L"Devolvex");
    ::Sleep(whole * percent / 100);
    restore.KillWithChildren();  // the archiver goes too, as in a power cut
    ExpectAsItWasOrAsBackedUp(DigestsOf(ins.plugins), updated, backedUp);
    // The scratch files that hold the listing and the chosen entries go with the process.
    for (const wchar_t* scratch : {L"\\salvadex.restore.listing", L"\\salvadex.restore.chosen"}) {
      EXPECT_FALSE(kvxtest::FileExists(ins.utils + scratch)) << Narrow(scratch);
    }
  }

  ASSERT_EQ(ins.RunTool(L"Devolvex", L"", 600000), 0u);
  EXPECT_EQ(DigestsOf(ins.plugins), AfterARestore());
  EXPECT_FALSE(kvxtest::IsFolder(ins.utils + L"\\salvadex.restore"));
}

INSTANTIATE_TEST_SUITE_P(Trees, RestoreCutShort, ::testing::ValuesIn(kTrees),
                         [](const ::testing::TestParamInfo<Tree>& info) {
                           return std::string(info.param.name);
                         });

// Backed up, then changed by an update.
class RestoreOnABadDay : public ::testing::Test {
 protected:
  void BackUpThenUpdate(Installation& ins, const std::vector<std::wstring>& names) {
    ins.AddArchiver();
    for (const auto& name : names)
      WriteFile(ins.plugins + L"\\" + name, Narrow(name) + " backed up");
    ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
    backedUp = Snapshot(ins.plugins);
    for (const auto& name : names) WriteFile(ins.plugins + L"\\" + name, Narrow(name) + " updated");
    updated = Snapshot(ins.plugins);
  }

  Files backedUp;
  Files updated;
};

// A restore reads the archive once: its listing, then, where a plug-in file differs, exactly
// those entries. Where nothing differs, the listing is all the archiver is started for.
TEST_F(RestoreOnABadDay, NothingDifferingOnlyTheListingIsRead) {
  Installation ins;
  BackUpThenUpdate(ins, {L"A\\One.kvx", L"B\\Two.kvx"});
  ASSERT_EQ(ins.RunTool(L"Devolvex"), 0u);
  ASSERT_EQ(Snapshot(ins.plugins), backedUp);
  const size_t logged = ins.Log(L"devolvex").size();

  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);

  const std::string log = ins.Log(L"devolvex").substr(logged);
  EXPECT_EQ(Snapshot(ins.plugins), backedUp);
  EXPECT_TRUE(kvxtest::Says(log, "\" l -slt -sccUTF-8 \"")) << log;
  EXPECT_EQ(log.find("archiver: ", log.find("archiver: ") + 1), std::string::npos)
      << "the archiver was started for more than the listing\n"
      << log;
}

// One entry damaged among those that differ: the extraction does not end clean, so each file
// that came out is checked here. The sound ones are put back from the archive; the damaged one
// is taken from the backup folder, checked too, and where its copy differs as well (changed by
// hand), the plug-in file stays as it was: no byte that failed a check reaches it.
TEST_F(RestoreOnABadDay, AfterAnExtractionNotCleanEachFileIsCheckedBeforeItIsPutBack) {
  Installation ins;
  BackUpThenUpdate(ins, {L"A\\Sound.kvx", L"A\\Damaged.kvx", L"B\\Sound too.kvx",
                         L"B\\Damaged, copy changed.kvx"});
  kvxtest::FlipAByteOfTheMember(ins.archive, L"A\\Damaged.kvx");
  kvxtest::FlipAByteOfTheMember(ins.archive, L"B\\Damaged, copy changed.kvx");
  WriteFile(ins.mirror + L"\\B\\Damaged, copy changed.kvx", "changed by hand");
  ASSERT_FALSE(kvxtest::ArchiveTestsClean(ins.archive));

  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);

  Files expected = backedUp;
  expected[L"B\\Damaged, copy changed.kvx"] = updated[L"B\\Damaged, copy changed.kvx"];
  EXPECT_EQ(Snapshot(ins.plugins), expected);
  const std::string log = ins.Log(L"devolvex");
  EXPECT_TRUE(Says(log, "the extraction did not end clean: each file that came out is checked"))
      << log;
  EXPECT_TRUE(Says(log,
                   "2 files that came out matched their entries' size and CRC-32, checked "
                   "here; 2 did not"))
      << log;
  for (const char* damaged : {"A\\Damaged.kvx", "B\\Damaged, copy changed.kvx"}) {
    EXPECT_TRUE(Says(log, std::string(damaged) + " came out of the archive unlike its entry"))
        << log;
  }
  EXPECT_TRUE(Says(log, "not restored " + Narrow(ins.plugins) +
                            "\\B\\Damaged, copy changed.kvx: its copy " + Narrow(ins.mirror) +
                            "\\B\\Damaged, copy changed.kvx differs from what the archive "
                            "recorded"))
      << log;
  EXPECT_FALSE(kvxtest::IsFolder(ins.utils + L"\\salvadex.restore"));
}

TEST_F(RestoreOnABadDay, AFileTheHostHoldsStaysWholeAndTheRestAreRestored) {
  Installation ins;
  BackUpThenUpdate(ins, {L"A\\Held.kvx", L"A\\Free.kvx", L"B\\ReadOnly.kvx"});
  const std::wstring held = ins.plugins + L"\\A\\Held.kvx";
  const std::wstring readOnly = ins.plugins + L"\\B\\ReadOnly.kvx";
  ASSERT_TRUE(::SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_READONLY));
  const ULONGLONG freeIndex = FileIndex(ins.plugins + L"\\A\\Free.kvx");
  {
    const kvx::unique_hfile holder = kvxtest::HoldWithoutSharing(held);
    ASSERT_TRUE(holder.valid());

    EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);
  }
  Files expected = backedUp;
  expected[L"A\\Held.kvx"] = updated[L"A\\Held.kvx"];
  EXPECT_EQ(Snapshot(ins.plugins), expected);
  // Replaced by a rename of a whole file, never written in place.
  EXPECT_NE(FileIndex(ins.plugins + L"\\A\\Free.kvx"), freeIndex);
  const std::string log = ReadFile(ins.utils + L"\\devolvex.log");
  EXPECT_NE(log.find("could not put back " + Narrow(held) + ": "), std::string::npos) << log;
  EXPECT_NE(log.find("restored 2 files into " + Narrow(ins.plugins) + ", 1 could not be put back"),
            std::string::npos)
      << log;
  EXPECT_FALSE(kvxtest::IsFolder(ins.utils + L"\\salvadex.restore"));

  // Released, the next restore puts it back too.
  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);
  EXPECT_EQ(Snapshot(ins.plugins), backedUp);
}

// Without room to extract, the backup folder serves: what fits is put back whole, what does not
// stays as it was, and the log says why.
TEST_F(RestoreOnABadDay, OutOfSpaceEachFileIsAsItWasOrAsBackedUp) {
  kvxtest::TempDir base;
  kvxtest::SmallVolume volume(base.path(), "12m");
  if (!volume.mounted()) GTEST_SKIP() << "mounting a small volume takes root under Wine";
  Installation ins(L"My App", L"Utils", base.path());
  BackUpThenUpdate(ins, {L"A\\B.kvx", L"C.kvx"});
  ASSERT_FALSE(kvxtest::MakeLargeFile(ins.plugins + L"\\Big.kvx", 2, true).empty());
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  const std::string bigBackedUp = FileDigest(ins.plugins + L"\\Big.kvx");
  ASSERT_FALSE(kvxtest::MakeLargeFile(ins.plugins + L"\\Big.kvx", 2, true).empty());
  const Digests before = DigestsOf(ins.plugins);
  Digests backedUpDigests = DigestsOf(ins.mirror);
  backedUpDigests[L"Big.kvx"] = bigBackedUp;
  ins.AddTool(L"Devolvex");
  ASSERT_TRUE(volume.FillLeaving(512 * 1024));

  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);

  const Digests after = DigestsOf(ins.plugins);
  ExpectAsItWasOrAsBackedUp(after, before, backedUpDigests);
  EXPECT_EQ(after.at(L"Big.kvx"), before.at(L"Big.kvx")) << "there was no room for it";
  EXPECT_FALSE(kvxtest::IsFolder(ins.utils + L"\\salvadex.restore"));
  const std::string log = ReadFile(ins.utils + L"\\devolvex.log");
  EXPECT_NE(log.find(SystemWords(ERROR_DISK_FULL)), std::string::npos) << log;
  EXPECT_NE(log.find("the extraction did not end clean: each file that came out is checked"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("could not put back " + Narrow(ins.plugins) + "\\Big.kvx: "),
            std::string::npos)
      << log;

  volume.Unfill();
  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);
  EXPECT_EQ(FileDigest(ins.plugins + L"\\Big.kvx"), bigBackedUp);
  EXPECT_EQ(ReadFile(ins.plugins + L"\\A\\B.kvx"), backedUp[L"A\\B.kvx"]);
  EXPECT_EQ(ReadFile(ins.plugins + L"\\C.kvx"), backedUp[L"C.kvx"]);
}

// Every entry of the archive damaged, the backup folder serves: what came out of the extraction
// fails its check, and each copy is checked against the archive's listing, so a copy changed by
// hand since the backup is not put back, and one that is gone is named; the backup folder and the
// archive are left as they were.
TEST_F(RestoreOnABadDay, FromTheBackupFolderEachCopyIsCheckedAgainstTheArchive) {
  Installation ins;
  const std::vector<std::wstring> names{L"A\\Sound.kvx", L"A\\Same size.kvx", L"A\\Longer.kvx",
                                        L"B\\Gone.kvx"};
  BackUpThenUpdate(ins, names);
  for (const std::wstring& name : names) kvxtest::FlipAByteOfTheMember(ins.archive, name);
  const std::string sameSize = ReadFile(ins.mirror + L"\\A\\Same size.kvx");
  WriteFile(ins.mirror + L"\\A\\Same size.kvx", std::string(sameSize.size(), 'x'));
  WriteFile(ins.mirror + L"\\A\\Longer.kvx", "changed by hand, and longer than it was");
  ASSERT_TRUE(::DeleteFileW((ins.mirror + L"\\B\\Gone.kvx").c_str()));
  const Files mirror = Snapshot(ins.mirror);
  const std::string archive = ReadFile(ins.archive);

  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);

  Files expected = updated;
  expected[L"A\\Sound.kvx"] = backedUp[L"A\\Sound.kvx"];
  EXPECT_EQ(Snapshot(ins.plugins), expected);
  const std::string log = ReadFile(ins.utils + L"\\devolvex.log");
  EXPECT_NE(log.find("the extraction did not end clean: each file that came out is checked"),
            std::string::npos)
      << log;
  for (const wchar_t* changed : {L"A\\Same size.kvx", L"A\\Longer.kvx"}) {
    EXPECT_NE(
        log.find("not restored " + Narrow(ins.plugins + L"\\" + changed) + ": its copy " +
                 Narrow(ins.mirror + L"\\" + changed) + " differs from what the archive recorded"),
        std::string::npos)
        << log;
  }
  EXPECT_NE(log.find("not restored " + Narrow(ins.plugins + L"\\B\\Gone.kvx") +
                     ": the backup folder has no copy " + Narrow(ins.mirror + L"\\B\\Gone.kvx")),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("restored 1 file into " + Narrow(ins.plugins) + ", 3 could not be put back"),
            std::string::npos)
      << log;
  EXPECT_EQ(Snapshot(ins.mirror), mirror);
  EXPECT_EQ(ReadFile(ins.archive), archive);
  EXPECT_FALSE(kvxtest::IsFolder(ins.utils + L"\\salvadex.restore"));
}

TEST_F(RestoreOnABadDay, APlugInFolderOnAnotherVolume) {
  Installation ins;
  kvxtest::SmallVolume volume(ins.plugins, "8m");
  if (!volume.mounted()) GTEST_SKIP() << "mounting a small volume takes root under Wine";
  BackUpThenUpdate(ins, {L"A\\B.kvx", L"A\\ReadOnly.kvx", L"New Folder\\C.kvx"});
  ASSERT_TRUE(
      ::SetFileAttributesW((ins.plugins + L"\\A\\ReadOnly.kvx").c_str(), FILE_ATTRIBUTE_READONLY));
  const ULONGLONG index = FileIndex(ins.plugins + L"\\A\\B.kvx");
  kvxtest::RemoveTree(ins.plugins + L"\\New Folder");

  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);

  // Copied beside each target and renamed over it: whole, never written in place, and the
  // copy's own name is gone.
  EXPECT_EQ(Snapshot(ins.plugins), backedUp);
  EXPECT_NE(FileIndex(ins.plugins + L"\\A\\B.kvx"), index);
  const std::string log = ReadFile(ins.utils + L"\\devolvex.log");
  EXPECT_NE(log.find("restored 3 files into " + Narrow(ins.plugins) + ", 0 could not be put back"),
            std::string::npos)
      << log;
}

// A restore into a plug-in folder on another volume that was cut short left its copy beside a
// target, read-only as its source was: the next restore removes it and puts every file back, and
// no copy of the restore's own is left in the plug-in tree, read-only marks set on the files
// themselves only once they are in place.
TEST_F(RestoreOnABadDay, ACopyLeftBesideATargetOnAnotherVolumeIsRemoved) {
  Installation ins;
  kvxtest::SmallVolume volume(ins.plugins, "8m");
  if (!volume.mounted()) GTEST_SKIP() << "mounting a small volume takes root under Wine";
  BackUpThenUpdate(ins, {L"A\\B.kvx", L"A\\ReadOnly.kvx"});
  const std::wstring readOnly = ins.plugins + L"\\A\\ReadOnly.kvx";
  ASSERT_TRUE(::SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_READONLY));
  const std::wstring leftover = ins.plugins + L"\\A\\devolvex.partial";
  WriteFile(leftover, "part of a copy");
  ASSERT_TRUE(::SetFileAttributesW(leftover.c_str(), FILE_ATTRIBUTE_READONLY));

  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);

  const std::string log = ReadFile(ins.utils + L"\\devolvex.log");
  EXPECT_FALSE(kvxtest::FileExists(leftover)) << log;
  EXPECT_EQ(Snapshot(ins.plugins), backedUp) << log;
  EXPECT_NE(log.find("restored 2 files into " + Narrow(ins.plugins) + ", 0 could not be put back"),
            std::string::npos)
      << log;
  ::SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_NORMAL);
}

}  // namespace
