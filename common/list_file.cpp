#include "common/list_file.h"

#include "common/paths.h"

namespace kvx {

namespace {
constexpr size_t kPieceUnits = 32 << 10;
}  // namespace

ListFileWriter::ListFileWriter(const std::wstring& path)
    : file_(::CreateFileW(ApiPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr)) {
  if (!file_) error_ = ::GetLastError();
}

bool ListFileWriter::Add(std::wstring_view name) {
  if (error_ != ERROR_SUCCESS) return false;
  piece_ += L'"';
  piece_ += name;
  piece_ += L"\"\r\n";
  return piece_.size() < kPieceUnits || WritePiece();
}

bool ListFileWriter::Finish() { return error_ == ERROR_SUCCESS && WritePiece(); }

// UTF-16LE is the Windows wide string's own form on every Windows processor.
bool ListFileWriter::WritePiece() {
  const DWORD bytes = static_cast<DWORD>(piece_.size() * sizeof(wchar_t));
  DWORD written = 0;
  if (!::WriteFile(file_.get(), piece_.data(), bytes, &written, nullptr)) {
    error_ = ::GetLastError();
  } else if (written != bytes) {
    error_ = ERROR_DISK_FULL;
  }
  piece_.clear();
  return error_ == ERROR_SUCCESS;
}

}  // namespace kvx
