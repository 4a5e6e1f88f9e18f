#include "runtime.h"

// clang-format off
#include <urlmon.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>
// clang-format on

#include <fmt/core.h>

#include <cstdlib>

#include <optional>
#include <string>

#include "base/text_path.h"
#include "log/log.h"

namespace varnok::shell {
namespace {

// Microsoft's Evergreen bootstrapper: a small program that downloads and installs the current runtime.
constexpr const wchar_t* kBootstrapperUrl = L"https://go.microsoft.com/fwlink/p/?LinkId=2124703";
// Whom its Authenticode signature must name: the organisation of the signing certificate.
constexpr const wchar_t* kBootstrapperSigner = L"Microsoft Corporation";

std::wstring bootstrapperUrl() {
#ifdef VARNOK_TEST_HOOKS
  // Test builds: VARNOK_TEST_WEBVIEW2_SETUP_URL stands in for Microsoft's address. What it serves still has to
  // pass the signature check below before it runs.
  if (const wchar_t* url = _wgetenv(L"VARNOK_TEST_WEBVIEW2_SETUP_URL"); url && *url) return url;
#endif
  return kBootstrapperUrl;
}

constexpr const wchar_t* kOfferTitle = L"MTA Varnok";
constexpr const wchar_t* kOfferMissing =
    L"Для работы лаунчера нужен компонент Microsoft Edge WebView2 Runtime, но он не установлен.\n\n"
    L"Скачать и установить его сейчас? Понадобится подключение к интернету.";
constexpr const wchar_t* kOfferTooOld =
    L"Для работы лаунчера нужна более новая версия компонента Microsoft Edge WebView2 Runtime.\n\n"
    L"Скачать и установить её сейчас? Понадобится подключение к интернету.";

std::string text(const std::wstring& wide) { return toText(std::filesystem::path(wide)); }

// The installed runtime's version, none when there is none.
std::optional<std::wstring> installedVersion(const WebView2Loader& loader) {
  LPWSTR version = nullptr;
  HRESULT hr = loader.availableVersion(nullptr, &version);
  std::optional<std::wstring> found;
  if (SUCCEEDED(hr) && version) found = version;
  CoTaskMemFree(version);
  return found;
}

bool usable(const WebView2Loader& loader, const std::wstring& version) {
  int order = 0;
  return SUCCEEDED(loader.compareVersions(version.c_str(), kMinimumRuntimeVersion, &order)) && order >= 0;
}

// The organisation named by the certificate that signed `file`, once its Authenticode signature holds: the
// file's digest matches the signature and the chain ends at a root the system trusts.
Result<std::wstring> authenticodeSigner(const std::filesystem::path& file) {
  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof(fileInfo);
  fileInfo.pcwszFilePath = file.c_str();
  WINTRUST_DATA trust{};
  trust.cbStruct = sizeof(trust);
  trust.dwUIChoice = WTD_UI_NONE;
  trust.fdwRevocationChecks = WTD_REVOKE_NONE;
  trust.dwUnionChoice = WTD_CHOICE_FILE;
  trust.pFile = &fileInfo;
  trust.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG verdict = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
  std::wstring organisation;
  if (verdict == ERROR_SUCCESS) {
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(trust.hWVTStateData);
    CRYPT_PROVIDER_SGNR* signer = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    if (signer && signer->csCertChain > 0 && signer->pasCertChain[0].pCert) {
      wchar_t name[256] = {};
      CertGetNameStringW(signer->pasCertChain[0].pCert, CERT_NAME_ATTR_TYPE, 0,
                         const_cast<char*>(szOID_ORGANIZATION_NAME), name, std::size(name));
      organisation = name;
    }
  }
  trust.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
  if (verdict != ERROR_SUCCESS)
    return fail(fmt::format("подпись не прошла проверку (0x{:08X})", static_cast<unsigned>(verdict)));
  return organisation;
}

Status installRuntime(App& app) {
  auto folder = app.platform().folders.temp();
  auto setup = folder / L"MicrosoftEdgeWebview2Setup.exe";
  // Microsoft's own host over the system's TLS and certificate store: this is not the project's service, so
  // none of its pins apply.
  logf("Загрузка установщика WebView2 Runtime в {}", toText(setup));
  if (HRESULT hr = URLDownloadToFileW(nullptr, bootstrapperUrl().c_str(), setup.c_str(), 0, nullptr); FAILED(hr))
    return fail(fmt::format("не удалось скачать установщик Microsoft Edge WebView2 Runtime (0x{:08X})",
                            static_cast<unsigned>(hr)));
  auto removeSetup = [&setup] {
    std::error_code ignored;
    std::filesystem::remove(setup, ignored);
  };
  // The installer runs with administrator rights once the player agrees, so it runs only as Microsoft signed
  // it. It stays open for reading only while it is checked and run: nothing can rewrite it in between.
  HANDLE held = CreateFileW(setup.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (held == INVALID_HANDLE_VALUE) {
    removeSetup();
    return fail(fmt::format("не удалось открыть установщик Microsoft Edge WebView2 Runtime (код {})", GetLastError()));
  }
  auto signer = authenticodeSigner(setup);
  if (!signer || *signer != kBootstrapperSigner) {
    CloseHandle(held);
    removeSetup();
    std::string why = signer ? fmt::format("он подписан не Microsoft («{}»)", text(*signer)) : signer.error().text();
    return fail(fmt::format("установщик Microsoft Edge WebView2 Runtime не запущен: {}", why));
  }
  logf("Подпись установщика WebView2 Runtime проверена: {}", text(*signer));
  auto outcome = app.platform().processes.runAndWait({setup, {"/silent", "/install"}, {}, {}, false});
  CloseHandle(held);
  removeSetup();
  if (!outcome)
    return fail(
        fmt::format("не удалось запустить установщик Microsoft Edge WebView2 Runtime: {}", outcome.error().text()));
  if (outcome->exitCode != 0)
    return fail(fmt::format("установщик Microsoft Edge WebView2 Runtime завершился с кодом {}", outcome->exitCode));
  return {};
}

}  // namespace

Result<WebView2Loader> loadWebView2Loader(App& app) {
  auto exe = app.platform().processes.executablePath();
  if (!exe) return fail(exe.error());
  auto path = exe->parent_path() / L"WebView2Loader.dll";
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) return fail(fmt::format("не удалось загрузить {} (код {})", toText(path), GetLastError()));
  WebView2Loader loader;
  loader.createEnvironment = reinterpret_cast<decltype(loader.createEnvironment)>(
      reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
  loader.availableVersion = reinterpret_cast<decltype(loader.availableVersion)>(
      reinterpret_cast<void*>(GetProcAddress(module, "GetAvailableCoreWebView2BrowserVersionString")));
  loader.compareVersions = reinterpret_cast<decltype(loader.compareVersions)>(
      reinterpret_cast<void*>(GetProcAddress(module, "CompareBrowserVersions")));
  if (!loader.createEnvironment || !loader.availableVersion || !loader.compareVersions)
    return fail(fmt::format("{} не того формата: в нём нет нужных функций", toText(path)));
  return loader;
}

Status ensureWebView2Runtime(App& app, const WebView2Loader& loader) {
  auto version = installedVersion(loader);
  if (version && usable(loader, *version)) {
    logf("WebView2 Runtime {}", text(*version));
    return {};
  }
  if (version)
    logf("⚠️ WebView2 Runtime {} устарел: нужна версия {} или новее", text(*version),
         text(kMinimumRuntimeVersion));
  else
    logf("⚠️ WebView2 Runtime не установлен");
  int answer = MessageBoxW(nullptr, version ? kOfferTooOld : kOfferMissing, kOfferTitle,
                           MB_YESNO | MB_ICONWARNING | MB_SETFOREGROUND);
  if (answer != IDYES) {
    logf("Установка WebView2 Runtime отклонена");
    return fail("Microsoft Edge WebView2 Runtime не установлен: установка отклонена");
  }
  if (auto installed = installRuntime(app); !installed) {
    logf("⚠️ {}", installed.error().text());
    return fail(fmt::format("Microsoft Edge WebView2 Runtime не установлен: {}", installed.error().text()));
  }
  version = installedVersion(loader);
  if (!version || !usable(loader, *version))
    return fail("Microsoft Edge WebView2 Runtime не установлен: после установки его по-прежнему нет");
  logf("WebView2 Runtime {} установлен", text(*version));
  return {};
}

}  // namespace varnok::shell
