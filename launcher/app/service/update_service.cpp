#include "service/update_service.h"

#include <atomic>

#include "config/deployment.h"
#include "service/error_report.h"

namespace varnok {
namespace {

std::atomic<std::string*>& signerOverride() {
  static std::atomic<std::string*> key{nullptr};
  return key;
}

}  // namespace

std::string manifestSignerKey() {
  const std::string* key = signerOverride().load();
  return key ? *key : deployment().signerPublicKeyHex;
}

// Kept for the life of the process, like the service access it goes with: a caller may still read the old one.
void useSignerForTesting(std::string publicKeyHex) { signerOverride().store(new std::string(std::move(publicKeyHex))); }

UpdateService deployedService(platform::Machine& machine) {
  std::string baseURL = apiBaseURL();
  HttpClient& client = httpClient();
  return UpdateService{
      baseURL, client, manifestSignerKey(),
      [&machine, baseURL, &client](const std::string& context, const std::string& message, const Error* cause) {
        reportError(machine, baseURL, client, context, message, cause);
      }};
}

}  // namespace varnok
