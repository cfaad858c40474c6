// A test bed for power cuts: a folder on a file system that forgets, on command, every byte
// that was written to it but never flushed.
#pragma once

#include <string>

namespace kvxtest {

// The power-cut file system (support/power_cut_fs.py) mounted by the host over the folder
// `path`, and taken away again when the object goes. Names (a create, a rename, a delete) are
// durable at once; a file's bytes only once they are flushed. Only root with /dev/fuse may
// mount it: elsewhere, and outside Wine, mounted() is false.
class PowerCutVolume {
 public:
  explicit PowerCutVolume(const std::wstring& path);
  ~PowerCutVolume();
  PowerCutVolume(const PowerCutVolume&) = delete;
  PowerCutVolume& operator=(const PowerCutVolume&) = delete;

  bool mounted() const { return mounted_; }
  // The power goes: every file written since its last flush has its flushed bytes and size
  // back, wherever it was renamed to; a file never flushed is left empty. Run it only when no
  // program writes to the volume. False when the host could not.
  bool Cut();
  // Everything written so far becomes durable, as the system's own write-back makes it in
  // time: for what a test lays out before the run it is about.
  bool WriteBack();
  // What each cut put back, as the file system logs it.
  std::string Log() const;

 private:
  bool Command(const char* command);

  std::string host_;
  // Beside the mount point: the backing folder, the server's process id and its log.
  std::string state_;
  bool mounted_ = false;
};

}  // namespace kvxtest
