#include "hosts/content_sources.h"

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <map>

#include "log/log.h"
#include "transfer/download_pause.h"
#include "transfer/speed_limit.h"

namespace varnok {
namespace {

using Clock = std::chrono::steady_clock;

// Watches one exchange with one host: the bytes its body brings count towards the host's speed (summed
// over every exchange of the call with it), and the exchange ends once the host falls below the floor, once
// no byte has come for the floor window, or once another exchange had the host dropped. Silence drops the
// host only when all of its exchanges have been silent as long; one stuck exchange while the others bring
// bytes only ends, and its piece goes on from another host (a busy edge may keep a new request waiting).
// While the player's own cap holds the transfers back, a host's speed says nothing of the host and only
// silence counts.
class HostWatch final : public Validator {
 public:
  HostWatch(HostChoice& choice, std::string url, std::chrono::milliseconds silence)
      : choice_(choice), url_(std::move(url)), silence_(silence), lastByte_(Clock::now().time_since_epoch().count()) {
    choice_.exchangeStarts(url_, Clock::now());
  }
  ~HostWatch() override { choice_.exchangeEnds(url_, Clock::now()); }

  // A piece of the body came (the bytes a sink replays from before are none of the host's).
  void bodyBytes(std::int64_t bytes) {
    lastByte_.store(Clock::now().time_since_epoch().count());
    pending_.fetch_add(bytes);
  }

  Status keepOn() override {
    const Clock::time_point now = Clock::now();
    const std::int64_t bytes = pending_.exchange(0);
    received_ += bytes;
    if (bytes > 0) choice_.heard(url_, now);
    if (choice_.dropped(url_)) return fail("сервер контента исключён из загрузки");
    const bool capped = downloadSpeedLimit().rate() > 0;
    if (auto report = capped ? std::nullopt : choice_.received(url_, bytes, now)) {
      report_ = report;
      return fail(*report);
    }
    const auto quiet = now - Clock::time_point(Clock::duration(lastByte_.load()));
    // A busy host may keep a new request waiting while it serves the others: one request of its own is given
    // twice as long before it counts as stuck.
    const bool hostSilent = quiet >= silence_ && choice_.silentSince(url_, now - silence_);
    if (hostSilent || quiet >= 2 * silence_) {
      std::string why = fmt::format("нет данных {:.1f} с", std::chrono::duration<double>(quiet).count());
      if (hostSilent)
        report_ = choice_.drop(url_, why, received_);
      else
        stuck_ = true;
      return fail(why);
    }
    return {};
  }

  // The body came whole: the last bytes still count towards the host's speed.
  Status finish() override {
    received_ += pending_.exchange(0);
    return {};
  }

  std::int64_t received() const { return received_ + pending_.load(); }
  // What to report when this exchange dropped the host.
  const std::optional<std::string>& report() const { return report_; }
  // Whether the exchange ended silent while the host's others brought bytes.
  bool stuck() const { return stuck_; }

 private:
  HostChoice& choice_;
  const std::string url_;
  const std::chrono::milliseconds silence_;
  std::atomic<Clock::rep> lastByte_;
  std::atomic<std::int64_t> pending_{0};
  std::int64_t received_ = 0;
  std::optional<std::string> report_;
  bool stuck_ = false;
};

// Why a host's exchange ended, for the report.
std::string hostFailure(const TransferEnd& end) {
  switch (end.kind) {
    case TransferEnd::Kind::status:
      return fmt::format("ответ со статусом {}", end.status);
    case TransferEnd::Kind::refused:
      return fmt::format("ответ не прошёл проверку ({})", end.error ? end.error->text() : "");
    case TransferEnd::Kind::unanswered:
    case TransferEnd::Kind::broken:
    case TransferEnd::Kind::sink:
    case TransferEnd::Kind::done:
      break;
  }
  return end.error ? end.error->text() : "нет ответа";
}

}  // namespace

ContentSources::ContentSources(const UpdateService& service, HostChoice::Options options)
    : service_(service), choice_(service.contentClient ? service.contentHosts : std::vector<ContentHost>{}, options) {}

void ContentSources::dropHost(const std::string& url, const std::string& why, std::int64_t bytes) {
  if (auto report = choice_.drop(url, why, bytes)) reportDrop(*report);
}

void ContentSources::reportDrop(const std::string& report) {
  logf("⚠️ Сервер контента исключён из загрузки: {}", report);
  Error cause(report);
  service_.report(kContentHostReport, "Сервер контента исключён из загрузки", &cause);
}

void ContentSources::markWrongBytes(const std::string& host) {
  std::lock_guard lock(wrongMutex_);
  wrongBytes_.insert(host);
}

bool ContentSources::sentWrongBytes(const std::string& host) const {
  std::lock_guard lock(wrongMutex_);
  return wrongBytes_.contains(host);
}

HostedEnd ContentSources::fetch(const HostedRequest& request, ByteSink& sink, const std::vector<Validator*>& validators,
                                const std::function<void(std::int64_t)>& onBytes,
                                const std::function<Status()>& startOver,
                                const std::function<void(const std::string&, bool)>& onExchange) {
  // Hosts an exchange of this piece got stuck on while their others went on: each is asked again once, then
  // left for this piece.
  std::map<std::string, int> stuckOn;
  for (;;) {
    std::vector<ContentHost> hosts = request.path.empty() ? std::vector<ContentHost>{} : choice_.order();
    std::erase_if(hosts, [&](const ContentHost& host) { return stuckOn[host.url] >= 2; });
    if (hosts.empty()) {
      if (onExchange) onExchange(request.serviceURL, false);
      TransferEnd end = transferOnce(service_.client, {{request.serviceURL}, request.ranges}, sink, validators, onBytes);
      return {std::move(end), request.serviceURL, false};
    }
    const ContentHost& chosen = hosts[request.spread % hosts.size()];
    const std::string& host = chosen.url;
    const std::string url = contentURL(chosen, request.path);
    if (onExchange) onExchange(host, true);
    HostWatch watch(choice_, url, std::chrono::duration_cast<std::chrono::milliseconds>(choice_.floorWindow()));
    std::vector<Validator*> checks = validators;
    checks.push_back(&watch);
    HttpClient& client =
        request.bulk && service_.contentBulkClient ? *service_.contentBulkClient : *service_.contentClient;
    TransferEnd end = transferOnce(client, {{url}, request.ranges}, sink, checks,
                                   [&](std::int64_t bytes) {
                                     watch.bodyBytes(bytes);
                                     if (onBytes) onBytes(bytes);
                                   });
    if (end.done()) return {std::move(end), host, true};
    // Asked for the rest of what the sink holds, the host answers that there is none: an earlier host's answer
    // broke off after its last byte, and what the sink holds may be the whole piece already.
    if (end.kind == TransferEnd::Kind::status && end.status == 416 && request.ranges.empty() && sink.resumeAt() > 0)
      if (TransferEnd held = checkHeld(sink, validators); held.done()) return {std::move(held), host, true};
    // The disk's failures and a pause are no host's fault: the caller decides.
    if (end.kind == TransferEnd::Kind::sink || DownloadPause::process().holding())
      return {std::move(end), host, true};
    // Marked before the host is dropped: an exchange of its own that the drop ends learns why.
    if (end.kind == TransferEnd::Kind::refused) markWrongBytes(host);
    if (watch.stuck()) {
      ++stuckOn[host];
      logf("{}: {} от {}, продолжаем с байта {} {}", request.path, end.error->text(), host, sink.resumeAt(),
           stuckOn[host] < 2 ? "с него же" : "с другого сервера");
      continue;
    }
    if (watch.report())
      reportDrop(*watch.report());
    else if (end.refusedBy != &watch)
      dropHost(url, hostFailure(end), watch.received());
    // Bytes that did not check cannot be gone on from, nor can any other bytes of a host that sent some
    // (another exchange found them out, and this one ended with the host's drop).
    if (end.kind == TransferEnd::Kind::refused || sentWrongBytes(host)) {
      if (!startOver) return {std::move(end), host, true};
      if (auto emptied = startOver(); !emptied) return {std::move(end), host, true};
    }
    logf("Продолжаем с байта {} с другого сервера: {}", sink.resumeAt(), request.path);
  }
}

}  // namespace varnok
