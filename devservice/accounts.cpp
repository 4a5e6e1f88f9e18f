/*
 * Turns a JSON body or an Authorization header into store calls and wraps the outcome as a status
 * with a JSON body. Registration and sign-in both end in issueToken, and the client later presents
 * that token to the session check or to logout. The store is given a token's SHA-256 rather than
 * the token, so a presented token is hashed before it is looked up. In a reply, a store failure
 * becomes 500 with one general text, while refusals have a status and wording of their own.
 */
#include "accounts.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <chrono>

#include "common/crypto.h"

namespace varnok::devservice {

namespace {

// Written into each new record and read back from it on verification, so a new value here affects
// new passwords only and existing records still verify.
constexpr int kIterations = 100'000;
constexpr std::int64_t kFailureWindowSeconds = 15 * 60;
constexpr std::string_view kScheme = "pbkdf2-sha256";

const char* const kInternalError = "Внутренняя ошибка сервера";

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The 32 output bytes must match the hash size verifyPassword demands; another length here would
// make it refuse the records.
Result<Bytes> derive(std::string_view password, const Bytes& salt, int iterations) {
  Bytes out(32);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(out.size()),
                        out.data()) != 1)
    return fail("password derivation failed");
  return out;
}

struct Credentials {
  std::string login;
  std::string password;
};

// Parsing runs with exceptions off, so malformed text comes back as a discarded value. Both
// members must be strings, otherwise get<std::string>() would throw.
std::optional<Credentials> readCredentials(std::string_view body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto login = doc.find("login");
  auto password = doc.find("password");
  if (login == doc.end() || password == doc.end() || !login->is_string() || !password->is_string())
    return std::nullopt;
  return Credentials{login->get<std::string>(), password->get<std::string>()};
}

// Explicit ASCII ranges keep the answer independent of the locale. Bytes of multi-byte characters
// fail them, so for an accepted login the byte length is also its length in characters.
bool validLogin(std::string_view login) {
  if (login.size() < 3 || login.size() > 32) return false;
  for (char c : login) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::size_t characters(std::string_view utf8) {
  std::size_t count = 0;
  // UTF-8 continuation bytes look like 10xxxxxx, so counting the others counts code points:
  // "пароль" takes 12 bytes but counts as 6.
  for (unsigned char c : utf8) count += (c & 0xC0) != 0x80;
  return count;
}

}  // namespace

ApiReply errorReply(int status, std::string text) { return {status, {{"error", std::move(text)}}}; }

Result<std::string> hashPassword(std::string_view password) {
  auto salt = randomBytes(16);
  if (!salt) return fail(salt.error());
  auto hash = derive(password, *salt, kIterations);
  if (!hash) return fail(hash.error());
  return std::string(kScheme) + "$" + std::to_string(kIterations) + "$" + toHex(*salt) + "$" + toHex(*hash);
}

bool verifyPassword(std::string_view password, std::string_view record) {
  // Cuts the next "$" part off the front of the record, so the calls below must follow the
  // record's order. Once no "$" is left the rest becomes empty, and a record with too few parts is
  // refused by the checks below.
  auto next = [&record]() {
    auto cut = record.find('$');
    std::string_view part = record.substr(0, cut);
    record = cut == std::string_view::npos ? std::string_view() : record.substr(cut + 1);
    return part;
  };
  if (next() != kScheme) return false;
  int iterations = 0;
  // stoi throws both on text without a number and on one too large for an int; either way the
  // record cannot match.
  try {
    iterations = std::stoi(std::string(next()));
  } catch (const std::exception&) {
    return false;
  }
  auto salt = fromHex(next());
  auto expected = fromHex(next());
  if (iterations <= 0 || !salt || !expected || expected->size() != 32) return false;
  auto actual = derive(password, *salt, iterations);
  // Takes the same time wherever the first difference lies. Both sides are 32 bytes by now, so
  // neither is read past its end.
  return actual && CRYPTO_memcmp(actual->data(), expected->data(), expected->size()) == 0;
}

Result<std::string> Accounts::issueToken(const Account& account) {
  auto raw = randomBytes(32);
  if (!raw) return fail(raw.error());
  std::string token = toHex(*raw);
  // Stored before it is returned, so a client never receives a token the store failed to record.
  if (auto ok = store_.addToken(sha256Hex(token), account.id); !ok) return fail(ok.error());
  return token;
}

ApiReply Accounts::registerAccount(std::string_view body) {
  auto credentials = readCredentials(body);
  if (!credentials) return errorReply(400, "Некорректный запрос: нужны логин и пароль");
  if (!validLogin(credentials->login))
    return errorReply(400, "Логин должен состоять из 3–32 латинских букв, цифр или знаков подчёркивания");
  if (characters(credentials->password) < 6) return errorReply(400, "Пароль должен быть не короче 6 символов");

  auto record = hashPassword(credentials->password);
  if (!record) return errorReply(500, kInternalError);
  auto created = store_.createAccount(credentials->login, *record);
  if (!created) return errorReply(500, kInternalError);
  // Two levels of failure: an empty result is a store error, while a false value inside it means
  // the login is taken.
  if (!*created) return errorReply(409, "Этот логин уже занят");
  auto account = store_.findAccount(credentials->login);
  if (!account || !*account) return errorReply(500, kInternalError);
  auto token = issueToken(**account);
  if (!token) return errorReply(500, kInternalError);
  return {201, {{"token", *token}, {"login", (*account)->login}}};
}

ApiReply Accounts::login(std::string_view body) {
  auto credentials = readCredentials(body);
  if (!credentials) return errorReply(400, "Некорректный запрос: нужны логин и пароль");
  if (credentials->login.empty() || credentials->password.empty())
    return errorReply(400, "Введите логин и пароль");

  std::int64_t now = nowSeconds();
  auto failures = store_.failedLoginsSince(credentials->login, now - kFailureWindowSeconds);
  if (!failures) return errorReply(500, kInternalError);
  // Checked before the password, so even the right one gets 429 while the count is at the limit.
  // This return adds no failure, so refused attempts do not prolong the wait.
  if (*failures >= maxFailedLogins_)
    return errorReply(429, "Слишком много неудачных попыток входа. Попробуйте через 15 минут.");

  auto account = store_.findAccount(credentials->login);
  if (!account) return errorReply(500, kInternalError);
  // An unknown login and a wrong password get the same reply, and both count as a failure.
  if (!*account || !verifyPassword(credentials->password, (*account)->passwordRecord)) {
    if (!store_.addFailedLogin(credentials->login, now)) return errorReply(500, kInternalError);
    return errorReply(401, "Неверный логин или пароль");
  }
  if (!store_.clearFailedLogins(credentials->login)) return errorReply(500, kInternalError);
  auto token = issueToken(**account);
  if (!token) return errorReply(500, kInternalError);
  return {200, {{"token", *token}, {"login", (*account)->login}}};
}

Result<std::optional<Account>> Accounts::signedIn(std::string_view authorization) {
  constexpr std::string_view kBearer = "Bearer ";
  // The prefix must match exactly, including case and the single blank. An empty optional means
  // not signed in; an error is left for store trouble.
  if (!authorization.starts_with(kBearer) || authorization.size() == kBearer.size())
    return std::optional<Account>();
  return store_.accountByToken(sha256Hex(authorization.substr(kBearer.size())));
}

ApiReply Accounts::me(std::string_view authorization) {
  auto account = signedIn(authorization);
  if (!account) return errorReply(500, kInternalError);
  if (!*account) return errorReply(401, "Требуется вход в аккаунт");
  return {200, {{"login", (*account)->login}, {"rp_name", (*account)->rpName}}};
}

ApiReply Accounts::logout(std::string_view authorization) {
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization.starts_with(kBearer)) return errorReply(401, "Требуется вход в аккаунт");
  auto removed = store_.removeToken(sha256Hex(authorization.substr(kBearer.size())));
  if (!removed) return errorReply(500, kInternalError);
  if (!*removed) return errorReply(401, "Требуется вход в аккаунт");
  return {200, {{"ok", true}}};
}

}  // namespace varnok::devservice
