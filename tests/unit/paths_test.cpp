#include <gtest/gtest.h>

#include <utility>

#include "common/layout.h"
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

// The plug-in folder stands beside the tool folder: only the tool folder's own "Utils\" gives
// way, whatever the folders above it are called.
TEST(InstallationFolders, ThePlugInFolderIsTheOneBesideTheToolFolder) {
  const struct {
    const wchar_t* toolFolder;
    const wchar_t* pluginFolder;
  } cases[] = {
      {L"C:\\App\\Utils\\", L"C:\\App\\Plugins"},
      {L"C:\\App\\UTILS\\", L"C:\\App\\Plugins"},
      {L"C:\\NetUtils\\App\\Utils\\", L"C:\\NetUtils\\App\\Plugins"},
      {L"C:\\Utils\\App\\Utils\\", L"C:\\Utils\\App\\Plugins"},
      {L"D:\\Utils\\Host\\utils\\", L"D:\\Utils\\Host\\Plugins"},
      {L"\\\\server\\Utils\\App\\Utils\\", L"\\\\server\\Utils\\App\\Plugins"},
      {L"C:\\App\\MyUtils\\", L"C:\\App\\MyPlugins"},
      // Without "Utils\" the tool folder is its own plug-in folder, as it always was.
      {L"C:\\App\\Tools\\", L"C:\\App\\Tools\\"},
      {L"C:\\Utilsx\\Tools\\", L"C:\\Utilsx\\Tools\\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kvx::PluginFolder(c.toolFolder), c.pluginFolder) << Narrow(c.toolFolder);
  }
}

TEST(InstallationFolders, DeriveFromTheToolFolder) {
  EXPECT_EQ(kvx::BackupFolder(L"C:\\App\\Utils\\"), L"C:\\App\\Utils\\salvadex");
  EXPECT_EQ(kvx::BackupArchive(L"C:\\App\\Utils\\"), L"C:\\App\\Utils\\salvadex.zip");
}

TEST(ApiPath, PrefixesLongAbsolutePathsAndNamesTheSystemWouldChange) {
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
      // Names that the system's rules would read as another name or as a device.
      {L"C:\\P\\a.kvx ", L"\\\\?\\C:\\P\\a.kvx "},
      {L"C:\\P\\b.kvx.", L"\\\\?\\C:\\P\\b.kvx."},
      {L"C:\\P\\dir. \\c.kvx", L"\\\\?\\C:\\P\\dir. \\c.kvx"},
      {L"C:\\P\\COM1.kvx", L"\\\\?\\C:\\P\\COM1.kvx"},
      {L"C:\\P\\nul.kvx", L"\\\\?\\C:\\P\\nul.kvx"},
      {L"C:\\P\\aux\\*", L"\\\\?\\C:\\P\\aux\\*"},
      {L"\\\\server\\share\\con.kvx", L"\\\\?\\UNC\\server\\share\\con.kvx"},
      {L"C:\\P\\COM10.kvx", L"C:\\P\\COM10.kvx"},
      {L"C:\\P\\console.kvx", L"C:\\P\\console.kvx"},
      {L"C:\\P\\.hidden.kvx", L"C:\\P\\.hidden.kvx"},
      {L"C:\\P\\*.*", L"C:\\P\\*.*"},
  };
  for (const auto& c : cases) EXPECT_EQ(kvx::ApiPath(c.input), c.expected) << Narrow(c.input);
}

// A folder's path may not pass 247 characters without the prefix (room is kept for an 8.3
// name), a file's 259: from 248 on every path takes it, drive and UNC alike.
TEST(ApiPath, TheLimitIs248CharactersForDriveAndUncPaths) {
  const std::wstring drive = L"C:\\";
  const std::wstring unc = L"\\\\server\\share\\";
  for (const size_t length : {247u, 248u, 259u, 260u, 261u, 400u, 32000u}) {
    const std::wstring onDrive = drive + std::wstring(length - drive.size(), L'd');
    const std::wstring onShare = unc + std::wstring(length - unc.size(), L'u');
    if (length < kvx::kPrefixFrom) {
      EXPECT_EQ(kvx::ApiPath(onDrive), onDrive) << length;
      EXPECT_EQ(kvx::ApiPath(onShare), onShare) << length;
    } else {
      EXPECT_EQ(kvx::ApiPath(onDrive), L"\\\\?\\" + onDrive) << length;
      EXPECT_EQ(kvx::ApiPath(onShare), L"\\\\?\\UNC\\" + onShare.substr(2)) << length;
    }
  }
  EXPECT_EQ(kvx::kPrefixFrom, 248u);
}

TEST(ApiPath, MakesAFolderOf248CharactersAndNamesEachOddFileExactly) {
  kvxtest::TempDir dir;
  std::wstring folder = dir.path() + L"\\";
  folder += std::wstring(kvx::kPrefixFrom + 4 - folder.size(), L'f');
  ASSERT_TRUE(::CreateDirectoryW(kvx::ApiPath(folder).c_str(), nullptr));
  EXPECT_TRUE(kvx::FolderExists(folder));
  // Each name reaches its own file, never the plain one beside it nor a device.
  kvxtest::WriteFile(dir / L"a.kvx", "plain");
  for (const wchar_t* name : {L"a.kvx ", L"a.kvx.", L"nul.kvx", L"COM1.kvx", L"aux"}) {
    kvxtest::WriteFile(dir / name, kvxtest::Narrow(name));
    EXPECT_EQ(kvxtest::ReadFile(dir / name), kvxtest::Narrow(name));
  }
  EXPECT_EQ(kvxtest::ReadFile(dir / L"a.kvx"), "plain");
}

TEST(NameWindowsWouldChange, TrailingDotsAndBlanksAndDeviceNames) {
  const std::pair<std::wstring, bool> cases[] = {
      {L"a.kvx", false},
      {L"a.kvx ", true},
      {L"b.kvx.", true},
      {L"c.kvx..", true},
      {L"CON", true},
      {L"con.kvx", true},
      {L"Prn.x.kvx", true},
      {L"aux", true},
      {L"NUL.kvx", true},
      {L"nul .kvx", true},
      {L"COM1.kvx", true},
      {L"lpt9.kvx", true},
      {L"COM0.kvx", false},
      {L"COM10.kvx", false},
      {L"LPT.kvx", false},
      {L"console.kvx", false},
      {L"nul_.kvx", false},
      {L".", false},
      {L"..", false},
      {L"", false},
      {L".kvx", false},
      {L" lead.kvx", false},
      // The superscript digits name ports too ("Naming Files, Paths, and Namespaces").
      {L"COM\u00B9.kvx", true},
      {L"lpt\u00B2.kvx", true},
      {L"Com\u00B3", true},
      {L"COM\u2074.kvx", false},
      {L"LPT\u00B9\u00B9.kvx", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kvx::NameWindowsWouldChange(c.first), c.second) << Narrow(c.first);
  }
  EXPECT_TRUE(kvx::IsDeviceName(L"com1.kvx"));
  EXPECT_FALSE(kvx::IsDeviceName(L"a.kvx."));
}

// Names that one folder of Windows takes for one file share a key, whatever the user's locale;
// names that differ in more than case never do.
TEST(SameName, IgnoresCaseAsTheFileSystemDoes) {
  const struct {
    std::wstring a, b;
    bool same;
  } cases[] = {
      {L"Vendor\\a.kvx", L"VENDOR\\A.KVX", true},
      {L"\u00e9t\u00e9.kvx", L"\u00c9T\u00c9.KVX", true},
      {L"\u0101.kvx", L"\u0100.kvx", true},
      {L"\u0434.kvx", L"\u0414.kvx", true},
      {L"i.kvx", L"I.kvx", true},
      {L"stra\u00dfe.kvx", L"STRASSE.kvx", false},
      {L"a.kvx", L"a.kvx ", false},
      {L"a.kvx", L"b.kvx", false},
      {L"", L"", true},
      {L"\u00ff.kvx", L"\u0178.KVX", true},
      {L"\u03c3.kvx", L"\u03a3.kvx", true},
      {L"\u24d0.kvx", L"\u24b6.kvx", true},
      {L"\uff41.kvx", L"\uff21.kvx", true},
      // Outside the BMP the file system's table has no row: a surrogate pair is kept as it is,
      // so letters that differ only in case stay two names.
      {L"\U00010428.kvx", L"\U00010400.kvx", false},  // Deseret
      {L"\U000104d8.kvx", L"\U000104b0.kvx", false},  // Osage
      {L"\U00010cc0.kvx", L"\U00010c80.kvx", false},  // Old Hungarian
      {L"\U0001e922.kvx", L"\U0001e900.kvx", false},  // Adlam
      {L"a\U00010428.kvx", L"A\U00010428.KVX", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kvx::SameName(c.a, c.b), c.same) << Narrow(c.a) << " / " << Narrow(c.b);
    EXPECT_EQ(kvx::NameKey(c.a) == kvx::NameKey(c.b), c.same) << Narrow(c.a);
  }
  // The key is the name with each unit up-cased alone: a pair outside the BMP comes out whole.
  EXPECT_EQ(kvx::NameKey(L"a\U00010428\u00e9.kvx"), L"A\U00010428\u00c9.KVX");
  EXPECT_EQ(kvx::NameKey(L"\xd801x\xdc28"), L"\xd801X\xdc28");  // unpaired surrogates too
  // The tools' own files beside a target, by the same rule.
  EXPECT_TRUE(kvx::IsToolsOwnName(L"salvadex.partial"));
  EXPECT_TRUE(kvx::IsToolsOwnName(L"DEVOLVEX.Partial"));
  EXPECT_FALSE(kvx::IsToolsOwnName(L"salvadex.partial.kvx"));
  EXPECT_FALSE(kvx::IsToolsOwnName(L"a.kvx"));
  // And at any depth of a path: what lies below such a folder is the tools' own to the update.
  const std::pair<const wchar_t*, bool> paths[] = {
      {L"Skins.kvx\\Utils\\salvadex.partial", true},
      {L"DEVOLVEX.PARTIAL\\x.kvx", true},
      {L"A\\Salvadex.Partial\\", true},
      {L"salvadex.partial", true},
      {L"A\\salvadex.partial.kvx\\b.kvx", false},
      {L"A\\xsalvadex.partial", false},
      {L"A\\\\b.kvx", false},
      {L"", false},
  };
  for (const auto& [path, own] : paths) {
    EXPECT_EQ(kvx::HasToolsOwnName(path), own) << Narrow(path);
  }
}

struct MappingCase {
  std::wstring pluginPath;
  std::wstring mirrorPath;
};

// The backup's mapping and the restore's inverse, as one table read both ways.
TEST(MirrorMap, MapsBelowThePlugInFolderOnlyAndBackAgain) {
  const kvx::MirrorMap app(L"C:\\App\\Utils\\");
  const kvx::MirrorMap below(L"D:\\Audio Plugins\\Host\\Utils\\");
  const kvx::MirrorMap net(L"C:\\NetUtils\\App\\Utils\\");
  const struct {
    const kvx::MirrorMap& map;
    MappingCase paths;
  } cases[] = {
      {app, {L"C:\\App\\Plugins\\A\\B.kvx", L"C:\\App\\Utils\\salvadex\\A\\B.kvx"}},
      {app, {L"C:\\App\\Plugins\\Top.kvx", L"C:\\App\\Utils\\salvadex\\Top.kvx"}},
      {app,
       {L"C:\\App\\Plugins\\Vendor\\plugins\\y.kvx",
        L"C:\\App\\Utils\\salvadex\\Vendor\\Utils\\salvadex\\y.kvx"}},
      {app,
       {L"C:\\App\\Plugins\\VendorPlugins\\x.kvx",
        L"C:\\App\\Utils\\salvadex\\VendorUtils\\salvadex\\x.kvx"}},
      {app,
       {L"C:\\App\\Plugins\\MyPLUGINSx\\B.kvx",
        L"C:\\App\\Utils\\salvadex\\MyUtils\\salvadexx\\B.kvx"}},
      // The folders above the plug-in folder are never rewritten.
      {below,
       {L"D:\\Audio Plugins\\Host\\Plugins\\A\\b.kvx",
        L"D:\\Audio Plugins\\Host\\Utils\\salvadex\\A\\b.kvx"}},
      {net,
       {L"C:\\NetUtils\\App\\Plugins\\A\\b.kvx", L"C:\\NetUtils\\App\\Utils\\salvadex\\A\\b.kvx"}},
  };
  for (const auto& c : cases) {
    const std::wstring& plugin = c.paths.pluginPath;
    const std::wstring& mirror = c.paths.mirrorPath;
    EXPECT_EQ(c.map.MirrorPath(plugin), mirror) << Narrow(plugin);
    // Back again the same path, its "Plugins" perhaps in another case: the same folder to
    // the system.
    const std::wstring relative = mirror.substr(c.map.backupFolder().size() + 1);
    const std::wstring back = c.map.PluginPath(relative);
    EXPECT_EQ(::CompareStringOrdinal(back.c_str(), -1, plugin.c_str(), -1, TRUE), CSTR_EQUAL)
        << Narrow(relative) << " came back as " << Narrow(back);
  }
  EXPECT_EQ(below.pluginFolder(), L"D:\\Audio Plugins\\Host\\Plugins");
  EXPECT_EQ(below.backupFolder(), L"D:\\Audio Plugins\\Host\\Utils\\salvadex");
  // The one path the inverse cannot tell apart: "Utils\salvadex" in the plug-in path itself.
  EXPECT_EQ(app.PluginPath(app.MirrorPath(L"C:\\App\\Plugins\\Utils\\salvadex\\z.kvx")
                               .substr(app.backupFolder().size() + 1)),
            L"C:\\App\\Plugins\\Plugins\\z.kvx");
}

// Without "Utils\" in the tool folder the walk starts in the tool folder, which holds the backup
// folder: the whole path is mapped, so a file maps onto itself or away from it, never into the
// backup folder below it.
TEST(MirrorMap, AToolFolderWithoutUtilsMapsTheWholePath) {
  const kvx::MirrorMap tools(L"C:\\Plugins\\Tools\\");
  EXPECT_EQ(tools.pluginFolder(), L"C:\\Plugins\\Tools");
  EXPECT_EQ(tools.MirrorPath(L"C:\\Plugins\\Tools\\A.kvx"), L"C:\\Utils\\salvadex\\Tools\\A.kvx");
  EXPECT_EQ(tools.MirrorPath(L"C:\\Plugins\\Tools\\salvadex\\A.kvx"),
            L"C:\\Utils\\salvadex\\Tools\\salvadex\\A.kvx");
  const kvx::MirrorMap plain(L"C:\\App\\Tools\\");
  EXPECT_EQ(plain.MirrorPath(L"C:\\App\\Tools\\salvadex\\A.kvx"),
            L"C:\\App\\Tools\\salvadex\\A.kvx");
  EXPECT_EQ(plain.MirrorPath(L"C:\\App\\Tools\\B.kvx"), L"C:\\App\\Tools\\B.kvx");
  EXPECT_EQ(plain.PluginPath(L"A\\B.kvx"), L"C:\\App\\Tools\\A\\B.kvx");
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
