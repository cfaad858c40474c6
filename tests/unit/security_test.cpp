// The permissions of a restored file, as far as Wine shows them: Wine keeps no access-control
// list of its own, so what the file takes from its folder rests on the documentation; what can
// go wrong here is the file's own state.
#include "common/security.h"

#include "common/paths.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace {

using kvxtest::ReadFile;
using kvxtest::WriteFile;

struct FileCase {
  const char* label;
  std::wstring name;
  DWORD attributes;
};

void PrintTo(const FileCase& file, std::ostream* out) { *out << file.label; }

std::string PrintCase(const testing::TestParamInfo<FileCase>& info) { return info.param.label; }

class InheritFromFolder : public testing::TestWithParam<FileCase> {};

// Whether the file opens for writing, and the error when it does not.
DWORD WriteOpenError(const std::wstring& path) {
  const kvx::unique_hfile file(::CreateFileW(kvx::ApiPath(path).c_str(), GENERIC_WRITE,
                                             FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  return file ? ERROR_SUCCESS : ::GetLastError();
}

// The file keeps its content and its attributes, the read-only mark above all (a restore puts
// back what the archive's entry says), and can be read and, unless marked, written. (The test
// bed runs Wine as root, who may write a file marked read-only: the mark is read back instead.)
TEST_P(InheritFromFolder, KeepsTheFilesContentAndAttributes) {
  kvxtest::TempDir dir(L"Plugins");
  const std::wstring path = dir / GetParam().name;
  WriteFile(path, "restored bytes");
  ASSERT_TRUE(::SetFileAttributesW(kvx::ApiPath(path).c_str(), GetParam().attributes));
  const DWORD before = ::GetFileAttributesW(kvx::ApiPath(path).c_str());

  EXPECT_EQ(kvx::InheritFromFolder(path), static_cast<DWORD>(ERROR_SUCCESS));

  EXPECT_EQ(::GetFileAttributesW(kvx::ApiPath(path).c_str()), before);
  EXPECT_EQ(ReadFile(path), "restored bytes");
  if ((GetParam().attributes & FILE_ATTRIBUTE_READONLY) == 0) {
    EXPECT_EQ(WriteOpenError(path), static_cast<DWORD>(ERROR_SUCCESS));
  }
  ::SetFileAttributesW(kvx::ApiPath(path).c_str(), FILE_ATTRIBUTE_NORMAL);
}

INSTANTIATE_TEST_SUITE_P(
    Files, InheritFromFolder,
    testing::Values(
        FileCase{"Plain", L"A\\B.kvx", FILE_ATTRIBUTE_NORMAL},
        FileCase{"ReadOnly", L"A\\B.kvx", FILE_ATTRIBUTE_READONLY},
        FileCase{"ReadOnlyHiddenSystem", L"A\\B.kvx",
                 FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
        FileCase{"Accents", L"Configura\u00E7\u00F5es\\\u00C1gua.kvx", FILE_ATTRIBUTE_READONLY},
        FileCase{"LongPath",
                 std::wstring(120, L'd') + L"\\" + std::wstring(120, L'e') + L"\\" +
                     std::wstring(60, L'f') + L".kvx",
                 FILE_ATTRIBUTE_READONLY}),
    PrintCase);

// A file that is not there is told, not made.
TEST(InheritFromFolderMissing, TellsTheSystemsError) {
  kvxtest::TempDir dir;
  const DWORD error = kvx::InheritFromFolder(dir / L"gone.kvx");
  EXPECT_TRUE(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) << error;
  EXPECT_FALSE(kvxtest::FileExists(dir / L"gone.kvx"));
}

}  // namespace
