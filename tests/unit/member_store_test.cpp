#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "restore/choice.h"
#include "restore/member_store.h"
#include "support/support.h"

namespace {

using devolvex::MemberStore;
using kvx::ArchiveMember;

// Members of every shape a listing gives: files with and without a CRC-32, folders, sizes past
// 4 GiB, names of one character and names as long as Windows allows, in several scripts.
std::vector<ArchiveMember> Members(size_t count) {
  std::vector<ArchiveMember> members;
  for (size_t index = 0; index < count; ++index) {
    ArchiveMember member;
    member.path =
        L"pkg" + std::to_wstring(index % 97) + L"\\\u00D1ame \u4E2D " + std::to_wstring(index);
    if (index % 1000 == 7)
      member.path = std::wstring(32000, static_cast<wchar_t>(L'a' + index % 26));
    if (index % 1000 == 8) member.path = L"x";
    member.folder = index % 13 == 0;
    member.hasCrc = !member.folder && index % 17 != 0;
    member.size = member.folder ? 0 : (index * 2654435761ull) % (1ull << 40);
    member.crc = member.hasCrc ? static_cast<std::uint32_t>(index * 40503u) : 0;
    members.push_back(member);
  }
  return members;
}

std::vector<ArchiveMember> ReadBack(const MemberStore& store, bool* whole = nullptr) {
  std::vector<ArchiveMember> members;
  MemberStore::Reader reader(store);
  for (ArchiveMember member; reader.Next(member);) members.push_back(member);
  if (whole) *whole = reader.whole();
  // A reader at its end stays there, however often it is asked again: the put-back asks once
  // more after its reading while the archiver ran ended.
  ArchiveMember again;
  EXPECT_FALSE(reader.Next(again)) << "a reader at its end gave " << kvxtest::Narrow(again.path);
  EXPECT_FALSE(reader.Next(again)) << "a reader at its end gave " << kvxtest::Narrow(again.path);
  return members;
}

void ExpectSame(const std::vector<ArchiveMember>& got, const std::vector<ArchiveMember>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t index = 0; index < want.size(); ++index) {
    EXPECT_EQ(got[index].path, want[index].path) << index;
    EXPECT_EQ(got[index].folder, want[index].folder) << index;
    EXPECT_EQ(got[index].hasCrc, want[index].hasCrc) << index;
    EXPECT_EQ(got[index].size, want[index].size) << index;
    EXPECT_EQ(got[index].crc, want[index].crc) << index;
  }
}

TEST(MemberStore, GivesBackWhatItWasGivenInOrderFromItsFileAndFromMemory) {
  kvxtest::TempDir utils;
  const std::wstring scratch = utils / L"chosen";
  const std::vector<ArchiveMember> members = Members(5000);
  {
    MemberStore store(scratch);
    for (const ArchiveMember& member : members) store.Add(member);
    EXPECT_EQ(store.size(), members.size());
    EXPECT_GT(store.piecesOnFile(), 4u);
    // Nothing else opens it while the restore holds it, not even to read.
    EXPECT_EQ(::CreateFileW(scratch.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    bool whole = false;
    ExpectSame(ReadBack(store, &whole), members);
    EXPECT_TRUE(whole);
    // Read twice at once, as the put-back and the read-ahead do.
    MemberStore::Reader first(store);
    MemberStore::Reader second(store);
    ArchiveMember a, b;
    ASSERT_TRUE(first.Next(a) && first.Next(a) && second.Next(b));
    EXPECT_EQ(a.path, members[1].path);
    EXPECT_EQ(b.path, members[0].path);
    // Moved as a restore hands it on, it still reads back whole.
    MemberStore moved = std::move(store);
    ExpectSame(ReadBack(moved), members);
  }
  EXPECT_EQ(::GetFileAttributesW(scratch.c_str()), INVALID_FILE_ATTRIBUTES);

  MemberStore held;
  for (const ArchiveMember& member : members) held.Add(member);
  EXPECT_EQ(held.piecesOnFile(), 0u);
  ExpectSame(ReadBack(held), members);
  EXPECT_TRUE(ReadBack(MemberStore(scratch)).empty());
}

TEST(MemberStore, KeepsInMemoryWhatAFullVolumeWillNotTake) {
  kvxtest::TempDir base;
  kvxtest::SmallVolume volume(base.path(), "1m");
  if (!volume.mounted()) GTEST_SKIP() << "mounting a small volume takes root under Wine";
  const std::vector<ArchiveMember> members = Members(20000);
  MemberStore store(base / L"chosen");
  for (const ArchiveMember& member : members) store.Add(member);
  // Some pieces went to the file before the volume filled; the rest are held.
  EXPECT_GT(store.piecesOnFile(), 0u);
  ULARGE_INTEGER free{};
  ASSERT_TRUE(::GetDiskFreeSpaceExW(base.path().c_str(), &free, nullptr, nullptr));
  EXPECT_LT(free.QuadPart, 64u << 10);
  bool whole = false;
  ExpectSame(ReadBack(store, &whole), members);
  EXPECT_TRUE(whole);
}

TEST(DigestSet, HoldsExactlyWhatWasInsertedAcrossItsMerges) {
  kvx::DigestSet set;
  std::mt19937_64 random(20261217);
  std::vector<std::uint64_t> inserted;
  std::unordered_set<std::uint64_t> truth;
  for (int index = 0; index < 200000; ++index) {
    // One in five is a digest met before, which the set must refuse.
    const bool again = !inserted.empty() && index % 5 == 0;
    const std::uint64_t digest = again ? inserted[random() % inserted.size()] : random();
    EXPECT_EQ(set.Insert(digest), truth.insert(digest).second) << index;
    if (!again) inserted.push_back(digest);
  }
  for (const std::uint64_t digest : inserted) ASSERT_TRUE(set.Holds(digest));
  for (int index = 0; index < 10000; ++index) {
    const std::uint64_t other = random();
    EXPECT_EQ(set.Holds(other), truth.count(other) != 0);
  }
  EXPECT_TRUE(set.Insert(0));
  EXPECT_FALSE(set.Insert(0));
  EXPECT_TRUE(set.Insert(~0ull));
  EXPECT_TRUE(set.Holds(0) && set.Holds(~0ull));
}

}  // namespace
