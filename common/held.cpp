#include "common/held.h"

#include <algorithm>

#include "common/progress.h"

namespace kvx {

bool IsHeldError(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
         error == ERROR_LOCK_VIOLATION;
}

bool IsSharingError(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

DWORD HeldWaitBudget::Take(DWORD wantedMs) {
  DWORD left = leftMs_.load();
  DWORD taken = 0;
  do {
    taken = std::min(left, wantedMs);
  } while (taken > 0 && !leftMs_.compare_exchange_weak(left, left - taken));
  return taken;
}

HeldWaitBudget& RunHeldWaitBudget() {
  // One process is one run: the budget lives as long as the process.
  static HeldWaitBudget budget(kHeldRunLimitMs);
  return budget;
}

DWORD RetryWhileHeld(const std::function<DWORD()>& step, DWORD* waitedMs, HeldWaitBudget& budget) {
  HeldWait wait;
  const DWORD error = RetryWhileHeld(step, wait, budget);
  if (waitedMs != nullptr) *waitedMs = wait.waitedMs;
  return error;
}

DWORD RetryWhileHeld(const std::function<DWORD()>& step, HeldWait& wait, HeldWaitBudget& budget) {
  DWORD error = step();
  wait = HeldWait();
  if (!IsHeldError(error)) return error;
  wait.sharing = IsSharingError(error);
  const ULONGLONG start = ::GetTickCount64();
  const ProgressPaused paused;
  DWORD slept = 0;
  for (DWORD pause = kFirstHeldWaitMs; IsHeldError(error) && slept < kHeldStepLimitMs;
       pause = std::min(pause * 2, kLongestHeldWaitMs)) {
    const DWORD granted = budget.Take(std::min(pause, kHeldStepLimitMs - slept));
    if (granted == 0) break;
    ::Sleep(granted);
    slept += granted;
    error = step();
    wait.sharing = wait.sharing || IsSharingError(error);
  }
  wait.letGo = wait.sharing && !IsSharingError(error);
  wait.waitedMs = static_cast<DWORD>(::GetTickCount64() - start);
  return error;
}

}  // namespace kvx
