// A temporary installation of the host: App\Utils with the tools and an archiver, and
// App\Plugins beside it. The path holds a blank, as real installations often do.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

#include "common/handles.h"
#include "support/probe_record.h"
#include "support/support.h"

namespace kvxtest {

class Installation {
 public:
  // The installation is made below the system's temporary folder, or below `parent`.
  explicit Installation(const std::wstring& appName = L"My App",
                        const std::wstring& toolFolderName = L"Utils",
                        const std::wstring& parent = L"")
      : dir_(appName, parent), utils(dir_.path() + L"\\" + toolFolderName) {
    MakeFolders(utils);
  }

  // Puts the real archiver (or the probe standing in for it) into the Utils folder.
  void AddArchiver() { CopyInto(TestPath(L"KVX_ARCHIVER"), utils + L"\\7za.exe"); }
  void AddProbeArchiver() { CopyInto(TestPath(L"KVX_PROBE"), utils + L"\\7za.exe"); }

  // Runs one of the tools (L"Salvadex" or L"Devolvex") from the Utils folder, by default with
  // that folder as current folder; returns its exit code.
  DWORD RunTool(const std::wstring& tool, const std::wstring& currentFolder = L"",
                DWORD timeoutMs = 300000) {
    const std::wstring program = AddTool(tool);
    const ULONGLONG start = ::GetTickCount64();
    const RunResult result =
        Run(Quoted(program), currentFolder.empty() ? utils : currentFolder, timeoutMs);
    if (!result.started)
      throw std::runtime_error("cannot start " + Narrow(program) + ", error " +
                               std::to_string(::GetLastError()));
    // Long runs say how long they took, the figure their time limit is set from.
    const ULONGLONG took = ::GetTickCount64() - start;
    if (took > 10000) {
      std::printf("%s ran for %.1f s (limit %.0f s)\n", Narrow(tool).c_str(), took / 1000.0,
                  timeoutMs / 1000.0);
    }
    return result.exitCode;
  }

  // Starts one of the tools from the Utils folder without waiting for it.
  Process StartTool(const std::wstring& tool, const std::wstring& currentFolder = L"") {
    Process process = Start(Quoted(AddTool(tool)), currentFolder.empty() ? utils : currentFolder);
    if (!process.started()) throw std::runtime_error("cannot start " + Narrow(tool));
    return process;
  }

  // Holds the probe archiver, once started, until ReleaseProbe().
  void HoldProbe() { WriteFile(utils + L"\\probe-hold", ""); }
  void ReleaseProbe() { ::DeleteFileW((utils + L"\\probe-hold").c_str()); }

  // Puts one of the built tools into the Utils folder, unless it is there; returns its path.
  std::wstring AddTool(const std::wstring& tool) {
    const std::wstring program = utils + L"\\" + tool + L".exe";
    if (!FileExists(program)) CopyInto(TestPath(L"KVX_BIN_DIR") + L"\\" + tool + L".exe", program);
    return program;
  }

  std::vector<ProbeStart> ArchiverStarts() const { return ProbeStarts(utils); }

  // A tool's log ("salvadex", "devolvex") as it stands.
  std::string Log(const std::wstring& logName) const {
    return ReadFile(utils + L"\\" + logName + L".log");
  }

  const std::wstring& app() const { return dir_.path(); }

 private:
  TempDir dir_;

 public:
  const std::wstring utils;
  const std::wstring plugins = dir_.path() + L"\\Plugins";
  const std::wstring mirror = utils + L"\\salvadex";
  const std::wstring archive = utils + L"\\salvadex.zip";
};

// The probe standing in for the archiver is held from construction until destruction, so
// that a failing test does not leave it waiting.
class HeldProbe {
 public:
  explicit HeldProbe(Installation& ins) : ins_(ins) { ins_.HoldProbe(); }
  ~HeldProbe() { ins_.ReleaseProbe(); }
  HeldProbe(const HeldProbe&) = delete;
  HeldProbe& operator=(const HeldProbe&) = delete;

 private:
  Installation& ins_;
};

}  // namespace kvxtest
