// Devolvex: puts the backup of the KVX files back over the plug-in tree.
#include <windows.h>

#include "restore/window.h"
#include "common/hardening.h"
#include "common/tool_run.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Before the window, the lock or the log: the first file this process opens is already
  // opened under these rules.
  kvx::HardenProcess();
  kvx::HearOfSessionEndBeforeChildren();
  return forms::RunApplication(devolvex::frmUpdater);
}
