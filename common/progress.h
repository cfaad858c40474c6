// How far a run has come, as the window shows it outside itself (on its taskbar button). The job
// tells it from whatever thread it works on; the window's thread reads it a few times a second
// and shows what it reads, so telling costs a lock and a few stores, and nothing here waits for a
// window. With no window reading, telling changes nothing.
#pragma once

namespace kvx {

enum class ProgressKind {
  kNone,     // nothing shown
  kMarquee,  // under way, its total unknown
  kValue,    // `done` of `total`
};

struct Progress {
  ProgressKind kind = ProgressKind::kNone;
  bool paused = false;  // waiting for another run, or for a file another program holds
  unsigned long long done = 0;
  unsigned long long total = 0;

  bool operator==(const Progress& other) const {
    return kind == other.kind && paused == other.paused && done == other.done &&
           total == other.total;
  }
  bool operator!=(const Progress& other) const { return !(*this == other); }
};

// Under way, how far unknown (a walk, an archiver's run).
void ShowProgressMarquee();
// `done` of `total` (files put back); `done` past `total` shows as `total`.
void ShowProgressValue(unsigned long long done, unsigned long long total);
// Nothing to show.
void ClearProgress();

// While one lives, the run shows as paused: it waits for something outside it. Any thread may
// hold one; the run is paused while any is held, and shows what it showed before once none is.
class ProgressPaused {
 public:
  ProgressPaused();
  ~ProgressPaused();
  ProgressPaused(const ProgressPaused&) = delete;
  ProgressPaused& operator=(const ProgressPaused&) = delete;
};

// What the run shows now, for the window's thread.
Progress CurrentProgress();

}  // namespace kvx
