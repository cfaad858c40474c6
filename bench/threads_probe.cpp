// Copies made on several threads through the calls the backup made on its pool of copy threads,
// with nothing of the tools' own around them: each thread reads its sources and writes each into a
// staging file of its own (create, write, times, written out of the system's cache), and the main
// thread flushes each batch and renames its files into the target folder, then checks that every
// file is there with its bytes. A run where a plain program loses files so shows the fault is below
// the tools (the system, or an emulator that runs it).
//   bench_threads_probe <work folder> <threads> <files>
// Prints "copied <n> of <files>" and every call that failed; exits 0 only when all are whole.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/durable.h"
#include "common/file_copy.h"
#include "common/handles.h"

namespace {

constexpr size_t kBatch = 64;

// The file written out of the system's cache without the disk emptying its own
// (NtFlushBuffersFileEx, FLUSH_FLAGS_NO_SYNC), as kvx::FlushToDisk does for each file of a batch
// but the last: here on the thread that made the copy.
DWORD WriteOutOfCache(HANDLE file) {
  using FlushBuffersFileEx = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PIO_STATUS_BLOCK);
  static const auto call = reinterpret_cast<FlushBuffersFileEx>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtFlushBuffersFileEx")));
  IO_STATUS_BLOCK status{};
  if (call != nullptr && call(file, 0x00000002, nullptr, 0, &status) >= 0) return ERROR_SUCCESS;
  return ::FlushFileBuffers(file) ? ERROR_SUCCESS : ::GetLastError();
}

struct Piece {
  std::wstring source;
  std::wstring staging;
  std::wstring target;
  kvx::unique_hfile file;
  DWORD error = ERROR_SUCCESS;
  const char* call = "";
  HANDLE done = nullptr;
};

std::string Content(size_t index) {
  std::string text = "piece " + std::to_string(index) + "\n";
  while (text.size() < 2048) text += text;
  return text.substr(0, 2048 + index % 97);
}

bool WriteWhole(const std::wstring& path, const std::string& bytes) {
  const kvx::unique_hfile file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                             FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  return file &&
         ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                     nullptr) &&
         written == bytes.size();
}

std::string ReadWhole(const std::wstring& path) {
  const kvx::unique_hfile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                             OPEN_EXISTING, 0, nullptr));
  std::string bytes;
  if (!file) return bytes;
  char buffer[4096];
  DWORD read = 0;
  while (::ReadFile(file.get(), buffer, sizeof(buffer), &read, nullptr) && read > 0) {
    bytes.append(buffer, read);
  }
  return bytes;
}

// The copy a worker makes: as the backup's staging copy does.
void Copy(Piece& piece, std::vector<char>& buffer) {
  DWORD waited = 0;
  const kvx::unique_hfile from = kvx::OpenToReadWhenLetGo(piece.source, piece.error, waited);
  if (piece.error != ERROR_SUCCESS) {
    piece.call = "open the source";
    return;
  }
  piece.file.reset(::CreateFileW(piece.staging.c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!piece.file) {
    piece.error = ::GetLastError();
    piece.call = "create the staging file";
    return;
  }
  piece.error = kvx::CopyContent(from.get(), piece.file.get(), buffer);
  if (piece.error != ERROR_SUCCESS) {
    piece.call = "copy the bytes";
    return;
  }
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  if (!::SetFileTime(piece.file.get(), nullptr, &now, &now)) {
    piece.error = ::GetLastError();
    piece.call = "set the times";
    return;
  }
  piece.error = WriteOutOfCache(piece.file.get());
  if (piece.error != ERROR_SUCCESS) piece.call = "write out of the cache";
}

struct Shared {
  std::vector<Piece>* pieces;
  LONG next;
};

DWORD WINAPI Worker(void* argument) {
  auto* shared = static_cast<Shared*>(argument);
  std::vector<char> buffer;
  for (;;) {
    const LONG index = ::InterlockedIncrement(&shared->next) - 1;
    if (index >= static_cast<LONG>(shared->pieces->size())) return 0;
    Piece& piece = (*shared->pieces)[static_cast<size_t>(index)];
    Copy(piece, buffer);
    ::SetEvent(piece.done);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_threads_probe <work folder> <threads> <files>\n");
    return 2;
  }
  const std::wstring work = argv[1];
  const size_t threads = static_cast<size_t>(_wtoi(argv[2]));
  const size_t count = static_cast<size_t>(_wtoi(argv[3]));
  const std::wstring sources = work + L"\\sources", staging = work + L"\\staging",
                     targets = work + L"\\targets";
  for (const std::wstring* folder : {&sources, &staging, &targets}) {
    ::CreateDirectoryW(folder->c_str(), nullptr);
  }
  std::vector<Piece> pieces(count);
  for (size_t i = 0; i < count; ++i) {
    const std::wstring name = L"\\piece-" + std::to_wstring(i) + L".kvx";
    pieces[i].source = sources + name;
    pieces[i].staging = staging + L"\\" + std::to_wstring(i);
    pieces[i].target = targets + name;
    pieces[i].done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!WriteWhole(pieces[i].source, Content(i))) {
      std::printf("could not write source %zu (error %lu)\n", i, ::GetLastError());
      return 2;
    }
  }
  Shared shared{&pieces, 0};
  std::vector<HANDLE> started;
  for (size_t i = 0; i < threads; ++i) {
    const HANDLE thread = ::CreateThread(nullptr, 256 << 10, &Worker, &shared,
                                         STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
      std::printf("thread %zu did not start (error %lu)\n", i, ::GetLastError());
      return 2;
    }
    started.push_back(thread);
  }
  std::vector<char> ownBuffer;
  if (threads == 0) {
    for (Piece& piece : pieces) Copy(piece, ownBuffer);
  }
  // The batches, in order, each once its pieces are made: one full flush, then the renames.
  size_t failures = 0;
  for (size_t first = 0; first < count; first += kBatch) {
    const size_t end = std::min(count, first + kBatch);
    std::vector<HANDLE> files;
    for (size_t i = first; i < end; ++i) {
      if (threads > 0) ::WaitForSingleObject(pieces[i].done, INFINITE);
      if (pieces[i].error != ERROR_SUCCESS) {
        std::printf("piece %zu: %s failed with error %lu\n", i, pieces[i].call, pieces[i].error);
        ++failures;
      } else {
        files.push_back(pieces[i].file.get());
      }
    }
    const DWORD flushed = kvx::FlushToDisk(files);
    if (flushed != ERROR_SUCCESS)
      std::printf("batch at %zu: flush failed with error %lu\n", first, flushed);
    for (size_t i = first; i < end; ++i) {
      if (!pieces[i].file) continue;
      const DWORD renamed = kvx::RenameOpenFile(pieces[i].file.get(), pieces[i].target, false);
      if (renamed != ERROR_SUCCESS) {
        std::printf("piece %zu: rename failed with error %lu\n", i, renamed);
        ++failures;
      }
      pieces[i].file.reset();
    }
  }
  for (HANDLE thread : started) {
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
  }
  size_t whole = 0;
  for (size_t i = 0; i < count; ++i) {
    if (ReadWhole(pieces[i].target) == Content(i)) {
      ++whole;
    } else if (pieces[i].error == ERROR_SUCCESS) {
      std::printf("piece %zu: not whole in the target folder\n", i);
    }
    ::CloseHandle(pieces[i].done);
  }
  std::printf("copied %zu of %zu with %zu threads\n", whole, count, threads);
  return whole == count && failures == 0 ? 0 : 1;
}
