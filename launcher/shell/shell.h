#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/app.h"
#include "base/error.h"

namespace varnok::shell {

// One file of the page tree, compiled into the executable. `path` is its address below the page's root,
// starting with "/" ("/index.html", "/src/js/game.js").
struct PageFile {
  std::string_view path;
  std::string_view data;
};

// The page tree embedded at build time.
std::span<const PageFile> embeddedPage();

struct Rgba {
  int red = 0, green = 0, blue = 0, alpha = 255;
};

struct WindowSettings {
  std::string title;
  int width = 0;
  int height = 0;
  bool frameless = false;
  bool resizable = true;
  // Windows only: the window is composited with an alpha channel (the web view itself stays opaque and
  // covers the client area; the window's background shows through where nothing has painted yet).
  bool translucent = false;
  Rgba background;
  std::span<const PageFile> page;
};

// Opens the window, serves `settings.page` to its web view, binds the operations of `app` for the page and
// runs the main loop on the calling thread until the window closes. `app.startup` runs on a thread of its
// own once the window exists. Fails when the window or its web view can't be created, or when the page's
// web process dies.
Status run(App& app, const WindowSettings& settings);

}  // namespace varnok::shell
