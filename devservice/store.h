#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varnok::devservice {

struct Account {
  std::int64_t id = 0;
  std::string login;
  std::string passwordRecord;  // see passwords.h
  std::string rpName;
};

struct ErrorReport {
  std::int64_t id = 0;
  std::int64_t receivedAt = 0;  // Unix seconds
  std::string listener;         // "https" or "http"
  std::string userAgent;
  std::string contentType;
  std::string signedInAs;  // the account whose token came with the report; empty when none did
  bool hadAuthorization = false;
  std::string body;  // exactly as received
};

// The service's lasting state in one SQLite file. Every statement binds its values; no text from a
// request ever becomes part of SQL. Calls are serialised on one connection.
class Store {
 public:
  static Result<std::unique_ptr<Store>> open(const std::filesystem::path& file);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // False when the login is taken (logins compare without regard to ASCII case).
  Result<bool> createAccount(std::string_view login, std::string_view passwordRecord);
  Result<std::optional<Account>> findAccount(std::string_view login);
  Result<bool> setRpName(std::string_view login, std::string_view rpName);

  // Tokens are kept as their SHA-256 only.
  Status addToken(std::string_view tokenHash, std::int64_t accountId);
  Result<std::optional<Account>> accountByToken(std::string_view tokenHash);
  Result<bool> removeToken(std::string_view tokenHash);

  Status addFailedLogin(std::string_view login, std::int64_t at);
  Result<std::int64_t> failedLoginsSince(std::string_view login, std::int64_t since);
  Status clearFailedLogins(std::string_view login);

  Status setPlayerStats(std::string_view rpName, std::string_view statsJson);
  Result<std::optional<std::string>> playerStats(std::string_view rpName);

  Status addErrorReport(const ErrorReport& report);
  Result<std::vector<ErrorReport>> errorReports();
  Status clearErrorReports();

  Status setSetting(std::string_view key, std::string_view value);
  Result<std::optional<std::string>> setting(std::string_view key);
  Status removeSetting(std::string_view key);

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  class Statement;
  // Prepares `sql` with `args` bound to its parameters in order. The caller holds the lock.
  template <class... Args>
  Result<Statement> query(const char* sql, const Args&... args);
  // Runs a statement that returns no rows; the number of rows it changed.
  template <class... Args>
  Result<int> execute(const char* sql, const Args&... args);
  // The first column of the first row, if there is a row.
  Result<std::optional<std::string>> selectText(const char* sql, std::string_view key);
  Result<std::optional<Account>> selectAccount(const char* sql, std::string_view key);

  sqlite3* db_;
  std::mutex mutex_;
};

}  // namespace varnok::devservice
