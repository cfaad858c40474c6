#include "restore/choice.h"

#include <algorithm>
#include <utility>

#include "common/file_copy.h"
#include "common/handles.h"
#include "common/layout.h"

namespace devolvex {

namespace {

// The folder a relative path lies in, without a trailing backslash; empty at the root.
std::wstring ParentOf(const std::wstring& path) {
  const size_t cut = path.rfind(L'\\');
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

}  // namespace

std::uint64_t NameDigest(const std::wstring& path) { return kvx::Digest(kvx::NameKey(path)); }

bool SpellingBook::FolderFirst(const std::wstring& folder) {
  // The folders not met before, innermost first, up to one that was: a folder met before was
  // checked with all that holds it then, and only a path spelled as first met is recorded.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> fresh;  // key, spelling
  for (std::wstring at = folder; !at.empty(); at = ParentOf(at)) {
    const std::uint64_t key = kvx::Digest(kvx::NameKey(at));
    const std::uint64_t spelling = kvx::Digest(at);
    const auto known = folders_.find(key);
    if (known != folders_.end()) {
      if (known->second != spelling) return false;
      break;
    }
    if (files_.Holds(key)) return false;
    fresh.emplace_back(key, spelling);
  }
  for (const auto& [key, spelling] : fresh) folders_.emplace(key, spelling);
  return true;
}

bool SpellingBook::First(const std::wstring& path, bool folder) {
  // A folder named twice, or by its entry and by the files in it, is one folder.
  if (folder) return FolderFirst(path);
  const std::wstring parent = ParentOf(path);
  const bool foldersFirst = parent.empty() || FolderFirst(parent);
  const std::uint64_t key = kvx::Digest(kvx::NameKey(path));
  const bool fileFirst = files_.Insert(key) && folders_.count(key) == 0;
  return foldersFirst && fileFirst;
}

bool SpellingBook::Holds(const std::wstring& path) const {
  return files_.Holds(kvx::Digest(kvx::NameKey(path)));
}

bool HoldsMember(const std::wstring& path, const ArchiveMember& member, std::vector<char>& buffer) {
  if (member.folder || !member.hasCrc) return false;
  const kvx::unique_hfile file = kvx::OpenToRead(path, kvx::kAnySharing);
  LARGE_INTEGER size{};
  if (!file || !::GetFileSizeEx(file.get(), &size) ||
      static_cast<unsigned long long>(size.QuadPart) != member.size) {
    return false;
  }
  kvx::Copied read;
  return kvx::ReadContent(file.get(), buffer, read) == ERROR_SUCCESS && read.size == member.size &&
         read.crc == member.crc;
}

void MemberChooser::Add(const ArchiveMember& member) {
  const auto refuse = [this, &member](kvx::Phrase why) {
    chosen_.refused.push_back(Refusal{member.path, why});
  };
  if (!kvx::IsSafeMemberPath(member.path)) return refuse(kvx::Phrase::kRefusedMemberName);
  if (kvx::HasCharacterNoWindowsNameHolds(member.path)) {
    return refuse(kvx::Phrase::kRefusedNoWindowsName);
  }
  // Nothing at or below a name of the tools' own is a plug-in file or a folder one needs.
  if (kvx::HasToolsOwnName(member.path)) {
    chosen_.toolsOwn.push_back(member.path);
    return;
  }
  if (!chosen_.listed.First(member.path, member.folder)) {
    return refuse(kvx::Phrase::kRefusedOtherCase);
  }
  if (member.folder) {
    folders_.Add(member);
    return;
  }
  // Folders that hold a file come out with it, or are there already when it is.
  // The digest of each folder's path is the digest of the path up to its backslash.
  std::uint64_t digest = kvx::kDigestStart;
  for (const wchar_t c : member.path) {
    if (c == L'\\') holdingFiles_.Insert(digest);
    digest = kvx::DigestOn(digest, c);
  }
  chosen_.files++;
  const std::wstring target = mapping_.PluginPath(member.path);
  if (HoldsMember(target, member, buffer_)) {
    chosen_.inPlace++;
    chosen_.inPlaceFiles.Insert(NameDigest(target));
  } else {
    chosen_.members.Add(member);
  }
}

Choice MemberChooser::Finish() {
  MemberStore::Reader reader(folders_);
  for (ArchiveMember folder; reader.Next(folder);) {
    if (holdingFiles_.Holds(kvx::Digest(folder.path))) continue;
    const DWORD attributes =
        ::GetFileAttributesW(kvx::ApiPath(mapping_.PluginPath(folder.path)).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      ArchiveMember member;
      member.path = std::move(folder.path);
      member.folder = true;
      chosen_.members.Add(member);
    }
  }
  folders_ = MemberStore();
  return std::move(chosen_);
}

Choice ChooseMembers(const std::vector<ArchiveMember>& members, const kvx::MirrorMap& mapping) {
  MemberChooser chooser(mapping);
  for (const ArchiveMember& member : members) chooser.Add(member);
  return chooser.Finish();
}

}  // namespace devolvex
