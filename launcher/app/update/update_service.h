#pragma once

#include <functional>
#include <string>

#include "app/app.h"
#include "service/http_client.h"

namespace varnok {

// What the client update needs of the service: where it is, the client to reach it through, the key
// that signs its manifests and where failures are reported. The bound operations use the deployment's
// values; tests point the same code at a local service of their own.
struct UpdateService {
  std::string baseURL;
  HttpClient& client;
  std::string signerPublicKeyHex;
  std::function<void(const std::string& context, const std::string& message, const Error* cause)> report;

  static UpdateService deployed(App& app);
};

// The key that signs the service's manifests: the deployment's, or the one a test has named for a service of
// its own (useSignerForTesting, beside useServiceForTesting). The version document's key, too, unless the
// deployment names one of its own for it.
std::string manifestSignerKey();
void useSignerForTesting(std::string publicKeyHex);

Result<UpdateCheckResult> checkClientUpdate(App& app, const UpdateService& service);
Status downloadClientFiles(App& app, const UpdateService& service, const std::vector<ClientFileInfo>& files);

}  // namespace varnok
