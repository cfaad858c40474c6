#include "common/security.h"

#include <aclapi.h>

#include "common/handles.h"
#include "common/paths.h"

namespace kvx {

namespace {

// Whether `folder` passes any entry on to the files made in it (object inherit: "this folder
// and files", "files only" and the like); entries for subfolders only pass nothing to a file.
bool PassesEntriesToFiles(PSECURITY_DESCRIPTOR folder, DWORD& error) {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL list = nullptr;
  if (!::GetSecurityDescriptorDacl(folder, &present, &list, &defaulted)) {
    error = ::GetLastError();
    return false;
  }
  if (!present || list == nullptr) return false;
  for (DWORD index = 0; index < list->AceCount; ++index) {
    void* entry = nullptr;
    if (!::GetAce(list, index, &entry)) {
      error = ::GetLastError();
      return false;
    }
    if ((static_cast<const ACE_HEADER*>(entry)->AceFlags & OBJECT_INHERIT_ACE) != 0) return true;
  }
  return false;
}

// The default list of `token`, which the system gives what its holder makes where nothing is
// inherited; empty with `error` when the token has none.
std::vector<unsigned char> DefaultListOf(HANDLE token, DWORD& error) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenDefaultDacl, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token, TokenDefaultDacl, buffer.data(), size, &size)) {
    error = ::GetLastError();
    return {};
  }
  const ACL* list = reinterpret_cast<const TOKEN_DEFAULT_DACL*>(buffer.data())->DefaultDacl;
  if (list == nullptr) {
    // A maker without a default list makes files with none at all (everyone may do anything):
    // not a state to give a restored file.
    error = ERROR_INVALID_ACL;
    return {};
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(list);
  return std::vector<unsigned char>(bytes, bytes + list->AclSize);
}

unique_handle OwnToken() {
  HANDLE token = nullptr;
  if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
      !::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return unique_handle();
  }
  return unique_handle(token);
}

// Whether the volume of `file` keeps access lists at all (FAT32 and exFAT do not).
bool KeepsAccessLists(HANDLE file) {
  DWORD flags = 0;
  if (!::GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) {
    return true;  // unknown: the call below tells
  }
  return (flags & FILE_PERSISTENT_ACLS) != 0;
}

// A descriptor the system allocated with LocalAlloc.
struct LocalDescriptor {
  PSECURITY_DESCRIPTOR get = nullptr;
  LocalDescriptor() = default;
  LocalDescriptor(const LocalDescriptor&) = delete;
  LocalDescriptor& operator=(const LocalDescriptor&) = delete;
  ~LocalDescriptor() {
    if (get != nullptr) ::LocalFree(get);
  }
};

// The folder of `path`, without the backslash after it unless it is a drive's root.
std::wstring FolderOf(const std::wstring& path) {
  std::wstring folder = FolderPart(path);
  if (folder.size() > 1 && folder.back() == L'\\' && folder[folder.size() - 2] != L':') {
    folder.pop_back();
  }
  return folder;
}

// What a new file in `folder` gets, read once a folder: a restore puts files back one folder
// after another, and reading a folder's descriptor and the token costs more than setting the
// list. A process runs one restore, on one thread.
NewFileAccess AccessOfNewFileInFolder(const std::wstring& folder) {
  static std::wstring lastFolder;
  static NewFileAccess last;
  if (folder == lastFolder && last.error == ERROR_SUCCESS) return last;
  LocalDescriptor folderDescriptor;
  NewFileAccess access;
  access.error = ::GetNamedSecurityInfoW(
      ApiPath(folder).c_str(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
      nullptr, nullptr, nullptr, &folderDescriptor.get);
  if (access.error != ERROR_SUCCESS) return access;
  const unique_handle token = OwnToken();
  if (!token) {
    access.error = ::GetLastError();
    return access;
  }
  access = AccessOfNewFileIn(folderDescriptor.get, token.get());
  lastFolder = folder;
  last = access;
  return access;
}

DWORD GiveAccessOfNewFile(HANDLE file, const std::wstring& folder) {
  NewFileAccess access = AccessOfNewFileInFolder(folder);
  if (access.error != ERROR_SUCCESS) return access.error;
  // Unprotected: the system adds what the folder passes on now to the file's own entries, as
  // for a file made there, and goes on passing on later changes of the folder.
  return ::SetSecurityInfo(
      file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, reinterpret_cast<PACL>(access.ownEntries.data()), nullptr);
}

}  // namespace

NewFileAccess AccessOfNewFileIn(PSECURITY_DESCRIPTOR folder, HANDLE token) {
  NewFileAccess access;
  access.fromFolder = PassesEntriesToFiles(folder, access.error);
  if (access.error != ERROR_SUCCESS) return access;
  if (access.fromFolder) {
    // No entry of its own: set unprotected, the list is what the folder passes on, which the
    // system adds itself, as for a file made there.
    access.ownEntries.assign(sizeof(ACL), 0);
    if (!::InitializeAcl(reinterpret_cast<PACL>(access.ownEntries.data()), sizeof(ACL),
                         ACL_REVISION)) {
      access.error = ::GetLastError();
    }
    return access;
  }
  access.ownEntries = DefaultListOf(token, access.error);
  return access;
}

DWORD InheritFromFolder(const std::wstring& path) {
  const std::wstring name = ApiPath(path);
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  DWORD error = ERROR_SUCCESS;
  {
    const unique_hfile file(::CreateFileW(name.c_str(), READ_CONTROL | WRITE_DAC,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return ::GetLastError();
    if (!KeepsAccessLists(file.get())) return ERROR_SUCCESS;
    error = GiveAccessOfNewFile(file.get(), FolderOf(path));
  }
  // Windows keeps the attributes apart from the descriptor; Wine keeps no access-control list and
  // writes a new one as Unix mode bits, which hold the read-only mark too, and so drops it.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      (::GetFileAttributesW(name.c_str()) & FILE_ATTRIBUTE_READONLY) == 0) {
    ::SetFileAttributesW(name.c_str(), attributes);
  }
  return error;
}

}  // namespace kvx
