#include "common/workers.h"

namespace kvx {

namespace {

// Enough for the file calls a piece makes; far below the default reservation, so that the
// threads take little of a 32-bit process's address space.
constexpr SIZE_T kStackBytes = 256 << 10;

// Takes an exclusive SRW lock for a scope.
class Locked {
 public:
  explicit Locked(SRWLOCK& lock) : lock_(lock) { ::AcquireSRWLockExclusive(&lock_); }
  ~Locked() { ::ReleaseSRWLockExclusive(&lock_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  SRWLOCK& lock_;
};

}  // namespace

Workers::Workers(size_t threads) : wanted_(threads) {}

void Workers::StartThreads() {
  started_ = true;
  for (size_t i = 0; i < wanted_; ++i) {
    unique_handle thread(::CreateThread(nullptr, kStackBytes, &Workers::ThreadMain, this,
                                        STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (!thread) break;
    threads_.push_back(std::move(thread));
  }
}

Workers::~Workers() {
  {
    Locked locked(lock_);
    ending_ = true;
  }
  ::WakeAllConditionVariable(&handed_);
  for (const unique_handle& thread : threads_) ::WaitForSingleObject(thread.get(), INFINITE);
}

void Workers::Hand(Work& work) {
  if (!started_) StartThreads();
  if (threads_.empty()) {
    work.Run(ownScratch_);
    work.done_ = true;
    return;
  }
  {
    Locked locked(lock_);
    queue_.push_back(&work);
  }
  ::WakeConditionVariable(&handed_);
}

void Workers::Wait(Work& work) {
  Locked locked(lock_);
  while (!work.done_) ::SleepConditionVariableSRW(&ran_, &lock_, INFINITE, 0);
}

DWORD WINAPI Workers::ThreadMain(void* workers) {
  static_cast<Workers*>(workers)->Serve();
  return 0;
}

void Workers::Serve() {
  std::vector<char> scratch;
  for (;;) {
    Work* work = nullptr;
    {
      Locked locked(lock_);
      while (queue_.empty() && !ending_) {
        ::SleepConditionVariableSRW(&handed_, &lock_, INFINITE, 0);
      }
      if (queue_.empty()) return;
      work = queue_.front();
      queue_.pop_front();
    }
    work->Run(scratch);
    {
      Locked locked(lock_);
      work->done_ = true;
    }
    ::WakeAllConditionVariable(&ran_);
  }
}

}  // namespace kvx
