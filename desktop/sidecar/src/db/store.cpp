/*
 * Stores the sidecar's sessions, keyed JSON state, attachment analyses and donation payments in
 * one SQLite file, and empties its mail cache. Work on the tables goes through get_connection(),
 * which prepares the folder with bootstrap() and applies the schema until a process flag says it
 * is in place. A session can have two halves: a row here and a secret item in the credential store
 * under the same session id. Saving writes the item before the row and deleting drops the row
 * before the item, so neither order leaves a row waiting for its item. Upserts keep created_at and
 * refresh updated_at.
 */
#include "db/store.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <system_error>

#include "config/config.h"
#include "credential_store/credential_store.h"
#include "logging/logging.h"

namespace postwarden::db {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLogger = "db";

// Set once the state of the file has been logged, so later connections skip that report. It does
// not skip the creation of the folder.
std::atomic<bool> g_bootstrap_done{false};
// Set only after the schema transaction has committed; a failure before that leaves it false, and
// the next connection tries again. Neither flag remembers a path, so both describe whichever file
// was opened first.
std::atomic<bool> g_schema_ready{false};

// Every statement has IF NOT EXISTS, so running this on an existing file leaves its tables as they
// are. For the same reason a column added to a table here does not appear in files that already
// have that table. The tables must keep their implicit rowid: kSessionOrder uses it to break ties
// in auth_sessions, and the search indexes of db_correspondents.cpp refer to sent_correspondents
// rows by it.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS email_cache (
    id TEXT PRIMARY KEY,
    user_email TEXT NOT NULL,
    thread_id TEXT,
    subject TEXT,
    sender TEXT,
    recipient TEXT,
    date_received TEXT,
    body_text TEXT,
    body_html TEXT,
    labels TEXT,
    is_unread BOOLEAN DEFAULT 1,
    is_starred BOOLEAN DEFAULT 0,
    has_attachments BOOLEAN DEFAULT 0,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS user_settings (
    user_email TEXT PRIMARY KEY,
    oauth_token TEXT,
    refresh_token TEXT,
    token_expires_at TIMESTAMP,
    settings_json TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS auth_sessions (
    session_id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    user_email TEXT NOT NULL,
    session_json TEXT NOT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS app_state (
    key TEXT PRIMARY KEY,
    value_json TEXT NOT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS attachment_analyses (
    user_email TEXT NOT NULL,
    attachment_hash TEXT NOT NULL,
    filename TEXT NOT NULL,
    mime_type TEXT NOT NULL,
    description TEXT NOT NULL,
    summary TEXT NOT NULL,
    transcript TEXT NOT NULL,
    model_name TEXT NOT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (user_email, attachment_hash)
);
CREATE TABLE IF NOT EXISTS donation_payments (
    checkout_session_id TEXT PRIMARY KEY,
    user_email TEXT NOT NULL,
    polar_customer_id TEXT,
    polar_order_id TEXT,
    amount_cents INTEGER NOT NULL,
    currency TEXT NOT NULL DEFAULT 'usd',
    status TEXT NOT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_cache_user ON email_cache(user_email);
CREATE INDEX IF NOT EXISTS idx_cache_date ON email_cache(date_received);
CREATE INDEX IF NOT EXISTS idx_cache_labels ON email_cache(labels);
CREATE INDEX IF NOT EXISTS idx_auth_user ON auth_sessions(user_email);
CREATE INDEX IF NOT EXISTS idx_donations_user ON donation_payments(user_email);
CREATE INDEX IF NOT EXISTS idx_attachment_analyses_user ON attachment_analyses(user_email);
CREATE TABLE IF NOT EXISTS sent_correspondents (
    owner_email TEXT NOT NULL,
    contact_email TEXT NOT NULL,
    display_name TEXT NOT NULL DEFAULT '',
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (owner_email, contact_email)
);
CREATE INDEX IF NOT EXISTS idx_sent_corr_owner_updated ON sent_correspondents(owner_email, updated_at DESC);
)SQL";

// When ok is false only error carries information; when it is true error stays empty and the other
// fields are filled.
struct FileMeta {
  bool ok = false;
  bool regular = false;
  long long size = 0;
  std::string modified;  // seconds since 1970
  std::string error;
};

// Reports failure through the result and not by throwing, because its callers only log what it
// finds. stat() follows symbolic links, so a linked database is described by its target.
FileMeta stat_file(const fs::path& path) {
  FileMeta meta;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    meta.error = std::string("[Errno ") + std::to_string(errno) + "] " + std::strerror(errno) + ": " +
                 log::repr(path.string());
    return meta;
  }
  meta.ok = true;
  meta.regular = S_ISREG(st.st_mode);
  meta.size = static_cast<long long>(st.st_size);
  // Seconds with the fraction, trailing zeros dropped ("1765880000.25").
  char buffer[64];
  // The nanoseconds are padded to nine digits, so 250000000 gives ".250000000" and 5 gives
  // ".000000005"; without the padding the 5 would read as half a second.
  std::snprintf(buffer, sizeof buffer, "%lld.%09ld", static_cast<long long>(st.st_mtim.tv_sec),
                static_cast<long>(st.st_mtim.tv_nsec));
  // The trimming loop stops while one digit is left after the point: "1765880000.000000000"
  // becomes "1765880000.0", not "1765880000.". The point is always present, so the look at the
  // last but one character stays inside the text.
  std::string text = buffer;
  while (text.back() == '0' && text[text.size() - 2] != '.') text.pop_back();
  meta.modified = text;
  return meta;
}

// Runs at the start of every get_connection() call. The folder step is repeated each time, the
// logging happens until the flag is set.
void bootstrap() {
  const fs::path path = db_path();
  std::error_code ec;
  // Placed before the flag check so that a folder removed while the process runs is made again for
  // the next connection. The error code keeps this call from throwing; its value is not looked at.
  fs::create_directories(path.parent_path(), ec);
  if (g_bootstrap_done.load()) return;
  std::error_code exists_ec;
  if (fs::exists(path, exists_ec)) {
    FileMeta meta = stat_file(path);
    if (!meta.ok) {
      log::warning(kLogger, "Could not stat existing database file " + path.string() + ": " + meta.error);
    } else if (meta.regular && meta.size > 0) {
      log::info(kLogger, "Using existing sidecar database file path=" + path.string() +
                             " size=" + std::to_string(meta.size) + " modified=" + meta.modified);
    } else {
      // An empty file lands here too, since SQLite treats a file of zero bytes as a new database
      // without tables.
      log::info(kLogger, "No database file yet at " + path.string() + "; schema will be created on init()");
    }
  } else {
    log::info(kLogger, "No database file yet at " + path.string() + "; schema will be created on init()");
  }
  g_bootstrap_done.store(true);
}

// Builds one log line in the form [{key: value, key: value}, {key: value}], with keys and values
// passed through log::repr; no rows give "[]". The keys are bare pointers, so callers must pass
// literals or other text that outlives the rows.
std::string session_summary(const std::vector<std::vector<std::pair<const char*, std::string>>>& rows) {
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ", ";
    out += "{";
    for (size_t j = 0; j < rows[i].size(); ++j) {
      if (j) out += ", ";
      out += log::repr(rows[i][j].first) + ": " + log::repr(rows[i][j].second);
    }
    out += "}";
  }
  return out + "]";
}

std::optional<Json> parse_json_text(const std::string& text) {
  // With exceptions off, nlohmann marks a failed parse as discarded instead of throwing, and that
  // becomes nullopt. The valid text "null" is not a failure: it yields a value that holds JSON
  // null.
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// SQL cannot bind a table name as a parameter, so it is joined into the text; pass only fixed
// names, as the callers here do. COUNT(*) without GROUP BY gives exactly one row, which is why the
// result of step() is not tested.
long long count_rows(Connection& conn, const char* table) {
  Statement st = conn.prepare(std::string("SELECT COUNT(*) FROM ") + table);
  st.step();
  return st.integer(0);
}

// Looks up data["credentials"][key] without throwing on any shape of input; a missing level or one
// that is not an object gives nullptr. The pointer leads into data, so it is valid only while data
// lives unchanged.
const Json* credentials_field(const Json& data, const char* key) {
  if (!data.is_object()) return nullptr;
  auto creds = data.find("credentials");
  if (creds == data.end() || !creds->is_object()) return nullptr;
  auto it = creds->find(key);
  if (it == creds->end()) return nullptr;
  return &*it;
}

bool has_refresh_token(const Json& data) {
  const Json* token = credentials_field(data, "refresh_token");
  if (!token || token->is_null()) return false;
  // An empty string counts as no token. A value that is neither null nor a string counts as
  // present.
  if (token->is_string()) return !token->get<std::string>().empty();
  return true;
}

// Gives text for the log only. "None" stands for a missing or null expiry, and save_auth_session()
// compares against that exact word to decide whether to look in the secrets.
std::string show_expiry(const Json& data) {
  const Json* expiry = credentials_field(data, "expiry");
  if (!expiry || expiry->is_null()) return "None";
  if (expiry->is_string()) return expiry->get<std::string>();
  return expiry->dump();
}

// The statement must stand on a row and its SELECT must name all five columns, since they are
// fetched by name. The JSON comes in already parsed so that callers can drop a row with bad text
// before building a session.
PersistedSession read_session_row(const Statement& st, Json data) {
  PersistedSession s;
  s.session_id = st.text("session_id");
  s.provider = st.text("provider");
  s.user_email = st.text("user_email");
  s.session_data = std::move(data);
  s.created_at = st.text("created_at");
  s.updated_at = st.text("updated_at");
  return s;
}

// The parsed session_json of a row; an empty text counts as {}.
std::optional<Json> session_json(const Statement& st) {
  std::string text = st.text("session_json");
  // Tested before parsing because an empty text is not valid JSON and would otherwise make the
  // session count as damaged.
  if (text.empty()) return Json::object();
  return parse_json_text(text);
}

// Puts a session's item back as a lookup found it; a failure here is only
// logged, the caller reports its own.
void restore_item(const std::string& session_id, const credential_store::Lookup& previous) {
  // Runs while save_auth_session() is handling another exception. Anything derived from
  // std::exception is swallowed here so that the original error is the one rethrown.
  try {
    // A lookup that found nothing means the session had no item before, so restoring means
    // removing the one just written.
    if (previous.found()) credential_store::system().put(session_id, previous.secret);
    else credential_store::system().remove(session_id);
  } catch (const std::exception& e) {
    log::warning(kLogger, "Could not restore the credential store item of session " + session_id + ": " + e.what());
  }
}

// Removes the items of sessions whose rows are already gone; reports the
// first failure after trying every one.
void remove_items(const std::vector<std::string>& session_ids) {
  // Leaves the credential store untouched when there is nothing to remove.
  if (session_ids.empty()) return;
  auto store = credential_store::system_shared();
  std::optional<credential_store::Unavailable> first_failure;
  for (const std::string& id : session_ids) {
    try {
      store->remove(id);
    } catch (const credential_store::Unavailable& e) {
      // Keeps a copy, since the caught exception ends with this handler while the loop goes on.
      // With ids a, b and c where a and b fail, c is still removed and a's failure is thrown at
      // the end. Only Unavailable is held back like this; another exception type leaves the loop
      // at once.
      if (!first_failure) first_failure = e;
    }
  }
  if (first_failure) throw *first_failure;
}

}  // namespace

// Reads the configuration on each call, so the path is not cached here.
fs::path db_path() { return config::current().db_path; }

// The caller owns the returned connection, and callers in this file let it go out of scope to
// close it.
Connection get_connection() {
  bootstrap();
  Connection conn(db_path());
  if (!g_schema_ready.load()) {
    // One transaction around the whole script means that a failure halfway does not leave a file
    // with only some of the tables.
    conn.exec("BEGIN");
    conn.exec(kSchema);
    conn.commit();
    g_schema_ready.store(true);
  }
  return conn;
}

void init() {
  bootstrap();
  const fs::path path = db_path();
  log::info(kLogger, "Initializing database at " + path.string() + "...");
  // Taken before get_connection() so that the logged size and time describe the file as it was
  // before this call could create the schema.
  FileMeta meta = stat_file(path);
  if (meta.ok) {
    log::info(kLogger, "Database file metadata path=" + path.string() + " size=" + std::to_string(meta.size) +
                           " modified=" + meta.modified);
  } else {
    log::info(kLogger, "Database file metadata unavailable for " + path.string() + " before init");
  }
  Connection conn = get_connection();
  const long long total = count_rows(conn, "auth_sessions");
  // The list is capped while the count is not: with 12 stored sessions the log gives 12 as the
  // total and shows the newest five.
  Statement st = conn.prepare(std::string("SELECT session_id, provider, user_email, updated_at FROM auth_sessions "
                                          "ORDER BY ") +
                              kSessionOrder + " LIMIT 5");
  std::vector<std::vector<std::pair<const char*, std::string>>> rows;
  while (st.step()) {
    // Column numbers follow the order of the SELECT list above; change both together.
    rows.push_back({{"session_id", st.text(0)},
                    {"provider", st.text(1)},
                    {"user_email", st.text(2)},
                    {"updated_at", st.text(3)}});
  }
  log::info(kLogger, "Database ready at " + path.string() + " with " + std::to_string(total) +
                         " persisted auth sessions: " + session_summary(rows));
}

void save_auth_session(const std::string& session_id, const std::string& provider, const std::string& user_email,
                       const Json& session_data, const Json* secrets) {
  const std::string path = db_path().string();
  // Gives secret_side something to refer to when no secrets are passed, so the two lookups below
  // need no null checks.
  const Json empty = Json::object();
  const Json& secret_side = secrets ? *secrets : empty;
  const bool refresh = has_refresh_token(session_data) || has_refresh_token(secret_side);
  std::string expiry = show_expiry(session_data);
  // The expiry in session_data wins; the one in the secrets is used only when the first is missing
  // or null.
  if (expiry == "None") expiry = show_expiry(secret_side);
  log::info(kLogger, "Persisting auth session sid=" + session_id + " provider=" + provider + " user=" + user_email +
                         " db=" + path + " has_refresh_token=" + log::boolean(refresh) + " expiry=" + expiry);
  // The item goes first so a row never points at a missing one; when the
  // row then cannot be written, the item is put back as it was.
  std::optional<credential_store::Lookup> previous;
  // Without secrets the credential store is neither read nor written, so an item saved earlier for
  // this session stays.
  if (secrets) {
    credential_store::CredentialStore& store = credential_store::system();
    previous = store.get(session_id);
    // The old item must be known before it is overwritten, or a failed row write could not put it
    // back. An unreadable store therefore ends the save here, with nothing changed.
    previous->throw_if_unavailable();
    // Compact JSON with non-ASCII characters kept as they are. Bytes that are not valid UTF-8
    // become the replacement character, where the default handler would throw.
    store.put(session_id, secrets->dump(-1, ' ', false, Json::error_handler_t::replace));
  }

  int rowcount = 0;
  long long total = 0;
  try {
    Connection conn = get_connection();
    Statement st = conn.prepare(
        "INSERT INTO auth_sessions (session_id, provider, user_email, session_json, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP) "
        "ON CONFLICT(session_id) DO UPDATE SET provider = excluded.provider, user_email = excluded.user_email, "
        "session_json = excluded.session_json, updated_at = CURRENT_TIMESTAMP");
    st.bind(1, session_id).bind(2, provider).bind(3, user_email);
    st.bind(4, session_data.dump(-1, ' ', false, Json::error_handler_t::replace));
    st.run();
    // An upsert changes one row whether it inserts or updates, so this number does not tell a new
    // session from a known one; total_sessions in the log can.
    rowcount = conn.changes();
    total = count_rows(conn, "auth_sessions");
  } catch (...) {
    // previous is empty when no secrets were passed, and then there is nothing to undo. The bare
    // throw passes on the original exception with its type intact.
    if (previous) restore_item(session_id, *previous);
    throw;
  }
  log::info(kLogger, "Persisted auth session sid=" + session_id + " provider=" + provider + " user=" + user_email +
                         " db=" + path + " rowcount=" + std::to_string(rowcount) +
                         " total_sessions=" + std::to_string(total));
}

std::optional<PersistedSession> get_auth_session(const std::string& session_id) {
  const std::string path = db_path().string();
  Connection conn = get_connection();
  Statement st = conn.prepare(
      "SELECT session_id, provider, user_email, session_json, created_at, updated_at FROM auth_sessions "
      "WHERE session_id = ?1");
  st.bind(1, session_id);
  if (!st.step()) {
    log::info(kLogger, "Persisted auth session lookup miss sid=" + session_id + " db=" + path);
    return std::nullopt;
  }
  // Empty optional means text that does not parse; the caller gets the same answer as for a
  // missing row, and only the log tells the two apart.
  std::optional<Json> data = session_json(st);
  if (!data) {
    log::warning(kLogger, "Invalid JSON for persisted session " + session_id);
    return std::nullopt;
  }
  PersistedSession session = read_session_row(st, std::move(*data));
  log::info(kLogger, "Persisted auth session lookup hit sid=" + session.session_id + " provider=" + session.provider +
                         " user=" + session.user_email + " db=" + path + " updated_at=" + session.updated_at);
  return session;
}

std::vector<PersistedSession> list_auth_sessions(int limit) {
  const std::string path = db_path().string();
  Connection conn = get_connection();
  Statement st = conn.prepare(
      std::string("SELECT session_id, provider, user_email, session_json, created_at, updated_at FROM auth_sessions "
                  "ORDER BY ") +
      kSessionOrder + " LIMIT ?1");
  // SQLite takes a negative LIMIT as no limit, so -1 lists every session and 0 lists none.
  st.bind(1, static_cast<std::int64_t>(limit));
  std::vector<PersistedSession> sessions;
  std::vector<std::vector<std::pair<const char*, std::string>>> summary;
  while (st.step()) {
    std::optional<Json> data = session_json(st);
    if (!data) {
      log::warning(kLogger, "Invalid JSON for persisted session " + st.text("session_id"));
      // A skipped row has already used up part of the limit: with a limit of 10 and two damaged
      // rows among the first ten, eight sessions come back.
      continue;
    }
    sessions.push_back(read_session_row(st, std::move(*data)));
    // Valid only until the next push_back, which may move the elements; the summary copies the
    // strings before that.
    const PersistedSession& s = sessions.back();
    summary.push_back(
        {{"session_id", s.session_id}, {"provider", s.provider}, {"user_email", s.user_email}, {"updated_at", s.updated_at}});
  }
  log::info(kLogger, "Listed " + std::to_string(sessions.size()) + " persisted auth sessions from " + path + ": " +
                         session_summary(summary));
  return sessions;
}

void delete_auth_session(const std::string& session_id) {
  const std::string path = db_path().string();
  int rowcount = 0;
  long long total = 0;
  {
    // The inner scope closes the statement and the connection before the credential store is
    // called, so no database handle is held during that call.
    Connection conn = get_connection();
    Statement st = conn.prepare("DELETE FROM auth_sessions WHERE session_id = ?1");
    st.bind(1, session_id).run();
    // Zero when no such session existed, which is logged and not treated as an error.
    rowcount = conn.changes();
    total = count_rows(conn, "auth_sessions");
  }
  log::info(kLogger, "Deleted persisted auth session sid=" + session_id + " db=" + path +
                         " rowcount=" + std::to_string(rowcount) + " total_sessions=" + std::to_string(total));
  // Also without a row: an item left behind by a failed write goes too.
  remove_items({session_id});
}

// The session ids are the only link to the credential-store items, so they are collected in the
// same transaction that deletes their rows and used after the commit.
void clear_local_mail_state() {
  const std::string path = db_path().string();
  std::vector<std::string> ids;
  long long sessions = 0, cache_rows = 0, settings = 0, correspondents = 0;
  {
    Connection conn = get_connection();
    // The counts, the ids and the deletes share one transaction, so the logged numbers and the
    // collected ids belong to the rows that are removed.
    conn.begin();
    sessions = count_rows(conn, "auth_sessions");
    cache_rows = count_rows(conn, "email_cache");
    settings = count_rows(conn, "user_settings");
    correspondents = count_rows(conn, "sent_correspondents");
    Statement st = conn.prepare("SELECT session_id FROM auth_sessions");
    while (st.step()) ids.push_back(st.text(0));
    // Where the triggers of db_correspondents.cpp are installed, deleting sent_correspondents rows
    // also notes them for its gram index, which catches up on a later search or upsert. app_state
    // is emptied as well but not counted in the log.
    for (const char* table : {"auth_sessions", "email_cache", "user_settings", "sent_correspondents", "app_state"}) {
      conn.exec(std::string("DELETE FROM ") + table);
    }
    conn.commit();
  }
  log::info(kLogger, "Cleared local mail state db=" + path + " sessions=" + std::to_string(sessions) +
                         " cache_rows=" + std::to_string(cache_rows) + " user_settings=" + std::to_string(settings) +
                         " correspondents=" + std::to_string(correspondents));
  // Reached only after the commit; if the transaction fails, the rows and their items both stay.
  remove_items(ids);
}

// On an existing key only the value and updated_at change, so created_at keeps the time of the
// first save.
void set_app_state(const std::string& key, const Json& value) {
  Connection conn = get_connection();
  Statement st = conn.prepare(
      "INSERT INTO app_state (key, value_json, created_at, updated_at) "
      "VALUES (?1, ?2, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP) "
      "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json, updated_at = CURRENT_TIMESTAMP");
  st.bind(1, key).bind(2, value.dump(-1, ' ', false, Json::error_handler_t::replace)).run();
  const int rowcount = conn.changes();
  log::info(kLogger, "Saved app state key=" + key + " db=" + db_path().string() + " rowcount=" + std::to_string(rowcount));
}

std::optional<Json> get_app_state(const std::string& key) {
  Connection conn = get_connection();
  Statement st = conn.prepare("SELECT value_json FROM app_state WHERE key = ?1");
  st.bind(1, key);
  if (!st.step()) return std::nullopt;
  // A stored JSON null parses and is returned as a value, so callers can tell it from a key that
  // is missing.
  std::optional<Json> value = parse_json_text(st.text(0));
  if (!value) {
    log::warning(kLogger, "Invalid JSON for app state key=" + key);
    return std::nullopt;
  }
  return value;
}

Json get_app_state(const std::string& key, const Json& fallback) {
  std::optional<Json> value = get_app_state(key);
  // The fallback covers a missing key and a text that does not parse. A stored null is returned as
  // null and does not trigger it.
  return value ? *value : fallback;
}

void delete_app_state(const std::string& key) {
  Connection conn = get_connection();
  Statement st = conn.prepare("DELETE FROM app_state WHERE key = ?1");
  st.bind(1, key).run();
  // Zero for an unknown key, which is not an error.
  const int rowcount = conn.changes();
  log::info(kLogger, "Deleted app state key=" + key + " db=" + db_path().string() + " rowcount=" + std::to_string(rowcount));
}

void clear_cache(const std::optional<std::string>& user_email) {
  Connection conn = get_connection();
  if (user_email && !user_email->empty()) {
    // The comparison is exact, including case; the address is not trimmed or lower-cased first,
    // unlike the owner keys in db_correspondents.cpp.
    conn.prepare("DELETE FROM email_cache WHERE user_email = ?1").bind(1, *user_email).run();
  } else {
    conn.exec("DELETE FROM email_cache");
  }
}

// Both parts of the key are needed: the same attachment analysed for two users is two separate
// rows.
std::optional<AttachmentAnalysis> get_attachment_analysis(const std::string& user_email,
                                                          const std::string& attachment_hash) {
  Connection conn = get_connection();
  Statement st = conn.prepare(
      "SELECT user_email, attachment_hash, filename, mime_type, description, summary, transcript, model_name, "
      "created_at, updated_at FROM attachment_analyses WHERE user_email = ?1 AND attachment_hash = ?2");
  st.bind(1, user_email).bind(2, attachment_hash);
  if (!st.step()) return std::nullopt;
  AttachmentAnalysis a;
  // Columns are read by name, so the order of the SELECT list does not matter, but each name used
  // here must be in it.
  a.user_email = st.text("user_email");
  a.attachment_hash = st.text("attachment_hash");
  a.filename = st.text("filename");
  a.mime_type = st.text("mime_type");
  a.description = st.text("description");
  a.summary = st.text("summary");
  a.transcript = st.text("transcript");
  a.model_name = st.text("model_name");
  a.created_at = st.text("created_at");
  a.updated_at = st.text("updated_at");
  return a;
}

// A second save for the same user and hash replaces every text field, also with an empty string;
// nothing of the older analysis is merged in.
void save_attachment_analysis(const std::string& user_email, const std::string& attachment_hash,
                              const std::string& filename, const std::string& mime_type,
                              const std::string& description, const std::string& summary,
                              const std::string& transcript, const std::string& model_name) {
  Connection conn = get_connection();
  Statement st = conn.prepare(
      "INSERT INTO attachment_analyses (user_email, attachment_hash, filename, mime_type, description, summary, "
      "transcript, model_name, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP) "
      "ON CONFLICT(user_email, attachment_hash) DO UPDATE SET filename = excluded.filename, "
      "mime_type = excluded.mime_type, description = excluded.description, summary = excluded.summary, "
      "transcript = excluded.transcript, model_name = excluded.model_name, updated_at = CURRENT_TIMESTAMP");
  st.bind(1, user_email).bind(2, attachment_hash).bind(3, filename).bind(4, mime_type);
  st.bind(5, description).bind(6, summary).bind(7, transcript).bind(8, model_name);
  st.run();
}

// The checkout session id identifies the payment, so repeated reports of one checkout update a
// single row, for example as its status changes. Each call overwrites all other fields, the
// customer and order ids included, so callers pass the full current state and not just what
// changed.
void record_donation_payment(const std::string& checkout_session_id, const std::string& user_email,
                             const std::optional<std::string>& customer_id,
                             const std::optional<std::string>& order_id, std::int64_t amount_cents,
                             const std::string& currency, const std::string& status) {
  Connection conn = get_connection();
  Statement st = conn.prepare(
      "INSERT INTO donation_payments (checkout_session_id, user_email, polar_customer_id, polar_order_id, "
      "amount_cents, currency, status, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP) "
      "ON CONFLICT(checkout_session_id) DO UPDATE SET user_email = excluded.user_email, "
      "polar_customer_id = excluded.polar_customer_id, polar_order_id = excluded.polar_order_id, "
      "amount_cents = excluded.amount_cents, currency = excluded.currency, status = excluded.status, "
      "updated_at = CURRENT_TIMESTAMP");
  st.bind(1, checkout_session_id).bind(2, user_email).bind(3, customer_id).bind(4, order_id);
  // The amount is in whole cents, so 12.50 is passed as 1250. The currency is always bound, so the
  // column's default of 'usd' does not come into play here.
  st.bind(5, amount_cents).bind(6, currency).bind(7, status);
  st.run();
}

// Leaves the database file alone. The next get_connection() logs the file's state again and reruns
// the schema, which a test needs after pointing the configuration at a new file.
void reset_process_state_for_tests() {
  g_bootstrap_done.store(false);
  g_schema_ready.store(false);
}

}  // namespace postwarden::db
