#include "support/power_cut.h"

#include "support/support.h"

namespace kvxtest {

namespace {

std::string FileSystem() { return Narrow(TestPath(L"KVX_POWER_CUT_FS")); }

std::string Quote(const std::string& text) { return "'" + text + "'"; }

}  // namespace

PowerCutVolume::PowerCutVolume(const std::wstring& path) : host_(HostPath(path)) {
  MakeFolders(path);
  if (host_.empty()) return;
  state_ = host_ + ".power-cut";
  // The server goes to the background only once the file system is mounted.
  mounted_ = RunHostShell("[ $(id -u) = 0 ] && [ -c /dev/fuse ] && rm -rf " + Quote(state_) +
                          " && mkdir -p " + Quote(state_ + "/backing") + " && /usr/bin/python3 " +
                          Quote(FileSystem()) + " mount " + Quote(state_ + "/backing") + " " +
                          Quote(host_) + " --pid-file " + Quote(state_ + "/pid") + " --log " +
                          Quote(state_ + "/log"));
}

PowerCutVolume::~PowerCutVolume() {
  if (!mounted_) return;
  // A program that still holds a file there keeps a lazy unmount's server waiting: it is ended.
  RunHostShell("umount -l " + Quote(host_) + "; kill $(cat " + Quote(state_ + "/pid") +
               ") 2>/dev/null; rm -rf " + Quote(state_));
}

bool PowerCutVolume::Cut() { return Command("cut"); }

bool PowerCutVolume::WriteBack() { return Command("write-back"); }

bool PowerCutVolume::Command(const char* command) {
  return mounted_ && RunHostShell("/usr/bin/python3 " + Quote(FileSystem()) + " " + command + " " +
                                  Quote(host_));
}

std::string PowerCutVolume::Log() const {
  if (!mounted_) return std::string();
  std::wstring path = Widen("Z:" + state_ + "/log");
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return FileExists(path) ? ReadFile(path) : std::string();
}

}  // namespace kvxtest
