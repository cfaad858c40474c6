#include "common/log.h"
#include "common/phrases.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace {

using kvxtest::ReadFile;

constexpr char kBom[] = "\xEF\xBB\xBF";

// Another program's output arrives in pieces that need not end with a line; each line is
// written whole, in UTF-8, behind the prefix.
TEST(RunLog, WritesAnotherProgramsOutputLineByLine) {
  kvxtest::TempDir dir;
  const std::wstring path = dir / L"tool.log";
  {
    kvx::RunLog log(path, dir / L"tool.old.log", kvx::RunLog::kDefaultLimit);
    ASSERT_TRUE(log.open());
    log.Output("first li", L"> ");
    log.Output("ne\r\nsecond line\r\nun", L"> ");
    log.Output("finished", L"> ");
    log.FlushOutput(L"> ");
  }
  EXPECT_EQ(ReadFile(path),
            std::string(kBom) + "> first line\r\n> second line\r\n> unfinished\r\n");
}

TEST(RunLog, ReadsTheOutputInTheSystemsOemCodePage) {
  const UINT page = ::GetOEMCP();
  if (page != 437 && page != 850) GTEST_SKIP() << "OEM code page " << page;
  kvxtest::TempDir dir;
  {
    kvx::RunLog log(dir / L"tool.log", dir / L"tool.old.log", kvx::RunLog::kDefaultLimit);
    log.Output("\x87\x61o.kvx\n", L"");  // "ção.kvx" in both code pages
  }
  EXPECT_EQ(ReadFile(dir / L"tool.log"), std::string(kBom) + "\xC3\xA7\x61o.kvx\r\n");
}

TEST(RunLog, StampsEachLineAndAppendsToWhatIsThere) {
  kvxtest::TempDir dir;
  const std::wstring path = dir / L"tool.log";
  kvxtest::WriteFile(path, std::string(kBom) + "an earlier run\r\n");
  {
    kvx::RunLog log(path, dir / L"tool.old.log", kvx::RunLog::kDefaultLimit);
    log.Line(L"Configura\u00E7\u00E3o");
  }
  const std::string text = ReadFile(path);
  ASSERT_EQ(text.rfind(std::string(kBom) + "an earlier run\r\n", 0), 0u);
  const std::string line = text.substr(3 + 16);
  // "2026-12-16 07:30:01  Configuração"
  ASSERT_EQ(line.size(), 19u + 2u + 14u + 2u) << line;
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line[13], ':');
  EXPECT_EQ(line.substr(19), "  Configura\xC3\xA7\xC3\xA3o\r\n");
}

TEST(RunLog, ALogThatCannotBeOpenedTakesLinesAndKeepsNothing) {
  kvxtest::TempDir dir;
  kvxtest::MakeFolders(dir / L"tool.log");
  kvx::RunLog log(dir / L"tool.log", dir / L"tool.old.log", kvx::RunLog::kDefaultLimit);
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
