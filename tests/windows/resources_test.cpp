#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/windows/win_text.h"

namespace varnok::platform::windows_impl {
namespace {

// A resource that is not found gives an empty string, so callers assert on the size before looking
// inside. The length comes from SizeofResource, so zero bytes within binary resources are kept.
std::string resourceText(LPCWSTR type, LPCWSTR name) {
  HRSRC found = FindResourceW(nullptr, name, type);
  if (!found) return {};
  HGLOBAL loaded = LoadResource(nullptr, found);
  return std::string(static_cast<const char*>(LockResource(loaded)), SizeofResource(nullptr, found));
}

// The application manifest of another program, read from its image without running it.
std::string programManifest(const std::wstring& program) {
  HMODULE image = LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!image) return {};
  std::string text;
  if (HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), RT_MANIFEST))
    text.assign(static_cast<const char*>(LockResource(LoadResource(image, found))), SizeofResource(image, found));
  FreeLibrary(image);
  return text;
}

// Only the system program asks for administrator rights: the launcher and varnok-ops run as whoever starts them,
// so a start of the launcher shows no prompt. The programs' paths come from the build (VARNOK_*_EXE); the window
// is left out of a build without the WebView2 SDK.
TEST(ExecutableIdentity, OnlyTheSystemProgramAsksForAdministratorRights) {
  const struct {
    const wchar_t* variable;
    const char* level;
  } programs[] = {{L"VARNOK_SYSTEM_EXE", "level=\"requireAdministrator\""},
                  {L"VARNOK_OPS_EXE", "level=\"asInvoker\""},
                  {L"VARNOK_LAUNCHER_EXE", "level=\"asInvoker\""}};
  for (const auto& program : programs) {
    const wchar_t* path = _wgetenv(program.variable);
    if (!path && std::wstring(program.variable) == L"VARNOK_LAUNCHER_EXE") continue;
    ASSERT_NE(path, nullptr) << narrow(program.variable);
    std::string manifest = programManifest(path);
    ASSERT_FALSE(manifest.empty()) << narrow(path);
    EXPECT_NE(manifest.find(program.level), std::string::npos) << narrow(path) << "\n" << manifest;
    EXPECT_EQ(manifest.find("requestedExecutionLevel"), manifest.rfind("requestedExecutionLevel")) << narrow(path);
  }
}

TEST(ExecutableIdentity, LauncherManifestRunsAsInvokerAndDeclaresDpiControlsAndSystems) {
  std::string manifest = resourceText(RT_MANIFEST, MAKEINTRESOURCEW(1));
  ASSERT_FALSE(manifest.empty());
  for (const char* part : {"level=\"asInvoker\"", ">permonitorv2,system</dpiAwareness>", ">true</dpiAware>",
                           "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                           "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
                           "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"})
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
}

TEST(ExecutableIdentity, VersionRecord) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(self, &handle);
  ASSERT_GT(size, 0u);
  // VerQueryValueW hands out pointers into this buffer, so it must outlive fixed and value.
  std::string data(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoW(self, 0, size, data.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // MAKELONG takes the low word first, so (0, 1) is 0x00010000: major 1, minor 0.
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(0, 1));
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);

  for (auto [name, expected] : {std::pair{L"CompanyName", L"launcher"}, std::pair{L"FileDescription", L"launcher"},
                                std::pair{L"ProductName", L"launcher"}, std::pair{L"ProductVersion", L"1.0.0"},
                                std::pair{L"FileVersion", L"1.0.0.0"}}) {
    wchar_t* value = nullptr;
    // Strings are filed under a language and code page, here 0409 and 04b0; the same names under
    // another pair would not be found.
    std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
    ASSERT_TRUE(VerQueryValueW(data.data(), query.c_str(), reinterpret_cast<void**>(&value), &length)) << narrow(name);
    EXPECT_EQ(std::wstring(value), expected) << narrow(name);
  }
}

TEST(ExecutableIdentity, OneIconGroupOfSixImages) {
  std::string group = resourceText(RT_GROUP_ICON, MAKEINTRESOURCEW(1));
  // Guarantees that bytes 4 and 5 exist. Bytes 06 00 there give 6 | 0 << 8 = 6.
  ASSERT_GE(group.size(), 6u);
  // GRPICONDIR: reserved, type, count (each a little-endian 16-bit word).
  auto count = static_cast<unsigned char>(group[4]) | static_cast<unsigned char>(group[5]) << 8;
  EXPECT_EQ(count, 6);
}

}  // namespace
}  // namespace varnok::platform::windows_impl
