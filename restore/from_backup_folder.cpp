#include "restore/from_backup_folder.h"

#include "common/file_copy.h"
#include "common/handles.h"
#include "common/held.h"
#include "common/layout.h"
#include "common/paths.h"
#include "common/phrases.h"
#include "common/tree.h"
#include "restore/choice.h"

namespace devolvex {

using kvx::ApiPath;
using kvx::Phrase;
using kvx::Say;

namespace {

// Where a copy from the backup folder waits for its rename: a name in `staging` that nothing
// holds yet (an extraction may have left files there too).
std::wstring FreeStagingName(const std::wstring& staging, size_t& next) {
  for (;;) {
    std::wstring name = staging + L"\\devolvex." + std::to_wstring(next++);
    if (::GetFileAttributesW(ApiPath(name).c_str()) == INVALID_FILE_ATTRIBUTES) return name;
  }
}

// Copies the backup folder's `copy` to `staged`, with its attributes and times, as an extraction
// would write it. With `member`, the bytes read must have its size and CRC-32: ERROR_CRC when
// they do not, and then nothing is left at `staged`.
DWORD CopyChecked(const std::wstring& copy, const std::wstring& staged, const ArchiveMember* member,
                  std::vector<char>& buffer) {
  const kvx::unique_hfile from = kvx::OpenToRead(copy);
  if (!from) return ::GetLastError();
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(from.get(), FileBasicInfo, &basic, sizeof(basic))) {
    return ::GetLastError();
  }
  kvx::unique_hfile to(::CreateFileW(ApiPath(staged).c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!to) return ::GetLastError();
  kvx::Copied copied;
  DWORD error = kvx::CopyContent(from.get(), to.get(), buffer, member != nullptr, &copied);
  if (error == ERROR_SUCCESS && member != nullptr &&
      (!member->hasCrc || member->size != copied.size || member->crc != copied.crc)) {
    error = ERROR_CRC;
  }
  constexpr DWORD kKept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                          FILE_ATTRIBUTE_ARCHIVE;
  basic.FileAttributes &= kKept;
  basic.ChangeTime.QuadPart = 0;
  if (error == ERROR_SUCCESS &&
      !::SetFileInformationByHandle(to.get(), FileBasicInfo, &basic, sizeof(basic))) {
    error = ::GetLastError();
  }
  if (error != ERROR_SUCCESS) {
    FILE_DISPOSITION_INFO gone{TRUE};
    ::SetFileInformationByHandle(to.get(), FileDispositionInfo, &gone, sizeof(gone));
  }
  return error;
}

bool Missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// True when something other than a file (a folder, a link) stands at a copy's place: no copy.
bool NoFileAt(const std::wstring& copy) {
  const DWORD attributes = ::GetFileAttributesW(ApiPath(copy).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || kvx::IsLinkAt(copy);
}

// The last component of a relative path.
std::wstring_view LastName(const std::wstring& relative) {
  const size_t cut = relative.find_last_of(L'\\');
  return cut == std::wstring::npos ? std::wstring_view(relative)
                                   : std::wstring_view(relative).substr(cut + 1);
}

}  // namespace

FromBackupFolder::FromBackupFolder(PutBack& sink, const std::wstring& staging)
    : sink_(sink), staging_(staging) {
  ::CreateDirectoryW(ApiPath(staging_).c_str(), nullptr);
}

// Copies `copy` to a free name in the staging folder, checked against `member` where there is
// one, waiting for a copy that another program holds for a moment.
DWORD FromBackupFolder::Stage(const std::wstring& copy, const ArchiveMember* member,
                              unsigned long long size, std::wstring& staged) {
  // A copy is staged only where it fits whole: one begun and cut by a full volume would take the
  // room of the smaller ones after it until it is removed.
  ULARGE_INTEGER free{};
  if (::GetDiskFreeSpaceExW(ApiPath(staging_ + L"\\").c_str(), &free, nullptr, nullptr) &&
      free.QuadPart < size) {
    return ERROR_DISK_FULL;
  }
  staged = FreeStagingName(staging_, next_);
  DWORD waited = 0;
  const DWORD error =
      kvx::RetryWhileHeld([&] { return CopyChecked(copy, staged, member, buffer_); }, &waited);
  sink_.Waited(copy, waited, error);
  return error;
}

bool FromBackupFolder::Checked(const MemberStore& members) {
  const kvx::MirrorMap& mapping = sink_.mapping();
  MemberStore::Reader reader(members);
  for (ArchiveMember member; reader.Next(member);) {
    const std::wstring target = mapping.PluginPath(member.path);
    if (member.folder) {
      sink_.MakeFolder(target);
      continue;
    }
    const std::wstring copy = mapping.backupFolder() + L"\\" + member.path;
    std::wstring staged;
    // The backup leaves such names out: a copy of one holds what a device gave an older build.
    const DWORD error = kvx::IsDeviceName(LastName(member.path))
                            ? ERROR_INVALID_NAME
                            : Stage(copy, &member, member.size, staged);
    if (error == ERROR_SUCCESS) {
      sink_.Add(staged, target);
    } else if (Missing(error) || NoFileAt(copy)) {
      sink_.Problem(Say(Phrase::kMirrorCopyMissing, {target, copy}));
    } else if (error == ERROR_CRC) {
      sink_.Problem(Say(Phrase::kMirrorCopyDiffers, {target, copy}));
    } else {
      sink_.NotPutBack(target, error);
    }
  }
  return reader.whole();
}

size_t FromBackupFolder::Unchecked(
    const std::function<bool(const std::wstring& relative)>& wanted) {
  const kvx::MirrorMap& mapping = sink_.mapping();
  size_t taken = 0;
  SpellingBook copies;
  kvx::TreeVisitor visitor;
  visitor.file = [&](const std::wstring& relative, const WIN32_FIND_DATAW& entry) {
    const std::wstring copy = mapping.backupFolder() + L"\\" + relative;
    // A copy that a backup cut short left beside its place is no backup of anything, nor is
    // what lies below a folder of such a name.
    if (kvx::HasToolsOwnName(relative)) {
      sink_.log().Line(Say(Phrase::kLeftOutToolsOwn, {copy}));
      return;
    }
    if (wanted && !wanted(relative)) return;
    taken++;
    // A backup folder on a file system that tells case apart may hold two copies that are one
    // file to Windows: the first one met stands, and no copy goes into a folder it was not in.
    if (!copies.First(relative, false)) {
      sink_.Problem(Say(Phrase::kCopyOtherCase, {copy}));
      return;
    }
    const std::wstring target = mapping.PluginPath(relative);
    if (kvx::IsDeviceName(entry.cFileName)) {
      sink_.NotPutBack(target, ERROR_INVALID_NAME);
      return;
    }
    if (sink_.AlreadyThere(copy, target, kvx::SizeOf(entry), false)) return;
    std::wstring staged;
    const DWORD error = Stage(copy, nullptr, kvx::SizeOf(entry), staged);
    if (error == ERROR_SUCCESS) {
      sink_.Add(staged, target);
    } else {
      sink_.NotPutBack(target, error);
    }
  };
  visitor.emptyFolder = [&](const std::wstring& relative) {
    if (kvx::HasToolsOwnName(relative) || (wanted && !wanted(relative))) return;
    if (!copies.First(relative, true)) {
      sink_.Problem(Say(Phrase::kCopyOtherCase, {mapping.backupFolder() + L"\\" + relative}));
      return;
    }
    sink_.MakeFolder(mapping.PluginPath(relative));
  };
  visitor.notListed = [&](const std::wstring& folder, DWORD error) {
    sink_.Problem(Say(Phrase::kCouldNotList, {folder, kvx::ErrorText(error)}));
  };
  kvx::WalkTree(mapping.backupFolder(), visitor);
  sink_.PutInPlace();
  return taken;
}

}  // namespace devolvex
