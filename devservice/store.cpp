/*
 * Keeps accounts, sign-in tokens, failed logins, player statistics, error reports and settings in
 * SQLite. A public method takes the mutex, prepares a statement through query, steps it, and turns
 * the outcome into a Result in which a database error stays distinct from a missing row. Writes
 * mostly go through execute and single-row lookups through selectText or selectAccount. The
 * private helpers take no lock themselves, since the mutex is not recursive. In each method the
 * lock is declared before the statement, so the statement is finalised before another thread can
 * use the connection.
 */
#include "store.h"

#include <utility>

namespace varnok::devservice {

namespace {

// Runs at every open, so each step must be harmless when repeated. IF NOT EXISTS leaves an
// existing table as it is: a column changed here does not reach a database file that already has
// the table. NOCASE on both login columns makes "Anna" and "anna" one account with one shared
// tally of failures, while rp_name and the settings keys compare exactly.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY,
  login TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password TEXT NOT NULL,
  rp_name TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS tokens (
  token_sha256 TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id)
);
CREATE TABLE IF NOT EXISTS failed_logins (
  login TEXT NOT NULL COLLATE NOCASE,
  at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS failed_logins_by_login ON failed_logins(login);
CREATE TABLE IF NOT EXISTS player_stats (
  rp_name TEXT PRIMARY KEY,
  stats TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS error_reports (
  id INTEGER PRIMARY KEY,
  received_at INTEGER NOT NULL,
  listener TEXT NOT NULL,
  user_agent TEXT NOT NULL,
  content_type TEXT NOT NULL,
  signed_in_as TEXT NOT NULL,
  had_authorization INTEGER NOT NULL,
  body BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

// A statement's outcome when its count of changed rows does not matter.
Status succeeded(const Result<int>& changed) {
  // Tests for an error, not for a count of zero, so a DELETE that matched nothing still succeeds.
  if (!changed) return fail(changed.error());
  return {};
}

}  // namespace

// Owns one prepared statement and finalises it on destruction. It borrows the connection, so it
// must not outlive the Store.
class Store::Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  // Leaves the source with a null statement, which sqlite3_finalize ignores, so the handle is
  // finalised once when query returns it by value.
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  ~Statement() { sqlite3_finalize(stmt_); }

  Statement& bind(int index, std::string_view text) {
    // An empty view may have no data pointer, which SQLite would store as NULL rather than as ''.
    sqlite3_bind_text(stmt_, index, text.empty() ? "" : text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  // True when a row is ready, false when the statement is done.
  Result<bool> step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(std::string("database: ") + sqlite3_errmsg(db_));
  }
  // One step is enough for a statement that yields no rows: SQLite carries it through to
  // completion in that call.
  Status run() {
    auto rc = step();
    if (!rc) return fail(rc.error());
    return {};
  }
  std::string text(int column) const {
    // Read as a blob with its byte count, so zero bytes inside the value survive. SQLite gives a
    // null pointer for a zero-length value as well as for NULL, and both come back as an empty
    // string.
    auto* data = reinterpret_cast<const char*>(sqlite3_column_blob(stmt_, column));
    return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
  }
  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  // The count belongs to the connection, not to this statement, so it must be read before another
  // write runs, while the lock is still held.
  int changes() const { return sqlite3_changes(db_); }
  int errorCode() const { return sqlite3_extended_errcode(db_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

template <class... Args>
Result<Store::Statement> Store::query(const char* sql, const Args&... args) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK)
    return fail(std::string("database: ") + sqlite3_errmsg(db_));
  Statement statement(db_, stmt);
  // The comma fold runs left to right and SQLite numbers parameters from 1: in setRpName, rpName
  // goes to 1 and login to 2.
  int index = 0;
  (statement.bind(++index, args), ...);
  return statement;
}

template <class... Args>
Result<int> Store::execute(const char* sql, const Args&... args) {
  auto stmt = query(sql, args...);
  if (!stmt) return fail(stmt.error());
  if (auto ok = stmt->run(); !ok) return fail(ok.error());
  return stmt->changes();
}

Result<std::optional<std::string>> Store::selectText(const char* sql, std::string_view key) {
  auto stmt = query(sql, key);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  return stmt->text(0);
}

// Columns are read by position, so each query passed in must select id, login, password and
// rp_name in that order.
Result<std::optional<Account>> Store::selectAccount(const char* sql, std::string_view key) {
  auto stmt = query(sql, key);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<Account>();
  return Account{stmt->integer(0), stmt->text(1), stmt->text(2), stmt->text(3)};
}

Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  // Takes ownership before rc is checked, because SQLite usually hands back a handle even when
  // opening fails, and that handle must be closed too.
  std::unique_ptr<Store> store(new Store(db));
  if (rc != SQLITE_OK) return fail("cannot open " + file.string() + ": " + sqlite3_errmsg(db));
  // Set before the schema runs, so that preparing the file also waits up to 5 seconds for another
  // connection's lock.
  sqlite3_busy_timeout(db, 5000);
  char* message = nullptr;
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string why = message ? message : "unknown";
    sqlite3_free(message);
    return fail("cannot prepare " + file.string() + ": " + why);
  }
  return store;
}

// sqlite3_close refuses to close while statements are unfinalised; none is left, as each lives
// only within a method call.
Store::~Store() { sqlite3_close(db_); }

Result<bool> Store::createAccount(std::string_view login, std::string_view passwordRecord) {
  std::lock_guard lock(mutex_);
  // Uses query rather than execute because the statement is still needed after a failure, to tell
  // a taken login from other errors.
  auto stmt = query("INSERT INTO accounts(login, password) VALUES(?, ?)", login, passwordRecord);
  if (!stmt) return fail(stmt.error());
  auto rc = stmt->step();
  if (!rc) {
    // The id is assigned by SQLite, so login is the only column that can raise this code.
    if (stmt->errorCode() == SQLITE_CONSTRAINT_UNIQUE) return false;
    return fail(rc.error());
  }
  return true;
}

Result<std::optional<Account>> Store::findAccount(std::string_view login) {
  std::lock_guard lock(mutex_);
  return selectAccount("SELECT id, login, password, rp_name FROM accounts WHERE login = ?", login);
}

Result<bool> Store::setRpName(std::string_view login, std::string_view rpName) {
  std::lock_guard lock(mutex_);
  auto changed = execute("UPDATE accounts SET rp_name = ? WHERE login = ?", rpName, login);
  if (!changed) return fail(changed.error());
  // SQLite counts matched rows even when the value stays the same, so false means that no account
  // has this login.
  return *changed > 0;
}

Status Store::addToken(std::string_view tokenHash, std::int64_t accountId) {
  std::lock_guard lock(mutex_);
  return succeeded(execute("INSERT INTO tokens(token_sha256, account_id) VALUES(?, ?)", tokenHash, accountId));
}

Result<std::optional<Account>> Store::accountByToken(std::string_view tokenHash) {
  std::lock_guard lock(mutex_);
  // The inner join yields no row, and so an empty optional, when either the token or its account
  // is absent.
  return selectAccount(
      "SELECT a.id, a.login, a.password, a.rp_name FROM tokens t JOIN accounts a ON a.id = t.account_id "
      "WHERE t.token_sha256 = ?",
      tokenHash);
}

Result<bool> Store::removeToken(std::string_view tokenHash) {
  std::lock_guard lock(mutex_);
  auto changed = execute("DELETE FROM tokens WHERE token_sha256 = ?", tokenHash);
  if (!changed) return fail(changed.error());
  return *changed > 0;
}

Status Store::addFailedLogin(std::string_view login, std::int64_t at) {
  std::lock_guard lock(mutex_);
  return succeeded(execute("INSERT INTO failed_logins(login, at) VALUES(?, ?)", login, at));
}

Result<std::int64_t> Store::failedLoginsSince(std::string_view login, std::int64_t since) {
  std::lock_guard lock(mutex_);
  // The bound is inclusive: with failures at 100, 160 and 200, a since of 160 counts 2. COUNT(*)
  // yields a row even when nothing matches, so only an error needs checking.
  auto stmt = query("SELECT COUNT(*) FROM failed_logins WHERE login = ? AND at >= ?", login, since);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return stmt->integer(0);
}

Status Store::clearFailedLogins(std::string_view login) {
  std::lock_guard lock(mutex_);
  return succeeded(execute("DELETE FROM failed_logins WHERE login = ?", login));
}

Status Store::setPlayerStats(std::string_view rpName, std::string_view statsJson) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier row for the same name. The name is not checked against accounts, and the
  // JSON is stored unparsed.
  return succeeded(execute("INSERT OR REPLACE INTO player_stats(rp_name, stats) VALUES(?, ?)", rpName, statsJson));
}

Result<std::optional<std::string>> Store::playerStats(std::string_view rpName) {
  std::lock_guard lock(mutex_);
  return selectText("SELECT stats FROM player_stats WHERE rp_name = ?", rpName);
}

Status Store::addErrorReport(const ErrorReport& report) {
  std::lock_guard lock(mutex_);
  // The report's own id is ignored; SQLite assigns one.
  return succeeded(execute(
      "INSERT INTO error_reports(received_at, listener, user_agent, content_type, signed_in_as, had_authorization, "
      "body) VALUES(?, ?, ?, ?, ?, ?, ?)",
      report.receivedAt, report.listener, report.userAgent, report.contentType, report.signedInAs,
      std::int64_t{report.hadAuthorization}, report.body));
}

Result<std::vector<ErrorReport>> Store::errorReports() {
  std::lock_guard lock(mutex_);
  auto stmt = query(
      "SELECT id, received_at, listener, user_agent, content_type, signed_in_as, had_authorization, body "
      "FROM error_reports ORDER BY id");
  if (!stmt) return fail(stmt.error());
  std::vector<ErrorReport> reports;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    // The selected columns must follow the field order of ErrorReport, since the braces fill it by
    // position.
    reports.push_back({stmt->integer(0), stmt->integer(1), stmt->text(2), stmt->text(3), stmt->text(4),
                       stmt->text(5), stmt->integer(6) != 0, stmt->text(7)});
  }
  return reports;
}

Status Store::clearErrorReports() {
  std::lock_guard lock(mutex_);
  // Without AUTOINCREMENT, ids start again from 1 once the table is empty.
  return succeeded(execute("DELETE FROM error_reports"));
}

Status Store::setSetting(std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  return succeeded(execute("INSERT OR REPLACE INTO settings(key, value) VALUES(?, ?)", key, value));
}

Result<std::optional<std::string>> Store::setting(std::string_view key) {
  std::lock_guard lock(mutex_);
  return selectText("SELECT value FROM settings WHERE key = ?", key);
}

Status Store::removeSetting(std::string_view key) {
  std::lock_guard lock(mutex_);
  return succeeded(execute("DELETE FROM settings WHERE key = ?", key));
}

}  // namespace varnok::devservice
