#include "restore/choice.h"

#include <algorithm>
#include <utility>

#include "common/file_copy.h"
#include "common/handles.h"

namespace devolvex {

namespace {

// FNV-1a over the name's UTF-16 code units.
std::uint64_t Digest(const std::wstring& path) {
  std::uint64_t digest = 14695981039346656037ull;
  for (const wchar_t c : path) {
    digest = (digest ^ static_cast<std::uint16_t>(c)) * 1099511628211ull;
  }
  return digest;
}

}  // namespace

void ListedNames::Add(const std::wstring& path) { digests_.push_back(Digest(path)); }

void ListedNames::Seal() {
  std::sort(digests_.begin(), digests_.end());
  digests_.shrink_to_fit();
}

bool ListedNames::Holds(const std::wstring& path) const {
  return std::binary_search(digests_.begin(), digests_.end(), Digest(path));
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
  if (!IsSafeMemberPath(member.path)) {
    chosen_.refused.push_back(member.path);
    return;
  }
  chosen_.listed.Add(member.path);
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
  chosen_.listed.Seal();
  return std::move(chosen_);
}

Choice ChooseMembers(const std::vector<ArchiveMember>& members, const kvx::MirrorMap& mapping) {
  MemberChooser chooser(mapping);
  for (const ArchiveMember& member : members) chooser.Add(member);
  return chooser.Finish();
}

}  // namespace devolvex
