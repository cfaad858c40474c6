// Archive members kept in the order they came, and read back in that order. A restore of every
// entry of a large archive holds each chosen member from the listing to the put-back: written to
// a scratch file a piece at a time, they cost it the memory of a piece, not of the archive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/handles.h"
#include "common/listing.h"

namespace devolvex {

// The archive's entries as the listing gives them.
using kvx::ArchiveMember;

class MemberStore {
 public:
  // Members held in memory.
  MemberStore() = default;
  // Members written to the file `scratch`, made anew, which nothing else may open and which goes
  // with the last handle to it, also a killed run's. A piece that cannot be written there (a
  // full disk) stays in memory: nothing added is ever lost.
  explicit MemberStore(const std::wstring& scratch);
  MemberStore(MemberStore&&) noexcept = default;
  MemberStore& operator=(MemberStore&&) noexcept = default;

  void Add(const ArchiveMember& member);
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // How many pieces are in the file (for the tests: the rest are held).
  size_t piecesOnFile() const;

  // The members in the order added. Members added while reading are not met.
  class Reader {
   public:
    explicit Reader(const MemberStore& store) : store_(store) {}
    // The next member; false at the end, or when a piece could not be read back (whole() then
    // says false, and the members after it are not met).
    bool Next(ArchiveMember& member);
    bool whole() const { return whole_; }

   private:
    bool NextPiece();

    const MemberStore& store_;
    size_t piece_ = 0;  // the next piece to read; the open piece comes last
    std::string read_;  // a piece read back from the file
    const std::string* current_ = nullptr;
    size_t at_ = 0;
    bool whole_ = true;
  };

 private:
  static constexpr size_t kPiece = 64 << 10;

  struct Piece {
    std::uint64_t offset = 0;  // where it lies in the file, when it does
    size_t length = 0;
    std::string held;  // the piece itself, when it could not be written
    bool onFile = false;
  };

  // Moves the open piece to the file, or to the held pieces when it cannot be written.
  void Spill();

  kvx::unique_hfile file_;
  std::uint64_t written_ = 0;
  std::vector<Piece> pieces_;
  std::string open_;  // the piece being filled
  size_t count_ = 0;
};

}  // namespace devolvex
