#pragma once

// A download, put together from three parts: the request (the addresses that serve the bytes and the
// ranges asked for), a sink that keeps what arrives, and validators that check it as it arrives and once
// it has all come. One attempt is one exchange; the attempts around it, their count and the words for
// them are kept here too, so that every route retries, counts and says so the same way.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varnok {

class HttpClient;
struct HttpResponse;

// How many attempts one download gets before it is given up.
inline constexpr int kAttempts = 3;

// "попытка 2/3": which attempt of how many, for the log.
std::string attemptText(int attempt);
// "после 3 попыток": for the error of a download that every attempt failed.
std::string afterAttemptsText();

// Bytes `first` to `last` of a file, both included; `last` < 0: to its end.
struct ByteRange {
  std::int64_t first = 0;
  std::int64_t last = -1;
};

// The Range header's value for `ranges`: "bytes=0-99,200-".
std::string rangeHeader(const std::vector<ByteRange>& ranges);

struct TransferRequest {
  // The addresses that serve the same bytes, in the order they are tried: an address that gives no answer
  // hands the attempt on to the next.
  std::vector<std::string> urls;
  // The ranges asked for; none asks for the whole body, or for the rest of what the sink already holds.
  std::vector<ByteRange> ranges;
};

// Where the bytes of an answer go. The transfer checks the answer's head first; only then does the sink
// learn where the body's bytes belong.
class ByteSink {
 public:
  using Replay = std::function<Status(std::string_view data)>;
  virtual ~ByteSink() = default;

  // The offset the bytes still missing start at: what the sink already holds (0 for a sink that starts
  // empty). A request with no ranges of its own asks from there.
  virtual std::int64_t resumeAt() const { return 0; }
  // For a sink that takes stretches of a file (a segment of it fetched beside others, the changed parts of
  // a delta): the ranges it still wants, so that a request with no ranges of its own, handed on to another
  // address, goes on at the byte where the last one stopped. Empty: from resumeAt() to the end.
  virtual std::vector<ByteRange> wanted() const { return {}; }
  // The body's first byte is the file's byte `offset`: 0 after a whole answer, which starts the file over,
  // or the start of the one range asked for (0 for several: where each part belongs is in the part). The
  // bytes the sink holds before `offset` go to `replay`, in order, so that the validators see the file from
  // its start.
  virtual Status begin(std::int64_t offset, const Replay& replay) = 0;
  virtual Status write(std::string_view data) = 0;
  // The body ended, whole or broken off: what was written is kept where the next attempt finds it.
  virtual Status settle() = 0;
};

// Checks an answer: its head against what was asked, and the file's bytes (those the sink held already,
// then the body's) as they arrive. A validator that refuses ends the attempt.
class Validator {
 public:
  virtual ~Validator() = default;
  // The answer's head, before a byte is taken. `asked`: the range asked for, if any.
  virtual Status head(const HttpResponse& head, const std::optional<ByteRange>& asked);
  // The file is read anew from its start: the bytes that follow are its bytes from offset 0.
  virtual void restart() {}
  virtual Status take(std::string_view data);
  // The body has come whole.
  virtual Status finish();
  // Asked often while the exchange runs, before its answer too and while no byte moves (about once a second at
  // least): a validator that watches the time (how fast a host sends) ends the exchange here. The end is a
  // broken body (`refusedBy` names the validator); what came is kept.
  virtual Status keepOn();
};

// How one attempt ended.
struct TransferEnd {
  enum class Kind {
    done,        // the body came whole and every validator took it
    unanswered,  // no answer from any address
    status,      // an answer other than 200 and 206; nothing was written
    refused,     // a validator refused the answer (`refusedBy`)
    sink,        // the sink could not keep the bytes (a full disk, a file that could not be opened)
    broken,      // the body broke off; what came is kept by the sink
  };
  Kind kind = Kind::done;
  long status = 0;              // the answer's status, once there was one
  std::optional<Error> error;   // why, for every kind but done
  const Validator* refusedBy = nullptr;
  std::int64_t received = 0;    // body bytes of this attempt

  bool done() const { return kind == Kind::done; }
};

// One attempt: the request (with the sink's offset when it asks for no ranges of its own) to each address in
// turn until one answers; its head through the validators, its body into the sink and the validators.
// `onBytes` hears of every piece of the body as it is written, `onBegin` of an answer the sink has begun
// to take.
TransferEnd transferOnce(HttpClient& client, const TransferRequest& request, ByteSink& sink,
                         const std::vector<Validator*>& validators,
                         const std::function<void(std::int64_t bytes)>& onBytes = {},
                         const std::function<void()>& onBegin = {});

// What the sink already holds, through the validators, as an attempt would replay it: for a file that an
// earlier call got whole, so that only its checks are left.
TransferEnd checkHeld(ByteSink& sink, const std::vector<Validator*>& validators);

// After a failed attempt: whether another follows, and after how long.
struct RetryDecision {
  bool again = true;
  std::chrono::milliseconds pause{0};
};

// Runs `attempt` (numbered from 1) until it succeeds, `afterFailure` says no more, or kAttempts have run.
// Returns success, or the last attempt's error.
Status withAttempts(const std::function<Status(int attempt)>& attempt,
                    const std::function<RetryDecision(int attempt, const Error& error)>& afterFailure);

}  // namespace varnok
