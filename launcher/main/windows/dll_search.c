// Where the programs look for DLLs. They run as administrator and are often started from the Downloads folder,
// where a page may have dropped a DLL named like a system one. The system folder is the only place they take
// DLLs from:
// - the DLLs they import that are not on the system's known-DLL list (dwmapi, urlmon, wintrust, crypt32, bcrypt,
//   iphlpapi, version), which the loader would look for beside the program first, are delay-loaded (the build
//   links them so): they load on their first call, after the restriction below;
// - the image's load configuration carries the same restriction in its DependentLoadFlags, which the loader
//   applies to what the image still imports (Windows 10 1607 and later);
// - every DLL loaded later, and the DLLs those import, through the process's default DLL directories, set
//   before anything else of the program runs.
#include <windows.h>

// GNU ld points the image's load configuration entry at this symbol. The 64-bit header names the field that
// holds the dependent-load flags Reserved1.
const IMAGE_LOAD_CONFIG_DIRECTORY64 _load_config_used = {
    .Size = sizeof(IMAGE_LOAD_CONFIG_DIRECTORY64),
    .Reserved1 = LOAD_LIBRARY_SEARCH_SYSTEM32,
};

__attribute__((constructor(101))) static void restrictDllSearch(void) {
  // Looked up rather than imported: Windows 7 without its 2011 loader update lacks the function, and the
  // program must still start there to say what it needs.
  typedef BOOL(WINAPI * SetDefaultDllDirectoriesFunction)(DWORD);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  SetDefaultDllDirectoriesFunction setDirectories =
      kernel ? (SetDefaultDllDirectoriesFunction)(void*)GetProcAddress(kernel, "SetDefaultDllDirectories") : NULL;
  if (setDirectories) setDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}
