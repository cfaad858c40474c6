#include "common/progress.h"

#include <algorithm>
#include <mutex>

namespace kvx {

namespace {

std::mutex guard;
Progress shown;
unsigned pauses = 0;

void Show(ProgressKind kind, unsigned long long done, unsigned long long total) {
  const std::lock_guard<std::mutex> hold(guard);
  shown.kind = kind;
  shown.done = done;
  shown.total = total;
}

}  // namespace

void ShowProgressMarquee() { Show(ProgressKind::kMarquee, 0, 0); }

void ShowProgressValue(unsigned long long done, unsigned long long total) {
  Show(ProgressKind::kValue, std::min(done, total), total);
}

void ClearProgress() { Show(ProgressKind::kNone, 0, 0); }

ProgressPaused::ProgressPaused() {
  const std::lock_guard<std::mutex> hold(guard);
  ++pauses;
}

ProgressPaused::~ProgressPaused() {
  const std::lock_guard<std::mutex> hold(guard);
  --pauses;
}

Progress CurrentProgress() {
  const std::lock_guard<std::mutex> hold(guard);
  Progress now = shown;
  now.paused = pauses > 0;
  return now;
}

}  // namespace kvx
