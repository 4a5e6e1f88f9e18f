#pragma once

// Wine cannot make a junction itself. A link made on the Unix side (symlink(2), called directly) shows to
// Wine's path queries as a reparse point, as a junction does on Windows; Wine cannot remove it either, so
// it goes the same way (unlink(2)). Both false when not under Wine.

#include <windows.h>

#include <filesystem>

namespace varnok {

class UnixLink {
 public:
  UnixLink(const std::filesystem::path& target, const std::filesystem::path& at) : at_(at) {
    planted_ = unixCall(kSymlink, target, &at) == 0;
  }
  ~UnixLink() {
    if (planted_) unlinkFromUnix(at_);
  }
  bool planted() const { return planted_; }
  // Removes a link (or file) at `at` through unlink(2): true when it went.
  static bool unlinkFromUnix(const std::filesystem::path& at) { return unixCall(kUnlink, at, nullptr) == 0; }

 private:
  static constexpr long kSymlink = 88, kUnlink = 87;
  static long unixCall(long number, const std::filesystem::path& first, const std::filesystem::path* second) {
    using ToUnix = char*(CDECL*)(LPCWSTR);
    auto toUnix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    if (!toUnix) return -1;
    char* a = toUnix(first.c_str());
    char* b = second ? toUnix(second->c_str()) : nullptr;
    long result = -1;
    if (a && (b || !second))
      asm volatile("syscall" : "=a"(result) : "0"(number), "D"(a), "S"(b) : "rcx", "r11", "memory");
    HeapFree(GetProcessHeap(), 0, a);
    HeapFree(GetProcessHeap(), 0, b);
    return result;
  }
  std::filesystem::path at_;
  bool planted_ = false;
};

}  // namespace varnok
