#include "common/paths.h"

#include <windows.h>

#include <utility>
#include <vector>

#include "common/handles.h"
#include "common/layout.h"

// The system's up-case of one UTF-16 unit, the table the file system compares names with.
extern "C" NTSYSAPI WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR source);

namespace kvx {

std::wstring FolderPart(const std::wstring& path) {
  const auto last = path.find_last_of(L"\\:");
  return last == std::wstring::npos ? std::wstring() : path.substr(0, last + 1);
}

std::wstring ModuleFileName(HMODULE module) {
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  for (;;) {
    const DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD length = ::GetModuleFileNameW(module, buffer.data(), size);
    if (length == 0) return std::wstring();
    // A full buffer means the path was cut: read it again into a larger one. No path is
    // longer than 32,767 characters, so the loop ends.
    if (length < size || size >= 0x10000) return std::wstring(buffer.data(), length);
    buffer.resize(static_cast<size_t>(size) * 2);
  }
}

std::wstring ToolFolder() { return FolderPart(ModuleFileName(nullptr)); }

namespace {

std::wstring UpperCased(std::wstring text) {
  if (!text.empty()) ::CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Folds runs of backslashes after `from` into one.
std::wstring FoldSeparators(const std::wstring& path, size_t from) {
  std::wstring out = path.substr(0, from);
  out.reserve(path.size());
  for (size_t i = from; i < path.size(); ++i) {
    if (path[i] == L'\\' && !out.empty() && out.back() == L'\\') continue;
    out.push_back(path[i]);
  }
  return out;
}

}  // namespace

std::wstring ReplaceAllIgnoringCase(const std::wstring& source, const std::wstring& pattern,
                                    const std::wstring& replacement) {
  if (pattern.empty()) return source;
  const std::wstring upperSource = UpperCased(source);
  const std::wstring upperPattern = UpperCased(pattern);
  std::wstring result;
  result.reserve(source.size());
  size_t from = 0;
  for (size_t at = upperSource.find(upperPattern); at != std::wstring::npos;
       at = upperSource.find(upperPattern, from)) {
    result.append(source, from, at - from);
    result.append(replacement);
    from = at + pattern.size();
  }
  result.append(source, from, std::wstring::npos);
  return result;
}

bool IsDeviceName(std::wstring_view name) {
  std::wstring_view base = name.substr(0, name.find(L'.'));
  while (!base.empty() && base.back() == L' ') base.remove_suffix(1);
  if (base.size() != 3 && base.size() != 4) return false;
  std::wstring upper(base);
  ::CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
  if (upper.size() == 3)
    return upper == L"CON" || upper == L"PRN" || upper == L"AUX" || upper == L"NUL";
  const std::wstring_view stem = std::wstring_view(upper).substr(0, 3);
  const wchar_t digit = upper[3];
  const bool numbered = (digit >= L'1' && digit <= L'9') || digit == L'\u00B9' ||
                        digit == L'\u00B2' || digit == L'\u00B3';
  return (stem == L"COM" || stem == L"LPT") && numbered;
}

std::wstring NameKey(std::wstring_view name) {
  std::wstring key(name);
  // The file system's own rule: each UTF-16 unit up-cased alone by the system's simple table,
  // which covers the BMP only. A surrogate is kept as it is, so that two letters outside the BMP
  // that differ only in case (U+10400 and U+10428) stay two names, as they do on the disk.
  for (wchar_t& unit : key) {
    if (unit < 0x80) {
      if (unit >= L'a' && unit <= L'z') unit = static_cast<wchar_t>(unit - L'a' + L'A');
    } else if (unit < 0xD800 || unit > 0xDFFF) {
      unit = ::RtlUpcaseUnicodeChar(unit);
    }
  }
  return key;
}

bool SameName(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && NameKey(a) == NameKey(b);
}

bool NameWindowsWouldChange(std::wstring_view name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  return name.back() == L'.' || name.back() == L' ' || IsDeviceName(name);
}

bool HasNameWindowsWouldChange(const std::wstring& path) {
  size_t start = 0;
  for (size_t end = path.find(L'\\');; end = path.find(L'\\', start)) {
    const std::wstring_view name =
        std::wstring_view(path).substr(start, end == std::wstring::npos ? end : end - start);
    if (NameWindowsWouldChange(name)) return true;
    if (end == std::wstring::npos) return false;
    start = end + 1;
  }
}

std::wstring ApiPath(const std::wstring& path) {
  if (path.size() < kPrefixFrom && !HasNameWindowsWouldChange(path)) return path;
  if (StartsWith(path, L"\\\\?\\") || StartsWith(path, L"\\\\.\\")) return path;
  if (StartsWith(path, L"\\\\")) return L"\\\\?\\UNC\\" + FoldSeparators(path.substr(2), 0);
  const bool driveAbsolute = path.size() >= 3 && path[1] == L':' && path[2] == L'\\';
  if (!driveAbsolute) return path;
  return L"\\\\?\\" + FoldSeparators(path, 0);
}

bool IsLink(DWORD attributes, DWORD reparseTag) {
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return false;
  }
  return reparseTag == 0 || IsReparseTagNameSurrogate(reparseTag);
}

DWORD ReparseTagOf(const std::wstring& path) {
  const unique_hfile handle(
      ::CreateFileW(ApiPath(path).c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (handle &&
      ::GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &info, sizeof(info))) {
    return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? info.ReparseTag : 0;
  }
  // Some file systems (and Wine) answer a listing but not that class: the listing names the tag.
  WIN32_FIND_DATAW entry;
  const unique_hfind find(::FindFirstFileW(ApiPath(path).c_str(), &entry));
  if (!find || (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return 0;
  return entry.dwReserved0;
}

bool IsLinkAt(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(ApiPath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return false;
  }
  return IsLink(attributes, ReparseTagOf(path));
}

bool FolderExists(const std::wstring& path) {
  const std::wstring apiPath = ApiPath(path);
  const DWORD attributes = ::GetFileAttributesW(apiPath.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND &&
           error != ERROR_INVALID_NAME;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 || !IsLink(attributes, ReparseTagOf(path))) {
    return true;
  }
  // A link passes only when its target can be reached.
  const unique_hfile target(::CreateFileW(
      apiPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return target.valid();
}

std::optional<FolderIdentity> IdentityOf(const std::wstring& path) {
  const unique_hfile handle(::CreateFileW(
      ApiPath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!handle || !::GetFileInformationByHandle(handle.get(), &info)) return std::nullopt;
  return FolderIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

}  // namespace kvx

namespace kvx {

std::wstring PluginFolder(const std::wstring& toolFolder) {
  // Only the tool folder's own name: an installation below C:\NetUtils\ or D:\Utils\ keeps
  // the folders above it.
  constexpr wchar_t kTools[] = L"UTILS\\";
  constexpr size_t kToolsLength = 6;
  const size_t at = UpperCased(toolFolder).rfind(kTools);
  if (at == std::wstring::npos) return toolFolder;
  return toolFolder.substr(0, at) + L"Plugins" + toolFolder.substr(at + kToolsLength);
}

namespace {

constexpr wchar_t kPlugins[] = L"Plugins";
constexpr wchar_t kMirrored[] = L"Utils\\salvadex";

}  // namespace

MirrorMap::MirrorMap(const std::wstring& toolFolder)
    : MirrorMap(PluginFolder(toolFolder), BackupFolder(toolFolder)) {
  wholePath_ = PluginFolder(toolFolder) == toolFolder;
}

MirrorMap::MirrorMap(std::wstring pluginFolder, std::wstring backupFolder)
    : pluginFolder_(std::move(pluginFolder)), backupFolder_(std::move(backupFolder)) {
  if (!pluginFolder_.empty() && pluginFolder_.back() == L'\\') pluginFolder_.pop_back();
}

std::wstring MirrorMap::MirrorPath(const std::wstring& source) const {
  const bool below = source.size() > pluginFolder_.size() &&
                     source.compare(0, pluginFolder_.size(), pluginFolder_) == 0 &&
                     source[pluginFolder_.size()] == L'\\';
  if (wholePath_ || !below) return ReplaceAllIgnoringCase(source, kPlugins, kMirrored);
  // The part below starts at its backslash, which no "Plugins" holds: a name that runs across
  // the plug-in folder's end is never replaced.
  return backupFolder_ +
         ReplaceAllIgnoringCase(source.substr(pluginFolder_.size()), kPlugins, kMirrored);
}

std::wstring MirrorMap::PluginPath(const std::wstring& relative) const {
  return pluginFolder_ + L"\\" + ReplaceAllIgnoringCase(relative, kMirrored, kPlugins);
}

}  // namespace kvx
