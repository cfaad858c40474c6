// The permissions of the files a restore puts in place.
#pragma once

#include <windows.h>

#include <string>

namespace kvx {

// Gives the file `path` exactly the permissions its folder passes on to a file made there, as
// the archiver's own extraction over the plug-in tree gave them: a file renamed into a folder
// keeps the descriptor of the folder it was made in, while the archiver, when it replaces a
// file, deletes it and makes a new one. Any access-control entry of the file's own goes; the
// owner, the attributes (a read-only mark included) and the content stay. ERROR_SUCCESS, or the
// system's error (the file is then as it was).
DWORD InheritFromFolder(const std::wstring& path);

}  // namespace kvx
