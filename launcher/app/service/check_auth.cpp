#include <fmt/core.h>

#include "app/app.h"
#include "service/endpoints.h"
#include "service/http_client.h"

namespace varnok {

Result<bool> App::CheckAuth(const std::string& token) {
  if (token.empty()) return false;
  HttpRequest request;
  request.url = apiBaseURL() + endpoints::kMe;
  request.headers = {{"Authorization", "Bearer " + token}};
  auto response = httpClient().fetch(std::move(request));
  if (!response) return fail(response.error());
  switch (response->status) {
    case 200: return true;
    case 401: return false;
    default: return fail(fmt::format("неожиданный статус: {}", response->status));
  }
}

}  // namespace varnok
