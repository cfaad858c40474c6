// Move-only owners for Win32 handles: each handle is closed exactly once, on every way out.
#pragma once

#include <windows.h>

#include <utility>

namespace kvx {

template <typename Traits>
class unique_any {
 public:
  using pointer = typename Traits::pointer;

  unique_any() noexcept = default;
  explicit unique_any(pointer value) noexcept : value_(value) {}
  unique_any(unique_any&& other) noexcept : value_(other.release()) {}
  unique_any& operator=(unique_any&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  unique_any(const unique_any&) = delete;
  unique_any& operator=(const unique_any&) = delete;
  ~unique_any() { reset(); }

  pointer get() const noexcept { return value_; }
  bool valid() const noexcept { return Traits::is_valid(value_); }
  explicit operator bool() const noexcept { return valid(); }

  pointer release() noexcept { return std::exchange(value_, Traits::invalid()); }
  void reset(pointer value = Traits::invalid()) noexcept {
    if (Traits::is_valid(value_)) Traits::close(value_);
    value_ = value;
  }

 private:
  pointer value_ = Traits::invalid();
};

// Handles that are null when absent (process, thread, most kernel objects).
struct handle_null_traits {
  using pointer = HANDLE;
  static pointer invalid() noexcept { return nullptr; }
  static bool is_valid(pointer h) noexcept { return h != nullptr; }
  static void close(pointer h) noexcept { ::CloseHandle(h); }
};

// Handles that are INVALID_HANDLE_VALUE when absent (CreateFileW).
struct handle_file_traits {
  using pointer = HANDLE;
  static pointer invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static bool is_valid(pointer h) noexcept { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  static void close(pointer h) noexcept { ::CloseHandle(h); }
};

// Directory enumerations (FindFirstFileW), closed with FindClose.
struct handle_find_traits {
  using pointer = HANDLE;
  static pointer invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static bool is_valid(pointer h) noexcept { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  static void close(pointer h) noexcept { ::FindClose(h); }
};

using unique_handle = unique_any<handle_null_traits>;
using unique_hfile = unique_any<handle_file_traits>;
using unique_hfind = unique_any<handle_find_traits>;

// The two handles that CreateProcessW hands back, closed process first, then thread.
class unique_process_information {
 public:
  unique_process_information() noexcept = default;
  explicit unique_process_information(const PROCESS_INFORMATION& pi) noexcept
      : process_(pi.hProcess), thread_(pi.hThread) {}
  HANDLE process() const noexcept { return process_.get(); }
  HANDLE thread() const noexcept { return thread_.get(); }
  void reset() noexcept {
    process_.reset();
    thread_.reset();
  }

 private:
  unique_handle process_;
  unique_handle thread_;
};

}  // namespace kvx
