#include "service/check_auth.h"

#include <fmt/core.h>

#include "service/endpoints.h"

namespace varnok {

Result<bool> checkAuth(const UpdateService& service, const std::string& token) {
  if (token.empty()) return false;
  HttpRequest request;
  request.url = service.baseURL + endpoints::kMe;
  request.headers = {{"Authorization", "Bearer " + token}};
  auto response = service.client.fetch(std::move(request));
  if (!response) return fail(response.error());
  switch (response->status) {
    case 200: return true;
    case 401: return false;
    default: return fail(fmt::format("неожиданный статус: {}", response->status));
  }
}

}  // namespace varnok
