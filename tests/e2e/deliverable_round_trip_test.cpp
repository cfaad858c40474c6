// The programs that ship, taken from the folder that KVX_DELIVERABLE_DIR names (the 32-bit
// build's), through one backup and one restore with the real archiver. The test command runs it
// where those programs start only under an emulator: each start costs a minute or two there, so
// one round trip looks at everything a person would, and the window is caught by holding the
// installation's lock while the tool starts, not by racing a job that takes half a second.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "common/version.h"
#include "support/archive.h"
#include "support/installation.h"

namespace {

using kvxtest::Files;
using kvxtest::Installation;
using kvxtest::Narrow;
using kvxtest::ReadFile;
using kvxtest::Snapshot;
using kvxtest::WriteFile;

// Starts under an emulator took up to two minutes here; a loaded machine may take several.
constexpr DWORD kToolLimitMs = 15 * 60 * 1000;

struct PluginFile {
  const wchar_t* path;
  const char* content;
  bool selected;
};

// The selection's edge cases, one file each.
const PluginFile kPlugins[] = {
    {L"Render\\render.KVX", "render v1\r\n", true},
    {L"Render\\Shaders\\A\u00E7\u00E3o \u00C1gua.Kvx", "water \x01\xFE v1", true},
    {L"Sounds.kvx.d\\mixer.dat", "mixer v1", true},
    {L"Deep\\er\\and\\deeper\\level.kvx", "deep v1", true},
    {L"Render\\render.dll", "not selected", false},
    {L"kvx.txt", "not selected either", false},
};

std::wstring DeliverableFolder() {
  std::vector<wchar_t> buffer(32768);
  const DWORD length = ::GetEnvironmentVariableW(L"KVX_DELIVERABLE_DIR", buffer.data(),
                                                 static_cast<DWORD>(buffer.size()));
  return length < buffer.size() ? std::wstring(buffer.data(), length) : std::wstring();
}

bool Holds(const std::string& log, const std::string& line) {
  return log.find(line) != std::string::npos;
}

// What a run leaves behind of its own working names below `root`.
std::vector<std::wstring> LeftOvers(const std::wstring& root) {
  std::vector<std::wstring> found;
  for (const auto& file : kvxtest::FileSet(root)) {
    for (const wchar_t* name : {L"salvadex.partial", L"devolvex.partial", L"salvadex.restore"}) {
      if (file.find(name) != std::wstring::npos) found.push_back(file);
    }
  }
  return found;
}

class DeliverableRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::wstring folder = DeliverableFolder();
    if (folder.empty()) GTEST_SKIP() << "KVX_DELIVERABLE_DIR names no programs to try";
    for (const wchar_t* tool : {L"Salvadex", L"Devolvex"}) {
      kvxtest::CopyInto(folder + L"\\" + tool + L".exe", ins.utils + L"\\" + tool + L".exe");
    }
    ins.AddArchiver();
    for (const PluginFile& file : kPlugins)
      WriteFile(ins.plugins + L"\\" + file.path, file.content);
  }

  // Runs a tool while this test holds the installation's lock: the tool puts its window on
  // screen and starts its job, which waits for the lock, so the window is seen before the job
  // can end. Then the lock is let go and the tool's exit code returned.
  DWORD RunWatchingItsWindow(const std::wstring& tool) {
    const std::wstring lock = ins.utils + L"\\salvadex.lock";
    WriteFile(lock, "");
    kvx::unique_hfile held = kvxtest::HoldWithoutSharing(lock);
    EXPECT_TRUE(held.valid()) << "the test could not hold " << Narrow(lock);
    const ULONGLONG start = ::GetTickCount64();
    kvxtest::Process process = ins.StartTool(tool);
    const bool shown = kvxtest::WaitUntil(
        [&] {
          const std::vector<HWND> windows = kvxtest::UpdaterWindows(process.id());
          return (windows.size() == 1 && ::IsWindowVisible(windows[0])) || process.Wait(0);
        },
        kToolLimitMs);
    const ULONGLONG seen = ::GetTickCount64();
    EXPECT_TRUE(shown && !process.Wait(0))
        << Narrow(tool) << " showed no window captioned \"Update de KVXs\" while it ran";
    held.reset();
    const DWORD exitCode = process.ExitCode(kToolLimitMs);
    std::printf("%s: window on screen after %.1f s, ended %.1f s later\n", Narrow(tool).c_str(),
                (seen - start) / 1000.0, (::GetTickCount64() - seen) / 1000.0);
    return exitCode;
  }

  Installation ins;
};

TEST_F(DeliverableRoundTrip, BacksUpAndRestoresTheSelection) {
  Files selection;
  for (const PluginFile& file : kPlugins) {
    if (file.selected) selection[file.path] = file.content;
  }

  ASSERT_EQ(RunWatchingItsWindow(L"Salvadex"), 0u) << "Salvadex's exit code";
  EXPECT_EQ(Snapshot(ins.mirror), selection) << "the mirror is not the selection";
  EXPECT_TRUE(kvxtest::ArchiveTestsClean(ins.archive)) << "the archive does not test clean";
  EXPECT_EQ(kvxtest::ArchiveContents(ins.archive), selection) << "the archive is not the selection";
  const std::string backupLog = ReadFile(ins.utils + L"\\salvadex.log");
  for (const std::string& line : std::vector<std::string>{
           "==== Salvadex " KVX_VERSION_TEXT " started", "tool folder: " + Narrow(ins.utils) + "\\",
           "plug-in folder: " + Narrow(ins.plugins),
           "walk: 8 folders listed, 4 files selected, 4 copied, 0 already in the backup, 0 "
           "problems",
           "archiver: \"" + Narrow(ins.utils) + "\\7za.exe\" u -tzip ", "7za| Everything is Ok",
           "archiver ended with exit code 0 after ", "the archive tested clean",
           "==== Salvadex ended after "}) {
    EXPECT_TRUE(Holds(backupLog, line)) << "salvadex.log lacks \"" << line << "\":\n" << backupLog;
  }

  // An update changes two backed-up files, deletes one, changes an unselected one, adds one.
  Files updated = Snapshot(ins.plugins);
  updated[L"Render\\render.KVX"] = "render v2, broken by the update";
  updated[L"Render\\Shaders\\A\u00E7\u00E3o \u00C1gua.Kvx"] = "water v2";
  updated[L"Render\\render.dll"] = "changed by the update";
  updated[L"Render\\added.kvx"] = "added by the update";
  updated.erase(L"Deep\\er\\and\\deeper\\level.kvx");
  ASSERT_TRUE(::DeleteFileW((ins.plugins + L"\\Deep\\er\\and\\deeper\\level.kvx").c_str()));
  for (const auto& [path, content] : updated) WriteFile(ins.plugins + L"\\" + path, content);

  ASSERT_EQ(RunWatchingItsWindow(L"Devolvex"), 0u) << "Devolvex's exit code";
  Files restored = updated;
  for (const auto& [path, content] : selection) restored[path] = content;
  EXPECT_EQ(Snapshot(ins.plugins), restored) << "the plug-in folder is not as backed up";
  EXPECT_EQ(LeftOvers(ins.app()), std::vector<std::wstring>{}) << "the restore left these behind";
  EXPECT_FALSE(kvxtest::IsFolder(ins.utils + L"\\salvadex.restore"));
  const std::string restoreLog = ReadFile(ins.utils + L"\\devolvex.log");
  for (const std::string& line : std::vector<std::string>{
           "==== Devolvex " KVX_VERSION_TEXT " started",
           "\" l -slt -sccUTF-8 \"" + Narrow(ins.archive) + "\"",
           "\" x -r- -spd -y \"" + Narrow(ins.archive) + "\"", "7za| Everything is Ok",
           "files came out of a clean extraction",
           "restored 4 files into " + Narrow(ins.plugins) + ", 0 could not be put back",
           "==== Devolvex ended after "}) {
    EXPECT_TRUE(Holds(restoreLog, line)) << "devolvex.log lacks \"" << line << "\":\n"
                                         << restoreLog;
  }
}

}  // namespace
