// Which copy the proof calls wrong, and what the archive takes, end to end with the real programs
// and the real archiver: a copy found wrong that cannot be put right is left out of the update
// and its entry keeps its bytes; a copy dated otherwise than its entry was made by the walk or by
// a person and reaches the archive, never reverted; an hour's change of the UTC offset never
// makes a cut copy pass for a new one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/prove.h"
#include "support/archive.h"
#include "support/file_changes.h"
#include "support/installation.h"

namespace {

using kvxtest::CutInHalf;
using kvxtest::HasLine;
using kvxtest::Installation;
using kvxtest::Narrow;
using kvxtest::ReadFile;
using kvxtest::Says;
using kvxtest::WriteFile;

// 100,000 bytes that differ along the file, so that any half of it is not the other.
std::string PlugInBytes() {
  std::string bytes(100000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>('a' + (i * 7 + i / 97) % 26);
  return bytes;
}

// Opens `path` for reading, sharing only reading, as a program that reads its file holds it: the
// archiver can still read it, while no rename over it or removal is allowed.
kvx::unique_hfile HoldForReading(const std::wstring& path) {
  return kvx::unique_hfile(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                         OPEN_EXISTING, 0, nullptr));
}

// The local time of `written`, with the UTC offset of today, moved by `hours`, as the zip's DOS
// time takes it: python's ZipInfo date_time.
std::string DosTimeOf(const FILETIME& written, int hours) {
  FILETIME local{};
  ::FileTimeToLocalFileTime(&written, &local);
  ULARGE_INTEGER moved{{local.dwLowDateTime, local.dwHighDateTime}};
  moved.QuadPart += static_cast<unsigned long long>(hours * 3600ll * 10'000'000);
  const FILETIME shifted{moved.LowPart, moved.HighPart};
  SYSTEMTIME at{};
  ::FileTimeToSystemTime(&shifted, &at);
  return "(" + std::to_string(at.wYear) + "," + std::to_string(at.wMonth) + "," +
         std::to_string(at.wDay) + "," + std::to_string(at.wHour) + "," +
         std::to_string(at.wMinute) + "," + std::to_string(at.wSecond) + ")";
}

// Replaces the backup archive with a zip such as another tool makes, of every copy in the backup
// folder, each entry carrying only the zip's local DOS time, recorded `hours` off the copy's own:
// what a change of the UTC offset (daylight saving) since the zip was made shows.
bool WriteDosTimeZip(const Installation& ins, int hours) {
  std::string script = "import zipfile\nz = zipfile.ZipFile('" + kvxtest::HostPath(ins.archive) +
                       "', 'w', zipfile.ZIP_DEFLATED)\n";
  for (const std::wstring& name : kvxtest::FileSet(ins.mirror)) {
    const std::wstring copy = ins.mirror + L"\\" + name;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(copy.c_str(), GetFileExInfoStandard, &data)) return false;
    std::string entry = Narrow(name);
    for (char& c : entry) c = c == '\\' ? '/' : c;
    script += "z.writestr(zipfile.ZipInfo('" + entry + "', " +
              DosTimeOf(data.ftLastWriteTime, hours) + "), open('" + kvxtest::HostPath(copy) +
              "', 'rb').read(), zipfile.ZIP_DEFLATED)\n";
  }
  script += "z.close()\n";
  return kvxtest::RunHostShell("/usr/bin/python3 - <<'EOF'\n" + script + "EOF\n");
}

// What the last run in `log` said, from its plug-in folder's line on.
std::string LastRun(const std::string& log) {
  const size_t at = log.rfind("plug-in folder: ");
  return at == std::string::npos ? log : log.substr(at);
}

struct WrongCopyCase {
  const char* label;
  std::wstring name;  // the plug-in file whose copy is cut to half, its times kept
  // 0: the archive the backup made; otherwise a zip of another tool whose entries carry only the
  // local DOS time, recorded this many hours off the copies' own.
  int hoursOff;
  bool held;  // another program holds the copy, reading it, so that it cannot be put right
  // A file beside it whose copy a person replaced with a newer one, which the update takes;
  // empty for none.
  std::wstring twin;
};

class WrongCopy : public ::testing::TestWithParam<WrongCopyCase> {
 protected:
  void SetUp() override { ins.AddArchiver(); }
  std::wstring Plugin(const std::wstring& name) const { return ins.plugins + L"\\" + name; }
  std::wstring Copy(const std::wstring& name) const { return ins.mirror + L"\\" + name; }

  Installation ins;
};

TEST_P(WrongCopy, NeverReachesTheArchiveAndIsPutRightOnceItCanBe) {
  const WrongCopyCase& c = GetParam();
  const std::string original = PlugInBytes();
  const std::string personal = "a person's own version of the file beside it, longer";
  WriteFile(Plugin(c.name), original);
  WriteFile(Plugin(L"A\\other.kvx"), "another plug-in file");
  if (!c.twin.empty()) WriteFile(Plugin(c.twin), "as backed up");
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  if (c.hoursOff != 0 && !WriteDosTimeZip(ins, c.hoursOff)) {
    GTEST_SKIP() << "the host writes the zip; there is no host here";
  }
  CutInHalf(Copy(c.name));
  if (!c.twin.empty()) {
    WriteFile(Copy(c.twin), personal);
    kvxtest::SetWritten(Copy(c.twin), kvxtest::NowPlus(24 * 3600));
  }
  kvx::unique_hfile holder;
  if (c.held) {
    holder = HoldForReading(Copy(c.name));
    ASSERT_TRUE(holder.valid());
  }

  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);

  std::string log = ins.Log(L"salvadex");
  std::string lastRun = LastRun(log);
  EXPECT_TRUE(HasLine(lastRun, "the copy " + Narrow(Copy(c.name)) +
                                   " holds 50000 bytes, the archive recorded 100000"))
      << log;
  // The archive's entry keeps its whole bytes, whatever became of the copy.
  auto contents = kvxtest::ArchiveContents(ins.archive);
  EXPECT_TRUE(contents[c.name] == original)
      << "the archive holds " << contents[c.name].size() << " bytes of it\n"
      << log;
  EXPECT_TRUE(kvxtest::ArchiveTestsClean(ins.archive));
  if (!c.twin.empty()) {
    EXPECT_EQ(contents[c.twin], personal) << log;
  }
  if (c.held) {
    EXPECT_EQ(kvxtest::FileSize(Copy(c.name)), 50000u);
    EXPECT_TRUE(
        HasLine(lastRun, Narrow(Copy(c.name)) + " stays wrong: the archive's update leaves it out"))
        << log;
    EXPECT_TRUE(Says(lastRun, ", 1 problems\r\n")) << lastRun;
    // Let go: the next run puts it right.
    holder.reset();
    ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
    log = ins.Log(L"salvadex");
    lastRun = LastRun(log);
    EXPECT_TRUE(Says(lastRun, ", 0 problems\r\n")) << lastRun;
  }
  EXPECT_TRUE(ReadFile(Copy(c.name)) == original) << log;
  EXPECT_TRUE(HasLine(lastRun, Narrow(Copy(c.name)) + " put right from the archive")) << log;
  contents = kvxtest::ArchiveContents(ins.archive);
  EXPECT_TRUE(contents[c.name] == original) << log;
  kvxtest::ExpectSoundBackup(ins);
}

const WrongCopyCase kWrongCopies[] = {
    {"HeldSoItCannotBePutRight", L"A\\cut.kvx", 0, true, L""},
    // A case pair outside the BMP: the list leaves out the one, and the update takes the other.
    {"HeldNamedOutsideTheBmp", L"A\\\U00010400.kvx", 0, true, L"A\\\U00010428.kvx"},
    {"DosTimeAnHourBehind", L"A\\cut.kvx", -1, false, L""},
    {"DosTimeAnHourAhead", L"A\\cut.kvx", 1, false, L""},
    {"DosTimeAnHourBehindAndHeld", L"A\\cut.kvx", -1, true, L""},
};

INSTANTIATE_TEST_SUITE_P(Cases, WrongCopy, ::testing::ValuesIn(kWrongCopies),
                         [](const ::testing::TestParamInfo<WrongCopyCase>& info) {
                           return std::string(info.param.label);
                         });

struct DatedBeforeCase {
  const char* label;
  // When the plug-in file was last written at the first backup, in seconds from now.
  long long firstDated;
  // true: the host swaps in an older-dated version of the plug-in file and a person deletes its
  // copy, which the walk makes again; false: a person writes a copy now.
  bool byTheWalk;
  // The version the host swaps in bears the very time of the first (its time kept), with another
  // size: the archiver's own rule for such a copy is kept off for it.
  bool sameTime;
};

class DatedBefore : public ::testing::TestWithParam<DatedBeforeCase> {
 protected:
  void SetUp() override { ins.AddArchiver(); }

  Installation ins;
  const std::wstring plugin = ins.plugins + L"\\Vendor\\p.kvx";
  const std::wstring copy = ins.mirror + L"\\Vendor\\p.kvx";
};

// A copy dated before its entry was made by the walk or by a person: the update takes it, and no
// later proof puts the old entry back over it.
TEST_P(DatedBefore, ACopyDatedBeforeItsEntryReachesTheArchiveAndStays) {
  const DatedBeforeCase& c = GetParam();
  WriteFile(plugin, "version 2.0 as first backed up");
  const FILETIME firstDated = kvxtest::NowPlus(c.firstDated);
  kvxtest::SetWritten(plugin, firstDated);
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  const std::string current = c.byTheWalk ? "version 1.9, which the host swapped back in"
                                          : "a person's own version, written today";
  if (c.byTheWalk) {
    WriteFile(plugin, current);
    kvxtest::SetWritten(plugin, c.sameTime ? firstDated : kvxtest::NowPlus(-30 * 24 * 3600));
    ASSERT_TRUE(::DeleteFileW(copy.c_str()));
  } else {
    WriteFile(copy, current);
  }

  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);

  const std::string log = ins.Log(L"salvadex");
  EXPECT_EQ(ReadFile(copy), current) << log;
  EXPECT_EQ(kvxtest::ArchiveContents(ins.archive)[L"Vendor\\p.kvx"], current) << log;
  EXPECT_FALSE(Says(log, "put right from the archive")) << log;
  EXPECT_TRUE(Says(LastRun(log), "0 put right, 0 found wrong\r\n")) << log;
  kvxtest::ExpectSoundBackup(ins);
}

const DatedBeforeCase kDatedBefore[] = {
    {"OlderPlugInVersionCopiedByTheWalk", 0, true, false},
    {"SameDatedPlugInVersionCopiedByTheWalk", -30 * 24 * 3600, true, true},
    {"CopyWrittenNowForAnEntryDatedInTheFuture", 365ll * 24 * 3600, false, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, DatedBefore, ::testing::ValuesIn(kDatedBefore),
                         [](const ::testing::TestParamInfo<DatedBeforeCase>& info) {
                           return std::string(info.param.label);
                         });

// A damaged archive is rebuilt from the backup folder: a copy known wrong that cannot be put
// right never lends the fresh archive its bytes.
TEST(RebuildWithACopyKnownWrong, NeverRecordsItsBytes) {
  Installation ins;
  ins.AddArchiver();
  const std::wstring cut = L"A\\cut.kvx";
  const std::string original = PlugInBytes();
  WriteFile(ins.plugins + L"\\" + cut, original);
  WriteFile(ins.plugins + L"\\B\\damaged.kvx", std::string(4096, 'd'));
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  CutInHalf(ins.mirror + L"\\" + cut);
  const kvx::unique_hfile holder = HoldForReading(ins.mirror + L"\\" + cut);
  ASSERT_TRUE(holder.valid());
  kvxtest::FlipAByteOfTheMember(ins.archive, L"B\\damaged.kvx");

  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);

  const std::string log = ins.Log(L"salvadex");
  ASSERT_TRUE(HasLine(log, "before the rebuild, every copy is held against the damaged archive"))
      << log;
  EXPECT_TRUE(kvxtest::ArchiveTestsClean(ins.archive));
  const auto listing = kvxtest::ArchiveListing(ins.archive);
  const auto entry = listing.find(cut);
  if (entry != listing.end()) {
    EXPECT_EQ(entry->second, original.size()) << "the rebuild recorded the cut copy\n" << log;
  }
  EXPECT_EQ(listing.at(L"B\\damaged.kvx"), 4096u) << log;
  EXPECT_TRUE(Says(LastRun(log), " problems\r\n") && !Says(LastRun(log), ", 0 problems\r\n"))
      << LastRun(log);
}

}  // namespace

namespace {

// A full volume refuses the repair's extraction of a copy cut short, while the archive's update,
// which writes much less, fits: the cut copy stays out of it. Once there is room again, the next
// run puts it right.
TEST(FullVolumeWithACopyKnownWrong, LeavesItOutOfTheUpdate) {
  Installation ins;
  kvxtest::SmallVolume volume(ins.utils, "16m");
  if (!volume.mounted()) GTEST_SKIP() << "mounting a small volume needs root under Wine";
  ins.AddArchiver();
  ins.AddTool(L"Salvadex");
  const std::wstring cut = L"A\\cut.kvx";
  std::string original;
  while (original.size() < (1u << 20)) original += PlugInBytes();
  WriteFile(ins.plugins + L"\\" + cut, original);
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  CutInHalf(ins.mirror + L"\\" + cut);
  ASSERT_TRUE(volume.FillLeaving(256 * 1024));

  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);

  std::string log = ins.Log(L"salvadex");
  EXPECT_EQ(kvxtest::ArchiveListing(ins.archive).at(cut), original.size()) << log;
  EXPECT_TRUE(HasLine(
      log, Narrow(ins.mirror + L"\\" + cut) + " stays wrong: the archive's update leaves it out"))
      << log;
  EXPECT_FALSE(Says(LastRun(log), ", 0 problems\r\n")) << LastRun(log);

  volume.Unfill();
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  log = ins.Log(L"salvadex");
  EXPECT_TRUE(ReadFile(ins.mirror + L"\\" + cut) == original) << log;
  EXPECT_TRUE(kvxtest::ArchiveContents(ins.archive)[cut] == original) << log;
  kvxtest::ExpectSoundBackup(ins);
}

}  // namespace

namespace {

// The copies below `root` (names relative to it) that the first share of a round does not re-read.
std::vector<std::wstring> OutsideTheFirstShare(const std::wstring& root) {
  const auto sizes = kvxtest::SizesOf(root);
  unsigned long long bytes[salvadex::kBuckets] = {};
  unsigned long long total = 0;
  for (const auto& [name, size] : sizes) {
    bytes[salvadex::BucketOf(name)] += size;
    total += size;
  }
  const unsigned length = salvadex::ShareLength(bytes, 0, total);
  std::vector<std::wstring> outside;
  for (const auto& [name, size] : sizes) {
    if (salvadex::BucketOf(name) >= length) outside.push_back(name);
  }
  return outside;
}

// After a change of the UTC offset, every copy looks an hour newer than its entry in another
// tool's zip, and the archiver's update would take each: a copy gone bad with its size and times
// kept that this run's share does not re-read stays out of it until a run re-reads it.
TEST(DosTimeAnHourOff, ACopyNotReReadStaysOutOfTheUpdate) {
  Installation ins;
  ins.AddArchiver();
  for (int i = 0; i < 6; ++i) {
    const std::wstring name = ins.plugins + L"\\A\\f" + std::to_wstring(i) + L".kvx";
    if (kvxtest::MakeLargeFile(name, 1, true).empty()) GTEST_SKIP() << "no host here";
  }
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  ASSERT_TRUE(WriteDosTimeZip(ins, -1));
  const std::vector<std::wstring> outside = OutsideTheFirstShare(ins.mirror);
  ASSERT_FALSE(outside.empty());
  const std::wstring bad = outside.front();
  kvxtest::FlipAByte(ins.mirror + L"\\" + bad);
  // The round starts again, so that the share of the next run is the first share.
  ::DeleteFileW((ins.utils + L"\\salvadex.proof").c_str());

  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);

  const std::string log = ins.Log(L"salvadex");
  EXPECT_TRUE(HasLine(log, Narrow(ins.mirror + L"\\" + bad) +
                               " is left out of the update until a run re-reads it: its entry's "
                               "local time is an hour off (the UTC offset changed since)"))
      << log;
  const kvxtest::TempDir out;
  ASSERT_EQ(kvxtest::Run(kvxtest::Quoted(kvxtest::TestPath(L"KVX_ARCHIVER")) + L" x -y " +
                         kvxtest::Quoted(ins.archive) + L" -o" + kvxtest::Quoted(out.path()))
                .exitCode,
            0u);
  EXPECT_EQ(kvxtest::FileDigest(out / bad), kvxtest::FileDigest(ins.plugins + L"\\" + bad))
      << "the archive took the copy gone bad\n"
      << log;
  // Each copy left out is one of the run's problems, so its event is a Warning.
  EXPECT_TRUE(Says(LastRun(log), ", " + std::to_string(outside.size()) + " problems\r\n"))
      << outside.size() << " copies left out\n"
      << LastRun(log);
}

}  // namespace

namespace {

struct ListingCutCase {
  const char* label;
  // The uninstalled plug-in file whose copy is cut: listed before the entries behind it, so that
  // the proof has found it wrong when its listing is killed, or after them, so that it never saw
  // it.
  std::wstring name;
  bool seen;
};

class ListingCutShort : public ::testing::TestWithParam<ListingCutCase> {};

// Kills the archiver that lists the archive in `utils`, found by its command line and current
// folder and ended by its process id, once the listing `listing` holds `bytes` bytes.
// The pattern's bracket keeps the script from finding itself.
bool KillTheListing(const std::wstring& utils, const std::wstring& listing, int bytes) {
  // The paths stand in single quotes where they are used: the script holds no double quote, which
  // the command line to the host would take away.
  const std::string folder = "'" + kvxtest::HostPath(utils) + "'";
  const std::string file = "'" + kvxtest::HostPath(listing) + "'";
  return kvxtest::RunHostShell(
      "s=$(date +%s); p=; while [ -z $p ]; do for c in /proc/[0-9]*/cwd; do [ $c -ef " + folder +
      " ] || continue; q=${c#/proc/}; q=${q%/cwd}; tr '\\0' ' ' < /proc/$q/cmdline 2>/dev/null | "
      "grep -q -- ' l -sl[t] ' && p=$q; done; [ $(($(date +%s) - s)) -lt 120 ] || exit 1; done; "
      "while [ $(stat -c %s " +
      file + " 2>/dev/null || echo 0) -lt " + std::to_string(bytes) +
      " ]; do [ $(($(date +%s) - s)) -lt 240 ] || exit 1; done; kill -KILL $p");
}

// The archiver that lists the archive for the proof is killed (under Wine a killed process
// reports exit code 0, and a full volume cuts the listing as unseen): the only whole bytes of an
// uninstalled plug-in file are in the archive, its copy cut to half with its times kept. Whether
// or not the proof saw the copy before its listing gave out, the same run's update keeps the
// entry, and the next run puts the copy right.
TEST_P(ListingCutShort, TheUpdateNeverTakesACutCopyOverItsEntry) {
  const ListingCutCase& c = GetParam();
  Installation ins;
  ins.AddArchiver();
  const std::wstring& name = c.name;
  const std::string original = PlugInBytes();
  WriteFile(ins.plugins + L"\\" + name, original);
  // Enough entries between A and Z that the listing takes a while.
  if (!kvxtest::RunHostShell("cd '" + kvxtest::HostPath(ins.plugins) +
                             "' && for d in $(seq -w 0 99); do mkdir -p B/d$d && for f in "
                             "$(seq -w 0 99); do echo small $d $f > B/d$d/f$f.kvx; done; done")) {
    GTEST_SKIP() << "the host writes the small files; there is no host here";
  }
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  ASSERT_EQ(kvxtest::ArchiveListing(ins.archive).at(name), original.size());
  ASSERT_TRUE(::DeleteFileW((ins.plugins + L"\\" + name).c_str()));
  CutInHalf(ins.mirror + L"\\" + name);

  kvxtest::Process backup = ins.StartTool(L"Salvadex");
  const bool killed = KillTheListing(ins.utils, ins.utils + L"\\salvadex.restore.listing", 4000);
  ASSERT_TRUE(backup.Wait(300000));
  ASSERT_TRUE(killed) << "the listing was never seen";

  std::string log = ins.Log(L"salvadex");
  std::string lastRun = LastRun(log);
  ASSERT_TRUE(HasLine(lastRun,
                      "the archive's listing could not be read whole: the backup folder "
                      "was not held against it"))
      << lastRun;
  const std::string found = "the copy " + Narrow(ins.mirror + L"\\" + name) +
                            " holds 50000 bytes, the archive recorded 100000";
  ASSERT_EQ(HasLine(lastRun, found), c.seen) << lastRun;
  EXPECT_EQ(HasLine(lastRun, Narrow(ins.mirror + L"\\" + name) +
                                 " stays wrong: the archive's update leaves it out"),
            c.seen)
      << lastRun;
  // Every way it was cut, the run counts problems, so its event is never Information.
  EXPECT_TRUE(Says(lastRun, " problems\r\n") && !Says(lastRun, ", 0 problems\r\n")) << lastRun;
  EXPECT_EQ(kvxtest::ArchiveListing(ins.archive).at(name), original.size())
      << "the update took the cut copy\n"
      << lastRun;

  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  log = ins.Log(L"salvadex");
  lastRun = LastRun(log);
  EXPECT_TRUE(HasLine(lastRun, found)) << lastRun;
  EXPECT_TRUE(ReadFile(ins.mirror + L"\\" + name) == original) << lastRun;
  EXPECT_TRUE(kvxtest::ArchiveContents(ins.archive)[name] == original) << lastRun;
  EXPECT_TRUE(kvxtest::ArchiveTestsClean(ins.archive));
}

const ListingCutCase kListingCuts[] = {
    {"AfterTheCopyWasFoundWrong", L"A\\aaa.kvx", true},
    {"BeforeTheCopyWasListed", L"Z\\zzz.kvx", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, ListingCutShort, ::testing::ValuesIn(kListingCuts),
                         [](const ::testing::TestParamInfo<ListingCutCase>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
