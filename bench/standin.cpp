// Stands in for the archiver in the benchmark and ends at once, so that a backup timed with it
// is the walk plus the start of one program. It is a GUI program: a console program started
// by Salvadex, which has no console, would also have Wine create a console for it, a cost that
// belongs to the archiver, not to the walk (the full-backup runs with the real 7za.exe keep it).
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return 0; }
