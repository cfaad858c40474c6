#include "support/archive.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/handles.h"
#include "common/paths.h"
#include "common/child_process.h"

namespace kvxtest {

namespace {

std::string ArchiverSays(const std::wstring& arguments, DWORD* exitCode) {
  std::string output;
  const kvx::ChildOutcome run =
      kvx::StartHiddenAndWait(Quoted(TestPath(L"KVX_ARCHIVER")) + L" " + arguments,
                              [&output](std::string_view bytes) { output.append(bytes); });
  *exitCode = run.started ? run.exitCode : 255;
  return output;
}

}  // namespace

bool ArchiveTestsClean(const std::wstring& archive) {
  DWORD exitCode = 0;
  ArchiverSays(L"t " + Quoted(archive), &exitCode);
  return exitCode == 0;
}

std::string ArchiveTestSays(const std::wstring& archive) {
  DWORD exitCode = 0;
  const std::string output = ArchiverSays(L"t " + Quoted(archive), &exitCode);
  return "the archiver's test ended with exit code " + std::to_string(exitCode) + ":\n" + output;
}

std::map<std::wstring, unsigned long long> ArchiveListing(const std::wstring& archive) {
  DWORD exitCode = 0;
  const std::string listing = ArchiverSays(L"l -ba -slt -sccUTF-8 " + Quoted(archive), &exitCode);
  if (exitCode != 0) throw std::runtime_error("cannot list " + Narrow(archive));
  // Records of "Key = value" lines; folders carry the attribute D.
  std::map<std::wstring, unsigned long long> files;
  std::wstring path;
  unsigned long long size = 0;
  bool folder = false;
  size_t from = 0;
  const auto finish = [&] {
    if (!path.empty() && !folder) files[path] = size;
    path.clear();
    size = 0;
    folder = false;
  };
  while (from <= listing.size()) {
    size_t end = listing.find('\n', from);
    if (end == std::string::npos) end = listing.size();
    std::string line = listing.substr(from, end - from);
    from = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("Path = ", 0) == 0) {
      finish();
      path = Widen(line.substr(7));
    } else if (line.rfind("Size = ", 0) == 0) {
      size = std::stoull(line.substr(7));
    } else if (line.rfind("Folder = +", 0) == 0) {
      folder = true;
    }
  }
  finish();
  return files;
}

unsigned long long FileSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(kvx::ApiPath(path).c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::map<std::wstring, unsigned long long> SizesOf(const std::wstring& root) {
  std::map<std::wstring, unsigned long long> sizes;
  for (const std::wstring& file : FileSet(root)) sizes[file] = FileSize(root + L"\\" + file);
  return sizes;
}

void FlipAByteOfTheFirstMember(const std::wstring& archive) {
  std::string zip = ReadFile(archive);
  const auto le16 = [&](size_t at) {
    return static_cast<size_t>(static_cast<unsigned char>(zip.at(at))) |
           static_cast<size_t>(static_cast<unsigned char>(zip.at(at + 1))) << 8;
  };
  // The first member's data starts after its local header, its name and its extra field.
  zip.at(30 + le16(26) + le16(28) + 2) ^= 0x40;
  WriteFile(archive, zip);
}

void FlipAByteOfTheMember(const std::wstring& archive, const std::wstring& name) {
  std::string zip = ReadFile(archive);
  std::string wanted = Narrow(name);
  for (char& c : wanted) {
    if (c == '\\') c = '/';
  }
  const auto le16 = [&](size_t at) {
    return static_cast<size_t>(static_cast<unsigned char>(zip.at(at))) |
           static_cast<size_t>(static_cast<unsigned char>(zip.at(at + 1))) << 8;
  };
  for (size_t at = zip.find("PK\x03\x04"); at != std::string::npos;
       at = zip.find("PK\x03\x04", at + 4)) {
    std::string stored = zip.substr(at + 30, le16(at + 26));
    for (char& c : stored) {
      if (c == '\\') c = '/';
    }
    if (stored != wanted) continue;
    zip.at(at + 30 + le16(at + 26) + le16(at + 28) + 2) ^= 0x40;
    WriteFile(archive, zip);
    return;
  }
  throw std::runtime_error("no member " + Narrow(name) + " in " + Narrow(archive));
}

void ExpectSoundBackup(const Installation& ins) {
  EXPECT_TRUE(ArchiveTestsClean(ins.archive));
  EXPECT_EQ(ArchiveListing(ins.archive), SizesOf(ins.mirror));
  for (const wchar_t* leftover :
       {L"salvadex.partial", L"salvadex.new.zip", L"salvadex.kept.zip", L"salvadex.zip.tmp"}) {
    EXPECT_FALSE(FileExists(ins.utils + L"\\" + leftover)) << Narrow(leftover);
  }
}

}  // namespace kvxtest
