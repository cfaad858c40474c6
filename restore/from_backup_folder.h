// The backup folder as a source of a restore: it holds every copy the archive was made from, and
// serves whatever the archive could not give. It is only read.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/listing.h"
#include "restore/member_store.h"
#include "restore/put_back.h"

namespace devolvex {

class FromBackupFolder {
 public:
  // Copies go through `staging`, a folder of the restore's own on the tool folder's volume, into
  // `sink`.
  FromBackupFolder(PutBack& sink, const std::wstring& staging);

  // Puts each of `members` back from its copy: a copy that still holds the member's size and
  // CRC-32 is put back; a missing or changed one is named and counted. False when the members
  // could not be read back whole: those after the last one read are not put back.
  bool Checked(const MemberStore& members);

  // Puts back every copy for which `wanted` holds (every copy without it) as it is, unchecked:
  // there is no record to check it against. A target that already holds exactly the copy's bytes
  // is left as it is. How many copies it took.
  size_t Unchecked(const std::function<bool(const std::wstring& relative)>& wanted = nullptr);

 private:
  DWORD Stage(const std::wstring& copy, const ArchiveMember* member, unsigned long long size,
              std::wstring& staged);

  PutBack& sink_;
  const std::wstring staging_;
  std::vector<char> buffer_;
  size_t next_ = 0;
};

}  // namespace devolvex
