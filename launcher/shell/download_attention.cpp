#include "download_attention.h"

#include <nlohmann/json.hpp>

namespace varnok::shell {

bool isDownloadOperation(std::string_view op) { return op == "DownloadClientFiles" || op == "DownloadAndExtractArchive"; }

void DownloadAttention::callStarted(std::string_view op, Clock::time_point now) {
  if (!isDownloadOperation(op)) return;
  if (running_++ == 0) {
    started_ = now;
    done_ = total_ = 0;
  }
  state_ = TaskbarState::normal;
  show();
}

void DownloadAttention::callEnded(std::string_view op, bool succeeded, Clock::time_point now) {
  if (!isDownloadOperation(op) || running_ == 0) return;
  // A failure stays on the button until the next download; one that ends beside it does not clear it.
  if (!succeeded) state_ = TaskbarState::error;
  if (--running_ > 0) return;
  if (succeeded && state_ != TaskbarState::error) state_ = TaskbarState::none;
  show();
  const bool wasLong = started_ && now - *started_ > kNoticeAfter;
  started_.reset();
  if (!wasLong || window_.inFront()) return;
  window_.flash();
  if (state_ == TaskbarState::none) window_.notify(std::string(kReadyNotice));
}

void DownloadAttention::event(std::string_view name, std::string_view payloadJson) {
  if (running_ == 0 || (name != "download:progress" && name != "download:paused")) return;
  auto payload = nlohmann::json::parse(payloadJson, nullptr, /*allow_exceptions=*/false);
  if (!payload.is_object()) return;
  if (name == "download:paused") {
    auto paused = payload.find("paused");
    if (paused == payload.end() || !paused->is_boolean()) return;
    if (state_ == TaskbarState::normal || state_ == TaskbarState::paused)
      state_ = paused->get<bool>() ? TaskbarState::paused : TaskbarState::normal;
  } else {
    auto loaded = payload.find("loaded"), total = payload.find("total");
    if (loaded == payload.end() || total == payload.end() || !loaded->is_number() || !total->is_number()) return;
    done_ = loaded->get<std::int64_t>();
    total_ = total->get<std::int64_t>();
  }
  show();
}

void DownloadAttention::show() { window_.showTaskbarProgress(state_, done_, total_); }

}  // namespace varnok::shell
