#include <fmt/core.h>

// clang-format off
#include "platform/windows/win_text.h"
#include <shlobj.h>
// clang-format on

#include "platform/platform.h"
#include "platform/windows/windows_platform.h"

namespace varnok::platform {
namespace {

using windows_impl::narrow;

// A known folder as the system names it: the environment (%windir%, %ProgramFiles%) is the player's to change.
std::optional<fs::path> knownFolder(REFKNOWNFOLDERID id) {
  PWSTR found = nullptr;
  std::optional<fs::path> folder;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &found)) && found && *found) folder = found;
  CoTaskMemFree(found);
  return folder;
}

}  // namespace

MachinePlaces machinePlaces() {
  windows_impl::WindowsFolders folders;
  fs::path data = knownFolder(FOLDERID_ProgramData).value_or(fs::path(L"C:\\ProgramData")) / L"Varnok";
  return {data, folders.programDataRoot(), folders.systemFolder(), {}, {}};
}

std::unique_ptr<Registry> openMachineRegistry(const fs::path&) {
  return std::make_unique<windows_impl::WindowsRegistry>();
}

// Only administrators can write HKEY_LOCAL_MACHINE\SOFTWARE.
Result<std::unique_ptr<Registry>> openSystemStore(const fs::path&) {
  return std::unique_ptr<Registry>(std::make_unique<windows_impl::WindowsRegistry>());
}

std::vector<std::string> systemProgramOverrides(const Folders&) { return {}; }

fs::path systemProgramFileName() { return L"varnok-system.exe"; }

std::vector<ReservedFolder> reservedFolders() {
  using Reach = ReservedFolder::Reach;
  std::vector<ReservedFolder> folders;
  const std::pair<const KNOWNFOLDERID*, Reach> known[] = {
      {&FOLDERID_Windows, Reach::tree},          {&FOLDERID_ProgramFiles, Reach::tree},
      {&FOLDERID_ProgramFilesX86, Reach::tree},  {&FOLDERID_ProgramData, Reach::tree},
      {&FOLDERID_UserProfiles, Reach::children},
  };
  for (const auto& [id, reach] : known)
    if (auto folder = knownFolder(*id)) folders.push_back({*folder, reach});
  return folders;
}

Status checkLocalFixedDrive(const fs::path& folder) {
  const std::wstring text = folder.wstring();
  // Only "X:\...": a UNC path ("\\server\share"), a device or long path ("\\?\", "\\.\") names no drive letter.
  const bool driveLetter = text.size() >= 3 &&
                           ((text[0] >= L'A' && text[0] <= L'Z') || (text[0] >= L'a' && text[0] <= L'z')) &&
                           text[1] == L':' && (text[2] == L'\\' || text[2] == L'/');
  if (!driveLetter) return fail(fmt::format("папка {} не на локальном диске", narrow(text)));
  const std::wstring root = text.substr(0, 2) + L"\\";
  const UINT type = GetDriveTypeW(root.c_str());
  if (type != DRIVE_FIXED)
    return fail(fmt::format("папка {} не на локальном несъёмном диске (тип диска {})", narrow(text), type));
  return {};
}

}  // namespace varnok::platform
