// A backup tells what it met in the order its walk met it: a file left out as it is listed, and a
// file held by another program until the copy gives up on it, come in the log in the order of the
// plug-in tree, each file's lines together.
// End to end with the real program and files held by other processes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/installation.h"

namespace {

using kvxtest::Installation;
using kvxtest::Narrow;
using kvxtest::ReadFile;
using kvxtest::WriteFile;

// The folders directly below `root`, in the order the file system lists them.
std::vector<std::wstring> FoldersListedIn(const std::wstring& root) {
  std::vector<std::wstring> folders;
  WIN32_FIND_DATAW entry;
  const kvx::unique_hfind find(::FindFirstFileW((root + L"\\*").c_str(), &entry));
  if (!find) return folders;
  do {
    const std::wstring name = entry.cFileName;
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && name != L"." && name != L"..") {
      folders.push_back(name);
    }
  } while (::FindNextFileW(find.get(), &entry));
  return folders;
}

// The lines of `log` that tell of one file left out, waited for or not copied, as (what, path).
std::vector<std::pair<std::string, std::string>> FileLines(const std::string& log) {
  static const std::vector<std::pair<std::string, std::string>> kinds = {
      {"left out", "  left out "},
      {"waited", " s for another program to let go of "},
      {"could not copy", "  could not copy "}};
  std::vector<std::pair<std::string, std::string>> told;
  size_t start = 0;
  for (size_t end = log.find("\r\n"); end != std::string::npos;
       start = end + 2, end = log.find("\r\n", start)) {
    const std::string line = log.substr(start, end - start);
    for (const auto& [what, mark] : kinds) {
      const size_t at = line.find(mark);
      if (at == std::string::npos) continue;
      const std::string path = line.substr(at + mark.size());
      told.emplace_back(what, what == "waited" ? path : path.substr(0, path.find(": ")));
    }
  }
  return told;
}

TEST(TheWalksOrder, TellsWhatTheWalkMetInTheWalksOrder) {
  Installation ins;
  ins.AddArchiver();
  // Twelve folders of two files each; two of them hold a file named as a device, two a file
  // that another program holds for good.
  std::string script = "cd '" + kvxtest::HostPath(ins.app()) + "' && mkdir Plugins && cd Plugins";
  for (int i = 0; i < 12; ++i) {
    const std::string folder = "F" + std::to_string(10 + i);
    script += " && mkdir " + folder + " && printf a > " + folder + "/a.kvx && printf b > " +
              folder + "/b.kvx";
    if (i == 3 || i == 8) script += " && printf held > " + folder + "/held.kvx";
    if (i == 5 || i == 10) script += " && printf device > " + folder + "/COM1.kvx";
  }
  ASSERT_TRUE(kvxtest::RunHostShell(script)) << "needs Wine's host";
  std::vector<std::unique_ptr<kvxtest::HeldFile>> holders;
  for (const wchar_t* folder : {L"F13", L"F18"}) {
    holders.push_back(
        std::make_unique<kvxtest::HeldFile>(ins.plugins + L"\\" + folder + L"\\held.kvx"));
    ASSERT_TRUE(holders.back()->held());
  }

  EXPECT_EQ(ins.RunTool(L"Salvadex"), 0u);
  const std::string log = ReadFile(ins.utils + L"\\salvadex.log");

  std::vector<std::pair<std::string, std::string>> expected;
  for (const std::wstring& folder : FoldersListedIn(ins.plugins)) {
    const std::string path = Narrow(ins.plugins + L"\\" + folder);
    if (folder == L"F13" || folder == L"F18") {
      expected.emplace_back("waited", path + "\\held.kvx");
      expected.emplace_back("could not copy", path + "\\held.kvx");
    }
    if (folder == L"F15" || folder == L"F20")
      expected.emplace_back("left out", path + "\\COM1.kvx");
  }
  ASSERT_EQ(expected.size(), 6u);
  EXPECT_EQ(FileLines(log), expected) << log;
  EXPECT_NE(log.find("  walk: 13 folders listed, 28 files selected, 24 copied, 0 already in the "
                     "backup, 4 problems\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(kvxtest::FileSet(ins.mirror).size(), 24u) << log;
}

}  // namespace
