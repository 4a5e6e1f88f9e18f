#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "hosts/content_host.h"
#include "platform/platform.h"
#include "service/http_client.h"

namespace varnok {

// Where a failure the operators should see goes: its context, a message for them, and the cause when there
// is one. Returns at once; the sending is not the caller's.
using ErrorReporter = std::function<void(const std::string& context, const std::string& message, const Error* cause)>;

// The service every route of the launcher talks to: where it is, the client to reach it through, the key
// that signs its manifests and where failures are reported. The launcher's operations use the deployment's
// (deployedService); tests point the same code at a local service of their own. Content (the client's files,
// chunk indexes, block sums, the archive, the launcher) may come from content hosts too, checked by digest
// like the service's: the routes ask them first and the service last.
struct UpdateService {
  std::string baseURL;
  HttpClient& client;
  std::string signerPublicKeyHex;
  ErrorReporter report;
  // The content hosts of the call, in the order of the signed list (none: every byte from the service), and
  // the client that reaches them (normal TLS, none of the service's pins); set whenever hosts are.
  std::vector<ContentHost> contentHosts = {};
  HttpClient* contentClient = nullptr;
  // For the segments of large transfers: a connection each (none: the content client's).
  HttpClient* contentBulkClient = nullptr;
};

// The deployment's service, or the one a test has named (useServiceForTesting, useSignerForTesting); its error
// reports describe `machine`, which must outlive the handle.
UpdateService deployedService(platform::Machine& machine);

// The key that signs the service's manifests: the deployment's, or the one a test has named for a service of
// its own (useSignerForTesting, beside useServiceForTesting). The version document's key, too, unless the
// deployment names one of its own for it.
std::string manifestSignerKey();
void useSignerForTesting(std::string publicKeyHex);

}  // namespace varnok
