// Salvadex: backs up the KVX files of the plug-in tree into the backup folder and archive.
#include <windows.h>

#include "backup/updater.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  return forms::RunApplication(salvadex::frmUpdater);
}
