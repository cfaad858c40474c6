// The installation's lock as a run meets it: whatever mark its file bears, it keeps a second
// run waiting for as long as the first holds it; any other error is tried for a bounded time,
// then refused; and only a file that cannot be made at all lets a run go on without it.
#include "common/tool_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "common/held.h"
#include "support/support.h"

namespace {

// The lock is never written, so a read-only mark on its file (copied from a medium, set by
// hand) takes nothing from it: the first run holds it and a second waits, says so, and holds it
// once the first has let go.
TEST(InstallationLock, AReadOnlyLockFileStillKeepsASecondRunWaiting) {
  kvxtest::TempDir dir;
  const std::wstring path = dir / L"salvadex.lock";
  kvxtest::WriteFile(path, "");
  ASSERT_TRUE(::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
  // Windows refuses an open for writing of a read-only file, which took the lock from a run
  // that opened it so; Wine run as root opens it all the same, so there the test shows only that
  // the mark does no harm.
  if (kvx::unique_hfile(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr))) {
    std::printf("the test bed does not honour the read-only mark\n");
  }

  auto first = std::make_unique<kvx::InstallationLock>(path);
  ASSERT_TRUE(first->held()) << first->error();
  std::atomic<bool> told{false};
  std::atomic<bool> secondHeld{false};
  std::thread second([&] {
    kvx::InstallationLock lock(path, [&] { told = true; });
    secondHeld = lock.held();
  });
  EXPECT_TRUE(kvxtest::WaitUntil([&] { return told.load(); }, 5000))
      << "the second run did not say it waits";
  EXPECT_FALSE(secondHeld);
  first.reset();
  second.join();
  EXPECT_TRUE(secondHeld);
  ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Held, the lock file can be opened by nobody, not even to read it.
TEST(InstallationLock, ItsFileIsOpenedForReadingAndSharesNothing) {
  kvxtest::TempDir dir;
  const std::wstring path = dir / L"salvadex.lock";
  const kvx::unique_hfile lock = kvx::OpenLockFile(path);
  ASSERT_TRUE(lock);
  DWORD written = 0;
  EXPECT_FALSE(::WriteFile(lock.get(), "x", 1, &written, nullptr)) << "opened for writing";
  const kvx::unique_hfile reader(::CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(reader);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

struct CannotBeMadeCase {
  const char* what;
  // Lays out the place of the lock file in `dir`; gives the lock file's path.
  std::wstring (*layOut)(const kvxtest::TempDir& dir);
};

const CannotBeMadeCase kCannotBeMade[] = {
    {"its folder is missing", [](const kvxtest::TempDir& dir) { return dir / L"gone\\x.lock"; }},
    {"a folder has its name",
     [](const kvxtest::TempDir& dir) {
       kvxtest::MakeFolders(dir / L"salvadex.lock");
       return dir / L"salvadex.lock";
     }},
};

// Only a lock file that cannot be made at all lets the run go on without it, at once.
TEST(InstallationLock, OnlyAFileThatCannotBeMadeLetsTheRunGoOnWithoutIt) {
  for (const CannotBeMadeCase& c : kCannotBeMade) {
    kvxtest::TempDir dir;
    const std::wstring path = c.layOut(dir);
    const kvx::InstallationLock lock(path);
    EXPECT_FALSE(lock.held()) << c.what;
    EXPECT_NE(lock.error(), 0u) << c.what;
    EXPECT_LT(lock.waitedMs(), kvx::InstallationLock::kWaitNoticeMs) << c.what;
  }
}

// Errors met while the file is there (held, refused for a while) are waited on; the same error
// with nothing there, where the open had to make the file, is final.
TEST(InstallationLock, TellsAWaitFromAFileThatCannotBeMade) {
  kvxtest::TempDir dir;
  const std::wstring there = dir / L"salvadex.lock";
  kvxtest::WriteFile(there, "");
  const std::wstring missing = dir / L"nothing.lock";
  EXPECT_FALSE(kvx::LockCannotBeMade(there, ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(kvx::LockCannotBeMade(there, ERROR_ACCESS_DENIED));
  EXPECT_FALSE(kvx::LockCannotBeMade(there, ERROR_NETNAME_DELETED));
  EXPECT_FALSE(kvx::LockCannotBeMade(missing, ERROR_SHARING_VIOLATION));
  EXPECT_TRUE(kvx::LockCannotBeMade(missing, ERROR_ACCESS_DENIED));
  EXPECT_TRUE(kvx::LockCannotBeMade(missing, ERROR_WRITE_PROTECT));
}

// Only a sharing or lock violation says that another run holds the lock.
TEST(InstallationLock, OnlyASharingOrLockViolationIsAnotherRun) {
  const struct {
    DWORD error;
    bool anotherRun;
  } kErrors[] = {{ERROR_SHARING_VIOLATION, true}, {ERROR_LOCK_VIOLATION, true},
                 {ERROR_ACCESS_DENIED, false},    {ERROR_NETNAME_DELETED, false},
                 {ERROR_BAD_NETPATH, false},      {ERROR_WRITE_PROTECT, false}};
  for (const auto& c : kErrors) {
    EXPECT_EQ(kvx::LockHeldByAnotherRun(c.error), c.anotherRun) << c.error;
  }
}

struct LockErrorCase {
  const char* what;
  DWORD error;         // what opening the lock file gives at first
  DWORD forMs;         // for how long; 0: for good
  bool held;           // the lock is taken in the end
  bool toldOfAnother;  // the run says it waits for another run
};

// Opening the lock file fails with `error` until `forMs` have passed (for good with 0), then
// opens it as a run does. The real errors (access denied to another account, another run holding
// the file) are met end to end; here the lock's answer to each error is checked with its timing.
const LockErrorCase kLockErrors[] = {
    {"access denied for good", ERROR_ACCESS_DENIED, 0, false, false},
    {"a network error for good", ERROR_NETNAME_DELETED, 0, false, false},
    {"access denied for a moment", ERROR_ACCESS_DENIED, 300, true, false},
    {"another run, past the held-file bound", ERROR_SHARING_VIOLATION, 3000, true, true},
    {"a lock violation, past the held-file bound", ERROR_LOCK_VIOLATION, 3000, true, true},
};

// Only another run is waited for as long as it lasts; any other error is tried again for as long
// as a held file is waited for, then the lock is refused with that error, the run not said to
// wait for another.
TEST(InstallationLock, AnErrorNoOtherRunExplainsIsTriedForAWhileThenRefused) {
  for (const LockErrorCase& c : kLockErrors) {
    kvxtest::TempDir dir;
    const std::wstring path = dir / L"salvadex.lock";
    kvxtest::WriteFile(path, "");
    const ULONGLONG start = ::GetTickCount64();
    const auto open = [&](const std::wstring& at) {
      if (c.forMs == 0 || ::GetTickCount64() - start < c.forMs) {
        ::SetLastError(c.error);
        return kvx::unique_hfile();
      }
      return kvx::OpenLockFile(at);
    };
    bool told = false;
    const kvx::InstallationLock lock(
        path, [&] { told = true; }, open);
    EXPECT_EQ(lock.held(), c.held) << c.what;
    EXPECT_EQ(lock.refused(), !c.held) << c.what;
    EXPECT_EQ(told, c.toldOfAnother) << c.what;
    if (c.held) {
      EXPECT_GE(lock.waitedMs(), c.forMs) << c.what;
      continue;
    }
    EXPECT_EQ(lock.error(), c.error) << c.what;
    EXPECT_GE(lock.waitedMs(), kvx::kHeldStepLimitMs) << c.what;
    EXPECT_LT(lock.waitedMs(), 2 * kvx::kHeldStepLimitMs) << c.what;
  }
}

// Another run is waited for past the bound of a held file, for as long as it holds the lock.
TEST(InstallationLock, AnotherRunIsWaitedForPastTheHeldFileBound) {
  kvxtest::TempDir dir;
  const std::wstring path = dir / L"salvadex.lock";
  auto first = std::make_unique<kvx::InstallationLock>(path);
  ASSERT_TRUE(first->held());
  std::thread letGo([&] {
    ::Sleep(kvx::kHeldStepLimitMs + 1000);
    first.reset();
  });
  const kvx::InstallationLock second(path);
  letGo.join();
  EXPECT_TRUE(second.held()) << second.error();
  EXPECT_FALSE(second.refused());
  EXPECT_GE(second.waitedMs(), kvx::kHeldStepLimitMs + 1000);
}

// The tool asks to hear of the end of the session before the programs it starts, which keep
// the default level.
TEST(SessionEnd, TheToolIsToldBeforeItsChildren) {
  kvx::HearOfSessionEndBeforeChildren();
  DWORD level = 0;
  DWORD flags = 0;
  ASSERT_TRUE(::GetProcessShutdownParameters(&level, &flags));
  EXPECT_EQ(level, kvx::kToolShutdownLevel);
  EXPECT_GT(level, 0x280u) << "no earlier than a program of the default level";
}

}  // namespace
