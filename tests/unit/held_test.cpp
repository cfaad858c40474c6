// Steps on a file that another process holds without sharing, as a scanner or a sync client
// holds it for a moment: tried again for a bounded time, within the run's budget of waiting.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <thread>

#include "common/files.h"
#include "common/held.h"
#include "support/support.h"

namespace {

using kvxtest::HeldFile;
using kvxtest::Narrow;
using kvxtest::WriteFile;

DWORD LastErrorUnless(BOOL succeeded) { return succeeded ? ERROR_SUCCESS : ::GetLastError(); }

// One thing a tool does to a file that another program may hold.
struct Step {
  const char* name;
  std::function<DWORD(const kvxtest::TempDir&)> run;
};

void PrintTo(const Step& step, std::ostream* out) { *out << step.name; }

const Step kSteps[] = {
    {"OpenForACopy",
     [](const kvxtest::TempDir& dir) {
       const kvx::unique_hfile file(::CreateFileW((dir / L"held.kvx").c_str(), GENERIC_READ,
                                                  FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                                  OPEN_EXISTING, 0, nullptr));
       return file ? ERROR_SUCCESS : ::GetLastError();
     }},
    {"RenameOverIt",
     [](const kvxtest::TempDir& dir) {
       return LastErrorUnless(::MoveFileExW((dir / L"new.kvx").c_str(), (dir / L"held.kvx").c_str(),
                                            MOVEFILE_REPLACE_EXISTING));
     }},
    {"Delete",
     [](const kvxtest::TempDir& dir) {
       return LastErrorUnless(::DeleteFileW((dir / L"held.kvx").c_str()));
     }},
};

class HeldStep : public ::testing::TestWithParam<Step> {
 protected:
  void SetUp() override {
    WriteFile(dir / L"held.kvx", "held");
    WriteFile(dir / L"new.kvx", "new");
  }

  DWORD Run(kvx::HeldWaitBudget& budget, DWORD* waited, int* tries = nullptr) {
    return kvx::RetryWhileHeld(
        [&] {
          if (tries != nullptr) ++*tries;
          return GetParam().run(dir);
        },
        waited, budget);
  }

  kvxtest::TempDir dir;
};

TEST_P(HeldStep, SucceedsOnceTheOtherProcessLetsGo) {
  HeldFile holder(dir / L"held.kvx");
  ASSERT_TRUE(holder.held());
  kvx::HeldWaitBudget budget(kvx::kHeldRunLimitMs);
  std::thread release([&holder] {
    ::Sleep(500);
    holder.Release();
  });
  DWORD waited = 0;
  const DWORD error = Run(budget, &waited);
  release.join();
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_GE(waited, 300u);
  EXPECT_LT(waited, kvx::kHeldStepLimitMs);
}

TEST_P(HeldStep, GivesUpAfterTheBoundOfOneStep) {
  HeldFile holder(dir / L"held.kvx");
  ASSERT_TRUE(holder.held());
  kvx::HeldWaitBudget budget(kvx::kHeldRunLimitMs);
  DWORD waited = 0;
  const ULONGLONG start = ::GetTickCount64();
  const DWORD error = Run(budget, &waited);
  const ULONGLONG took = ::GetTickCount64() - start;
  EXPECT_TRUE(kvx::IsHeldError(error)) << error;
  EXPECT_GE(waited, kvx::kHeldStepLimitMs - 50);
  EXPECT_LT(took, kvx::kHeldStepLimitMs + 500u);
  EXPECT_EQ(budget.left(), kvx::kHeldRunLimitMs - kvx::kHeldStepLimitMs);
}

TEST_P(HeldStep, WaitsNoMoreOnceTheRunsBudgetIsSpent) {
  HeldFile holder(dir / L"held.kvx");
  ASSERT_TRUE(holder.held());
  kvx::HeldWaitBudget budget(700);
  DWORD waited = 0;
  EXPECT_TRUE(kvx::IsHeldError(Run(budget, &waited)));
  EXPECT_GE(waited, 650u);
  EXPECT_LT(waited, 1200u);
  EXPECT_EQ(budget.left(), 0u);

  int tries = 0;
  const ULONGLONG start = ::GetTickCount64();
  EXPECT_TRUE(kvx::IsHeldError(Run(budget, &waited, &tries)));
  EXPECT_LT(::GetTickCount64() - start, 100u);
  EXPECT_EQ(tries, 1);
}

TEST_P(HeldStep, CostsOneTryWhenNothingIsHeld) {
  kvx::HeldWaitBudget budget(kvx::kHeldRunLimitMs);
  DWORD waited = 1;
  int tries = 0;
  EXPECT_EQ(Run(budget, &waited, &tries), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(tries, 1);
  EXPECT_EQ(waited, 0u);
  EXPECT_EQ(budget.left(), kvx::kHeldRunLimitMs);
}

INSTANTIATE_TEST_SUITE_P(Steps, HeldStep, ::testing::ValuesIn(kSteps),
                         [](const ::testing::TestParamInfo<Step>& info) {
                           return std::string(info.param.name);
                         });

// Errors that no waiting cures are given back at once.
TEST(RetryWhileHeld, GivesOtherErrorsBackAtOnce) {
  for (const DWORD other : {ERROR_FILE_NOT_FOUND, ERROR_ALREADY_EXISTS, ERROR_FILE_EXISTS,
                            ERROR_DISK_FULL, ERROR_DIR_NOT_EMPTY}) {
    kvx::HeldWaitBudget budget(kvx::kHeldRunLimitMs);
    int tries = 0;
    DWORD waited = 1;
    EXPECT_EQ(kvx::RetryWhileHeld(
                  [&] {
                    ++tries;
                    return other;
                  },
                  &waited, budget),
              other);
    EXPECT_EQ(tries, 1) << other;
    EXPECT_EQ(waited, 0u) << other;
  }
}

// The tools' own leftovers (staged copies, an extraction folder) go even when a scanner opened
// one of their files for a moment.
TEST(RemoveTree, WaitsForAFileHeldForAMoment) {
  kvxtest::TempDir dir;
  const std::wstring tree = dir / L"salvadex.partial";
  WriteFile(tree + L"\\A\\B\\held.kvx", "held");
  WriteFile(tree + L"\\A\\other.kvx", "other");
  HeldFile holder(tree + L"\\A\\B\\held.kvx");
  ASSERT_TRUE(holder.held());
  std::thread release([&holder] {
    ::Sleep(500);
    holder.Release();
  });
  const bool removed = kvx::RemoveTree(tree);
  release.join();
  EXPECT_TRUE(removed);
  EXPECT_FALSE(kvxtest::IsFolder(tree)) << Narrow(tree);
}

}  // namespace
