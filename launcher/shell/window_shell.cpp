#include "window_shell.h"

#include <future>

#include "log/log.h"

namespace varnok::shell {

void WindowShell::emit(const std::string& event, const std::string& payloadJson) {
  runInPage(emitScript(event, payloadJson));
  if (event == "download:progress" || event == "download:paused")
    onWindowThread([this, event, payloadJson] { attention_.event(event, payloadJson); });
}

void WindowShell::callStarted(std::string_view op) {
  if (!isDownloadOperation(op)) return;
  onWindowThread([this, op = std::string(op), at = DownloadAttention::Clock::now()] { attention_.callStarted(op, at); });
}

void WindowShell::callEnded(std::string_view op, bool succeeded) {
  if (!isDownloadOperation(op)) return;
  onWindowThread([this, op = std::string(op), succeeded, at = DownloadAttention::Clock::now()] {
    attention_.callEnded(op, succeeded, at);
  });
}

void WindowShell::runInPage(std::string script) {
  onWindowThread([this, script = std::move(script)] { evaluate(script); });
}

Result<std::string> WindowShell::pickFolder(const std::string& title) {
  std::promise<Result<std::string>> answer;
  auto future = answer.get_future();
  onWindowThread([this, &answer, &title] { answer.set_value(runFolderDialog(title)); },
                 [&answer] { answer.set_value(fail("окно программы закрыто")); });
  return future.get();
}

void WindowShell::setBackground(int red, int green, int blue, int alpha) {
  onWindowThread([this, color = Rgba{red, green, blue, alpha}] { applyBackground(color); });
}

void WindowShell::quit() {
  onWindowThread([this] { closeWindow(); });
}

void WindowShell::beginWindowMove() {
  onWindowThread([this] { followMouse(); });
}

void WindowShell::openOutside(const std::string& address) {
  if (auto opened = app_.platform().desktop.openUrl(address); !opened)
    logf("⚠️ Переход на {} отклонён: {}", address, opened.error().text());
}

void WindowShell::stopWithError(Error error) {
  if (!failure_) failure_ = std::move(error);
  quit();
}

Status WindowShell::outcome() const {
  if (failure_) return fail(*failure_);
  return {};
}

}  // namespace varnok::shell
