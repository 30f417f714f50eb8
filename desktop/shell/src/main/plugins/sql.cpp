/*
 * Keeps SQLite connections open by connection string and runs the page's load, execute, select and
 * close commands on them. At registration the configured databases are opened first, and the work
 * timer database is migrated before it becomes visible to commands. A query looks its connection
 * up in the shared map, prepares and binds one statement, then steps it to the end. One mutex
 * covers the map and the use of its connections; open_database and run_query take it themselves,
 * so a caller must not already hold it.
 */
#include "sql.h"

#include <glib.h>

#include <map>
#include <memory>
#include <mutex>

#include "bridge.h"
#include "paths.h"
#include "shell_plugins.h"

namespace ostrafen::sql_plugin {

using nlohmann::json;

namespace {

// Guards open_dbs() and is held for a whole query, so a connection cannot be closed while a
// statement runs on it. It is not recursive.
std::mutex g_mutex;
// The key is the full connection string, prefix included. A pointer is stored only after opening
// and migrating succeeded, and the map owns it until it is closed.
std::map<std::string, sqlite3*>& open_dbs() {
  static std::map<std::string, sqlite3*> m;
  return m;
}

// Reads the connection's most recent error, so call it before any other SQLite call on db, such as
// a ROLLBACK, replaces that error.
std::string db_error(sqlite3* db) {
  return "error returned from database: (code: " + std::to_string(sqlite3_extended_errcode(db)) +
         ") " + sqlite3_errmsg(db);
}

// Runs all statements in sql, not just the first, which lets one migration hold several. Pass a
// null error to discard the message; the rollbacks do so to keep the message of the first failure.
bool exec(sqlite3* db, const std::string& sql, std::string* error) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return true;
  if (error) *error = std::string("error returned from database: ") + (msg ? msg : "unknown error");
  sqlite3_free(msg);
  return false;
}

// Fills the placeholders in array order. Without values, or with fewer values than placeholders,
// the rest stay NULL; one value too many makes SQLite report a range error, so three values for
// two placeholders end in "cannot bind value 3". Here error must not be null.
bool bind_values(sqlite3_stmt* st, const json& values, std::string* error) {
  if (values.is_null()) return true;
  if (!values.is_array()) {
    *error = "values must be an array";
    return false;
  }
  // SQLite numbers parameters from 1, not 0.
  int i = 1;
  for (const auto& v : values) {
    int rc;
    if (v.is_null()) rc = sqlite3_bind_null(st, i);
    else if (v.is_boolean()) rc = sqlite3_bind_int(st, i, v.get<bool>() ? 1 : 0);
    else if (v.is_number_integer() || v.is_number_unsigned()) rc = sqlite3_bind_int64(st, i, v.get<long long>());
    else if (v.is_number_float()) rc = sqlite3_bind_double(st, i, v.get<double>());
    else if (v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      // SQLITE_TRANSIENT makes SQLite take its own copy. For the dumped text below this is
      // essential, because that string is gone before the statement is stepped.
      rc = sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    } else {
      // Arrays and objects have no SQLite type and are stored as their JSON text: the value [1,2]
      // becomes the text "[1,2]".
      std::string text = v.dump();
      rc = sqlite3_bind_text(st, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) {
      *error = "cannot bind value " + std::to_string(i);
      return false;
    }
    ++i;
  }
  return true;
}

json column_value(sqlite3_stmt* st, int c) {
  switch (sqlite3_column_type(st, c)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(st, c);
    case SQLITE_FLOAT: return sqlite3_column_double(st, c);
    case SQLITE_TEXT:
      // The length comes from SQLite and not from a terminator, so text with an embedded NUL comes
      // back whole.
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                         static_cast<std::size_t>(sqlite3_column_bytes(st, c)));
    case SQLITE_BLOB: {
      // SQLite returns a null pointer for a blob of length zero, which std::string must not be
      // given.
      const char* p = static_cast<const char*>(sqlite3_column_blob(st, c));
      return plugin_support::bytes_json(std::string(p ? p : "", sqlite3_column_bytes(st, c)));
    }
    default: return nullptr;
  }
}

CommandResult run_query(const std::string& conn, const std::string& query, const json& values,
                        bool select) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = open_dbs().find(conn);
  if (it == open_dbs().end()) return CommandResult::failure("database " + conn + " not loaded");
  sqlite3* db = it->second;
  sqlite3_stmt* st = nullptr;
  // The tail pointer is null, so only the first statement in query is compiled and run; text after
  // it is ignored.
  if (sqlite3_prepare_v2(db, query.c_str(), static_cast<int>(query.size()), &st, nullptr) != SQLITE_OK)
    return CommandResult::failure(db_error(db));
  // Finalizes the statement on every return below. The failure text is built before the guard
  // runs, so it still describes the failed step.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
  std::string error;
  if (!bind_values(st, values, &error)) return CommandResult::failure(error);
  json rows = json::array();
  for (;;) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return CommandResult::failure(db_error(db));
    // An execute that yields rows, such as an INSERT with RETURNING, is still stepped to the end
    // so that all its work is done; the rows are discarded.
    if (!select) continue;
    json row = json::object();
    // Columns are keyed by name, so equal names collapse and the last one wins: SELECT 1 AS a, 2
    // AS a gives {"a": 2}.
    for (int c = 0; c < sqlite3_column_count(st); ++c) row[sqlite3_column_name(st, c)] = column_value(st, c);
    rows.push_back(std::move(row));
  }
  if (select) return CommandResult::success(rows);
  // The pair is affected rows, then last rowid: the first insert into a fresh rowid table gives
  // [1, 1]. Both belong to the connection, so they must be read under the same lock as the
  // statement.
  return CommandResult::success(json::array({sqlite3_changes(db), sqlite3_last_insert_rowid(db)}));
}

CommandResult sql_command(AppHandle&, const PluginCall& call) {
  const std::string key = "plugin:sql|" + call.command;
  ArgReader r(key, call.args);
  if (call.command == "load") {
    std::string conn = r.required_string("db");
    if (r.failed()) return CommandResult::failure(r.error());
    std::string error;
    // No migrations are passed: a database that needs them got them at registration. The mutex
    // must not be held here, because open_database locks it.
    if (!open_database(conn, nullptr, &error)) return CommandResult::failure(error);
    return CommandResult::success(conn);
  }
  if (call.command == "execute" || call.command == "select") {
    std::string conn = r.required_string("db");
    std::string query = r.required_string("query");
    const json* values = r.raw("values", false);
    if (r.failed()) return CommandResult::failure(r.error());
    return run_query(conn, query, values ? *values : json(), call.command == "select");
  }
  if (call.command == "close") {
    auto conn = r.optional_string("db");
    if (r.failed()) return CommandResult::failure(r.error());
    std::lock_guard<std::mutex> lock(g_mutex);
    bool closed = false;
    // Without "db" every connection is closed, otherwise only the named one. erase returns the
    // next iterator, so the loop advances by hand only when it skips an entry.
    for (auto it = open_dbs().begin(); it != open_dbs().end();) {
      if (conn && it->first != *conn) {
        ++it;
        continue;
      }
      sqlite3_close_v2(it->second);
      it = open_dbs().erase(it);
      closed = true;
    }
    return CommandResult::success(closed);
  }
  return CommandResult::failure(not_available_text(key));
}

}  // namespace

std::optional<std::string> database_path(const std::string& connection, std::string* error) {
  const std::string prefix = "sqlite:";
  // A string without the prefix yields an empty name and is refused below; "sqlite:work_timer.db"
  // yields "work_timer.db".
  std::string name = connection.rfind(prefix, 0) == 0 ? connection.substr(prefix.size()) : "";
  // A plain file name only: the page's text never reaches another folder.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    if (error) *error = "invalid connection url: " + connection;
    return std::nullopt;
  }
  auto dir = paths::app_config_dir();
  if (!dir) {
    if (error) *error = "the application config folder could not be determined";
    return std::nullopt;
  }
  // SQLite creates a missing file but not a missing folder, so the folder has to exist before the
  // path is opened.
  if (!plugin_support::make_dirs(*dir, 0755)) {
    if (error) *error = "could not create the config folder " + *dir;
    return std::nullopt;
  }
  return *dir + "/" + name;
}

// Hashes the exact bytes, so even a changed space or line break in a migration already applied
// makes apply_migrations refuse it.
std::string migration_checksum(const std::string& sql) {
  gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256,
                                           reinterpret_cast<const guchar*>(sql.data()), sql.size());
  std::string out(hex);
  g_free(hex);
  return out;
}

// Handles the list in the order given and stops at the first problem; migrations committed before
// it stay applied. With three migrations of which two are recorded, it returns 1; 0 means nothing
// was left to do and is still success.
int apply_migrations(sqlite3* db, const std::vector<SqlMigration>& migrations, std::string* error) {
  if (!exec(db,
            "CREATE TABLE IF NOT EXISTS _hostkit_migrations (version BIGINT PRIMARY KEY, "
            "description TEXT NOT NULL, checksum TEXT NOT NULL, installed_on TIMESTAMP NOT NULL "
            "DEFAULT CURRENT_TIMESTAMP, success BOOLEAN NOT NULL)",
            error))
    return -1;
  int applied = 0;
  for (const auto& m : migrations) {
    const std::string sum = migration_checksum(m.sql);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT checksum, success FROM _hostkit_migrations WHERE version = ?",
                       -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, m.version);
    bool recorded = false, succeeded = false;
    std::string stored;
    if (sqlite3_step(st) == SQLITE_ROW) {
      recorded = true;
      stored = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      succeeded = sqlite3_column_int(st, 1) != 0;
    }
    sqlite3_finalize(st);
    if (recorded) {
      if (!succeeded) {
        if (error) *error = "migration " + std::to_string(m.version) + " is partially applied; fix and remove it";
        return -1;
      }
      if (stored != sum) {
        if (error) *error = "migration " + std::to_string(m.version) + " was previously applied but has been modified";
        return -1;
      }
      continue;
    }
    // The migration and its bookkeeping row commit together, so neither can exist without the
    // other. SQLite does not nest transactions, so a BEGIN inside m.sql would fail.
    if (!exec(db, "BEGIN", error)) return -1;
    if (!exec(db, m.sql, error)) {
      exec(db, "ROLLBACK", nullptr);
      return -1;
    }
    sqlite3_prepare_v2(db,
                       "INSERT INTO _hostkit_migrations (version, description, checksum, success) "
                       "VALUES (?, ?, ?, 1)",
                       -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, m.version);
    sqlite3_bind_text(st, 2, m.description.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, sum.c_str(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
      // Taken before the ROLLBACK, which would overwrite the connection's error.
      if (error) *error = db_error(db);
      exec(db, "ROLLBACK", nullptr);
      return -1;
    }
    if (!exec(db, "COMMIT", error)) return -1;
    ++applied;
  }
  return applied;
}

bool open_database(const std::string& connection, const std::vector<SqlMigration>* migrations,
                   std::string* error) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // A connection that is already open counts as success, and migrations passed with this call are
  // then not applied. Whoever opens the database first must therefore pass them.
  if (open_dbs().count(connection)) return true;
  auto path = database_path(connection, error);
  if (!path) return false;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path->c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    // SQLite normally hands back a handle even when opening fails. It carries the message and
    // still has to be closed, in that order.
    if (error) *error = db_error(db);
    sqlite3_close_v2(db);
    return false;
  }
  // Wait up to 5000 ms for a lock held by another connection instead of failing at once. Set
  // before migrating, so that migrations wait too.
  sqlite3_busy_timeout(db, 5000);
  if (migrations && apply_migrations(db, *migrations, error) < 0) {
    sqlite3_close_v2(db);
    return false;
  }
  open_dbs()[connection] = db;
  return true;
}

void close_all_for_tests() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto& [name, db] : open_dbs()) sqlite3_close_v2(db);
  open_dbs().clear();
}

}  // namespace ostrafen::sql_plugin

namespace ostrafen {

// Opens the preload list in order and stops at the first failure, which init_shell_plugins passes
// on as its own result. Entries that are not strings are skipped, and only kWorkTimerDb is given
// migrations.
bool register_sql_plugin(const AppContext& context, std::string* error) {
  register_plugin("sql", sql_plugin::sql_command);
  // The conditional produces a temporary; binding it to a const reference keeps it alive for the
  // loop.
  const nlohmann::json& preload = context.plugins.contains("sql") ? context.plugins["sql"].value("preload", nlohmann::json::array()) : nlohmann::json::array();
  for (const auto& conn : preload) {
    if (!conn.is_string()) continue;
    const std::string name = conn.get<std::string>();
    const bool migrated = name == kWorkTimerDb;
    if (!sql_plugin::open_database(name, migrated ? &work_timer_migrations() : nullptr, error))
      return false;
  }
  return true;
}

}  // namespace ostrafen
