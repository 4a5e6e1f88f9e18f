#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "store.h"

namespace varnok::devservice {

// An answer of an account endpoint: status and JSON body (failures carry a Russian "error").
struct ApiReply {
  int status = 200;
  nlohmann::json body;
};

ApiReply errorReply(int status, std::string text);

// A password kept as "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>": a fresh 16-byte salt per
// account and a deliberately slow derivation.
Result<std::string> hashPassword(std::string_view password);
bool verifyPassword(std::string_view password, std::string_view record);

// Registration, sign-in, the session check and logout. Tokens are 32 random bytes in hex, handed out
// once and kept only as their SHA-256. After `maxFailedLogins` failed sign-ins of one login within
// a quarter of an hour, further attempts are answered 429 until the quarter has passed.
class Accounts {
 public:
  Accounts(Store& store, int maxFailedLogins) : store_(store), maxFailedLogins_(maxFailedLogins) {}

  ApiReply registerAccount(std::string_view body);
  ApiReply login(std::string_view body);
  ApiReply me(std::string_view authorization);
  ApiReply logout(std::string_view authorization);

  // The account whose token the "Authorization: Bearer <token>" header carries; none for a missing,
  // malformed or unknown token.
  Result<std::optional<Account>> signedIn(std::string_view authorization);

 private:
  Result<std::string> issueToken(const Account& account);

  Store& store_;
  int maxFailedLogins_;
};

}  // namespace varnok::devservice
