#pragma once

// Where one call's content comes from (an update, an archive install, the launcher's own update): the
// content hosts of the signed list, best first as the call measures them, and the service's own address
// last. Each piece of content is asked of the best host still in the call; a host that fails a request,
// answers bytes that do not check, stalls or stays below the floor speed is dropped for the rest of the
// call (reported once, context "content_host") and the piece goes on from the next one at the byte where
// the sink stands. The service is never dropped: what it cannot give fails as it always has.

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hosts/host_choice.h"
#include "service/update_service.h"
#include "transfer/transfer.h"

namespace varnok {

// The report's context for a dropped host.
inline constexpr char kContentHostReport[] = "content_host";

struct HostedRequest {
  std::string path;        // in the content tree ("files/<sha256>"); empty: the service only
  std::string serviceURL;  // the service's address of the same bytes
  std::vector<ByteRange> ranges = {};
  // Which of the hosts still in the call is asked first: the best (0), the next best (1), and so on, counted
  // round: requests running at once spread over the hosts this way. A host that fails hands on as ever.
  std::size_t spread = 0;
  // A segment of a large transfer: on a connection of its own (the service handle's bulk client, when it has one).
  bool bulk = false;
};

struct HostedEnd {
  TransferEnd end;
  std::string source;  // the base address of the host whose answer ended it, or the service's address
  bool fromHost = false;
};

class ContentSources {
 public:
  // `service` must outlive the sources; its content hosts and their client are the call's.
  explicit ContentSources(const UpdateService& service, HostChoice::Options options = {});

  HostChoice& choice() { return choice_; }
  const UpdateService& service() const { return service_; }

  // One piece: from the best host still in the call, and on from the next where one fails, to the service
  // at the end. `onBytes` hears of every piece of every answer's body. After a host's bytes were refused by
  // a validator (a wrong digest), `startOver` empties the sink before the next host is asked; without it
  // such an end is returned as it is. Ends that are no host's fault (the sink's, a pause) are returned
  // at once. `onExchange` hears of each exchange before it starts: which address it asks (a host's base
  // address, or the service's address of the piece) and whether that is a host, whose silence the sources
  // watch themselves.
  HostedEnd fetch(const HostedRequest& request, ByteSink& sink, const std::vector<Validator*>& validators,
                  const std::function<void(std::int64_t bytes)>& onBytes = {},
                  const std::function<Status()>& startOver = {},
                  const std::function<void(const std::string& source, bool fromHost)>& onExchange = {});

  // Drops the host whose address `url` is (a piece's own check found its bytes wrong after the fetch) and
  // reports it, as fetch does.
  void dropHost(const std::string& url, const std::string& why, std::int64_t bytes);

 private:
  void reportDrop(const std::string& report);
  // The hosts that sent bytes that did not check, by base address.
  void markWrongBytes(const std::string& host);
  bool sentWrongBytes(const std::string& host) const;

  const UpdateService& service_;
  HostChoice choice_;
  mutable std::mutex wrongMutex_;
  std::set<std::string> wrongBytes_;
};

}  // namespace varnok
