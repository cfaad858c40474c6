// Digests of names, 64 bits each, and a set that holds many of them in little memory: what lets
// a tool hold a name of every entry of a large archive without holding the names.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>

namespace kvx {

// FNV-1a over the name's UTF-16 code units, one unit at a time.
inline constexpr std::uint64_t kDigestStart = 14695981039346656037ull;
inline std::uint64_t DigestOn(std::uint64_t digest, wchar_t c) {
  return (digest ^ static_cast<std::uint16_t>(c)) * 1099511628211ull;
}

inline std::uint64_t Digest(const std::wstring& key) {
  std::uint64_t digest = kDigestStart;
  for (const wchar_t c : key) digest = DigestOn(digest, c);
  return digest;
}

// A set of 64-bit digests at about eight bytes each, as many as they are: most lie in one sorted
// sequence, the latest in a small hash set that is merged into it once it holds a sixteenth as
// many.
class DigestSet {
 public:
  // False when `digest` was inserted before.
  bool Insert(std::uint64_t digest);
  bool Holds(std::uint64_t digest) const;
  size_t size() const { return sorted_.size() + recent_.size(); }

 private:
  void Merge();

  std::deque<std::uint64_t> sorted_;
  std::unordered_set<std::uint64_t> recent_;
};

}  // namespace kvx
