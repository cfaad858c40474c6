#include "common/digests.h"

#include <algorithm>
#include <vector>

namespace kvx {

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

}  // namespace kvx
