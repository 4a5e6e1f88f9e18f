#include "platform/windows/win_text.h"
#include "platform/windows/windows_platform.h"

namespace varnok::platform::windows_impl {
namespace {

class WindowsKey : public Registry::Key {
 public:
  // Takes over `key`, which must be open with the right to set values.
  explicit WindowsKey(HKEY key) : key_(key) {}
  ~WindowsKey() override { RegCloseKey(key_); }

  Status setString(const std::string& name, const std::string& value) override {
    std::wstring data = widen(value);
    // REG_SZ data is the UTF-16LE text with its terminating zero.
    LSTATUS rc = RegSetValueExW(key_, widen(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                                static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) return fail(systemErrorText(static_cast<DWORD>(rc)));
    return {};
  }

 private:
  HKEY key_;
};

}  // namespace

Result<std::unique_ptr<Registry::Key>> WindowsRegistry::createKey(const std::string& path) {
  HKEY key = nullptr;
  // KEY_SET_VALUE alone, no view flag: the literal WOW6432Node paths are the 32-bit view already.
  LSTATUS rc = RegCreateKeyExW(root_, widen(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                               &key, nullptr);
  if (rc != ERROR_SUCCESS) return fail(systemErrorText(static_cast<DWORD>(rc)));
  return std::make_unique<WindowsKey>(key);
}

Result<std::optional<std::string>> WindowsRegistry::readString(const std::string& path, const std::string& name) {
  std::wstring key = widen(path), value = widen(name);
  DWORD size = 0;
  LSTATUS rc = RegGetValueW(root_, key.c_str(), value.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (rc != ERROR_SUCCESS) return fail(systemErrorText(static_cast<DWORD>(rc)));
  std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
  rc = RegGetValueW(root_, key.c_str(), value.c_str(), RRF_RT_REG_SZ, nullptr, data.data(), &size);
  if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (rc != ERROR_SUCCESS) return fail(systemErrorText(static_cast<DWORD>(rc)));
  data.resize(wcsnlen(data.c_str(), data.size()));
  return narrow(data);
}

}  // namespace varnok::platform::windows_impl
