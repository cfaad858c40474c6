// Looking into a backup archive with the real archiver, and the files a run leaves beside it.
#pragma once

#include <map>
#include <string>

#include "support/installation.h"
#include "support/support.h"

namespace kvxtest {

// True when the real archiver tests `archive` clean.
bool ArchiveTestsClean(const std::wstring& archive);
// The real archiver's test of `archive` as it said it, with its exit code first: for a message
// when a test that should be clean is not.
std::string ArchiveTestSays(const std::wstring& archive);

// The files in `archive` by relative path, with their sizes, as the real archiver lists them.
std::map<std::wstring, unsigned long long> ArchiveListing(const std::wstring& archive);

// The files below `root` by relative path, with their sizes.
std::map<std::wstring, unsigned long long> SizesOf(const std::wstring& root);

unsigned long long FileSize(const std::wstring& path);

// Flips one byte of the first member's data in the zip `archive`, as a failing disk or a bad copy
// does: its listing still reads, its test fails.
void FlipAByteOfTheFirstMember(const std::wstring& archive);

// Flips a byte of the data of the member named `name` (backslashes, as the archiver lists it),
// so that only that member fails its CRC-32; the archive's directory stays readable.
void FlipAByteOfTheMember(const std::wstring& archive, const std::wstring& name);

// The archive tests clean and holds exactly the mirror, and nothing half-made is left beside it.
void ExpectSoundBackup(const Installation& ins);

}  // namespace kvxtest
