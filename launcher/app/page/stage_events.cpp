#include "page/stage_events.h"

#include <nlohmann/json.hpp>

namespace varnok {
namespace {

// As often as the transfers report their progress: lively enough, and cheap for the page.
constexpr auto kStageInterval = std::chrono::milliseconds(200);

}  // namespace

std::string stagePayload(const std::string& stage, const std::string& item, std::int64_t done, std::int64_t total,
                         const std::string& unit) {
  nlohmann::ordered_json out{{"stage", stage}};
  if (!item.empty()) out["item"] = item;
  out["done"] = done;
  out["total"] = total;
  out["unit"] = unit;
  return out.dump();
}

void emitStage(EventSink* shell, const std::string& stage, const std::string& item, std::int64_t done,
               std::int64_t total, const std::string& unit) {
  if (shell) shell->emit("download:stage", stagePayload(stage, item, done, total, unit));
}

StageCounter::StageCounter(EventSink* shell, std::string stage, std::string unit, std::int64_t total)
    : shell_(shell), stage_(std::move(stage)), unit_(std::move(unit)), total_(total) {}

void StageCounter::advance(std::int64_t amount) {
  done_.fetch_add(amount);
  Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep last = lastEvent_.load();
  if (last != 0 && Clock::duration(now - last) < kStageInterval) return;
  // One thread wins the slot; the others leave the event to it.
  if (lastEvent_.compare_exchange_strong(last, now)) emitStage(shell_, stage_, {}, done_.load(), total_, unit_);
}

void StageCounter::report() {
  lastEvent_.store(Clock::now().time_since_epoch().count());
  emitStage(shell_, stage_, {}, done_.load(), total_, unit_);
}

}  // namespace varnok
