/*
 * Restricts the web view's browser features and decides which context menu entries stay. Basic
 * switches are set on the base settings interface, while later ones are reached through newer,
 * which lets an older runtime skip them. Results of the setters are not checked, so a refused
 * setting doesn't stop the rest.
 */
#include "browser_settings.h"

#include <array>

namespace varnok::shell {
namespace {

// Asks `settings` for a newer settings interface; null when the runtime lacks it.
template <class Interface>
Interface* newer(ICoreWebView2Settings* settings, const IID& iid) {
  Interface* found = nullptr;
  // A successful QueryInterface adds a reference, which is why each caller below ends with
  // Release.
  if (FAILED(settings->QueryInterface(iid, reinterpret_cast<void**>(&found)))) return nullptr;
  return found;
}

}  // namespace

void applyBrowserSettings(ICoreWebView2Settings* settings, bool developerTools) {
  settings->put_AreDevToolsEnabled(developerTools);
  settings->put_IsStatusBarEnabled(FALSE);
  settings->put_IsZoomControlEnabled(FALSE);
  settings->put_AreDefaultContextMenusEnabled(TRUE);
  if (auto* keys = newer<ICoreWebView2Settings3>(settings, IID_ICoreWebView2Settings3)) {
    keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    keys->Release();
  }
  if (auto* pinch = newer<ICoreWebView2Settings5>(settings, IID_ICoreWebView2Settings5)) {
    pinch->put_IsPinchZoomEnabled(FALSE);
    pinch->Release();
  }
  if (auto* swipe = newer<ICoreWebView2Settings6>(settings, IID_ICoreWebView2Settings6)) {
    swipe->put_IsSwipeNavigationEnabled(FALSE);
    swipe->Release();
  }
}

bool contextMenuKeeps(std::wstring_view name, bool editable, bool developerTools) {
  static constexpr std::array<std::wstring_view, 7> kEditing = {
      L"undo", L"redo", L"cut", L"copy", L"paste", L"pasteAndMatchStyle", L"selectAll"};
  // Tested before `editable`, so it applies over input fields and elsewhere alike.
  if (name == L"inspectElement") return developerTools;
  if (!editable) return false;
  for (auto entry : kEditing)
    if (name == entry) return true;
  return false;
}

}  // namespace varnok::shell
