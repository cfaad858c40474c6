#include "common/log.h"
#include "common/phrases.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <thread>

#include "support/support.h"

namespace {

using kvxtest::ReadFile;

constexpr char kBom[] = "\xEF\xBB\xBF";

// Another program's output arrives in pieces that need not end with a line; each line is
// written whole, in UTF-8, behind the prefix.
TEST(LogFile, WritesAnotherProgramsOutputLineByLine) {
  kvxtest::TempDir dir;
  const std::wstring path = dir / L"tool.log";
  {
    kvx::ToolLog log(path, dir / L"tool.old.log", kvx::ToolLog::kDefaultLimit);
    ASSERT_TRUE(log.open());
    log.Output("first li", L"> ");
    log.Output("ne\r\nsecond line\r\nun", L"> ");
    log.Output("finished", L"> ");
    log.FlushOutput(L"> ");
  }
  EXPECT_EQ(ReadFile(path),
            std::string(kBom) + "> first line\r\n> second line\r\n> unfinished\r\n");
}

TEST(LogFile, ReadsTheOutputInTheSystemsOemCodePage) {
  const UINT page = ::GetOEMCP();
  if (page != 437 && page != 850) GTEST_SKIP() << "OEM code page " << page;
  kvxtest::TempDir dir;
  {
    kvx::ToolLog log(dir / L"tool.log", dir / L"tool.old.log", kvx::ToolLog::kDefaultLimit);
    log.Output("\x87\x61o.kvx\n", L"");  // "ção.kvx" in both code pages
  }
  EXPECT_EQ(ReadFile(dir / L"tool.log"), std::string(kBom) + "\xC3\xA7\x61o.kvx\r\n");
}

TEST(LogFile, StampsEachLineAndAppendsToWhatIsThere) {
  kvxtest::TempDir dir;
  const std::wstring path = dir / L"tool.log";
  kvxtest::WriteFile(path, std::string(kBom) + "an earlier run\r\n");
  {
    kvx::ToolLog log(path, dir / L"tool.old.log", kvx::ToolLog::kDefaultLimit);
    log.Line(L"Configura\u00E7\u00E3o");
  }
  const std::string text = ReadFile(path);
  ASSERT_EQ(text.rfind(std::string(kBom) + "an earlier run\r\n", 0), 0u);
  const std::string line = text.substr(3 + 16);
  // "2026-12-16 07:30:01 -03:00  Configuração"
  ASSERT_EQ(line.size(), 26u + 2u + 14u + 2u) << line;
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line[13], ':');
  EXPECT_EQ(line[19], ' ');
  EXPECT_EQ(line[23], ':');
  EXPECT_EQ(line.substr(26), "  Configura\xC3\xA7\xC3\xA3o\r\n");
}

struct TimestampCase {
  int offsetMinutes;
  const wchar_t* expected;
};

// ISO 8601's offset: sign, hours and minutes, for zones west and east of UTC, whole hours or not.
TEST(LogTimes, CarryTheirOffsetFromUtc) {
  const SYSTEMTIME local{2026, 12, 4, 17, 7, 30, 41, 0};
  const TimestampCase cases[] = {
      {-180, L"2026-12-17 07:30:41 -03:00"}, {0, L"2026-12-17 07:30:41 +00:00"},
      {60, L"2026-12-17 07:30:41 +01:00"},   {330, L"2026-12-17 07:30:41 +05:30"},
      {345, L"2026-12-17 07:30:41 +05:45"},  {-570, L"2026-12-17 07:30:41 -09:30"},
      {-30, L"2026-12-17 07:30:41 -00:30"},  {780, L"2026-12-17 07:30:41 +13:00"},
  };
  for (const TimestampCase& c : cases) {
    EXPECT_EQ(kvx::FormatTimestamp(local, c.offsetMinutes), c.expected) << c.offsetMinutes;
  }
}

// The offset written is the system's own for now: its bias, with daylight-saving time where it
// is in force.
TEST(LogTimes, TheOffsetIsTheSystemsForNow) {
  TIME_ZONE_INFORMATION zone{};
  const DWORD state = ::GetTimeZoneInformation(&zone);
  LONG bias = zone.Bias;
  if (state == TIME_ZONE_ID_DAYLIGHT) bias += zone.DaylightBias;
  if (state == TIME_ZONE_ID_STANDARD) bias += zone.StandardBias;
  const int east = static_cast<int>(-bias);
  const std::wstring stamp = kvx::LocalTimestamp();
  ASSERT_EQ(stamp.size(), 26u) << kvxtest::Narrow(stamp);
  wchar_t offset[8];
  std::swprintf(offset, 8, L"%lc%02d:%02d", east < 0 ? L'-' : L'+', std::abs(east) / 60,
                std::abs(east) % 60);
  EXPECT_EQ(stamp.substr(20), offset);
}

// A log that another program holds without sharing as the run starts (an editor, a log
// collector) is waited for, and the run's lines are kept.
TEST(LogFile, ALogHeldForAMomentIsWaitedFor) {
  kvxtest::TempDir dir;
  const std::wstring path = dir / L"tool.log";
  kvxtest::WriteFile(path, std::string(kBom) + "an earlier run\r\n");
  kvxtest::HeldFile held(path);
  ASSERT_TRUE(held.held());
  std::thread release([&] {
    ::Sleep(700);
    held.Release();
  });
  {
    kvx::ToolLog log(path, dir / L"tool.old.log", kvx::ToolLog::kDefaultLimit);
    EXPECT_TRUE(log.open()) << log.error();
    EXPECT_GT(log.heldWaitMs(), 0u);
    log.Line(L"kept");
  }
  release.join();
  EXPECT_NE(ReadFile(path).find("  kept\r\n"), std::string::npos);
}

// A log past its limit that cannot be moved aside (the old log held for good) is appended to,
// and says why it was not moved; held for a moment, it is moved once let go.
TEST(LogFile, ARotationThatFailsIsToldAndTheLogStillTakesLines) {
  kvxtest::TempDir dir;
  const std::wstring path = dir / L"tool.log";
  const std::wstring old = dir / L"tool.old.log";
  kvxtest::WriteFile(path, std::string(kBom) + std::string(2000, 'x') + "\r\n");
  kvxtest::WriteFile(old, "older");
  kvxtest::HeldFile held(old);
  ASSERT_TRUE(held.held());
  {
    kvx::ToolLog log(path, old, 1000);
    EXPECT_TRUE(log.open());
    EXPECT_NE(log.rotationError(), static_cast<DWORD>(ERROR_SUCCESS));
    log.Line(L"still kept");
  }
  held.Release();
  EXPECT_EQ(ReadFile(old), "older");
  EXPECT_NE(ReadFile(path).find("  still kept\r\n"), std::string::npos);

  kvxtest::HeldFile heldForAMoment(path);
  ASSERT_TRUE(heldForAMoment.held());
  std::thread release([&] {
    ::Sleep(700);
    heldForAMoment.Release();
  });
  {
    kvx::ToolLog log(path, old, 1000);
    EXPECT_EQ(log.rotationError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(log.open());
  }
  release.join();
  EXPECT_NE(ReadFile(old).find("  still kept\r\n"), std::string::npos);
  EXPECT_EQ(ReadFile(path), kBom);
}

TEST(LogFile, ALogThatCannotBeOpenedTakesLinesAndKeepsNothing) {
  kvxtest::TempDir dir;
  kvxtest::MakeFolders(dir / L"tool.log");
  kvx::ToolLog log(dir / L"tool.log", dir / L"tool.old.log", kvx::ToolLog::kDefaultLimit);
  EXPECT_FALSE(log.open());
  log.Line(L"nowhere to go");
  log.Output("nor this\n", L"> ");
  EXPECT_TRUE(kvxtest::IsFolder(dir / L"tool.log"));
  EXPECT_FALSE(kvxtest::FileExists(dir / L"tool.old.log"));
}

TEST(ErrorText, IsTheSystemsMessageWithTheCode) {
  const std::wstring text = kvx::ErrorText(ERROR_SHARING_VIOLATION);
  EXPECT_GT(text.size(), std::wstring(L" (error 32)").size());
  EXPECT_EQ(text.substr(text.size() - 11), L" (error 32)");
  EXPECT_EQ(text.find(L'\n'), std::wstring::npos);
}

// Both languages say every phrase with the same values: none is dropped, none said twice.
TEST(LogWords, EachPhraseCarriesTheSameValuesInBothLanguages) {
  const std::initializer_list<std::wstring> values = {L"<a>", L"<b>", L"<c>", L"<d>", L"<e>"};
  const auto count = [](const std::wstring& text, const std::wstring& value) {
    size_t found = 0;
    for (size_t at = text.find(value); at != std::wstring::npos; at = text.find(value, at + 1)) {
      ++found;
    }
    return found;
  };
  for (int index = 0; index <= static_cast<int>(kvx::Phrase::kUnknownError); ++index) {
    const auto phrase = static_cast<kvx::Phrase>(index);
    const std::wstring english = kvx::SayIn(false, phrase, values);
    const std::wstring portuguese = kvx::SayIn(true, phrase, values);
    EXPECT_NE(english, portuguese) << index;
    for (const std::wstring& value : values) {
      EXPECT_EQ(count(english, value), count(portuguese, value))
          << index << " " << kvxtest::Narrow(value);
      EXPECT_LE(count(english, value), 1u) << index;
    }
    EXPECT_EQ(english.find(L'{'), std::wstring::npos) << index;
    EXPECT_EQ(portuguese.find(L'{'), std::wstring::npos) << index;
  }
}

}  // namespace
