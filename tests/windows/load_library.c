// load-library NAME: loads the DLL NAME the way a program that restricts nothing does, and prints the path it
// came from. Shows that a planted DLL is found where the programs under test must not find it.
#include <windows.h>
#include <stdio.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  HMODULE module = LoadLibraryW(argv[1]);
  if (!module) return 1;
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(module, path, MAX_PATH);
  printf("%ls\n", path);
  return 0;
}
