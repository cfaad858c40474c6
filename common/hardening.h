// What each tool asks of Windows first thing, before it touches a file of the installation.
#pragma once

#include <windows.h>

namespace kvx {

class ToolLog;

// How each request went: ERROR_SUCCESS when it was granted, or when the system lacks the call
// (Windows 7, Wine) and the tool runs as it always did; else the system's error.
struct Hardening {
  DWORD dllSearch = ERROR_SUCCESS;         // DLLs from System32 only, never the tool folder
  DWORD redirectionTrust = ERROR_SUCCESS;  // no junction made by a non-administrator followed
  DWORD virtualization = ERROR_SUCCESS;    // no write redirected to the VirtualStore
};

// Takes the tool folder out of the DLL search (whoever may write there could plant a DLL that
// the system loads on the tool's behalf), has the system refuse junctions that
// non-administrators made (RedirectionGuard), and turns off UAC file virtualization for this
// process, so that its writes below Program Files land where the archiver and the host read
// them, or fail where the run can say so. Called once, at the start of the program; what it
// could not do is kept for the run's log (LogHardening). Never fatal.
const Hardening& HardenProcess();

// What HardenProcess got; all granted when it was never called (a test program).
const Hardening& ProcessHardening();

// Records in `log` each request that the system refused, with the system's reason.
void LogHardening(ToolLog& log, const Hardening& outcome);

}  // namespace kvx
