// The logs speak the language of the user's Windows: Portuguese on a Portuguese Windows,
// English otherwise, in lines of the same shape. ctest runs each case under the locale it
// names (Wine takes the Windows language from LC_ALL); the tools inherit it.
#include <gtest/gtest.h>

#include "common/version.h"
#include "support/installation.h"

namespace {

using kvxtest::Installation;
using kvxtest::Narrow;
using kvxtest::ReadFile;
using kvxtest::WriteFile;

struct Language {
  const char* name;
  LANGID primary;  // what GetUserDefaultUILanguage says under this case's locale
  // What a backup that passes over a held file, and two restores, one of a damaged archive (from
  // the backup folder) and one of a sound one (one file extracted), write in this language; {tool}
  // and {plugins} stand for paths.
  std::vector<std::string> backupWords;
  std::vector<std::string> restoreWords;
  std::vector<std::string> foreignWords;  // the other language's, never here
};

void PrintTo(const Language& language, std::ostream* out) { *out << language.name; }

const Language kLanguages[] = {
    {"English",
     LANG_ENGLISH,
     {"==== Salvadex " KVX_VERSION_TEXT " started", "tool folder: {tool}\\\r\n",
      "plug-in folder: {plugins}\r\n", "could not copy {plugins}\\A\\Held.kvx: ", " (error 32)\r\n",
      "walk: 2 folders listed, 2 files selected, 1 copied, 0 already in the backup, 1 problems",
      "archiver: \"{tool}\\7za.exe\" u -tzip ", "archiver ended with exit code 0 after ",
      "the archive tested clean", "==== Salvadex ended after "},
     {"==== Devolvex " KVX_VERSION_TEXT " started",
      "1 file came out of a clean extraction, checked here against its entry's size and CRC-32",
      "the archive's listing could not be read: the copies in the backup folder are put back "
      "unchecked",
      "restored 1 file into {plugins}, 0 could not be put back", "==== Devolvex ended after "},
     {"n\xC3\xA3o", "arquivo", "erro ", "iniciado", "terminado"}},
    {"Portuguese",
     LANG_PORTUGUESE,
     {"==== Salvadex " KVX_VERSION_TEXT " iniciado", "pasta da ferramenta: {tool}\\\r\n",
      "pasta de plug-ins: {plugins}\r\n",
      "n\xC3\xA3o foi poss\xC3\xADvel copiar {plugins}\\A\\Held.kvx: ", " (erro 32)\r\n",
      "varredura: 2 pastas listadas, 2 arquivos selecionados, 1 copiados, 0 j\xC3\xA1 no backup, "
      "1 problemas",
      "compactador: \"{tool}\\7za.exe\" u -tzip ",
      "o compactador terminou com c\xC3\xB3"
      "digo de sa\xC3\xAD"
      "da 0 ap\xC3\xB3s ",
      "o arquivo .zip passou no teste", "==== Salvadex terminado ap\xC3\xB3s "},
     {"==== Devolvex " KVX_VERSION_TEXT " iniciado",
      "1 arquivo saiu de uma extra\xC3\xA7\xC3\xA3o limpa, conferido aqui com o tamanho e o "
      "CRC-32 da sua entrada",
      "a listagem do arquivo .zip n\xC3\xA3o p\xC3\xB4"
      "de ser lida: as c\xC3\xB3pias da pasta de backup s\xC3\xA3o postas de volta sem "
      "verifica\xC3\xA7\xC3\xA3o",
      "restaurado 1 arquivo em {plugins}, 0 n\xC3\xA3o puderam ser postos de volta",
      "==== Devolvex terminado ap\xC3\xB3s "},
     {"could not", "started", "(error ", "archiver", "nothing is restored", "tested clean"}},
};

std::string WithPaths(std::string text, const Installation& ins) {
  for (const auto& [mark, path] :
       {std::pair<std::string, std::wstring>{"{tool}", ins.utils}, {"{plugins}", ins.plugins}}) {
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
      text.replace(at, mark.size(), Narrow(path));
    }
  }
  return text;
}

// Every line starts with the local date and time, whatever the language.
void ExpectStampedLines(const std::string& log) {
  size_t from = 3;  // after the byte-order mark
  while (from < log.size()) {
    const size_t end = log.find("\r\n", from);
    ASSERT_NE(end, std::string::npos) << "a line without its end";
    const std::string line = log.substr(from, end - from);
    from = end + 2;
    if (line.rfind("    7za| ", 0) == 0) continue;  // the archiver's own words, as it said them
    // "2026-12-17 07:30:41 -03:00  ..."
    ASSERT_GE(line.size(), 28u) << line;
    EXPECT_TRUE(line[4] == '-' && line[7] == '-' && line[10] == ' ' && line[13] == ':' &&
                line[19] == ' ' && (line[20] == '+' || line[20] == '-') && line[23] == ':' &&
                line.substr(26, 2) == "  ")
        << line;
  }
}

void ExpectWords(const std::string& log, const std::vector<std::string>& words,
                 const std::vector<std::string>& foreign, const Installation& ins) {
  for (const auto& word : words) {
    EXPECT_NE(log.find(WithPaths(word, ins)), std::string::npos) << word << "\n" << log;
  }
  // The archiver's own output is in its own words: only the tool's lines are looked at here.
  std::string own;
  for (size_t from = 0; from < log.size();) {
    size_t end = log.find('\n', from);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(from, end - from);
    if (line.find("    7za| ") != 0 && line.find(": \"") == std::string::npos) own += line;
    from = end + 1;
  }
  for (const auto& word : foreign) {
    EXPECT_EQ(own.find(word), std::string::npos) << word << "\n" << own;
  }
  ExpectStampedLines(log);
}

class LogLanguage : public ::testing::TestWithParam<Language> {};

TEST_P(LogLanguage, EveryLineOfBothToolsIsInTheUsersLanguage) {
  ASSERT_EQ(PRIMARYLANGID(::GetUserDefaultUILanguage()), GetParam().primary)
      << "run this case under its locale (ctest sets LC_ALL for it)";
  Installation ins;
  ins.AddArchiver();
  WriteFile(ins.plugins + L"\\A\\Held.kvx", "held");
  WriteFile(ins.plugins + L"\\A\\Free.kvx", "free");
  {
    const kvx::unique_hfile held = kvxtest::HoldWithoutSharing(ins.plugins + L"\\A\\Held.kvx");
    ASSERT_TRUE(held.valid());
    ASSERT_EQ(ins.RunTool(L"Salvadex"), 0u);
  }
  ExpectWords(ReadFile(ins.utils + L"\\salvadex.log"), GetParam().backupWords,
              GetParam().foreignWords, ins);

  const std::string sound = ReadFile(ins.archive);
  WriteFile(ins.archive, "not an archive");
  ASSERT_EQ(ins.RunTool(L"Devolvex"), 0u);
  WriteFile(ins.archive, sound);
  WriteFile(ins.plugins + L"\\A\\Free.kvx", "changed since");
  ASSERT_EQ(ins.RunTool(L"Devolvex"), 0u);
  ExpectWords(ReadFile(ins.utils + L"\\devolvex.log"), GetParam().restoreWords,
              GetParam().foreignWords, ins);
}

INSTANTIATE_TEST_SUITE_P(Windows, LogLanguage, ::testing::ValuesIn(kLanguages),
                         [](const ::testing::TestParamInfo<Language>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
