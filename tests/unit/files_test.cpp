// Which reparse points the tools take for links: only name surrogates (junctions, symbolic links
// and the like) are removed unlisted; every other reparse point, the folders a cloud client keeps
// among them, is a folder to list and clear. Wine makes no cloud folder, so the table over the
// documented tags ("Reparse Point Tags", Microsoft Learn) is what shows the rule; a real link
// shows that RemoveTree still never clears what a link leads to.
#include "common/files.h"
#include "common/paths.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace {

using kvxtest::ReadFile;
using kvxtest::WriteFile;

struct TagCase {
  const char* label;
  DWORD attributes;
  DWORD tag;
  bool link;
};

void PrintTo(const TagCase& tag, std::ostream* out) { *out << tag.label; }

std::string PrintCase(const testing::TestParamInfo<TagCase>& info) { return info.param.label; }

class IsLink : public testing::TestWithParam<TagCase> {};

TEST_P(IsLink, OnlyANameSurrogateIsALink) {
  EXPECT_EQ(kvx::IsLink(GetParam().attributes, GetParam().tag), GetParam().link);
}

constexpr DWORD kFolder = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
constexpr DWORD kFile = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT;
// Values from "Reparse Point Tags" (Microsoft Learn), written out so the table does not rest on
// the headers it checks the code against.
constexpr DWORD kMountPoint = 0xA0000003;
constexpr DWORD kSymlink = 0xA000000C;
constexpr DWORD kCloud = 0x9000001A;
constexpr DWORD kCloud3 = 0x9000301A;
constexpr DWORD kCloudF = 0x9000F01A;
constexpr DWORD kOneDrive = 0x80000021;
constexpr DWORD kAppExecLink = 0x8000001B;
constexpr DWORD kWci = 0x80000018;
constexpr DWORD kWci1 = 0x90001018;
constexpr DWORD kWciTombstone = 0xA000001F;
constexpr DWORD kDedup = 0x80000013;
constexpr DWORD kHsm = 0xC0000004;
constexpr DWORD kWof = 0x80000017;
constexpr DWORD kProjFs = 0x9000001C;
constexpr DWORD kGlobalReparse = 0xA0000019;
constexpr DWORD kAfUnix = 0x80000023;

INSTANTIATE_TEST_SUITE_P(
    Tags, IsLink,
    testing::Values(TagCase{"Junction", kFolder, kMountPoint, true},
                    TagCase{"FolderSymbolicLink", kFolder, kSymlink, true},
                    TagCase{"FileSymbolicLink", kFile, kSymlink, true},
                    TagCase{"GlobalReparse", kFolder, kGlobalReparse, true},
                    TagCase{"WciTombstone", kFolder, kWciTombstone, true},
                    TagCase{"CloudFolder", kFolder, kCloud, false},
                    TagCase{"CloudFolderSubtype3", kFolder, kCloud3, false},
                    TagCase{"CloudFolderSubtypeF", kFolder, kCloudF, false},
                    TagCase{"OneDrive", kFolder, kOneDrive, false},
                    TagCase{"ProjectedFolder", kFolder, kProjFs, false},
                    TagCase{"ContainerFolder", kFolder, kWci, false},
                    TagCase{"ContainerFolder1", kFolder, kWci1, false},
                    TagCase{"AppExecutionAlias", kFile, kAppExecLink, false},
                    TagCase{"Deduplicated", kFile, kDedup, false},
                    TagCase{"Hsm", kFile, kHsm, false},
                    TagCase{"CompressedWof", kFile, kWof, false},
                    TagCase{"UnixSocket", kFile, kAfUnix, false},
                    // A reparse point whose tag could not be read is never listed or followed.
                    TagCase{"TagUnread", kFolder, 0, true},
                    // Without the reparse-point attribute a tag means nothing.
                    TagCase{"PlainFolder", FILE_ATTRIBUTE_DIRECTORY, kMountPoint, false},
                    TagCase{"Missing", INVALID_FILE_ATTRIBUTES, kSymlink, false}),
    PrintCase);

// A link to a folder inside a tree of the tool's own is removed as it is, never cleared through:
// what it leads to keeps every file. (Wine cannot remove a folder link it made as a Unix link,
// which Windows removes as a link, so whether the call reports the tree gone is not asked here.)
TEST(RemoveTreeLinks, RemovesALinkWithoutClearingWhatItLeadsTo) {
  kvxtest::TempDir dir;
  const std::wstring outside = dir / L"outside";
  WriteFile(outside + L"\\keep.kvx", "kept");
  const std::wstring tree = dir / L"salvadex.restore";
  WriteFile(tree + L"\\A\\a.kvx", "a");
  if (!kvxtest::MakeFolderLink(tree + L"\\A\\link", outside)) {
    GTEST_SKIP() << "no folder link can be made here";
  }
  EXPECT_TRUE(kvx::IsLinkAt(tree + L"\\A\\link"));
  EXPECT_FALSE(kvx::IsLinkAt(tree + L"\\A"));

  kvx::RemoveTree(tree);

  EXPECT_FALSE(kvxtest::FileExists(tree + L"\\A\\a.kvx"));
  EXPECT_EQ(ReadFile(outside + L"\\keep.kvx"), "kept");
}

// The tree's own root given as a link is removed as a link, never cleared through.
TEST(RemoveTreeLinks, ALinkAsTheRootIsRemovedUnlisted) {
  kvxtest::TempDir dir;
  const std::wstring outside = dir / L"outside";
  WriteFile(outside + L"\\keep.kvx", "kept");
  const std::wstring root = dir / L"salvadex.restore";
  if (!kvxtest::MakeFolderLink(root, outside)) GTEST_SKIP() << "no folder link can be made here";

  kvx::RemoveTree(root);

  EXPECT_EQ(ReadFile(outside + L"\\keep.kvx"), "kept");
}

TEST(ReparseTagOf, APlainFolderOrFileHasNone) {
  kvxtest::TempDir dir;
  WriteFile(dir / L"A\\a.kvx", "a");
  EXPECT_EQ(kvx::ReparseTagOf(dir / L"A"), 0u);
  EXPECT_EQ(kvx::ReparseTagOf(dir / L"A\\a.kvx"), 0u);
  EXPECT_EQ(kvx::ReparseTagOf(dir / L"gone"), 0u);
}

}  // namespace
