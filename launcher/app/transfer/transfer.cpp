#include "transfer/transfer.h"

#include <fmt/core.h>

#include <thread>

#include "log/log.h"
#include "service/http_client.h"
#include "transfer/download_pause.h"
#include "transfer/speed_limit.h"

namespace varnok {

std::string attemptText(int attempt) { return fmt::format("попытка {}/{}", attempt, kAttempts); }

std::string afterAttemptsText() { return fmt::format("после {} попыток", kAttempts); }

std::string rangeHeader(const std::vector<ByteRange>& ranges) {
  std::string header;
  for (const ByteRange& range : ranges) {
    header += header.empty() ? "bytes=" : ",";
    header += range.last < 0 ? fmt::format("{}-", range.first) : fmt::format("{}-{}", range.first, range.last);
  }
  return header;
}

Status Validator::head(const HttpResponse&, const std::optional<ByteRange>&) { return {}; }
Status Validator::take(std::string_view) { return {}; }
Status Validator::finish() { return {}; }
Status Validator::keepOn() { return {}; }

namespace {

// The validators' refusal, kept with the one that refused, or the sink's.
struct Stop {
  TransferEnd::Kind kind;
  Error error;
  const Validator* refusedBy = nullptr;
};

class Attempt {
 public:
  Attempt(ByteSink& sink, const std::vector<Validator*>& validators) : sink_(sink), validators_(validators) {}

  std::optional<Stop> stop;

  Status refuse(TransferEnd::Kind kind, Error error, const Validator* by = nullptr) {
    stop = Stop{kind, error, by};
    return fail(std::move(error));
  }

  // The sink's bytes before `offset`, then the body's, pass through every validator.
  Status begin(std::int64_t offset) {
    for (Validator* validator : validators_) validator->restart();
    Status begun = sink_.begin(offset, [&](std::string_view data) { return check(data); });
    if (!begun && !stop) return refuse(TransferEnd::Kind::sink, begun.error());
    return begun;
  }

  Status take(std::string_view data) {
    if (auto checked = check(data); !checked) return checked;
    if (auto written = sink_.write(data); !written) return refuse(TransferEnd::Kind::sink, written.error());
    return {};
  }

  Status finish() {
    for (Validator* validator : validators_)
      if (auto finished = validator->finish(); !finished)
        return refuse(TransferEnd::Kind::refused, finished.error(), validator);
    return {};
  }

 private:
  Status check(std::string_view data) {
    for (Validator* validator : validators_)
      if (auto taken = validator->take(data); !taken) return refuse(TransferEnd::Kind::refused, taken.error(), validator);
    return {};
  }

  ByteSink& sink_;
  const std::vector<Validator*>& validators_;
};

TransferEnd ended(TransferEnd::Kind kind, Error error, long status = 0) {
  TransferEnd end;
  end.kind = kind;
  end.error = std::move(error);
  end.status = status;
  return end;
}

}  // namespace

TransferEnd transferOnce(HttpClient& client, const TransferRequest& request, ByteSink& sink,
                         const std::vector<Validator*>& validators, const std::function<void(std::int64_t)>& onBytes,
                         const std::function<void()>& onBegin) {
  std::vector<ByteRange> ranges = request.ranges;
  if (ranges.empty()) ranges = sink.wanted();
  if (ranges.empty() && sink.resumeAt() > 0) ranges.push_back({sink.resumeAt(), -1});
  std::optional<ByteRange> asked;
  if (ranges.size() == 1) asked = ranges.front();

  TransferEnd end = ended(TransferEnd::Kind::unanswered, Error("нет адреса для скачивания"));
  DownloadPause& pause = DownloadPause::process();
  for (const std::string& url : request.urls) {
    // A pause ends the attempt as a body broken off before its first byte: nothing to settle.
    if (pause.holding()) return ended(TransferEnd::Kind::broken, pause.haltError());
    Attempt attempt(sink, validators);
    bool begun = false;
    long status = 0;
    std::int64_t received = 0;
    auto halt = [&]() -> Status {
      if (pause.holding()) return attempt.refuse(TransferEnd::Kind::broken, pause.haltError());
      return {};
    };
    BodyHandler handler{
        .onHead = [&](const HttpResponse& head) -> Status {
          status = head.status;
          if (status != 200 && status != 206)
            return attempt.refuse(TransferEnd::Kind::status, Error(fmt::format("сервер вернул {}", status)));
          for (Validator* validator : validators)
            if (auto checked = validator->head(head, asked); !checked)
              return attempt.refuse(TransferEnd::Kind::refused, checked.error(), validator);
          if (auto opened = attempt.begin(status == 206 && asked ? asked->first : 0); !opened) return opened;
          begun = true;
          if (onBegin) onBegin();
          return {};
        },
        .onData = [&](std::string_view data) -> Status {
          // The player's cap holds the body back here, for all transfers together; a pause, also one that came
          // while the piece waited for its share, breaks the body off here, and what came before stays with
          // the sink.
          downloadSpeedLimit().take(static_cast<std::int64_t>(data.size()));
          if (auto going = halt(); !going) return going;
          if (auto taken = attempt.take(data); !taken) return taken;
          received += static_cast<std::int64_t>(data.size());
          if (onBytes) onBytes(static_cast<std::int64_t>(data.size()));
          return {};
        },
        // A pause breaks the body off even while no byte moves, and ends an exchange still waiting for its
        // answer; so does a validator that watches the time.
        .keepOn = [&]() -> Status {
          if (auto going = halt(); !going) return going;
          for (Validator* validator : validators)
            if (auto going = validator->keepOn(); !going)
              return attempt.refuse(TransferEnd::Kind::broken, going.error(), validator);
          return {};
        },
    };
    HttpRequest http;
    http.url = url;
    if (!ranges.empty()) http.headers.emplace_back("Range", rangeHeader(ranges));
    auto response = client.stream(http, handler);
    // Whatever the end, the bytes taken belong on disk before anyone goes on from them.
    Status settled = begun ? sink.settle() : Status{};
    if (attempt.stop) {
      end = ended(attempt.stop->kind, attempt.stop->error, status);
      end.refusedBy = attempt.stop->refusedBy;
    } else if (!settled) {
      end = ended(TransferEnd::Kind::sink, settled.error(), status);
    } else if (!response && status == 0) {
      end = ended(TransferEnd::Kind::unanswered, response.error());
      continue;  // the next address may answer
    } else if (!response) {
      end = ended(TransferEnd::Kind::broken, response.error(), status);
    } else if (auto finished = attempt.finish(); !finished) {
      end = ended(attempt.stop->kind, attempt.stop->error, status);
      end.refusedBy = attempt.stop->refusedBy;
    } else {
      end = TransferEnd{};
      end.status = status;
    }
    end.received = received;
    return end;
  }
  return end;
}

TransferEnd checkHeld(ByteSink& sink, const std::vector<Validator*>& validators) {
  Attempt attempt(sink, validators);
  Status checked = attempt.begin(sink.resumeAt());
  if (checked) checked = sink.settle();
  if (checked) checked = attempt.finish();
  if (checked) return {};
  if (attempt.stop) {
    TransferEnd end = ended(attempt.stop->kind, attempt.stop->error);
    end.refusedBy = attempt.stop->refusedBy;
    return end;
  }
  return ended(TransferEnd::Kind::sink, checked.error());
}

Status withAttempts(const std::function<Status(int attempt)>& attempt,
                    const std::function<RetryDecision(int attempt, const Error& error)>& afterFailure) {
  std::optional<Error> last;
  DownloadPause& pause = DownloadPause::process();
  for (int n = 1; n <= kAttempts; ++n) {
    Status tried = attempt(n);
    if (tried) return {};
    // An attempt a pause ended is no failure: once resumed, it runs again under the same number and goes on
    // from what its sink kept.
    if (pause.holding()) {
      logf("⏸️ Передача прервана: {}", tried.error().text());
      if (auto resumed = pause.waitWhilePaused(); !resumed) return resumed;
      --n;
      continue;
    }
    last = tried.error();
    RetryDecision next = afterFailure(n, *last);
    if (!next.again) break;
    if (n < kAttempts && next.pause.count() > 0) std::this_thread::sleep_for(next.pause);
  }
  return fail(std::move(*last));
}

}  // namespace varnok
