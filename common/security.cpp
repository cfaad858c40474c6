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

// One part of what `token` says of its holder (TokenOwner, TokenPrimaryGroup); empty when it
// cannot say.
std::vector<unsigned char> TokenPart(HANDLE token, TOKEN_INFORMATION_CLASS part) {
  DWORD size = 0;
  ::GetTokenInformation(token, part, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token, part, buffer.data(), size, &size)) return {};
  return buffer;
}

// Adds to `list` the entry `entry` of a folder as a file made in it inherits it.
bool AddInherited(PACL list, const ACE_HEADER* entry, PSID owner, PSID group) {
  static GENERIC_MAPPING fileRights = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                                       FILE_ALL_ACCESS};
  const BYTE flags =
      INHERITED_ACE | (entry->AceFlags & (SUCCESSFUL_ACCESS_ACE_FLAG | FAILED_ACCESS_ACE_FLAG));
  if (entry->AceType != ACCESS_ALLOWED_ACE_TYPE && entry->AceType != ACCESS_DENIED_ACE_TYPE) {
    std::vector<unsigned char> copy(reinterpret_cast<const unsigned char*>(entry),
                                    reinterpret_cast<const unsigned char*>(entry) + entry->AceSize);
    reinterpret_cast<ACE_HEADER*>(copy.data())->AceFlags = flags;
    return ::AddAce(list, ACL_REVISION, MAXDWORD, copy.data(), entry->AceSize) != FALSE;
  }
  // Allowed and denied entries have one layout: header, mask, SID.
  const auto* simple = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(entry);
  ACCESS_MASK mask = simple->Mask;
  ::MapGenericMask(&mask, &fileRights);
  PSID sid = const_cast<DWORD*>(&simple->SidStart);
  SID_IDENTIFIER_AUTHORITY creator = SECURITY_CREATOR_SID_AUTHORITY;
  PSID creatorOwner = nullptr;
  PSID creatorGroup = nullptr;
  ::AllocateAndInitializeSid(&creator, 1, SECURITY_CREATOR_OWNER_RID, 0, 0, 0, 0, 0, 0, 0,
                             &creatorOwner);
  ::AllocateAndInitializeSid(&creator, 1, SECURITY_CREATOR_GROUP_RID, 0, 0, 0, 0, 0, 0, 0,
                             &creatorGroup);
  if (creatorOwner != nullptr && ::EqualSid(sid, creatorOwner) && owner != nullptr) sid = owner;
  if (creatorGroup != nullptr && ::EqualSid(sid, creatorGroup) && group != nullptr) sid = group;
  const BOOL added = entry->AceType == ACCESS_ALLOWED_ACE_TYPE
                         ? ::AddAccessAllowedAceEx(list, ACL_REVISION, flags, mask, sid)
                         : ::AddAccessDeniedAceEx(list, ACL_REVISION, flags, mask, sid);
  if (creatorOwner != nullptr) ::FreeSid(creatorOwner);
  if (creatorGroup != nullptr) ::FreeSid(creatorGroup);
  return added != FALSE;
}

// What a file made by the holder of `token` inherits from a folder whose list is `folder`.
std::vector<unsigned char> InheritedList(const ACL* folder, HANDLE token, DWORD& error) {
  const std::vector<unsigned char> owner = TokenPart(token, TokenOwner);
  const std::vector<unsigned char> group = TokenPart(token, TokenPrimaryGroup);
  PSID ownerSid =
      owner.empty() ? nullptr : reinterpret_cast<const TOKEN_OWNER*>(owner.data())->Owner;
  PSID groupSid = group.empty()
                      ? nullptr
                      : reinterpret_cast<const TOKEN_PRIMARY_GROUP*>(group.data())->PrimaryGroup;
  std::vector<unsigned char> list(sizeof(ACL) + folder->AclSize +
                                  folder->AceCount * SECURITY_MAX_SID_SIZE);
  auto* acl = reinterpret_cast<PACL>(list.data());
  if (!::InitializeAcl(acl, static_cast<DWORD>(list.size()), ACL_REVISION)) {
    error = ::GetLastError();
    return {};
  }
  for (DWORD index = 0; index < folder->AceCount; ++index) {
    void* entry = nullptr;
    if (!::GetAce(const_cast<PACL>(folder), index, &entry) ||
        ((static_cast<const ACE_HEADER*>(entry)->AceFlags & OBJECT_INHERIT_ACE) != 0 &&
         !AddInherited(acl, static_cast<const ACE_HEADER*>(entry), ownerSid, groupSid))) {
      error = ::GetLastError();
      return {};
    }
  }
  return list;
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

// What a new file in `folder` gets.
NewFileAccess AccessOfNewFileInFolder(const std::wstring& folder) {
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
  return AccessOfNewFileIn(folderDescriptor.get, token.get());
}

// `folder` without the backslash after it unless it is a drive's root.
std::wstring WithoutTrailingSlash(std::wstring folder) {
  if (folder.size() > 1 && folder.back() == L'\\' && folder[folder.size() - 2] != L':') {
    folder.pop_back();
  }
  return folder;
}

}  // namespace

NewFileAccess AccessOfNewFileIn(PSECURITY_DESCRIPTOR folder, HANDLE token) {
  NewFileAccess access;
  access.fromFolder = PassesEntriesToFiles(folder, access.error);
  if (access.error != ERROR_SUCCESS) return access;
  if (access.fromFolder) {
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL list = nullptr;
    ::GetSecurityDescriptorDacl(folder, &present, &list, &defaulted);
    access.wholeList = InheritedList(list, token, access.error);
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
  access.wholeList = access.ownEntries;
  return access;
}

void AccessOfNewFiles::Know(HANDLE file, const std::wstring& folder) {
  const std::wstring own = WithoutTrailingSlash(folder);
  if (!volumeKnown_) {
    keepsLists_ = KeepsAccessLists(file);
    volumeKnown_ = true;
  }
  if (!known_ || own != folder_ || access_.error != ERROR_SUCCESS) {
    const auto ahead = ahead_.find(own);
    if (!keepsLists_) {
      access_ = NewFileAccess();
    } else if (ahead != ahead_.end() && ahead->second.error == ERROR_SUCCESS) {
      access_ = std::move(ahead->second);
    } else {
      access_ = AccessOfNewFileInFolder(own);
    }
    if (ahead != ahead_.end()) ahead_.erase(ahead);
    folder_ = own;
    known_ = true;
    // Unprotected and marked as inheriting: later changes of the folder pass on to the file, as
    // to one made there.
    if (access_.error == ERROR_SUCCESS &&
        (!::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
         !::SetSecurityDescriptorDacl(&descriptor_, TRUE,
                                      reinterpret_cast<PACL>(access_.wholeList.data()), FALSE) ||
         !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_AUTO_INHERITED,
                                         SE_DACL_AUTO_INHERITED))) {
      access_.error = ::GetLastError();
    }
  }
}

bool AccessOfNewFiles::ReadAhead(const std::wstring& folder) {
  if (!CanReadAhead()) return false;
  std::wstring own = WithoutTrailingSlash(folder);
  if (own == folder_ || ahead_.count(own) != 0) return false;
  NewFileAccess access = AccessOfNewFileInFolder(own);
  ahead_.emplace(std::move(own), std::move(access));
  return true;
}

DWORD AccessOfNewFiles::Give(HANDLE file, const std::wstring& folder, DWORD readOnlyAttributes) {
  Know(file, folder);
  if (!keepsLists_) return ERROR_SUCCESS;
  if (access_.error != ERROR_SUCCESS) return access_.error;
  // The whole list set as it is: one call, no lookup of the folder for each file.
  const DWORD error = ::SetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION, &descriptor_)
                          ? static_cast<DWORD>(ERROR_SUCCESS)
                          : ::GetLastError();
  if (readOnlyAttributes != INVALID_FILE_ATTRIBUTES) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = readOnlyAttributes;
    ::SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof(basic));
  }
  return error;
}

DWORD InheritFromFolder(const std::wstring& path) {
  const std::wstring name = ApiPath(path);
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  const bool readOnly =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  const unique_hfile file(::CreateFileW(
      name.c_str(), READ_CONTROL | WRITE_DAC | (readOnly ? FILE_WRITE_ATTRIBUTES : 0),
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) return ::GetLastError();
  AccessOfNewFiles access;
  return access.Give(file.get(), FolderPart(path), readOnly ? attributes : INVALID_FILE_ATTRIBUTES);
}

}  // namespace kvx
