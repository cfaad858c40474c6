#include "restore/member_store.h"

#include <cstring>

#include "common/paths.h"

namespace devolvex {

namespace {

// A member's record: flags, size, CRC-32, the path's length in UTF-16 units, then the path.
constexpr unsigned char kFolder = 1;
constexpr unsigned char kHasCrc = 2;
constexpr size_t kHead = 1 + sizeof(std::uint64_t) + sizeof(std::uint32_t) + sizeof(std::uint32_t);

template <typename T>
void Put(std::string& to, const T& value) {
  to.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

template <typename T>
T Take(const char* from) {
  T value;
  std::memcpy(&value, from, sizeof(value));
  return value;
}

OVERLAPPED At(std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

}  // namespace

MemberStore::MemberStore(const std::wstring& scratch)
    : file_(::CreateFileW(kvx::ApiPath(scratch).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                          nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr)) {}

void MemberStore::Add(const ArchiveMember& member) {
  const unsigned char flags = (member.folder ? kFolder : 0) | (member.hasCrc ? kHasCrc : 0);
  open_.push_back(static_cast<char>(flags));
  Put(open_, static_cast<std::uint64_t>(member.size));
  Put(open_, static_cast<std::uint32_t>(member.crc));
  Put(open_, static_cast<std::uint32_t>(member.path.size()));
  open_.append(reinterpret_cast<const char*>(member.path.data()),
               member.path.size() * sizeof(wchar_t));
  count_++;
  if (open_.size() >= kPiece) Spill();
}

void MemberStore::Spill() {
  Piece piece;
  piece.length = open_.size();
  if (file_) {
    OVERLAPPED at = At(written_);
    DWORD wrote = 0;
    if (::WriteFile(file_.get(), open_.data(), static_cast<DWORD>(open_.size()), &wrote, &at) &&
        wrote == open_.size()) {
      piece.offset = written_;
      piece.onFile = true;
      written_ += wrote;
    }
  }
  if (piece.onFile) {
    open_.clear();
  } else {
    piece.held = std::move(open_);
    open_ = std::string();
  }
  open_.reserve(kPiece);
  pieces_.push_back(std::move(piece));
}

size_t MemberStore::piecesOnFile() const {
  size_t onFile = 0;
  for (const Piece& piece : pieces_) onFile += piece.onFile ? 1 : 0;
  return onFile;
}

bool MemberStore::Reader::NextPiece() {
  at_ = 0;
  if (piece_ > store_.pieces_.size()) {
    current_ = nullptr;  // and stays at the end, however often it is asked again
    return false;
  }
  if (piece_ == store_.pieces_.size()) {
    piece_++;
    current_ = &store_.open_;
    return true;
  }
  const Piece& piece = store_.pieces_[piece_++];
  if (!piece.onFile) {
    current_ = &piece.held;
    return true;
  }
  read_.resize(piece.length);
  OVERLAPPED at = At(piece.offset);
  DWORD got = 0;
  if (!::ReadFile(store_.file_.get(), read_.data(), static_cast<DWORD>(piece.length), &got, &at) ||
      got != piece.length) {
    whole_ = false;
    return false;
  }
  current_ = &read_;
  return true;
}

bool MemberStore::Reader::Next(ArchiveMember& member) {
  while (current_ == nullptr || at_ >= current_->size()) {
    if (!whole_ || !NextPiece()) return false;
  }
  const char* record = current_->data() + at_;
  const size_t left = current_->size() - at_;
  const std::uint32_t units = left < kHead ? 0 : Take<std::uint32_t>(record + kHead - 4);
  if (left < kHead || left - kHead < units * sizeof(wchar_t)) {
    whole_ = false;  // a piece read back is not what was written
    return false;
  }
  const unsigned char flags = static_cast<unsigned char>(record[0]);
  member.folder = (flags & kFolder) != 0;
  member.hasCrc = (flags & kHasCrc) != 0;
  member.size = Take<std::uint64_t>(record + 1);
  member.crc = Take<std::uint32_t>(record + 1 + sizeof(std::uint64_t));
  member.path.resize(units);
  std::memcpy(member.path.data(), record + kHead, units * sizeof(wchar_t));
  at_ += kHead + units * sizeof(wchar_t);
  return true;
}

}  // namespace devolvex
