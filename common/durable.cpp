#include "common/durable.h"

#include <winternl.h>

#include <algorithm>

#include "common/held.h"
#include "common/paths.h"

namespace kvx {

namespace {

// Only the benchmark builds tools without flushes, to show what the flushes cost.
#ifdef KVX_WITHOUT_FLUSHES
constexpr bool kFlushes = false;
#else
constexpr bool kFlushes = true;
#endif

// FLUSH_FLAGS_NO_SYNC: the file's data and metadata leave the system's cache, and the disk is
// not asked to empty its own cache.
constexpr ULONG kFlushNoSync = 0x00000002;

using FlushBuffersFileEx = NTSTATUS(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PIO_STATUS_BLOCK);

// NtFlushBuffersFileEx, which Windows 7 lacks.
FlushBuffersFileEx WriteOutCall() {
  static const auto call = reinterpret_cast<FlushBuffersFileEx>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtFlushBuffersFileEx")));
  return call;
}

// Writes one file out of the system's cache without emptying the disk's; a file system that
// cannot (ReFS, a network share) gets a full flush instead.
DWORD WriteOut(HANDLE file, FlushBuffersFileEx writeOut) {
  IO_STATUS_BLOCK status{};
  if (writeOut != nullptr && NT_SUCCESS(writeOut(file, kFlushNoSync, nullptr, 0, &status))) {
    return ERROR_SUCCESS;
  }
  return ::FlushFileBuffers(file) ? ERROR_SUCCESS : ::GetLastError();
}

// The kernel's form of a full path, which a rename by handle takes: \??\C:\... or
// \??\UNC\server\share\...
std::wstring KernelPath(const std::wstring& path) {
  if (path.rfind(L"\\\\?\\", 0) == 0) return L"\\??\\" + path.substr(4);
  if (path.rfind(L"\\\\", 0) == 0) return L"\\??\\UNC\\" + path.substr(2);
  return L"\\??\\" + path;
}

}  // namespace

DWORD FlushToDisk(const std::vector<HANDLE>& files) {
  if (!kFlushes || files.empty()) return ERROR_SUCCESS;
  const FlushBuffersFileEx writeOut = WriteOutCall();
  for (size_t i = 0; i + 1 < files.size(); ++i) {
    const DWORD error = WriteOut(files[i], writeOut);
    if (error != ERROR_SUCCESS) return error;
  }
  // A full flush of one file also has the disk empty its cache, which holds what the
  // write-outs above sent it.
  return ::FlushFileBuffers(files.back()) ? ERROR_SUCCESS : ::GetLastError();
}

unique_hfile OpenToFlush(const std::wstring& path, DWORD moreAccess, DWORD sharing,
                         DWORD* readOnlyAttributes) {
  const std::wstring api = ApiPath(path);
  const DWORD access = GENERIC_WRITE | moreAccess;
  if (readOnlyAttributes != nullptr) *readOnlyAttributes = INVALID_FILE_ATTRIBUTES;
  unique_hfile file(
      ::CreateFileW(api.c_str(), access, sharing, nullptr, OPEN_EXISTING, 0, nullptr));
  if (file || ::GetLastError() != ERROR_ACCESS_DENIED) return file;
  const DWORD attributes = ::GetFileAttributesW(api.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
      !::SetFileAttributesW(api.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return file;
  }
  file.reset(::CreateFileW(api.c_str(), access, sharing, nullptr, OPEN_EXISTING, 0, nullptr));
  const DWORD error = ::GetLastError();
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = attributes;
  if (!file || !::SetFileInformationByHandle(file.get(), FileBasicInfo, &basic, sizeof(basic))) {
    ::SetFileAttributesW(api.c_str(), attributes);
  }
  if (file && readOnlyAttributes != nullptr) *readOnlyAttributes = attributes;
  ::SetLastError(error);
  return file;
}

DWORD FlushFileNamed(const std::wstring& path) {
  const unique_hfile file =
      OpenToFlush(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  if (!file) return ::GetLastError();
  return FlushToDisk({file.get()});
}

DWORD RenameOpenFile(HANDLE file, const std::wstring& target, bool replace) {
  const std::wstring name = KernelPath(ApiPath(target));
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = replace ? TRUE : FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::copy(name.begin(), name.end(), rename->FileName);
  if (::SetFileInformationByHandle(file, FileRenameInfo, rename,
                                   static_cast<DWORD>(buffer.size()))) {
    return ERROR_SUCCESS;
  }
  return ::GetLastError();
}

unique_hfile OpenToFlushWhenLetGo(const std::wstring& path, DWORD moreAccess, DWORD sharing,
                                  DWORD& error, DWORD& waitedMs, DWORD* readOnlyAttributes) {
  unique_hfile file;
  error = RetryWhileHeld(
      [&] {
        file = OpenToFlush(path, moreAccess, sharing, readOnlyAttributes);
        return file ? ERROR_SUCCESS : ::GetLastError();
      },
      &waitedMs);
  return file;
}

DWORD RenameOpenFileWhenLetGo(HANDLE file, const std::wstring& target, bool replace,
                              DWORD& waitedMs) {
  return RetryWhileHeld([&] { return RenameOpenFile(file, target, replace); }, &waitedMs);
}

}  // namespace kvx
