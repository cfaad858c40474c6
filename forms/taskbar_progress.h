// The progress a window shows on its taskbar button: a bar that fills, one that runs to and fro
// while the total is unknown, yellow while the work waits ("ITaskbarList3::SetProgressState").
#pragma once

#include <windows.h>

#include <shobjidl.h>

#include "common/progress.h"

namespace forms {

// The taskbar list of the shell, for one window, used from that window's thread only. Where the
// system has none (before Windows 7, a shell that offers none) nothing shows; a call that fails
// (the button not made yet) is made again with the next state to show.
class TaskbarProgress {
 public:
  explicit TaskbarProgress(HWND window);
  // Clears what the button shows.
  ~TaskbarProgress();
  TaskbarProgress(const TaskbarProgress&) = delete;
  TaskbarProgress& operator=(const TaskbarProgress&) = delete;

  // Shows `progress` where it differs from what the button shows.
  void Show(const kvx::Progress& progress);
  // The button has been made (again): what it showed is gone, so the next Show sends it whole.
  void Forget() { shownKnown_ = false; }

 private:
  bool Send(const kvx::Progress& progress, bool valueShown);

  HWND window_;
  bool comStarted_ = false;
  ITaskbarList3* list_ = nullptr;
  kvx::Progress shown_;  // a button is made showing nothing
  bool shownKnown_ = true;
};

// The message Windows sends a top-level window once its taskbar button exists; 0 where unknown.
UINT TaskbarButtonCreatedMessage();

}  // namespace forms
