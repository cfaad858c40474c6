#include "common/hardening.h"

#include "common/handles.h"
#include "common/log.h"
#include "common/phrases.h"

namespace kvx {

namespace {

// Named here rather than taken from the headers: older SDKs and mingw-w64 lack some of them,
// and both calls are looked up at run time, since Windows 7 lacks SetProcessMitigationPolicy
// (and, without its 2011 update KB2533623, SetDefaultDllDirectories): a static import would
// keep the program from starting there.
constexpr DWORD kSearchSystem32 = 0x00000800;       // LOAD_LIBRARY_SEARCH_SYSTEM32
constexpr int kProcessRedirectionTrustPolicy = 16;  // in PROCESS_MITIGATION_POLICY
constexpr DWORD kEnforceRedirectionTrust = 0x1;     // bit 0 of its policy's Flags
struct RedirectionTrustPolicy {
  DWORD flags;
};

using SetDefaultDllDirectoriesCall = BOOL(WINAPI*)(DWORD);
using SetProcessMitigationPolicyCall = BOOL(WINAPI*)(int, PVOID, SIZE_T);

template <typename Call>
Call Kernel32(const char* name) {
  return reinterpret_cast<Call>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), name)));
}

DWORD LimitDllSearch() {
  const auto call = Kernel32<SetDefaultDllDirectoriesCall>("SetDefaultDllDirectories");
  if (call == nullptr) return ERROR_SUCCESS;
  return call(kSearchSystem32) ? ERROR_SUCCESS : ::GetLastError();
}

DWORD EnforceRedirectionTrust() {
  const auto call = Kernel32<SetProcessMitigationPolicyCall>("SetProcessMitigationPolicy");
  if (call == nullptr) return ERROR_SUCCESS;
  RedirectionTrustPolicy policy{kEnforceRedirectionTrust};
  if (call(kProcessRedirectionTrustPolicy, &policy, sizeof(policy))) return ERROR_SUCCESS;
  const DWORD error = ::GetLastError();
  // A system from before RedirectionGuard refuses a policy it does not know as a bad parameter.
  return error == ERROR_INVALID_PARAMETER ? ERROR_SUCCESS : error;
}

// Only an interactive 32-bit process without a manifest and not elevated is virtualized; it
// may turn that off for itself (TokenVirtualizationEnabled, Windows Vista and later).
DWORD TurnOffVirtualization() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return ::GetLastError();
  unique_handle token(raw);
  DWORD enabled = 0;
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenVirtualizationEnabled, &enabled, sizeof(enabled),
                             &size) ||
      enabled == 0) {
    return ERROR_SUCCESS;
  }
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_ADJUST_DEFAULT, &raw)) {
    return ::GetLastError();
  }
  token.reset(raw);
  DWORD off = 0;
  return ::SetTokenInformation(token.get(), TokenVirtualizationEnabled, &off, sizeof(off))
             ? ERROR_SUCCESS
             : ::GetLastError();
}

Hardening& Outcome() {
  static Hardening outcome;
  return outcome;
}

}  // namespace

const Hardening& HardenProcess() {
  Hardening& outcome = Outcome();
  outcome.dllSearch = LimitDllSearch();
  outcome.redirectionTrust = EnforceRedirectionTrust();
  outcome.virtualization = TurnOffVirtualization();
  return outcome;
}

const Hardening& ProcessHardening() { return Outcome(); }

void LogHardening(ToolLog& log, const Hardening& outcome) {
  if (outcome.dllSearch != ERROR_SUCCESS) {
    log.Line(Say(Phrase::kDllSearchNotLimited, {ErrorText(outcome.dllSearch)}));
  }
  if (outcome.redirectionTrust != ERROR_SUCCESS) {
    log.Line(Say(Phrase::kRedirectionTrustNotEnforced, {ErrorText(outcome.redirectionTrust)}));
  }
  if (outcome.virtualization != ERROR_SUCCESS) {
    log.Line(Say(Phrase::kVirtualizationNotOff, {ErrorText(outcome.virtualization)}));
  }
}

}  // namespace kvx
