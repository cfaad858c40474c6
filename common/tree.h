// Listing a whole tree of folders without recursion: a tree may be as deep as paths allow.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace kvx {

// Hears of what a tree walk meets, each by its path relative to the root.
struct TreeVisitor {
  std::function<void(const std::wstring& relative, const WIN32_FIND_DATAW& entry)> file;
  // A folder below the root that holds nothing.
  std::function<void(const std::wstring& relative)> emptyFolder;
  // A folder that could not be listed, or whose listing broke off (by its full path).
  std::function<void(const std::wstring& folder, DWORD error)> notListed;
};

// Lists the tree `root` outermost first; a root that is not there is an empty tree. The relative
// paths of its folders, outermost first, the root's (empty) first.
std::vector<std::wstring> WalkTree(const std::wstring& root, const TreeVisitor& visitor);

// The size a listing gives.
unsigned long long SizeOf(const WIN32_FIND_DATAW& entry);

}  // namespace kvx
