#include "restore/choice.h"

#include <algorithm>
#include <utility>

#include "common/file_copy.h"
#include "common/handles.h"
#include "common/layout.h"

namespace devolvex {

namespace {

// FNV-1a over the name's UTF-16 code units.
std::uint64_t Digest(const std::wstring& key) {
  std::uint64_t digest = 14695981039346656037ull;
  for (const wchar_t c : key) {
    digest = (digest ^ static_cast<std::uint16_t>(c)) * 1099511628211ull;
  }
  return digest;
}

// The folder a relative path lies in, without a trailing backslash; empty at the root.
std::wstring ParentOf(const std::wstring& path) {
  const size_t cut = path.rfind(L'\\');
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

std::wstring LastName(const std::wstring& path) {
  const size_t cut = path.rfind(L'\\');
  return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

}  // namespace

bool SpellingBook::FolderFirst(const std::wstring& folder) {
  // The folders not met before, innermost first, up to one that was: a folder met before was
  // checked with all that holds it then, and only a path spelled as first met is recorded.
  std::vector<std::pair<std::wstring, std::wstring>> fresh;  // key, spelling
  for (std::wstring at = folder; !at.empty();) {
    std::wstring key = kvx::NameKey(at);
    const auto known = folders_.find(key);
    if (known != folders_.end()) {
      if (known->second != at) return false;
      break;
    }
    if (files_.count(Digest(key)) != 0) return false;
    std::wstring parent = ParentOf(at);
    fresh.emplace_back(std::move(key), std::move(at));
    at = std::move(parent);
  }
  for (auto& [key, spelling] : fresh) folders_.emplace(std::move(key), std::move(spelling));
  return true;
}

bool SpellingBook::First(const std::wstring& path, bool folder) {
  // A folder named twice, or by its entry and by the files in it, is one folder.
  if (folder) return FolderFirst(path);
  const std::wstring parent = ParentOf(path);
  const bool foldersFirst = parent.empty() || FolderFirst(parent);
  const std::wstring key = kvx::NameKey(path);
  const bool fileFirst = files_.insert(Digest(key)).second && folders_.count(key) == 0;
  return foldersFirst && fileFirst;
}

bool SpellingBook::Holds(const std::wstring& path) const {
  return files_.count(Digest(kvx::NameKey(path))) != 0;
}

bool HoldsMember(const std::wstring& path, const ArchiveMember& member, std::vector<char>& buffer) {
  if (member.folder || !member.hasCrc) return false;
  const kvx::unique_hfile file = kvx::OpenToRead(path, kvx::kAnySharing);
  LARGE_INTEGER size{};
  if (!file || !::GetFileSizeEx(file.get(), &size) ||
      static_cast<unsigned long long>(size.QuadPart) != member.size) {
    return false;
  }
  constexpr DWORD kChunk = 64 << 10;
  buffer.resize(kChunk);
  std::uint32_t crc = 0;
  unsigned long long total = 0;
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(file.get(), buffer.data(), kChunk, &read, nullptr)) return false;
    if (read == 0) break;
    crc = kvx::Crc32(crc, buffer.data(), read);
    total += read;
  }
  return total == member.size && crc == member.crc;
}

void MemberChooser::Add(const ArchiveMember& member) {
  const auto refuse = [this, &member](kvx::Phrase why) {
    chosen_.refused.push_back(Refusal{member.path, why});
  };
  if (!IsSafeMemberPath(member.path)) return refuse(kvx::Phrase::kRefusedMemberName);
  if (HasCharacterNoWindowsNameHolds(member.path)) {
    return refuse(kvx::Phrase::kRefusedNoWindowsName);
  }
  if (!member.folder && kvx::IsToolsOwnName(LastName(member.path))) {
    chosen_.toolsOwn.push_back(member.path);
    return;
  }
  if (!chosen_.listed.First(member.path, member.folder)) {
    return refuse(kvx::Phrase::kRefusedOtherCase);
  }
  if (member.folder) {
    folders_.push_back(member.path);
    return;
  }
  // Folders that hold a file come out with it, or are there already when it is.
  for (size_t cut = member.path.find(L'\\'); cut != std::wstring::npos;
       cut = member.path.find(L'\\', cut + 1)) {
    holdingFiles_.insert(member.path.substr(0, cut));
  }
  chosen_.files++;
  if (HoldsMember(mapping_.PluginPath(member.path), member, buffer_)) {
    chosen_.inPlace++;
  } else {
    chosen_.members.push_back(member);
  }
}

Choice MemberChooser::Finish() {
  for (const std::wstring& folder : folders_) {
    if (holdingFiles_.count(folder) != 0) continue;
    const DWORD attributes =
        ::GetFileAttributesW(kvx::ApiPath(mapping_.PluginPath(folder)).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      ArchiveMember member;
      member.path = folder;
      member.folder = true;
      chosen_.members.push_back(std::move(member));
    }
  }
  folders_.clear();
  return std::move(chosen_);
}

Choice ChooseMembers(const std::vector<ArchiveMember>& members, const kvx::MirrorMap& mapping) {
  MemberChooser chooser(mapping);
  for (const ArchiveMember& member : members) chooser.Add(member);
  return chooser.Finish();
}

}  // namespace devolvex
