#include <gtest/gtest.h>

#include "common/archiver.h"
#include "common/layout.h"
#include "support/support.h"

namespace {

struct CommandCase {
  std::wstring toolFolder;
  std::wstring backup;
  std::wstring restore;
};

TEST(CommandLines, AreBuiltToTheCharacter) {
  const CommandCase cases[] = {
      {L"C:\\App\\Utils\\",
       L"\"C:\\App\\Utils\\7za.exe\" u -tzip \"C:\\App\\Utils\\salvadex.zip\" "
       L"\"C:\\App\\Utils\\salvadex\\*\"",
       L"\"C:\\App\\Utils\\7za.exe\" x -r -y \"C:\\App\\Utils\\salvadex.zip\" "
       L"-o\"C:\\App\\Utils\\salvadex.restore\""},
      {L"C:\\Program Files\\My App\\Utils\\",
       L"\"C:\\Program Files\\My App\\Utils\\7za.exe\" u -tzip "
       L"\"C:\\Program Files\\My App\\Utils\\salvadex.zip\" "
       L"\"C:\\Program Files\\My App\\Utils\\salvadex\\*\"",
       L"\"C:\\Program Files\\My App\\Utils\\7za.exe\" x -r -y "
       L"\"C:\\Program Files\\My App\\Utils\\salvadex.zip\" -o\"C:\\Program Files\\My "
       L"App\\Utils\\salvadex.restore\""},
      {L"C:\\Utils\\App\\utils\\",
       L"\"C:\\Utils\\App\\utils\\7za.exe\" u -tzip \"C:\\Utils\\App\\utils\\salvadex.zip\" "
       L"\"C:\\Utils\\App\\utils\\salvadex\\*\"",
       L"\"C:\\Utils\\App\\utils\\7za.exe\" x -r -y \"C:\\Utils\\App\\utils\\salvadex.zip\" "
       L"-o\"C:\\Utils\\App\\utils\\salvadex.restore\""},
      // The archive is extracted into a folder of the tool's own, whatever the plug-in folder.
      {L"D:\\Tools\\",
       L"\"D:\\Tools\\7za.exe\" u -tzip \"D:\\Tools\\salvadex.zip\" \"D:\\Tools\\salvadex\\*\"",
       L"\"D:\\Tools\\7za.exe\" x -r -y \"D:\\Tools\\salvadex.zip\" "
       L"-o\"D:\\Tools\\salvadex.restore\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kvx::BackupCommandLine(c.toolFolder), c.backup) << kvxtest::Narrow(c.toolFolder);
    EXPECT_EQ(kvx::RestoreCommandLine(c.toolFolder), c.restore) << kvxtest::Narrow(c.toolFolder);
  }
}

// The listing and the limited extraction keep the extraction's own switches and add their own.
TEST(CommandLines, TheListingAndTheLimitedExtraction) {
  const std::wstring t = L"C:\\Program Files\\My App\\Utils\\";
  EXPECT_EQ(kvx::ListCommandLine(t),
            L"\"" + t + L"7za.exe\" l -slt -sccUTF-8 \"" + t + L"salvadex.zip\"");
  EXPECT_EQ(kvx::ExtractionList(t), t + L"salvadex.restore.list");
  EXPECT_EQ(kvx::SelectiveRestoreCommandLine(t),
            L"\"" + t + L"7za.exe\" x -r -y \"" + t + L"salvadex.zip\" -o\"" + t +
                L"salvadex.restore\" -scsUTF-8 @\"" + t + L"salvadex.restore.list\"");
}

}  // namespace
