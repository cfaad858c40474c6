#include "common/security.h"

#include <aclapi.h>

#include "common/paths.h"

namespace kvx {

DWORD InheritFromFolder(const std::wstring& path) {
  std::wstring name = ApiPath(path);
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  // An empty list of the file's own entries, no longer protected from inheritance: what remains
  // is what the folder passes on, computed by the system from the folder's current descriptor.
  ACL empty{};
  if (!::InitializeAcl(&empty, sizeof(empty), ACL_REVISION)) return ::GetLastError();
  const DWORD error =
      ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &empty, nullptr);
  // Windows keeps the attributes apart from the descriptor; Wine keeps no access-control list and
  // writes a new one as Unix mode bits, which hold the read-only mark too, and so drops it.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      (::GetFileAttributesW(name.c_str()) & FILE_ATTRIBUTE_READONLY) == 0) {
    ::SetFileAttributesW(name.c_str(), attributes);
  }
  return error;
}

}  // namespace kvx
