#pragma once

#include <windows.h>

#include <string_view>

#include "WebView2.h"

namespace varnok::shell {

// Turns off what a browser offers and a launcher must not: its keys (F5 and Ctrl+R reload the page and re-run
// its start-up while downloads still run, F12 opens developer tools, Ctrl+F, Ctrl+P), zooming with Ctrl + wheel
// or a pinch (the page is one fixed layout), swipes back and forth, the status bar, and the developer tools
// (the page's bridge reaches every operation of a program that runs as administrator) unless
// `developerTools`, which only test builds ask for. The context menu stays on: contextMenuKeeps trims it.
// Properties of settings interfaces the runtime lacks are left as they are.
void applyBrowserSettings(ICoreWebView2Settings* settings, bool developerTools);

// Whether an entry of the web view's context menu (named as ICoreWebView2ContextMenuItem names it) stays:
// over an input field the editing entries (cut, copy, paste, select all, undo, redo), elsewhere nothing, and
// "inspect" only with the developer tools.
bool contextMenuKeeps(std::wstring_view name, bool editable, bool developerTools);

}  // namespace varnok::shell
