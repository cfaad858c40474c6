// The run's progress as the window reads it: what the job last told, paused while anything waits
// (another run's lock, a file another program holds), from any thread.
#include "common/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "common/held.h"
#include "common/tool_run.h"
#include "support/support.h"

namespace {

using kvx::Progress;
using kvx::ProgressKind;

// Each case: what the job tells, in order, and what the window then reads.
struct Told {
  const char* what;
  void (*tell)();
  Progress read;
};

const Told kTold[] = {
    {"nothing", [] { kvx::ClearProgress(); }, Progress{}},
    {"a marquee", [] { kvx::ShowProgressMarquee(); },
     Progress{ProgressKind::kMarquee, false, 0, 0}},
    {"a value", [] { kvx::ShowProgressValue(3, 8); }, Progress{ProgressKind::kValue, false, 3, 8}},
    {"a value past its total", [] { kvx::ShowProgressValue(9, 8); },
     Progress{ProgressKind::kValue, false, 8, 8}},
    {"a marquee after a value",
     [] {
       kvx::ShowProgressValue(3, 8);
       kvx::ShowProgressMarquee();
     },
     Progress{ProgressKind::kMarquee, false, 0, 0}},
    {"cleared after a value",
     [] {
       kvx::ShowProgressValue(3, 8);
       kvx::ClearProgress();
     },
     Progress{}},
};

TEST(Progress, TheWindowReadsWhatTheJobLastTold) {
  for (const Told& c : kTold) {
    c.tell();
    EXPECT_TRUE(kvx::CurrentProgress() == c.read) << c.what;
  }
  kvx::ClearProgress();
}

// Two threads wait at once: the run is paused until both are done, then shows what it showed.
TEST(Progress, PausedWhileAnyThreadWaitsThenAsBefore) {
  kvx::ShowProgressValue(2, 5);
  auto first = std::make_unique<kvx::ProgressPaused>();
  std::optional<kvx::ProgressPaused> second;
  std::thread other([&] { second.emplace(); });
  other.join();
  EXPECT_TRUE(kvx::CurrentProgress().paused);
  first.reset();
  EXPECT_TRUE(kvx::CurrentProgress().paused) << "one wait still under way";
  second.reset();
  EXPECT_TRUE(kvx::CurrentProgress() == (Progress{ProgressKind::kValue, false, 2, 5}));
  kvx::ClearProgress();
}

// A second run waits for the first one's lock: paused for as long as it waits, not after.
TEST(Progress, AWaitForAnotherRunShowsAsPaused) {
  kvxtest::TempDir dir;
  const std::wstring path = dir / L"salvadex.lock";
  kvx::ShowProgressMarquee();
  auto first = std::make_unique<kvx::InstallationLock>(path);
  ASSERT_TRUE(first->held()) << first->error();
  std::atomic<bool> pausedWhileWaiting{false};
  std::atomic<bool> told{false};
  std::thread second([&] {
    const kvx::InstallationLock lock(path, [&] {
      pausedWhileWaiting = kvx::CurrentProgress().paused;
      told = true;
    });
  });
  EXPECT_TRUE(kvxtest::WaitUntil([&] { return told.load(); }, 5000));
  first.reset();
  second.join();
  EXPECT_TRUE(pausedWhileWaiting);
  EXPECT_TRUE(kvx::CurrentProgress() == (Progress{ProgressKind::kMarquee, false, 0, 0}));
  kvx::ClearProgress();
}

// A step that meets a file another program holds is tried again, the run paused meanwhile; a step
// that succeeds at once never pauses it.
TEST(Progress, AWaitForAHeldFileShowsAsPaused) {
  int tries = 0;
  bool pausedOnRetry = false;
  kvx::HeldWaitBudget budget(kvx::kHeldRunLimitMs);
  const DWORD error = kvx::RetryWhileHeld(
      [&] {
        if (++tries > 1) pausedOnRetry = kvx::CurrentProgress().paused;
        if (tries == 1) {
          EXPECT_FALSE(kvx::CurrentProgress().paused) << "paused before any wait";
        }
        return tries < 3 ? DWORD{ERROR_SHARING_VIOLATION} : DWORD{ERROR_SUCCESS};
      },
      nullptr, budget);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(pausedOnRetry);
  EXPECT_FALSE(kvx::CurrentProgress().paused);
}

}  // namespace
