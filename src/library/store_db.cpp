// The catalogue's small database wrapper: statements, connections, the
// schema every connection starts with, transactions and column readers.
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "base/text.hpp"
#include "library/store.hpp"
#include "library/store_health.hpp"
#include "library/store_internal.hpp"

namespace store {

namespace {

constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL; "
    "CREATE TABLE IF NOT EXISTS viewed(path TEXT PRIMARY KEY,bytes INTEGER NOT NULL,modified INTEGER NOT NULL); "
    "CREATE TABLE IF NOT EXISTS marks(path TEXT PRIMARY KEY,rating INTEGER NOT NULL,label TEXT NOT NULL,pick INTEGER NOT NULL); "
    "CREATE TABLE IF NOT EXISTS favorites(path TEXT PRIMARY KEY); "
    "CREATE TABLE IF NOT EXISTS image_edits(path TEXT PRIMARY KEY,crop TEXT NOT NULL);";

// The listener of damaged-catalogue answers, and the catalogues opened
// read-only by the user's choice.
std::mutex g_lock;
std::function<void(const std::string&)> g_damage;
std::map<std::string, Unsaved> g_read_only;
std::set<std::string> g_closed;

bool read_only(const fs::path& catalog) {
  std::lock_guard lock(g_lock);
  return g_read_only.contains(catalog.native());
}

// The text of the connection's last failure; an answer that finds the file
// damaged is told to the listener as well.
std::string failure_text(sqlite3* db, const char* message = nullptr) {
  if (!db) return "out of memory";
  const int code = sqlite3_extended_errcode(db);
  std::string text = error_text(code, sqlite3_system_errno(db), message ? message : sqlite3_errmsg(db));
  if ((code & 0xff) == SQLITE_CORRUPT || (code & 0xff) == SQLITE_NOTADB) {
    std::function<void(const std::string&)> listener;
    {
      std::lock_guard lock(g_lock);
      listener = g_damage;
    }
    if (listener) listener(text);
  }
  return text;
}

std::string db_error(sqlite3* db) { return failure_text(db); }

}  // namespace

std::string error_text(int code, int system_errno, std::string_view message) {
  // The database library says "disk I/O error" when the volume refuses to
  // grow its log or shared-memory file; the system's reason is the truth.
  if ((code & 0xff) == SQLITE_IOERR && (system_errno == ENOSPC || system_errno == EDQUOT))
    return sqlite3_errstr(SQLITE_FULL);
  return std::string(message);
}

void on_damage(std::function<void(const std::string&)> listener) {
  std::lock_guard lock(g_lock);
  g_damage = std::move(listener);
}

void keep_read_only(const fs::path& catalog, Unsaved why) {
  std::lock_guard lock(g_lock);
  g_read_only.emplace(catalog.native(), std::move(why));
}

void close_catalog(const fs::path& catalog) {
  std::lock_guard lock(g_lock);
  g_closed.insert(catalog.native());
}

void reopen_catalog(const fs::path& catalog) {
  std::lock_guard lock(g_lock);
  g_closed.erase(catalog.native());
}

bool closed(const fs::path& catalog) {
  std::lock_guard lock(g_lock);
  return g_closed.contains(catalog.native());
}

std::optional<Unsaved> unsaved(const fs::path& catalog) {
  std::lock_guard lock(g_lock);
  auto it = g_read_only.find(catalog.native());
  if (it == g_read_only.end()) return std::nullopt;
  return it->second;
}

// ---- transactions and columns ----

void roll_back(Connection& c) {
  if (c.in_transaction()) sqlite3_exec(c.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

Status commit(Connection& c) {
  if (auto r = c.exec("COMMIT"); !r) {
    std::string text = r.error();
    roll_back(c);
    return std::unexpected(text);
  }
  return {};
}

std::expected<std::int64_t, std::string> int_column(const Statement& s, int i, std::int64_t lo, std::int64_t hi) {
  if (s.column_type(i) != SQLITE_INTEGER)
    return std::unexpected("Invalid column type at index: " + std::to_string(i) + ", name: " +
                           sqlite3_column_name(s.get(), i));
  auto n = s.column_int(i);
  if (n < lo || n > hi) return std::unexpected("Integer " + std::to_string(n) + " is out of range at index " + std::to_string(i));
  return n;
}

std::expected<std::string, std::string> text_column(const Statement& s, int i) {
  if (s.column_type(i) != SQLITE_TEXT)
    return std::unexpected("Invalid column type at index: " + std::to_string(i) + ", name: " +
                           sqlite3_column_name(s.get(), i));
  return s.column_text(i);
}

// ---- connections ----

Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = o.stmt_;
    o.stmt_ = nullptr;
  }
  return *this;
}
Statement::~Statement() { sqlite3_finalize(stmt_); }

std::string Statement::error() const { return db_error(db_); }

Status Statement::bind_text(int index, std::string_view text) {
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    return std::unexpected(error());
  return {};
}
Status Statement::bind_int(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(error());
  return {};
}

std::expected<bool, std::string> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error());
}

Status Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::column_text(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
}

Connection::Connection(Connection&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    sqlite3_close_v2(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}
Connection::~Connection() { sqlite3_close_v2(db_); }

std::string Connection::error() const { return db_error(db_); }

Status Connection::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = failure_text(db_, message);
    sqlite3_free(message);
    return std::unexpected(text);
  }
  return {};
}

std::expected<Statement, std::string> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error());
  }
  return Statement(db_, stmt);
}

std::expected<Connection, std::string> connect(const fs::path& catalog) {
  if (closed(catalog)) return std::unexpected(std::string(kCatalogClosed));
  sqlite3* raw = nullptr;
  if (read_only(catalog)) {
    // Nothing is created or changed: a missing catalogue stays missing, and
    // a write fails with the database's own "readonly" text.
    int rc = sqlite3_open_v2(catalog.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    Connection c(raw);
    if (rc != SQLITE_OK) return std::unexpected(c.error());
    if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK) return std::unexpected(c.error());
    if (sqlite3_exec(raw, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) == SQLITE_OK) return c;
    // A catalogue in write-ahead mode whose folder takes no new file (read-
    // only, or full) cannot get the shared-memory file its readers need: it
    // is read as it lies on disk, which nothing can change meanwhile, since
    // no writer can get that file either. Any other failure (a writer busy
    // with it, damage) is that failure: the file is not read past it.
    const int code = sqlite3_extended_errcode(raw);
    const bool no_shared_memory = (code & 0xff) == SQLITE_CANTOPEN || (code & 0xff) == SQLITE_READONLY ||
                                  code == SQLITE_IOERR_SHMOPEN || code == SQLITE_IOERR_SHMSIZE ||
                                  code == SQLITE_IOERR_SHMMAP;
    if (!no_shared_memory) return std::unexpected(c.error());
    raw = nullptr;
    const std::string uri = "file:" + base::percent_encode(catalog.native(), "/-._~") + "?immutable=1";
    rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    Connection as_it_lies(raw);
    if (rc != SQLITE_OK) return std::unexpected(as_it_lies.error());
    return as_it_lies;
  }
  int rc = sqlite3_open_v2(catalog.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Connection c(raw);  // closes on every path out
  if (rc != SQLITE_OK) return std::unexpected(c.error());
  if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK) return std::unexpected(c.error());
  if (auto r = c.exec(kSchema); !r) return std::unexpected(r.error());
  return c;
}

}  // namespace store
