// Plug-in files that another program holds without sharing while a backup runs, as antivirus,
// the search indexer or a sync client hold a file for a moment, or the host holds its own for
// good: end to end with the real programs, the real archiver and the file held by another
// process.
#include <gtest/gtest.h>

#include <string>

#include "support/archive.h"
#include "support/installation.h"

namespace {

using kvxtest::Files;
using kvxtest::HeldFile;
using kvxtest::Installation;
using kvxtest::Narrow;
using kvxtest::ReadFile;
using kvxtest::WriteFile;

class HeldFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ins.AddArchiver();
    for (const auto& file : plugins) WriteFile(ins.plugins + L"\\" + file.first, file.second);
  }

  std::string Log() const { return ReadFile(ins.utils + L"\\salvadex.log"); }

  // The seconds of "waited 1.234 s for another program to let go of <path>"; -1 when absent.
  double WaitedFor(const std::string& log, const std::wstring& path) const {
    const std::string tail = " s for another program to let go of " + Narrow(path) + "\r\n";
    const size_t at = log.find(tail);
    if (at == std::string::npos) return -1;
    const size_t from = log.rfind("waited ", at);
    return from == std::string::npos ? -1 : std::stod(log.substr(from + 7, at - from - 7));
  }

  Installation ins;
  const Files plugins{{L"A\\Held.kvx", "held by a scanner"},
                      {L"A\\Free.kvx", "free"},
                      {L"B\\Other.kvx", std::string(50, 'o')}};
  const std::wstring held = ins.plugins + L"\\A\\Held.kvx";
};

TEST_F(HeldFiles, AFileHeldForAMomentIsCopiedInTheSameRun) {
  HeldFile holder(held);
  ASSERT_TRUE(holder.held());
  kvxtest::Process backup = ins.StartTool(L"Salvadex");
  // The log names the plug-in folder just before the walk begins.
  ASSERT_TRUE(kvxtest::WaitUntil([&] {
    return kvxtest::FileExists(ins.utils + L"\\salvadex.log") &&
           Log().find("plug-in folder: ") != std::string::npos;
  }));
  ::Sleep(500);
  holder.Release();
  EXPECT_EQ(backup.ExitCode(), 0u);

  const std::string log = Log();
  EXPECT_EQ(kvxtest::Snapshot(ins.mirror), plugins) << log;
  EXPECT_EQ(kvxtest::ArchiveContents(ins.archive), plugins);
  EXPECT_EQ(log.find("could not copy"), std::string::npos) << log;
  EXPECT_NE(log.find("3 files selected, 3 copied, 0 already in the backup, 0 problems"),
            std::string::npos)
      << log;
  const double waited = WaitedFor(log, held);
  EXPECT_GT(waited, 0.2) << log;
  EXPECT_LT(waited, 2.0) << log;
}

TEST_F(HeldFiles, AFileHeldForGoodCostsTheRunNoMoreThanTheBound) {
  ULONGLONG heldRun = 0;
  {
    HeldFile holder(held);
    ASSERT_TRUE(holder.held());
    const ULONGLONG start = ::GetTickCount64();
    EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
    heldRun = ::GetTickCount64() - start;
  }
  const std::string first = Log();
  Files others = plugins;
  others.erase(L"A\\Held.kvx");
  EXPECT_EQ(kvxtest::Snapshot(ins.mirror), others) << first;
  EXPECT_EQ(kvxtest::ArchiveContents(ins.archive), others);
  EXPECT_TRUE(kvxtest::ArchiveTestsClean(ins.archive));
  // The wait, then the file passed over with the system's words, counted as a problem.
  const double waited = WaitedFor(first, held);
  EXPECT_GE(waited, 1.9) << first;
  EXPECT_LT(waited, 2.5) << first;
  const size_t notCopied = first.find("could not copy " + Narrow(held) + ": ");
  ASSERT_NE(notCopied, std::string::npos) << first;
  EXPECT_GT(notCopied, first.find(" for another program to let go of ")) << first;
  EXPECT_NE(first.find("(error 32)\r\n", notCopied), std::string::npos) << first;
  EXPECT_NE(first.find("3 files selected, 2 copied, 0 already in the backup, 1 problems"),
            std::string::npos)
      << first;

  // Let go, the next run copies it; it does about the same work, without the wait.
  const ULONGLONG start = ::GetTickCount64();
  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
  const ULONGLONG freeRun = ::GetTickCount64() - start;
  EXPECT_EQ(kvxtest::Snapshot(ins.mirror), plugins);
  EXPECT_EQ(kvxtest::ArchiveContents(ins.archive), plugins);
  std::printf("held for good: %.2f s, the next run %.2f s\n", heldRun / 1000.0, freeRun / 1000.0);
  EXPECT_LT(heldRun, freeRun + 2000 + 1500) << "the held file cost more than the bound";
}

// Restores that meet a file another program holds: a plug-in file it replaces, or a file that a
// restore cut short left in its extraction folder.
class HeldWhileRestoring : public ::testing::Test {
 protected:
  void SetUp() override {
    ins.AddArchiver();
    for (const auto& file : plugins) WriteFile(ins.plugins + L"\\" + file.first, file.second);
    ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
    for (const auto& file : plugins) WriteFile(ins.plugins + L"\\" + file.first, "updated");
  }

  std::string Log() const {
    const std::wstring log = ins.utils + L"\\devolvex.log";
    return kvxtest::FileExists(log) ? ReadFile(log) : std::string();
  }

  // True once the log shows that `step` (a part of the archiver's command line) has ended.
  bool Ended(const std::string& step) const {
    const std::string log = Log();
    const size_t at = log.find(step);
    return at != std::string::npos &&
           log.find("archiver ended with exit code", at) != std::string::npos;
  }

  Installation ins;
  const Files plugins{{L"A\\Held.kvx", "held as backed up"}, {L"A\\Free.kvx", "free"}};
  const std::wstring held = ins.plugins + L"\\A\\Held.kvx";
  const std::wstring leftover = ins.utils + L"\\salvadex.restore\\A\\left by a killed run.kvx";
};

TEST_F(HeldWhileRestoring, APlugInFileHeldForAMomentIsPutBackInTheSameRun) {
  HeldFile holder(held);
  ASSERT_TRUE(holder.held());
  kvxtest::Process restore = ins.StartTool(L"Devolvex");
  // The files are put back as soon as the extraction has ended: it meets the file held. Beside
  // the heaviest tests a wineserver they keep busy slows every start: the wait allows for it.
  ASSERT_TRUE(kvxtest::WaitUntil([&] { return Ended(" x -r- -spd -y "); }, 300000));
  ::Sleep(500);
  holder.Release();
  EXPECT_EQ(restore.ExitCode(), 0u);

  const std::string log = Log();
  EXPECT_EQ(kvxtest::Snapshot(ins.plugins), plugins) << log;
  EXPECT_EQ(log.find("could not put back"), std::string::npos) << log;
  EXPECT_NE(log.find(" s for another program to let go of " + Narrow(held)), std::string::npos)
      << log;
  EXPECT_NE(log.find("restored 2 files into " + Narrow(ins.plugins) + ", 0 could not be put back"),
            std::string::npos)
      << log;
}

TEST_F(HeldWhileRestoring, AFileHeldInTheExtractionFolderDoesNotStopTheRestore) {
  WriteFile(leftover, "left by a killed run");
  {
    HeldFile holder(leftover);
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);

    const std::string log = Log();
    EXPECT_EQ(kvxtest::Snapshot(ins.plugins), plugins) << log;
    EXPECT_NE(log.find("could not clear " + Narrow(ins.utils) + "\\salvadex.restore: "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(": extracting into " + Narrow(ins.utils) + "\\salvadex.restore2 instead"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("nothing is restored"), std::string::npos) << log;
    EXPECT_FALSE(kvxtest::IsFolder(ins.utils + L"\\salvadex.restore2"));
  }
  // Let go, the next restore clears what was left.
  EXPECT_EQ(ins.RunTool(L"Devolvex"), 0u);
  EXPECT_FALSE(kvxtest::IsFolder(ins.utils + L"\\salvadex.restore"));
  EXPECT_EQ(kvxtest::Snapshot(ins.plugins), plugins);
}

TEST_F(HeldWhileRestoring, AFileHeldForAMomentInTheExtractionFolderIsWaitedFor) {
  WriteFile(leftover, "left by a killed run");
  HeldFile holder(leftover);
  ASSERT_TRUE(holder.held());
  const size_t logged = Log().size();
  kvxtest::Process restore = ins.StartTool(L"Devolvex");
  // The folder is cleared first of all, once the run has begun its log.
  ASSERT_TRUE(kvxtest::WaitUntil([&] {
    const std::string log = Log();
    return log.size() > logged && log.find(" started", logged) != std::string::npos;
  }));
  ::Sleep(500);
  holder.Release();
  EXPECT_EQ(restore.ExitCode(), 0u);

  const std::string log = Log();
  EXPECT_EQ(kvxtest::Snapshot(ins.plugins), plugins) << log;
  EXPECT_EQ(log.find("could not clear"), std::string::npos) << log;
  EXPECT_EQ(log.find("salvadex.restore2"), std::string::npos) << log;
  EXPECT_FALSE(kvxtest::IsFolder(ins.utils + L"\\salvadex.restore"));
}

}  // namespace
