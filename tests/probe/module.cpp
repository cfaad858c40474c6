// A library with nothing in it: tests load it from long paths to read its file name back.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
