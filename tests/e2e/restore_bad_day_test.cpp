// Restores on the days the archiver's own word cannot be trusted, end to end with the real
// programs and the real 7za: its extraction killed half way, a volume too full for what it
// extracts or for the archive's listing, an archive whose data is gone beside the one an update
// kept, a file that cannot be replaced. What must hold every time: each plug-in file is as it was
// or as backed up, whole; what can be put back is; the log gives each file's reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.h"
#include "support/archive.h"
#include "support/installation.h"

namespace {

using kvxtest::DigestsOf;
using kvxtest::FileDigest;
using kvxtest::FileExists;
using kvxtest::Installation;
using kvxtest::Narrow;
using kvxtest::ReadFile;
using kvxtest::Says;
using kvxtest::WriteFile;

// The system's own words for an error, as the tools quote them.
std::string SystemWords(DWORD error) {
  const std::string text = Narrow(kvx::ErrorText(error));
  return text.substr(0, text.rfind(" (error "));
}

// `size` bytes that do not compress, different for each `seed`.
std::string Noise(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned state = seed * 2654435761u + 1;
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  return bytes;
}

// Zeroes the data of every member of the zip `archive`, as a power cut that kept the archive's
// directory but not its data leaves it: its listing still reads, no member extracts whole.
void ZeroTheData(const std::wstring& archive) {
  std::string zip = ReadFile(archive);
  const auto le = [&zip](size_t at, int bytes) {
    size_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
      value = value << 8 | static_cast<unsigned char>(zip.at(at + static_cast<size_t>(i)));
    }
    return value;
  };
  size_t zeroed = 0;
  for (size_t at = zip.find("PK\x03\x04"); at != std::string::npos;
       at = zip.find("PK\x03\x04", at + 4)) {
    const size_t data = at + 30 + le(at + 26, 2) + le(at + 28, 2);
    const size_t size = le(at + 18, 4);
    std::fill(zip.begin() + static_cast<std::ptrdiff_t>(data),
              zip.begin() + static_cast<std::ptrdiff_t>(data + size), '\0');
    zeroed += size;
  }
  ASSERT_GT(zeroed, 0u);
  WriteFile(archive, zip);
}

// The part of a tool's log that a run wrote after `before` bytes.
std::string Since(const Installation& ins, size_t before) {
  return ins.Log(L"devolvex").substr(before);
}

// A 150 MB plug-in file backed up, then changed; the restore's 7za killed by its process id once
// it has written some 20 MB of that file (it sets the file's length first, so the rest is zeros,
// and under Wine a killed process ends with exit code 0). The cut file never reaches the plug-in
// tree: the extraction is not called clean, the file fails the check here, and the archive gives
// it whole once more.
TEST(RestoreBadDayHeavy, AnExtractionKilledHalfWayPutsNoCutFileBack) {
  Installation ins;
  ins.AddArchiver();
  ins.AddTool(L"Devolvex");
  const std::wstring large = ins.plugins + L"\\Big\\large.kvx";
  const std::wstring small = ins.plugins + L"\\A\\small.kvx";
  if (kvxtest::MakeLargeFile(large, 150, true).empty()) GTEST_SKIP() << "the host makes it";
  WriteFile(small, "small as backed up");
  ASSERT_EQ(ins.RunTool(L"Salvadex", L"", 600000), 0u);
  const std::string backedUp = FileDigest(large);
  ASSERT_FALSE(kvxtest::MakeLargeFile(large, 150, true).empty());
  WriteFile(small, "small as the update left it");
  const std::string changed = FileDigest(large);
  ASSERT_NE(changed, backedUp);

  kvxtest::Process restore = ins.StartTool(L"Devolvex");
  const std::wstring extracted = ins.utils + L"\\salvadex.restore\\Big\\large.kvx";
  ASSERT_TRUE(kvxtest::WaitUntil([&] { return FileExists(extracted); }, 300000))
      << "the archiver never began the file";
  const std::string written = "du -k '" + kvxtest::HostPath(extracted) + "' | cut -f1";
  ASSERT_TRUE(kvxtest::SignalPrograms(ins.utils, L"7za.exe", "KILL",
                                      "i=0; while [ $(" + written +
                                          ") -lt 20480 ]; do i=$((i + 1)); [ $i -lt 3000 ] || "
                                          "exit 1; sleep 0.02; done"))
      << "the archiver was not killed half way";
  EXPECT_EQ(restore.ExitCode(600000), 0u);

  const std::string log = ins.Log(L"devolvex");
  const std::string now = FileDigest(large);
  EXPECT_TRUE(now == backedUp || now == changed) << "a file neither as it was nor as backed up\n"
                                                 << log;
  EXPECT_EQ(now, backedUp) << log;
  EXPECT_EQ(ReadFile(small), "small as backed up") << log;
  // The killed extraction is not called clean: its account is not an information.
  const size_t killed = log.find("the extraction did not end clean");
  ASSERT_NE(killed, std::string::npos) << log;
  EXPECT_FALSE(Says(log.substr(0, killed), "came out of a clean extraction")) << log;
  EXPECT_TRUE(Says(log.substr(killed),
                   "1 file that came out matched its entry's size and "
                   "CRC-32, checked here; 1 did not"))
      << log;
  EXPECT_TRUE(Says(log,
                   "the 1 file it left that fits in the volume's free room is extracted "
                   "again"))
      << log;
  EXPECT_FALSE(kvxtest::IsFolder(ins.utils + L"\\salvadex.restore"));
}

// Room for the small files but not the big one: the archiver stops on the big one and leaves it
// cut. That file goes at once; the small ones it never reached are extracted again and put back;
// the big one stays as it was, for want of room, said as such. A second restore on the same full
// volume does no worse.
TEST(RestoreBadDay, OnAFullVolumeWhatFitsIsPutBackRunAfterRun) {
  kvxtest::TempDir base;
  kvxtest::SmallVolume volume(base.path(), "48m");
  if (!volume.mounted()) GTEST_SKIP() << "mounting a small volume takes root under Wine";
  Installation ins(L"My App", L"Utils", base.path());
  ins.AddArchiver();
  ins.AddTool(L"Devolvex");
  const std::wstring big = ins.plugins + L"\\A\\Big.kvx";
  const std::vector<std::wstring> smalls{L"B\\1.kvx", L"B\\2.kvx", L"B\\3.kvx"};
  ASSERT_FALSE(kvxtest::MakeLargeFile(big, 10, true).empty());
  for (unsigned i = 0; i < smalls.size(); ++i) {
    WriteFile(ins.plugins + L"\\" + smalls[i], Noise(100000, i));
  }
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  const std::map<std::wstring, std::string> backedUp = DigestsOf(ins.plugins);
  ASSERT_FALSE(kvxtest::MakeLargeFile(big, 10, true).empty());
  for (unsigned i = 0; i < smalls.size(); ++i) {
    WriteFile(ins.plugins + L"\\" + smalls[i], Noise(100000, 10 + i));
  }
  const std::string bigChanged = FileDigest(big);
  ASSERT_TRUE(volume.FillLeaving(6 << 20));

  for (const int run : {1, 2}) {
    SCOPED_TRACE("restore " + std::to_string(run));
    const size_t before =
        FileExists(ins.utils + L"\\devolvex.log") ? ins.Log(L"devolvex").size() : 0;
    EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);
    const std::string log = Since(ins, before);
    for (const std::wstring& name : smalls) {
      EXPECT_EQ(FileDigest(ins.plugins + L"\\" + name), backedUp.at(name)) << Narrow(name) << log;
      EXPECT_FALSE(Says(log, Narrow(name) + " did not come out of the archive under its own name"))
          << log;
    }
    EXPECT_EQ(FileDigest(big), bigChanged) << "there was no room for it\n" << log;
    EXPECT_TRUE(Says(log, "A\\Big.kvx is not extracted again: it needs ")) << log;
    EXPECT_TRUE(
        Says(log, "could not put back " + Narrow(big) + ": " + SystemWords(ERROR_DISK_FULL)))
        << log;
    EXPECT_TRUE(
        Says(log, "restored 3 files into " + Narrow(ins.plugins) + ", 1 could not be put back"))
        << log;
    EXPECT_FALSE(kvxtest::IsFolder(ins.utils + L"\\salvadex.restore")) << log;
  }
}

std::wstring PlugIn(const Installation& ins, int i) {
  return ins.plugins + L"\\Set " + std::to_wstring(i % 10) + L"\\plug-in number " +
         std::to_wstring(i) + L".kvx";
}

// A volume too full for the listing's scratch file: the listing is read once more through the
// pipe, held in memory, and every check stands: a copy in the backup folder that holds bytes the
// archive does not record never reaches a plug-in file; the archive, whole, gives every file.
TEST(RestoreBadDay, AListingWithNoRoomOnTheDiskIsReadThroughThePipe) {
  Installation ins;
  kvxtest::SmallVolume volume(ins.utils, "16m");
  if (!volume.mounted()) GTEST_SKIP() << "mounting a small volume takes root under Wine";
  ins.AddArchiver();
  ins.AddTool(L"Salvadex");
  ins.AddTool(L"Devolvex");
  for (int i = 0; i < 300; ++i) WriteFile(PlugIn(ins, i), "backed up " + std::to_string(i));
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  const std::vector<int> changed{0, 70, 140, 210, 280};
  for (const int i : changed) WriteFile(PlugIn(ins, i), "damaged since");
  // Bytes the archive does not record, in the backup folder's copy of one of them.
  const std::wstring handChanged = ins.mirror + L"\\Set 0\\plug-in number 70.kvx";
  WriteFile(handChanged, "changed by hand");
  ASSERT_TRUE(volume.FillLeaving(64 * 1024));

  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);

  const std::string log = ins.Log(L"devolvex");
  EXPECT_TRUE(Says(log, "the archiver's output could not be written whole into ")) << log;
  EXPECT_TRUE(Says(log, "is read again through the pipe, held in memory")) << log;
  EXPECT_FALSE(Says(log, "put back unchecked")) << log;
  for (const int i : changed) {
    EXPECT_EQ(ReadFile(PlugIn(ins, i)), "backed up " + std::to_string(i)) << log;
  }
  EXPECT_TRUE(
      Says(log, "restored 300 files into " + Narrow(ins.plugins) + ", 0 could not be put back"))
      << log;
}

// salvadex.zip whose directory survived a power cut but whose data is zeros, beside the archive
// an update kept, whole; one file only the archives hold (its copy in the backup folder gone).
// Each file the archive cannot give whole comes from the kept archive, checked, before the backup
// folder is asked; the account says which archive served.
TEST(RestoreBadDay, WhatTheArchiveCannotGiveWholeComesFromTheKeptArchive) {
  Installation ins;
  ins.AddArchiver();
  const std::vector<std::wstring> names{L"A\\One.kvx", L"A\\Two.kvx", L"B\\Only the archives.kvx"};
  for (unsigned i = 0; i < names.size(); ++i) {
    WriteFile(ins.plugins + L"\\" + names[i], Narrow(names[i]) + " backed up " + Noise(2000, i));
  }
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  const std::map<std::wstring, std::string> backedUp = DigestsOf(ins.plugins);
  const std::wstring kept = ins.utils + L"\\salvadex.kept.zip";
  ASSERT_TRUE(::CopyFileW(ins.archive.c_str(), kept.c_str(), TRUE));
  ZeroTheData(ins.archive);
  if (HasFatalFailure()) return;
  ASSERT_EQ(kvxtest::ArchiveListing(ins.archive).size(), names.size()) << "the directory is gone";
  ASSERT_TRUE(::DeleteFileW((ins.mirror + L"\\B\\Only the archives.kvx").c_str()));
  for (const std::wstring& name : names) WriteFile(ins.plugins + L"\\" + name, "changed since");

  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);

  const std::string log = ins.Log(L"devolvex");
  EXPECT_EQ(DigestsOf(ins.plugins), backedUp) << log;
  EXPECT_FALSE(Says(log, "the backup folder has no copy")) << log;
  EXPECT_TRUE(Says(log, "3 files came from " + Narrow(kept) + ": " + Narrow(ins.archive) +
                            " could not give them whole"))
      << log;
  EXPECT_TRUE(
      Says(log, "restored 3 files into " + Narrow(ins.plugins) + ", 0 could not be put back"))
      << log;
  EXPECT_TRUE(FileExists(kept)) << "a restore only reads it";
}

// A plug-in file that cannot be replaced (a folder with something in it stands in its place):
// the log says the rename was refused, not that another program held it; counts agree in number.
TEST(RestoreBadDay, AFileThatCannotBeReplacedIsSaidAsRefused) {
  Installation ins;
  ins.AddArchiver();
  WriteFile(ins.plugins + L"\\A\\Free.kvx", "free backed up");
  WriteFile(ins.plugins + L"\\A\\Blocked.kvx", "blocked backed up");
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  WriteFile(ins.plugins + L"\\A\\Free.kvx", "changed since");
  const std::wstring blocked = ins.plugins + L"\\A\\Blocked.kvx";
  ASSERT_TRUE(::DeleteFileW(blocked.c_str()));
  WriteFile(blocked + L"\\inside.txt", "in the way");

  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);

  const std::string log = ins.Log(L"devolvex");
  EXPECT_EQ(ReadFile(ins.plugins + L"\\A\\Free.kvx"), "free backed up") << log;
  EXPECT_FALSE(Says(log, "for another program to let go of " + Narrow(blocked))) << log;
  EXPECT_TRUE(Says(log, "could not put back " + Narrow(blocked) + ": ")) << log;
  EXPECT_TRUE(Says(log, "tried " + Narrow(blocked) + " again for ")) << log;
  EXPECT_TRUE(Says(log, ": access was denied")) << log;
  EXPECT_TRUE(
      Says(log, "restored 1 file into " + Narrow(ins.plugins) + ", 1 could not be put back"))
      << log;
}

}  // namespace
