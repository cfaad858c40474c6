// The permissions of a restored file, as far as Wine shows them: Wine keeps no access-control
// list of its own, so what the file takes from its folder rests on the documentation; what can
// go wrong here is the file's own state.
#include "common/security.h"

#include <sddl.h>

#include "common/handles.h"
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

// A folder's descriptor written in the system's descriptor language (SDDL), as icacls leaves it.
class FolderDescriptor {
 public:
  explicit FolderDescriptor(const wchar_t* sddl) {
    ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor_,
                                                           nullptr);
  }
  ~FolderDescriptor() { ::LocalFree(descriptor_); }
  FolderDescriptor(const FolderDescriptor&) = delete;
  FolderDescriptor& operator=(const FolderDescriptor&) = delete;
  PSECURITY_DESCRIPTOR get() const { return descriptor_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

kvx::unique_handle OwnToken() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  return kvx::unique_handle(token);
}

// How many entries this process's default list holds: what a file gets from its maker.
DWORD DefaultEntries(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenDefaultDacl, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token, TokenDefaultDacl, buffer.data(), size, &size)) {
    return 0;
  }
  const auto* list = reinterpret_cast<const TOKEN_DEFAULT_DACL*>(buffer.data())->DefaultDacl;
  return list != nullptr ? list->AceCount : 0;
}

DWORD EntriesOf(const kvx::NewFileAccess& access) {
  return access.ownEntries.size() >= sizeof(ACL)
             ? reinterpret_cast<const ACL*>(access.ownEntries.data())->AceCount
             : 0;
}

struct FolderCase {
  const char* label;
  const wchar_t* sddl;
  bool fromFolder;         // else the maker's default
  const wchar_t* newFile;  // the whole list of a file made there, in SDDL; null: the default
};

// The whole list of `access` in SDDL, as it is set on a file.
std::wstring WholeList(const kvx::NewFileAccess& access) {
  SECURITY_DESCRIPTOR descriptor{};
  ::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  ::SetSecurityDescriptorDacl(
      &descriptor, TRUE,
      reinterpret_cast<PACL>(const_cast<unsigned char*>(access.wholeList.data())), FALSE);
  ::SetSecurityDescriptorControl(&descriptor, SE_DACL_AUTO_INHERITED, SE_DACL_AUTO_INHERITED);
  wchar_t* text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          &descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return L"(cannot be written)";
  }
  const std::wstring sddl = text;
  ::LocalFree(text);
  return sddl;
}

void PrintTo(const FolderCase& folder, std::ostream* out) { *out << folder.label; }

std::string PrintFolder(const testing::TestParamInfo<FolderCase>& info) { return info.param.label; }

class AccessOfNewFileIn : public testing::TestWithParam<FolderCase> {};

// A folder that passes entries on to files gives a new file those and none of its own; one that
// passes none on (`icacls Plugins /inheritance:r /grant Users:RX` grants for "this folder
// only") leaves it its maker's default list, never an empty list, which would deny everyone.
TEST_P(AccessOfNewFileIn, IsWhatTheFolderPassesOnOrElseTheMakersDefault) {
  const FolderDescriptor folder(GetParam().sddl);
  ASSERT_NE(folder.get(), nullptr) << "the test's descriptor did not parse";
  const kvx::unique_handle token = OwnToken();
  ASSERT_TRUE(token.valid());

  const kvx::NewFileAccess access = kvx::AccessOfNewFileIn(folder.get(), token.get());

  ASSERT_EQ(access.error, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(access.fromFolder, GetParam().fromFolder);
  if (GetParam().newFile != nullptr) {
    EXPECT_EQ(WholeList(access), GetParam().newFile);
  } else if (GetParam().fromFolder) {
    EXPECT_EQ(WholeList(access).find(L";CO)"), std::wstring::npos) << "CREATOR OWNER kept";
    EXPECT_NE(WholeList(access).find(L"(A;ID;FA;;;"), std::wstring::npos);
  }
  if (GetParam().fromFolder) {
    EXPECT_EQ(EntriesOf(access), 0u);
  } else {
    EXPECT_EQ(access.wholeList, access.ownEntries);
    EXPECT_GT(EntriesOf(access), 0u) << "an empty list denies everyone";
    EXPECT_EQ(EntriesOf(access), DefaultEntries(token.get()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Folders, AccessOfNewFileIn,
    testing::Values(FolderCase{"InheritableToFilesAndFolders",
                               L"O:BAG:SYD:(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)", true,
                               L"D:AI(A;ID;FA;;;SY)(A;ID;0x1200a9;;;BU)"},
                    FolderCase{"InheritableToFilesOnly", L"O:BAG:SYD:(D;OI;FW;;;BU)(A;OI;FA;;;BA)",
                               true, L"D:AI(D;ID;FW;;;BU)(A;ID;FA;;;BA)"},
                    FolderCase{"InheritOnlyForFiles", L"O:BAG:SYD:(A;;FA;;;BA)(A;OIIO;GR;;;BU)",
                               true, L"D:AI(A;ID;FR;;;BU)"},
                    FolderCase{"CreatorOwner", L"O:BAG:SYD:(A;OICIIO;GA;;;CO)", true, nullptr},
                    FolderCase{"ThisFolderOnly", L"O:BAG:SYD:P(A;;FA;;;BA)(A;;0x1200a9;;;BU)",
                               false, nullptr},
                    FolderCase{"SubfoldersOnly", L"O:BAG:SYD:P(A;CI;FA;;;BA)", false, nullptr},
                    FolderCase{"NoEntries", L"O:BAG:SYD:P", false, nullptr}),
    PrintFolder);

// A run tells the first refusal and counts the rest.
TEST(PermissionRefusals, TellsOnlyTheRunsFirst) {
  kvx::PermissionRefusals refusals;
  EXPECT_TRUE(refusals.First());
  EXPECT_FALSE(refusals.First());
  EXPECT_FALSE(refusals.First());
  EXPECT_EQ(refusals.count(), 3);
}

}  // namespace
