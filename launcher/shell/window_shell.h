#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/shell_context.h"
#include "base/error.h"
#include "bridge.h"
#include "download_attention.h"
#include "shell.h"

namespace varnok::shell {

// What the window shells have in common, written once: the shell context the operations talk to and the page's
// scripts, both callable from any thread, each handing its work to the window's own thread. A toolkit's shell
// derives from it and fills in the hooks; every hook but postToWindow runs on the window's thread.
class WindowShell : public ShellContext, public PageScripts, private WindowAttention {
 public:
  void emit(const std::string& event, const std::string& payloadJson) final;
  void runInPage(std::string script) final;
  // Waits for the picker; fails, rather than waiting for ever, when the window closes first.
  Result<std::string> pickFolder(const std::string& title) final;
  void setBackground(int red, int green, int blue, int alpha) final;
  void quit() final;
  // The page's top strip was pressed: the window follows the mouse as if its title bar had been.
  void beginWindowMove() final;
  // The downloads the page runs, for what the window shows of them outside itself.
  void callStarted(std::string_view op) final;
  void callEnded(std::string_view op, bool succeeded) final;

 protected:
  explicit WindowShell(App& app) : app_(app) {}

  // Runs `work` on the window's thread, in the order of the calls; `dropped` instead when the window is gone.
  void onWindowThread(std::function<void()> work, std::function<void()> dropped = {}) {
    postToWindow(std::move(work), std::move(dropped));
  }
  // Hands an address that is not the page's to the system's handler.
  void openOutside(const std::string& address);
  // Keeps the first reason the window stops for, and closes it once the caller has returned.
  void stopWithError(Error error);
  // What the window ended with once its loop is over: the first reason it stopped for, if any.
  Status outcome() const;

  App& app_;

 private:
  // The toolkit's hooks.
  virtual void postToWindow(std::function<void()> work, std::function<void()> dropped) = 0;
  virtual void evaluate(const std::string& script) = 0;
  // The native folder picker, modal to the window; an empty text when the player cancels.
  virtual Result<std::string> runFolderDialog(const std::string& title) = 0;
  virtual void applyBackground(Rgba color) = 0;
  virtual void closeWindow() = 0;
  // Lets the window follow the mouse while its button stays down.
  virtual void followMouse() = 0;

  // The toolkit's hooks for the taskbar button, the flash and the notification: WindowAttention's.

  std::optional<Error> failure_;  // window thread only
  DownloadAttention attention_{*this};  // window thread only
};

}  // namespace varnok::shell
