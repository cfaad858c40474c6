#include <gtest/gtest.h>

#include "common/paths.h"
#include "support/support.h"

namespace {

using kvxtest::Narrow;

struct TextCase {
  std::wstring input;
  std::wstring expected;
};

TEST(FolderPart, EndsAtTheLastBackslashOrColon) {
  const TextCase cases[] = {
      {L"C:\\App\\Utils\\X.exe", L"C:\\App\\Utils\\"},
      {L"C:\\App\\Utils\\", L"C:\\App\\Utils\\"},
      {L"C:X.exe", L"C:"},
      {L"C:", L"C:"},
      {L"\\\\server\\share\\a.kvx", L"\\\\server\\share\\"},
      {L"X.exe", L""},
      {L"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(kvx::FolderPart(c.input), c.expected) << Narrow(c.input);
}

TEST(ReplaceAllIgnoringCase, ReplacesEveryOccurrenceAndKeepsTheRest) {
  struct Case {
    std::wstring source, pattern, replacement, expected;
  };
  const Case cases[] = {
      {L"C:\\App\\Utils\\", L"Utils\\", L"Plugins", L"C:\\App\\Plugins"},
      {L"C:\\App\\UTILS\\", L"Utils\\", L"Plugins", L"C:\\App\\Plugins"},
      {L"C:\\Utils\\App\\Utils\\", L"Utils\\", L"Plugins", L"C:\\PluginsApp\\Plugins"},
      {L"C:\\App\\Tools\\", L"Utils\\", L"Plugins", L"C:\\App\\Tools\\"},
      {L"C:\\App\\MyUtils\\", L"Utils\\", L"Plugins", L"C:\\App\\MyPlugins"},
      // Matches never overlap, and inserted text is not searched again.
      {L"aaaa", L"aa", L"b", L"bb"},
      {L"aaa", L"aa", L"b", L"ba"},
      {L"Plugins", L"plugins", L"plugins plugins", L"plugins plugins"},
      {L"C:\\Plugins\\App\\plugins\\B.kvx", L"Plugins", L"Utils\\salvadex",
       L"C:\\Utils\\salvadex\\App\\Utils\\salvadex\\B.kvx"},
      // Locale-aware upper-casing matches non-ASCII letters in any case; the rest keeps its case.
      {L"C:\\\u00C9t\u00E9\\utils\\\u00E7", L"\u00C9T\u00C9\\Utils\\", L"x", L"C:\\x\u00E7"},
      {L"", L"Utils\\", L"Plugins", L""},
      {L"abc", L"", L"x", L"abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kvx::ReplaceAllIgnoringCase(c.source, c.pattern, c.replacement), c.expected)
        << Narrow(c.source) << " / " << Narrow(c.pattern);
  }
}

TEST(InstallationFolders, DeriveFromTheToolFolder) {
  EXPECT_EQ(kvx::PluginFolder(L"C:\\App\\Utils\\"), L"C:\\App\\Plugins");
  EXPECT_EQ(kvx::PluginFolder(L"C:\\App\\Tools\\"), L"C:\\App\\Tools\\");
  EXPECT_EQ(kvx::BackupFolder(L"C:\\App\\Utils\\"), L"C:\\App\\Utils\\salvadex");
  EXPECT_EQ(kvx::BackupArchive(L"C:\\App\\Utils\\"), L"C:\\App\\Utils\\salvadex.zip");
}

TEST(ApiPath, PrefixesOnlyLongAbsolutePaths) {
  const std::wstring longTail(300, L'a');
  const TextCase cases[] = {
      {L"C:\\short\\path.kvx", L"C:\\short\\path.kvx"},
      {L"C:\\short\\\\doubled", L"C:\\short\\\\doubled"},
      {L"C:\\" + longTail, L"\\\\?\\C:\\" + longTail},
      {L"C:\\x\\\\" + longTail, L"\\\\?\\C:\\x\\" + longTail},
      {L"\\\\server\\share\\" + longTail, L"\\\\?\\UNC\\server\\share\\" + longTail},
      {L"\\\\?\\C:\\" + longTail, L"\\\\?\\C:\\" + longTail},
      {L"\\\\?\\UNC\\s\\" + longTail, L"\\\\?\\UNC\\s\\" + longTail},
      {L"relative\\" + longTail, L"relative\\" + longTail},
  };
  for (const auto& c : cases) EXPECT_EQ(kvx::ApiPath(c.input), c.expected) << Narrow(c.input);
  // The limit: below MAX_PATH characters nothing changes; from there on the prefix is added.
  const std::wstring under = L"C:\\" + std::wstring(MAX_PATH - 4, L'b');
  const std::wstring at = under + L"b";
  EXPECT_EQ(kvx::ApiPath(under), under);
  EXPECT_EQ(kvx::ApiPath(at), L"\\\\?\\" + at);
}

TEST(ToolFolder, IsTheFolderOfThisProgram) {
  wchar_t buffer[32768];
  const std::wstring self(buffer, ::GetModuleFileNameW(nullptr, buffer, 32768));
  const std::wstring folder = kvx::ToolFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), L'\\');
  EXPECT_EQ(folder, kvx::FolderPart(self));
  EXPECT_TRUE(kvx::FolderExists(folder));
}

TEST(ModuleFileName, IsReadWholeHoweverLong) {
  // A library in folders long enough that the path passes the first buffer, and twice that.
  for (const size_t length : {300u, 700u}) {
    kvxtest::TempDir dir;
    std::wstring folder = dir.path();
    while (folder.size() < length) folder += L"\\" + std::wstring(100, L'm');
    kvxtest::MakeFolders(folder);
    const std::wstring library = folder + L"\\probe_module.dll";
    kvxtest::CopyInto(kvxtest::TestPath(L"KVX_PROBE_MODULE"), library);
    const HMODULE module = ::LoadLibraryW(kvx::ApiPath(library).c_str());
    ASSERT_NE(module, nullptr) << "cannot load from " << Narrow(library);
    const std::wstring name = kvx::ModuleFileName(module);
    ::FreeLibrary(module);
    EXPECT_GT(name.size(), length);
    EXPECT_EQ(name.substr(name.size() - library.size() + 2), library.substr(2)) << Narrow(name);
  }
}

TEST(FolderExists, PassesFoldersOnly) {
  kvxtest::TempDir dir;
  kvxtest::WriteFile(dir / L"file.kvx", "x");
  kvxtest::MakeFolders(dir / L"folder");
  const std::wstring deep =
      dir.path() + L"\\" + std::wstring(150, L'd') + L"\\" + std::wstring(150, L'e');
  kvxtest::MakeFolders(deep);
  EXPECT_TRUE(kvx::FolderExists(dir / L"folder"));
  EXPECT_TRUE(kvx::FolderExists(dir / L"folder\\"));
  EXPECT_TRUE(kvx::FolderExists(deep));
  EXPECT_FALSE(kvx::FolderExists(dir / L"file.kvx"));
  EXPECT_FALSE(kvx::FolderExists(dir / L"missing"));
  EXPECT_FALSE(kvx::FolderExists(dir / L"missing\\deeper"));
  EXPECT_FALSE(kvx::FolderExists(dir / L"bad|name"));
}

TEST(FolderExists, PassesALinkOnlyWhenItsTargetOpens) {
  kvxtest::TempDir dir;
  kvxtest::MakeFolders(dir / L"target");
  ASSERT_TRUE(kvxtest::MakeFolderLink(dir / L"link", dir / L"target"));
  EXPECT_TRUE(kvx::FolderExists(dir / L"link"));
  ASSERT_TRUE(::RemoveDirectoryW((dir / L"target").c_str()));
  EXPECT_FALSE(kvx::FolderExists(dir / L"link"));
}

TEST(IdentityOf, IsTheSameFolderHoweverItIsReached) {
  kvxtest::TempDir dir;
  kvxtest::MakeFolders(dir / L"Target\\Inner");
  kvxtest::MakeFolders(dir / L"Other");
  ASSERT_TRUE(kvxtest::MakeFolderLink(dir / L"Link", dir / L"Target"));
  const auto target = kvx::IdentityOf(dir / L"Target");
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(kvx::IdentityOf(dir / L"Link"), target);
  EXPECT_EQ(kvx::IdentityOf(dir / L"TARGET\\"), target);
  EXPECT_EQ(kvx::IdentityOf(dir / L"Target\\Inner\\.."), target);
  EXPECT_NE(kvx::IdentityOf(dir / L"Other"), target);
  EXPECT_NE(kvx::IdentityOf(dir / L"Link\\Inner"), target);
  EXPECT_FALSE(kvx::IdentityOf(dir / L"Missing").has_value());
}

}  // namespace
