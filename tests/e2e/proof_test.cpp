// The backup folder and the archive held against each other, end to end with the real programs
// and the real archiver: a copy gone wrong without a sign (a byte flipped or the file cut short
// with its times kept, a copy gone) is found and put right from the archive, a copy a person
// replaced is left for the update, a rebuild of a damaged archive keeps what it still holds, and
// the round of re-reading keeps its place whatever its state file meets, or says it cannot.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "backup/prove.h"
#include "support/archive.h"
#include "support/file_changes.h"
#include "support/installation.h"

namespace {

using kvxtest::CutInHalf;
using kvxtest::FileExists;
using kvxtest::FlipAByte;
using kvxtest::HasLine;
using kvxtest::HeldFile;
using kvxtest::Installation;
using kvxtest::Narrow;
using kvxtest::ReadFile;
using kvxtest::Says;
using kvxtest::WriteFile;

// The proof's closing line of the last run in `log`: "N copies re-read", or -1.
long CopiesRereadByTheLastRun(const std::string& log) {
  const std::string before = " entries of the archive held against the backup folder, ";
  const size_t line = log.rfind(before);
  if (line == std::string::npos) return -1;
  return std::stol(log.substr(line + before.size()));
}

class ProofTest : public ::testing::Test {
 protected:
  void SetUp() override { ins.AddArchiver(); }

  // Random plug-in files of a megabyte each: more than a run re-reads whole, so each run reads
  // only its share of them.
  std::vector<std::wstring> MakePlugIns(int count, const std::wstring& folder = L"A") {
    std::vector<std::wstring> names;
    for (int i = 0; i < count; ++i) {
      const std::wstring name =
          folder + (i % 2 ? L"\\B\\" : L"\\") + L"f" + std::to_wstring(i) + L".kvx";
      if (kvxtest::MakeLargeFile(ins.plugins + L"\\" + name, 1, true).empty()) return {};
      names.push_back(name);
    }
    return names;
  }

  std::wstring Plugin(const std::wstring& name) const { return ins.plugins + L"\\" + name; }
  std::wstring Copy(const std::wstring& name) const { return ins.mirror + L"\\" + name; }

  Installation ins;
};

TEST_F(ProofTest, ACopyGoneBadIsPutRightWithinARoundAndARestoreThenHasIt) {
  const std::vector<std::wstring> names = MakePlugIns(6);
  if (names.empty()) GTEST_SKIP() << "the host makes the files; there is no host here";
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  const std::wstring bad = names[0];
  const std::string original = kvxtest::FileDigest(Plugin(bad));
  FlipAByte(Copy(bad));
  ASSERT_NE(kvxtest::FileDigest(Copy(bad)), original);

  int runs = 0;
  while (kvxtest::FileDigest(Copy(bad)) != original && runs < salvadex::kRoundRuns) {
    ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
    ++runs;
    const long reread = CopiesRereadByTheLastRun(ins.Log(L"salvadex"));
    EXPECT_GE(reread, 1) << ins.Log(L"salvadex");
    EXPECT_LT(reread, 6) << "a folder of 6 MB is re-read a share at a time";
  }
  ASSERT_EQ(kvxtest::FileDigest(Copy(bad)), original) << "not put right in " << runs << " runs\n"
                                                      << ins.Log(L"salvadex");
  const std::string log = ins.Log(L"salvadex");
  EXPECT_TRUE(Says(log, "the copy " + Narrow(Copy(bad)) + " differs from what the archive "))
      << log;
  EXPECT_TRUE(HasLine(log, Narrow(Copy(bad)) + " put right from the archive")) << log;
  EXPECT_TRUE(Says(log, "1 put right, 1 found wrong\r\n")) << log;
  EXPECT_TRUE(kvxtest::ArchiveTestsClean(ins.archive));

  // Months later the archive's entry is damaged and the host's update changes the plug-in file:
  // the restore puts back the copy, which now holds what the archive recorded.
  kvxtest::FlipAByteOfTheMember(ins.archive, bad);
  WriteFile(Plugin(bad), "the host's update");
  ASSERT_EQ(ins.RunTool(L"Devolvex"), 0u);
  EXPECT_EQ(kvxtest::FileDigest(Plugin(bad)), original) << ins.Log(L"devolvex");
}

TEST_F(ProofTest, ACopyCutShortWithItsTimesKeptIsFoundByItsSizeOnTheNextRun) {
  const std::vector<std::wstring> names = MakePlugIns(6);
  if (names.empty()) GTEST_SKIP() << "the host makes the files; there is no host here";
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  const std::wstring cut = names[3];
  CutInHalf(Copy(cut));

  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);

  const std::string log = ins.Log(L"salvadex");
  EXPECT_EQ(kvxtest::FileDigest(Copy(cut)), kvxtest::FileDigest(Plugin(cut))) << log;
  EXPECT_TRUE(HasLine(
      log, "the copy " + Narrow(Copy(cut)) + " holds 524291 bytes, the archive recorded 1048583"))
      << log;
  // The update never took the cut bytes: the archive holds the whole file.
  EXPECT_EQ(kvxtest::ArchiveListing(ins.archive).at(cut), kvxtest::FileSize(Plugin(cut)));
  kvxtest::ExpectSoundBackup(ins);
}

// Letters outside the BMP, a case pair among them (U+10400 and U+10428), reach the archiver's
// list whole: each copy is put right, and so is a plain one beside them.
TEST_F(ProofTest, CopiesNamedOutsideTheBmpArePutRight) {
  const std::vector<std::wstring> names = {L"\U00010400.kvx", L"\U00010428.kvx",
                                           L"A\\\U00010401\\b.kvx", L"T.KVX"};
  for (const std::wstring& name : names) WriteFile(Plugin(name), "backed up " + Narrow(name));
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  for (const std::wstring& name : names) CutInHalf(Copy(name));

  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);

  const std::string log = ins.Log(L"salvadex");
  for (const std::wstring& name : names) {
    EXPECT_EQ(ReadFile(Copy(name)), ReadFile(Plugin(name))) << Narrow(name) << "\n" << log;
    EXPECT_TRUE(HasLine(log, Narrow(Copy(name)) + " put right from the archive")) << log;
  }
  kvxtest::ExpectSoundBackup(ins);
}

TEST_F(ProofTest, ACopyGoneComesBackFromThePlugInFileOrElseFromTheArchive) {
  WriteFile(Plugin(L"A\\kept.kvx"), "still in the plug-in tree");
  WriteFile(Plugin(L"A\\removed.kvx"), "removed by the host's update");
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  ASSERT_TRUE(::DeleteFileW(Copy(L"A\\kept.kvx").c_str()));
  ASSERT_TRUE(::DeleteFileW(Copy(L"A\\removed.kvx").c_str()));
  ASSERT_TRUE(::DeleteFileW(Plugin(L"A\\removed.kvx").c_str()));

  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);

  const std::string log = ins.Log(L"salvadex");
  EXPECT_EQ(ReadFile(Copy(L"A\\removed.kvx")), "removed by the host's update") << log;
  EXPECT_EQ(ReadFile(Copy(L"A\\kept.kvx")), "still in the plug-in tree") << log;
  EXPECT_TRUE(HasLine(log, "the copy " + Narrow(Copy(L"A\\kept.kvx")) +
                               " is gone: its plug-in file " + Narrow(Plugin(L"A\\kept.kvx")) +
                               " is copied again"))
      << log;
  EXPECT_TRUE(HasLine(log, Narrow(Copy(L"A\\removed.kvx")) + " put right from the archive")) << log;
  kvxtest::ExpectSoundBackup(ins);
}

TEST_F(ProofTest, ACopyAPersonReplacedWithANewerOneIsLeftForTheUpdate) {
  WriteFile(Plugin(L"A\\a.kvx"), "as backed up");
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  // Written an hour after the archive's entry: newer by any clock's slack.
  WriteFile(Copy(L"A\\a.kvx"), "a person's own version, longer");
  {
    const kvx::unique_hfile file(::CreateFileW(Copy(L"A\\a.kvx").c_str(), FILE_WRITE_ATTRIBUTES, 0,
                                               nullptr, OPEN_EXISTING, 0, nullptr));
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER later{{now.dwLowDateTime, now.dwHighDateTime}};
    later.QuadPart += 3600ull * 10'000'000;
    const FILETIME written{later.LowPart, later.HighPart};
    ASSERT_TRUE(::SetFileTime(file.get(), nullptr, nullptr, &written));
  }

  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);

  const std::string log = ins.Log(L"salvadex");
  EXPECT_EQ(ReadFile(Copy(L"A\\a.kvx")), "a person's own version, longer") << log;
  EXPECT_TRUE(
      HasLine(log, "the copy " + Narrow(Copy(L"A\\a.kvx")) +
                       " differs from the archive's entry but is newer: the update takes it"))
      << log;
  EXPECT_TRUE(Says(log, "0 put right, 0 found wrong\r\n")) << log;
  kvxtest::ExpectSoundBackup(ins);
  EXPECT_EQ(kvxtest::ArchiveListing(ins.archive).at(L"A\\a.kvx"),
            std::string("a person's own version, longer").size());
}

TEST_F(ProofTest, ACopyWhoseEntryIsDamagedTooStaysAsItIsAndIsCountedAProblem) {
  WriteFile(Plugin(L"A\\both.kvx"), std::string(4096, 'b'));
  WriteFile(Plugin(L"A\\fine.kvx"), "fine");
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  FlipAByte(Copy(L"A\\both.kvx"));
  const std::string wrong = ReadFile(Copy(L"A\\both.kvx"));
  kvxtest::FlipAByteOfTheMember(ins.archive, L"A\\both.kvx");

  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);

  const std::string log = ins.Log(L"salvadex");
  EXPECT_TRUE(HasLine(log, "the archiver could not extract " + Narrow(Copy(L"A\\both.kvx")) +
                               " whole: the copy stays as it is"))
      << log;
  EXPECT_EQ(ReadFile(Copy(L"A\\both.kvx")), wrong) << "no half-checked bytes over the copy";
  EXPECT_FALSE(Says(log, "put right from the archive")) << log;
  const std::string lastRun = log.substr(log.rfind("plug-in folder: "));
  EXPECT_TRUE(Says(lastRun, ", 1 problems\r\n")) << lastRun;
  EXPECT_FALSE(FileExists(ins.utils + L"\\salvadex.partial"));
}

// The files below `root` (names relative to it) whose copies the first share of a round does not
// re-read: only a rebuild's proof can find them wrong.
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
    if (salvadex::BucketOf(name) >= length && size > 1000) outside.push_back(name);
  }
  return outside;
}

TEST_F(ProofTest, ARebuildOfADamagedArchiveKeepsWhatTheArchiveStillHolds) {
  const std::vector<std::wstring> names = MakePlugIns(6);
  if (names.empty()) GTEST_SKIP() << "the host makes the files; there is no host here";
  const std::wstring gone = L"A\\gone.kvx";
  WriteFile(Plugin(gone), "only the archive keeps this");
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  // A copy gone bad that this run's share does not re-read, an entry whose copy and plug-in
  // file are gone, and another entry of the archive damaged.
  const std::vector<std::wstring> outside = OutsideTheFirstShare(ins.mirror);
  ASSERT_GE(outside.size(), 2u);
  const std::wstring bad = outside[0];
  const std::wstring damaged = outside[1];
  const std::string original = kvxtest::FileDigest(Plugin(bad));
  FlipAByte(Copy(bad));
  ASSERT_TRUE(::DeleteFileW(Copy(gone).c_str()));
  ASSERT_TRUE(::DeleteFileW(Plugin(gone).c_str()));
  // The round starts again, so that the share of the next run is the first share.
  ::DeleteFileW((ins.utils + L"\\salvadex.proof").c_str());
  ASSERT_FALSE(FileExists(ins.utils + L"\\salvadex.proof"));
  kvxtest::FlipAByteOfTheMember(ins.archive, damaged);

  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);

  const std::string log = ins.Log(L"salvadex");
  EXPECT_TRUE(HasLine(log, "before the rebuild, every copy is held against the damaged archive"))
      << log;
  EXPECT_EQ(kvxtest::FileDigest(Copy(bad)), original) << log;
  // Put right by the rebuild's proof: the run's share never re-read it.
  const size_t rebuild = log.rfind("before the rebuild");
  const size_t putRight = log.rfind(Narrow(Copy(bad)) + " put right from the archive");
  EXPECT_TRUE(rebuild != std::string::npos && putRight != std::string::npos && rebuild < putRight)
      << log;
  EXPECT_EQ(ReadFile(Copy(gone)), "only the archive keeps this") << log;
  // The fresh archive records the right bytes, and the entry only the old one held.
  const auto contents = kvxtest::ArchiveContents(ins.archive);
  EXPECT_TRUE(contents.at(bad) == ReadFile(Plugin(bad)));
  ASSERT_EQ(contents.count(gone), 1u);
  kvxtest::ExpectSoundBackup(ins);

  // And a restore puts nothing wrong over the plug-in file.
  WriteFile(Plugin(bad), "the host's update");
  ASSERT_EQ(ins.RunTool(L"Devolvex"), 0u);
  EXPECT_EQ(kvxtest::FileDigest(Plugin(bad)), original) << ins.Log(L"devolvex");
}

// Six copies of a megabyte, each run re-reading one of them, all gone bad with their times kept
// after a backup that left the round's state file in place: any kRoundRuns backups in a row put
// every one right, whatever the state file meets meanwhile.
class RoundTest : public ProofTest {
 protected:
  void SetUp() override {
    ProofTest::SetUp();
    names = MakePlugIns(6);
    if (names.empty()) GTEST_SKIP() << "the host makes the files; there is no host here";
    // The first backup makes the archive; the second proves the backup folder against it.
    ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
    ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
    ASSERT_TRUE(FileExists(state)) << ins.Log(L"salvadex");
    for (const std::wstring& name : names) {
      originals[name] = kvxtest::FileDigest(Plugin(name));
      FlipAByte(Copy(name));
    }
  }

  // Runs a backup; what its run wrote into the log.
  std::string RunBackup() {
    const size_t before = ins.Log(L"salvadex").size();
    EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
    return ins.Log(L"salvadex").substr(before);
  }

  std::vector<std::wstring> StillWrong() const {
    std::vector<std::wstring> wrong;
    for (const std::wstring& name : names) {
      if (kvxtest::FileDigest(Copy(name)) != originals.at(name)) wrong.push_back(name);
    }
    return wrong;
  }

  std::vector<std::wstring> names;
  std::map<std::wstring, std::string> originals;
  const std::wstring state = ins.utils + L"\\salvadex.proof";
  const std::wstring spare = ins.utils + L"\\salvadex.proof2";
};

// The problems a backup's run counted, from its walk's line; -1 when it has none.
long ProblemsOf(const std::string& run) {
  const size_t walk = run.rfind(" already in the backup, ");
  if (walk == std::string::npos) return -1;
  return std::stol(run.substr(walk + std::string(" already in the backup, ").size()));
}

// A line of a run's log: what it starts with (after its time stamp) and how it ends, with {state}
// and {spare} for the state file's path and its second name's.
struct Said {
  std::string starts;
  std::string ends;
};

// What the state file meets after the backup, and what each run says of it.
struct StateFault {
  const char* name;
  // Does it to the state file; a holder returned holds it until the fault is taken away.
  std::function<std::unique_ptr<HeldFile>(const std::wstring& state)> meet;
  std::vector<Said> firstRunSays;  // the first run after it
  long firstProblems;
  std::vector<Said> laterRunsSay;  // every later run while it stands; none: not a word
  long laterProblems;
  bool movesOn = true;  // the round moves on while the fault stands
};

void PrintTo(const StateFault& fault, std::ostream* out) { *out << fault.name; }

const Said kStartsAgainHeld{"could not read where the round of re-reading stands from {state}: ",
                            "(error 32): the round starts again"};
const Said kNotKeptHeld{"could not keep where the round of re-reading stands in {state}: ",
                        "(error 5)"};
const Said kNotKeptFolder{"could not keep where the round of re-reading stands in {state}: ",
                          "a folder holds its name"};
const Said kSpareNotKeptFolder{"could not keep where the round of re-reading stands in {spare}: ",
                               "a folder holds its name"};
const Said kStays{"the round of re-reading did not move on: ",
                  "the next run starts where it was last kept"};
const Said kKeptBeside{"where the round of re-reading stands is kept in {spare} instead", ""};
const Said kGarbled{"{state} does not say where the round of re-reading stands: ",
                    "the round starts again"};

const StateFault kStateFaults[] = {
    {"AFolder",
     [](const std::wstring& state) {
       ::DeleteFileW(state.c_str());
       kvxtest::MakeFolders(state);
       return std::unique_ptr<HeldFile>();
     },
     {{"could not read where the round of re-reading stands from {state}: ",
       "a folder holds its name: the round starts again"},
      kNotKeptFolder,
      kKeptBeside},
     2,
     {kNotKeptFolder, kKeptBeside},
     1},
    {"HeldSharingNothing",
     [](const std::wstring& state) { return std::make_unique<HeldFile>(state); },
     {kStartsAgainHeld, kNotKeptHeld, kKeptBeside},
     2,
     {kNotKeptHeld, kKeptBeside},
     1},
    {"HeldSharingReads",
     [](const std::wstring& state) { return std::make_unique<HeldFile>(state, FILE_SHARE_READ); },
     {kNotKeptHeld, kKeptBeside},
     1,
     {kNotKeptHeld, kKeptBeside},
     1},
    {"BothNamesFolders",
     [](const std::wstring& state) {
       ::DeleteFileW(state.c_str());
       kvxtest::MakeFolders(state);
       kvxtest::MakeFolders(state + L"2");
       return std::unique_ptr<HeldFile>();
     },
     {{"could not read where the round of re-reading stands from {state}: ",
       "a folder holds its name: the round starts again"},
      {"could not read where the round of re-reading stands from {spare}: ",
       "a folder holds its name: the round starts again"},
      kNotKeptFolder,
      kSpareNotKeptFolder,
      kStays},
     2,
     {kNotKeptFolder, kSpareNotKeptFolder, kStays},
     2,
     false},
    {"Garbage",
     [](const std::wstring& state) {
       std::string garbage;
       for (int i = 0; i < 300; ++i) garbage += static_cast<char>((i * 131 + 7) % 256);
       WriteFile(state, garbage);
       return std::unique_ptr<HeldFile>();
     },
     {kGarbled},
     1,
     {},
     0},
    {"AnAbsurdNumber",
     [](const std::wstring& state) {
       WriteFile(state, "5000/4096\r\n");
       return std::unique_ptr<HeldFile>();
     },
     {kGarbled},
     1,
     {},
     0},
};

class StateFaults : public RoundTest, public ::testing::WithParamInterface<StateFault> {
 protected:
  std::string Expanded(std::string text) const {
    for (const auto& [mark, path] :
         {std::pair{std::string("{state}"), state}, std::pair{std::string("{spare}"), spare}}) {
      for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
        text.replace(at, mark.size(), Narrow(path));
      }
    }
    return text;
  }

  // True when a line of `run` starts with `said.starts` and ends with `said.ends`.
  bool HasSaid(const std::string& run, const Said& said) const {
    const std::string starts = Expanded(said.starts);
    const std::string ends = Expanded(said.ends) + "\r\n";
    for (size_t at = run.find(starts); at != std::string::npos; at = run.find(starts, at + 1)) {
      const size_t end = run.find("\r\n", at);
      if (end == std::string::npos) return false;
      if (run.compare(end + 2 - ends.size(), ends.size(), ends) == 0) return true;
    }
    return false;
  }

  void ExpectSaid(const std::string& run, const std::vector<Said>& lines) const {
    for (const Said& said : lines) {
      EXPECT_TRUE(HasSaid(run, said))
          << Expanded(said.starts) << "..." << Expanded(said.ends) << "\n"
          << run;
    }
    if (lines.empty()) {
      EXPECT_FALSE(Says(run, "the round of re-reading")) << run;
    }
  }
};

TEST_P(StateFaults, EveryCopyIsReReadWithinARoundAndWhatCannotBeKeptIsSaid) {
  const StateFault& fault = GetParam();
  std::unique_ptr<HeldFile> holder = fault.meet(state);
  if (holder) {
    ASSERT_TRUE(holder->held());
  }

  int runs = 0;
  while (!StillWrong().empty() && runs < salvadex::kRoundRuns) {
    const std::string run = RunBackup();
    ExpectSaid(run, runs == 0 ? fault.firstRunSays : fault.laterRunsSay);
    EXPECT_EQ(ProblemsOf(run), runs == 0 ? fault.firstProblems : fault.laterProblems) << run;
    ++runs;
  }
  if (fault.movesOn) {
    EXPECT_TRUE(StillWrong().empty())
        << StillWrong().size() << " copies still wrong after " << runs << " runs\n"
        << ins.Log(L"salvadex");
    EXPECT_GE(runs, 2) << "a run re-reads a share, not every copy";
  } else {
    // Every run re-read the same share, as each said it would.
    EXPECT_EQ(StillWrong().size(), names.size() - 1) << ins.Log(L"salvadex");
  }

  // Taken away, the state keeps its own name again and its second name goes.
  holder.reset();
  for (const std::wstring& path : {state, spare}) {
    if (kvxtest::IsFolder(path)) {
      ASSERT_TRUE(::RemoveDirectoryW(path.c_str()));
    }
  }
  const std::string run = RunBackup();
  ExpectSaid(run, {});
  EXPECT_EQ(ProblemsOf(run), 0) << run;
  EXPECT_TRUE(FileExists(state) && !kvxtest::IsFolder(state));
  EXPECT_FALSE(FileExists(spare)) << run;
  kvxtest::ExpectSoundBackup(ins);
}

INSTANTIATE_TEST_SUITE_P(Proof, StateFaults, ::testing::ValuesIn(kStateFaults),
                         [](const ::testing::TestParamInfo<StateFault>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(RoundTest, ACopyHeldWhileItsShareIsReReadIsReReadByTheNextRun) {
  std::vector<std::unique_ptr<HeldFile>> holders;
  for (const std::wstring& name : names) {
    holders.push_back(std::make_unique<HeldFile>(Copy(name)));
    ASSERT_TRUE(holders.back()->held());
  }
  const std::string heldRun = RunBackup();
  std::vector<std::wstring> unread;
  for (const std::wstring& name : names) {
    if (HasLine(heldRun, "the copy " + Narrow(Copy(name)) +
                             " stays held by another program: the next run reads it")) {
      unread.push_back(name);
    }
  }
  ASSERT_FALSE(unread.empty()) << heldRun;
  ASSERT_LT(unread.size(), names.size()) << heldRun;
  holders.clear();

  const std::string next = RunBackup();
  for (const std::wstring& name : unread) {
    EXPECT_TRUE(HasLine(next, Narrow(Copy(name)) + " put right from the archive")) << next;
    EXPECT_EQ(kvxtest::FileDigest(Copy(name)), originals.at(name));
  }
  // Its own share too: the round went on.
  EXPECT_GT(names.size() - StillWrong().size(), unread.size()) << next;
}

TEST_F(RoundTest, ACopyFoundWrongThatCouldNotBePutRightIsReReadByTheNextRun) {
  // Held so that it can be read, not replaced: found wrong, and the right bytes cannot take its
  // place (as on a full volume, or under an access list that refuses its replacement).
  std::vector<std::unique_ptr<HeldFile>> holders;
  for (const std::wstring& name : names) {
    holders.push_back(std::make_unique<HeldFile>(Copy(name), FILE_SHARE_READ));
    ASSERT_TRUE(holders.back()->held());
  }
  const std::string heldRun = RunBackup();
  std::vector<std::wstring> notPutRight;
  for (const std::wstring& name : names) {
    if (Says(heldRun, "could not put " + Narrow(Copy(name)) + " right from the archive: ")) {
      notPutRight.push_back(name);
    }
  }
  ASSERT_FALSE(notPutRight.empty()) << heldRun;
  ASSERT_LT(notPutRight.size(), names.size()) << heldRun;
  holders.clear();

  const std::string next = RunBackup();
  for (const std::wstring& name : notPutRight) {
    EXPECT_TRUE(HasLine(next, Narrow(Copy(name)) + " put right from the archive")) << next;
    EXPECT_EQ(kvxtest::FileDigest(Copy(name)), originals.at(name));
  }
  EXPECT_GT(names.size() - StillWrong().size(), notPutRight.size()) << next;
}

TEST(CutShort, AKillWhileACopyIsPutRightLeavesTheWrongCopyOrTheRightOne) {
  Installation ins;
  ins.AddArchiver();
  const std::wstring large = kvxtest::MakeLargeFile(ins.plugins + L"\\Big\\large.kvx", 300);
  if (large.empty()) GTEST_SKIP() << "the host makes the large file; there is no host here";
  const std::wstring copy = ins.mirror + L"\\Big\\large.kvx";
  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  const unsigned long long whole = kvxtest::FileSize(large);
  ASSERT_EQ(kvxtest::FileSize(copy), whole);
  // Cut short with its times kept.
  const std::string host = "'" + kvxtest::HostPath(copy) + "'";
  ASSERT_TRUE(kvxtest::RunHostShell("t=$(stat -c %Y " + host + ") && truncate -s 1M " + host +
                                    " && touch -d @$t " + host));

  const std::wstring extracted = ins.utils + L"\\salvadex.partial\\proof\\Big\\large.kvx";
  kvxtest::Process backup = ins.StartTool(L"Salvadex");
  ASSERT_TRUE(kvxtest::WaitUntil([&] { return kvxtest::FileSize(extracted) > (8 << 20); }))
      << "the copy was never being put right\n"
      << ins.Log(L"salvadex");
  backup.Kill();

  const unsigned long long left = kvxtest::FileSize(copy);
  EXPECT_TRUE(left == (1 << 20) || left == whole) << "the copy holds " << left << " bytes";

  ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  EXPECT_EQ(kvxtest::FileSize(copy), whole) << ins.Log(L"salvadex");
  EXPECT_EQ(kvxtest::FileTail(copy, 7), "the end");
  EXPECT_FALSE(FileExists(ins.utils + L"\\salvadex.partial"));
  kvxtest::ExpectSoundBackup(ins);
}

}  // namespace
