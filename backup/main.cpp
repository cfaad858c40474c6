// Salvadex: backs up the KVX files of the plug-in tree into the backup folder and archive.
#include <windows.h>

#include "backup/window.h"
#include "common/hardening.h"
#include "common/tool_run.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Before the window, the lock or the log: the first file this process opens is already
  // opened under these rules.
  kvx::HardenProcess();
  kvx::HearOfSessionEndBeforeChildren();
  return forms::RunApplication(salvadex::frmUpdater);
}
