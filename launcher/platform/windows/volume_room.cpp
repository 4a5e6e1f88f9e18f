#include <windows.h>

#include <fmt/core.h>

#include <vector>

#include "platform/platform.h"
#include "platform/windows/win_text.h"

namespace varnok::platform {

using windows_impl::narrow;
using windows_impl::systemErrorText;

Result<VolumeRoom> volumeRoom(const fs::path& folder) {
  const std::wstring path = folder.wstring();
  auto failed = [&](DWORD code) -> Result<VolumeRoom> {
    return fail(
        fmt::format("не удалось узнать свободное место на диске с папкой {}: {}", narrow(path), systemErrorText(code)));
  };
  ULARGE_INTEGER available{};
  // The bytes this user may still write: a quota, where there is one, is taken into account.
  if (!GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) return failed(GetLastError());
  // The folder a volume is mounted at ("D:\", or a folder a volume is mounted into) names it.
  std::vector<wchar_t> root(path.size() + MAX_PATH + 1);
  if (!GetVolumePathNameW(path.c_str(), root.data(), static_cast<DWORD>(root.size()))) return failed(GetLastError());
  return VolumeRoom{.volume = narrow(root.data()), .free = available.QuadPart};
}

}  // namespace varnok::platform
