// Devolvex: puts the backup of the KVX files back over the plug-in tree.
#include <windows.h>

#include "restore/updater.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  return forms::RunApplication(devolvex::frmUpdater);
}
