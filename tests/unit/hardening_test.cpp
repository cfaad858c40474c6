// What each tool asks of Windows at its start, as far as Wine shows it: Wine limits the DLL
// search as Windows does; RedirectionGuard is a stub there that grants every policy, and its
// processes are never virtualized.
#include "common/hardening.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/log.h"
#include "common/phrases.h"
#include "support/support.h"

namespace {

using kvxtest::ReadFile;

// A library in the program's own folder, named without a path, is what a planted DLL is: the
// test program's folder holds probe_module.dll.
constexpr wchar_t kBesideTheProgram[] = L"probe_module.dll";

class DllSearch : public testing::Test {
 protected:
  // The default search again, with the program's folder, for whatever the test program loads
  // after.
  ~DllSearch() override { ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS); }
};

TEST_F(DllSearch, TheProgramsOwnFolderIsNoLongerSearched) {
  HMODULE module = ::LoadLibraryW(kBesideTheProgram);
  ASSERT_NE(module, nullptr) << "the test needs " << kvxtest::Narrow(kBesideTheProgram)
                             << " beside the test program";
  ::FreeLibrary(module);

  const kvx::Hardening& outcome = kvx::HardenProcess();

  EXPECT_EQ(outcome.dllSearch, static_cast<DWORD>(ERROR_SUCCESS));
  // Under Wine the other two requests are granted (a stub) or not needed: nothing to log.
  EXPECT_EQ(outcome.redirectionTrust, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(outcome.virtualization, static_cast<DWORD>(ERROR_SUCCESS));
  module = ::LoadLibraryW(kBesideTheProgram);
  EXPECT_EQ(module, nullptr);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  if (module != nullptr) ::FreeLibrary(module);
  // A system library is still found.
  EXPECT_NE(::GetModuleHandleW(L"kernel32.dll"), nullptr);
  module = ::LoadLibraryW(L"version.dll");
  EXPECT_NE(module, nullptr);
  if (module != nullptr) ::FreeLibrary(module);
}

struct Refusal {
  const char* label;
  kvx::Hardening outcome;
  kvx::Phrase phrase;
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.label; }

std::string PrintRefusal(const testing::TestParamInfo<Refusal>& info) { return info.param.label; }

class HardeningLog : public testing::TestWithParam<Refusal> {};

// A request the system refused is one line of the log, with the system's reason; the others
// say nothing.
TEST_P(HardeningLog, SaysOnceWhatTheSystemRefused) {
  kvxtest::TempDir dir;
  {
    kvx::ToolLog log(dir / L"tool.log", dir / L"tool.old.log", kvx::ToolLog::kDefaultLimit);
    kvx::LogHardening(log, GetParam().outcome);
  }
  const std::string text = ReadFile(dir / L"tool.log");
  const std::string line =
      kvx::Utf8(kvx::Say(GetParam().phrase, {kvx::ErrorText(ERROR_ACCESS_DENIED)}));
  EXPECT_NE(text.find(line + "\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(line), text.rfind(line)) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, HardeningLog,
    testing::Values(Refusal{"DllSearch",
                            {ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_SUCCESS},
                            kvx::Phrase::kDllSearchNotLimited},
                    Refusal{"RedirectionTrust",
                            {ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
                            kvx::Phrase::kRedirectionTrustNotEnforced},
                    Refusal{"Virtualization",
                            {ERROR_SUCCESS, ERROR_SUCCESS, ERROR_ACCESS_DENIED},
                            kvx::Phrase::kVirtualizationNotOff}),
    PrintRefusal);

TEST(HardeningLogAllGranted, SaysNothing) {
  kvxtest::TempDir dir;
  {
    kvx::ToolLog log(dir / L"tool.log", dir / L"tool.old.log", kvx::ToolLog::kDefaultLimit);
    kvx::LogHardening(log, kvx::Hardening{});
  }
  EXPECT_EQ(ReadFile(dir / L"tool.log"), "\xEF\xBB\xBF");
}

}  // namespace
