// The walk that mirrors the KVX files of the plug-in tree into the backup folder.
#pragma once

#include <windows.h>

#include <string>

namespace salvadex {

// True when every bit of `Bit` is set in `Attr`.
bool PossuiAtributo(DWORD Attr, DWORD Bit);

// True when the path, with ASCII letters upper-cased, contains ".KVX" anywhere.
bool IsKvxPath(const std::wstring& path);

// Where a plug-in file is mirrored: every "Plugins" replaced by "Utils\salvadex", in any case.
std::wstring MirrorPath(const std::wstring& source);

// Creates `folder` (which may end in a backslash) and every missing parent, outermost
// first, stopping at the first level that cannot be made. True when the folder is there.
bool CreateFolderWithParents(const std::wstring& folder);

// Walks `Diretorio` (given without a trailing backslash) depth-first, descending into
// sub-folders when `Sub` is set, and copies every selected file to its mirror path unless a
// copy is already there. Nothing is reported; whatever cannot be listed, made or copied is
// passed over.
void ListarArquivos(const std::wstring& Diretorio, bool Sub);

}  // namespace salvadex
