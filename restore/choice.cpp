#include "restore/choice.h"

#include <algorithm>
#include <utility>

#include "common/file_copy.h"
#include "common/handles.h"
#include "common/layout.h"

namespace devolvex {

namespace {

// FNV-1a over the name's UTF-16 code units, one unit at a time.
constexpr std::uint64_t kDigestStart = 14695981039346656037ull;
std::uint64_t DigestOn(std::uint64_t digest, wchar_t c) {
  return (digest ^ static_cast<std::uint16_t>(c)) * 1099511628211ull;
}

std::uint64_t Digest(const std::wstring& key) {
  std::uint64_t digest = kDigestStart;
  for (const wchar_t c : key) digest = DigestOn(digest, c);
  return digest;
}

// The folder a relative path lies in, without a trailing backslash; empty at the root.
std::wstring ParentOf(const std::wstring& path) {
  const size_t cut = path.rfind(L'\\');
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

}  // namespace

std::uint64_t NameDigest(const std::wstring& path) { return Digest(kvx::NameKey(path)); }

bool DigestSet::Insert(std::uint64_t digest) {
  if (Holds(digest)) return false;
  recent_.insert(digest);
  if (recent_.size() >= std::max<size_t>(4096, sorted_.size() / 16)) Merge();
  return true;
}

bool DigestSet::Holds(std::uint64_t digest) const {
  return recent_.count(digest) != 0 || std::binary_search(sorted_.begin(), sorted_.end(), digest);
}

void DigestSet::Merge() {
  std::vector<std::uint64_t> latest(recent_.begin(), recent_.end());
  std::unordered_set<std::uint64_t>().swap(recent_);
  std::sort(latest.begin(), latest.end());
  size_t old = sorted_.size();
  size_t added = latest.size();
  // A deque grows a block at a time and never moves what it holds: no moment holds the digests
  // twice, as a vector's growth would.
  sorted_.resize(old + added);
  // From the back, so that nothing is moved twice.
  for (size_t to = old + added; added > 0;) {
    --to;
    if (old > 0 && sorted_[old - 1] > latest[added - 1]) {
      sorted_[to] = sorted_[--old];
    } else {
      sorted_[to] = latest[--added];
    }
  }
}

bool SpellingBook::FolderFirst(const std::wstring& folder) {
  // The folders not met before, innermost first, up to one that was: a folder met before was
  // checked with all that holds it then, and only a path spelled as first met is recorded.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> fresh;  // key, spelling
  for (std::wstring at = folder; !at.empty(); at = ParentOf(at)) {
    const std::uint64_t key = Digest(kvx::NameKey(at));
    const std::uint64_t spelling = Digest(at);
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
  const std::uint64_t key = Digest(kvx::NameKey(path));
  const bool fileFirst = files_.Insert(key) && folders_.count(key) == 0;
  return foldersFirst && fileFirst;
}

bool SpellingBook::Holds(const std::wstring& path) const {
  return files_.Holds(Digest(kvx::NameKey(path)));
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
  std::uint64_t digest = kDigestStart;
  for (const wchar_t c : member.path) {
    if (c == L'\\') holdingFiles_.Insert(digest);
    digest = DigestOn(digest, c);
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
    if (holdingFiles_.Holds(Digest(folder.path))) continue;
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
