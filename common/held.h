// Files that another program holds for a moment. Antivirus, the search indexer, sync clients
// and backup agents open files without sharing for a moment; meanwhile an open, a rename over
// the file or its removal fails. Such a step is tried again for a short, bounded time.
//
// The waits grow from 10 ms, doubling, to at most 250 ms each; one step is given up after
// 2 s of waiting. A run (one process) waits 20 s at most in all: once that is spent, a held
// step fails at once, so a run that meets many files held for good (the host running with its
// plug-ins open) does not wait for each.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>

namespace kvx {

// True for the errors a file held by another program gives: a sharing or lock violation, or
// access denied (a rename over the file or its removal while it is open).
bool IsHeldError(DWORD error);

// True only for the errors that say another program has the file open now: a sharing or lock
// violation. Access denied may be that too (a rename over an open file) or a refusal that no
// wait mends (a read-only mark, no right): the log says it as what it is.
bool IsSharingError(DWORD error);

constexpr DWORD kFirstHeldWaitMs = 10;
constexpr DWORD kLongestHeldWaitMs = 250;
constexpr DWORD kHeldStepLimitMs = 2000;
constexpr DWORD kHeldRunLimitMs = 20000;

// The waiting a run may still do, shared by all its threads.
class HeldWaitBudget {
 public:
  explicit HeldWaitBudget(DWORD totalMs) : leftMs_(totalMs) {}
  HeldWaitBudget(const HeldWaitBudget&) = delete;
  HeldWaitBudget& operator=(const HeldWaitBudget&) = delete;

  // Takes up to `wantedMs` from what is left; what it took (0 once all is spent).
  DWORD Take(DWORD wantedMs);
  DWORD left() const { return leftMs_.load(); }

 private:
  std::atomic<DWORD> leftMs_;
};

// The budget of this process's run: kHeldRunLimitMs.
HeldWaitBudget& RunHeldWaitBudget();

// Runs `step`, which gives ERROR_SUCCESS or a Win32 error, and runs it again for as long as it
// fails with a held error, waiting a little longer each time, until it succeeds, fails
// otherwise, has waited kHeldStepLimitMs, or `budget` is spent. Gives what the last try gave;
// `waitedMs`, when given, gets the time spent from the first failure to the last try (0 when
// the first try settled it). A step that succeeds at once costs no more than the step itself.
DWORD RetryWhileHeld(const std::function<DWORD()>& step, DWORD* waitedMs = nullptr,
                     HeldWaitBudget& budget = RunHeldWaitBudget());

// What a step met while RetryWhileHeld waited on it, for the log to say what happened.
struct HeldWait {
  DWORD waitedMs = 0;
  bool sharing = false;  // a try failed with a sharing or lock violation: another program held it
  bool letGo = false;    // ... and a later try no longer did
};

// RetryWhileHeld, telling in `wait` what the waits met.
DWORD RetryWhileHeld(const std::function<DWORD()>& step, HeldWait& wait,
                     HeldWaitBudget& budget = RunHeldWaitBudget());

}  // namespace kvx
