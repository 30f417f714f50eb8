/*
 * Wraps SQLite connections and prepared statements so that destructors release the handles and
 * failures to open, prepare, bind or step become Error. A Connection opens the database and
 * prepares Statements, which borrow its handle to fetch error messages. A caller binds values,
 * steps through the rows while reading columns, and calls reset before running a statement again
 * with new values.
 */
#include "db/sqlite.h"

namespace postwarden::db {
namespace {
[[noreturn]] void fail(sqlite3* db, int code) {
  throw Error(code, db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
}
}  // namespace

// A failed prepare leaves stmt_ null, so throwing here, where the destructor will not run, leaks
// nothing.
Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) fail(db_, rc);
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so value may go away right after the call.
  int rc = sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail(db_, rc);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) fail(db_, rc);
  return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) fail(db_, rc);
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind(index, std::nullopt);
}

Statement& Statement::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bind(index, std::nullopt);
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_, rc);
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  // This returns the error of the last step again, which step() has already thrown, so the result
  // is dropped.
  sqlite3_reset(stmt_);
  // Without this, old values would carry over into the next run; cleared parameters read as NULL.
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_index(std::string_view name) const {
  const int count = sqlite3_column_count(stmt_);
  for (int i = 0; i < count; ++i) {
    if (name == sqlite3_column_name(stmt_, i)) return i;
  }
  throw Error(SQLITE_RANGE, "no such column: " + std::string(name));
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::string Statement::text(int column) const {
  // The text is fetched before its byte count because conversion to text can change that count.
  // Passing the length keeps embedded NUL bytes.
  const unsigned char* data = sqlite3_column_text(stmt_, column);
  if (!data) return {};
  return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

Connection::Connection(const std::filesystem::path& path) {
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  // SQLite usually hands back a handle even when opening fails. It is closed here because no
  // destructor follows a throwing constructor, and the message is copied first because it belongs
  // to the handle.
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw Error(rc, message);
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);  // rolls back an unfinished transaction
}

void Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a NUL-terminated string, which a string_view does not promise.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string error = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    throw Error(rc, error);
  }
}

Statement Connection::prepare(std::string_view sql) { return Statement(db_, sql); }

void Connection::begin() { exec("BEGIN IMMEDIATE"); }
void Connection::commit() { exec("COMMIT"); }
int Connection::changes() const { return sqlite3_changes(db_); }

}  // namespace postwarden::db
