// A few threads for work that a job hands over in its own order and takes back in the same
// order: the job's thread goes on walking while the pieces run, and whatever it tells a person
// about each piece it tells once that piece is taken back, oldest first.
#pragma once

#include <windows.h>

#include <deque>
#include <vector>

#include "common/handles.h"

namespace kvx {

// One piece of work, run once on one of the threads of a Workers.
class Work {
 public:
  virtual ~Work() = default;
  // Runs the piece; `scratch` is the running thread's own buffer, kept from piece to piece.
  virtual void Run(std::vector<char>& scratch) = 0;

 private:
  friend class Workers;
  bool done_ = false;
};

class Workers {
 public:
  // Up to `threads` threads with small stacks, started when the first piece is handed over (a
  // run with nothing to do starts none); where none can start, each piece runs at once on the
  // thread that hands it over.
  explicit Workers(size_t threads);
  // Lets every piece handed over end, then ends the threads.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Hands `work` over to the first thread free; it must stay until Wait(work) has returned.
  void Hand(Work& work);
  // Waits until `work`, handed over, has run.
  void Wait(Work& work);

 private:
  void StartThreads();
  static DWORD WINAPI ThreadMain(void* workers);
  void Serve();

  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE handed_ = CONDITION_VARIABLE_INIT;
  CONDITION_VARIABLE ran_ = CONDITION_VARIABLE_INIT;
  std::deque<Work*> queue_;
  bool ending_ = false;
  const size_t wanted_;
  bool started_ = false;
  std::vector<unique_handle> threads_;
  std::vector<char> ownScratch_;  // for pieces run on the handing thread
};

}  // namespace kvx
