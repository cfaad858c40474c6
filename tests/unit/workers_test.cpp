// The threads a backup copies on: every piece handed over runs once, on a thread of the pool, and
// is taken back in the order it was handed over.
#include "common/workers.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

namespace {

// Notes which thread ran it and how many pieces ran before it finished.
class Noted : public kvx::Work {
 public:
  explicit Noted(volatile LONG* finished) : finished_(finished) {}
  void Run(std::vector<char>& scratch) override {
    scratch.resize(16);
    ::Sleep(1);
    thread = ::GetCurrentThreadId();
    runs++;
    ::InterlockedIncrement(finished_);
  }
  DWORD thread = 0;
  int runs = 0;

 private:
  volatile LONG* finished_;
};

TEST(Workers, RunEveryPieceOnceOnTheirThreadsAndGiveThemBackInOrder) {
  volatile LONG finished = 0;
  std::vector<std::unique_ptr<Noted>> pieces;
  std::set<DWORD> threads;
  {
    kvx::Workers workers(4);
    for (int i = 0; i < 200; ++i) {
      pieces.push_back(std::make_unique<Noted>(&finished));
      workers.Hand(*pieces.back());
    }
    for (const auto& piece : pieces) {
      workers.Wait(*piece);
      EXPECT_EQ(piece->runs, 1);
      threads.insert(piece->thread);
    }
  }
  EXPECT_EQ(finished, 200);
  EXPECT_EQ(threads.count(::GetCurrentThreadId()), 0u);
  EXPECT_GT(threads.size(), 1u);
  EXPECT_LE(threads.size(), 4u);
}

TEST(Workers, WithoutThreadsRunEachPieceAsItIsHandedOver) {
  volatile LONG finished = 0;
  kvx::Workers workers(0);
  Noted piece(&finished);
  workers.Hand(piece);
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(piece.thread, ::GetCurrentThreadId());
  workers.Wait(piece);
  EXPECT_EQ(piece.runs, 1);
}

TEST(Workers, LetThePiecesHandedOverEndBeforeTheyGo) {
  volatile LONG finished = 0;
  std::vector<std::unique_ptr<Noted>> pieces;
  for (int i = 0; i < 20; ++i) pieces.push_back(std::make_unique<Noted>(&finished));
  {
    kvx::Workers workers(3);
    for (const auto& piece : pieces) workers.Hand(*piece);
  }
  EXPECT_EQ(finished, 20);
  for (const auto& piece : pieces) EXPECT_EQ(piece->runs, 1);
}

}  // namespace
