#pragma once
// The service's durable state: one SQLite file (config::current().db_path).
//
// Every operation opens its own connection, commits what it wrote and closes
// it before returning; SQLite's file locking is the only serialisation
// between threads (a connection waits up to 5 s for another one's lock).
// The first connection of the process creates the schema; there are no
// migrations, and a file from an earlier build keeps any extra tables.
//
// SQLite failures are not caught here: they reach the caller as db::Error.
// The only failures absorbed are stored JSON texts that do not parse (the
// record counts as missing, with a warning) and unreadable file metadata.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.h"

namespace postwarden::db {

using Json = nlohmann::json;

// One persisted provider session (a row of auth_sessions).
struct PersistedSession {
  std::string session_id;
  std::string provider;
  std::string user_email;
  Json session_data;  // the parsed session_json: an object
  std::string created_at;  // stored text, "YYYY-MM-DD HH:MM:SS" UTC when written here
  std::string updated_at;
};

struct AttachmentAnalysis {
  std::string user_email;
  std::string attachment_hash;
  std::string filename;
  std::string mime_type;
  std::string description;
  std::string summary;
  std::string transcript;
  std::string model_name;
  std::string created_at;
  std::string updated_at;
};

// The store file of this process.
std::filesystem::path db_path();

// Opens a connection: creates the store's folder, logs the file's state the
// first time in the process, creates the schema on the process's first
// connection.
Connection get_connection();

// Start-up check: logs the file's metadata, creates the schema, counts and
// lists the newest five sessions. Throws on any failure.
void init();

// Inserts or updates a session row (created_at kept on update). When
// `secrets` is given, it is written to the credential store first (one JSON
// text per session id), so a row never points at a missing item; when the
// row then cannot be written the item is put back as it was (removed for a
// new session) and the failure raised. Secrets must not also be in
// session_data.
void save_auth_session(const std::string& session_id, const std::string& provider, const std::string& user_email,
                       const Json& session_data, const Json* secrets = nullptr);

// The row, or nothing when missing or when its session_json is not JSON.
std::optional<PersistedSession> get_auth_session(const std::string& session_id);

// Newest first: updated_at read as a date and time, then created_at the
// same way; rows whose texts do not read as dates come last. At most
// `limit` rows are read, and rows with invalid JSON are then skipped.
std::vector<PersistedSession> list_auth_sessions(int limit = 10);

// Deletes the row, then the session's credential-store item (also when
// there was no row). A missing session is no error. Throws
// credential_store::Unavailable (after the row is gone) when the item could
// not be removed.
void delete_auth_session(const std::string& session_id);

// Empties auth_sessions, email_cache, user_settings, sent_correspondents and
// app_state in one transaction, then removes every removed session's
// credential-store item. attachment_analyses and donation_payments stay.
// Throws credential_store::Unavailable (after the rows are gone) when an
// item could not be removed.
void clear_local_mail_state();

// Service state by key; values are JSON.
void set_app_state(const std::string& key, const Json& value);
// The stored value, or nothing when missing or not valid JSON.
std::optional<Json> get_app_state(const std::string& key);
Json get_app_state(const std::string& key, const Json& fallback);
void delete_app_state(const std::string& key);

// That user's email_cache rows, or all of them for nothing or "".
void clear_cache(const std::optional<std::string>& user_email = std::nullopt);

std::optional<AttachmentAnalysis> get_attachment_analysis(const std::string& user_email,
                                                          const std::string& attachment_hash);
void save_attachment_analysis(const std::string& user_email, const std::string& attachment_hash,
                              const std::string& filename, const std::string& mime_type,
                              const std::string& description, const std::string& summary,
                              const std::string& transcript, const std::string& model_name);

void record_donation_payment(const std::string& checkout_session_id, const std::string& user_email,
                             const std::optional<std::string>& customer_id,
                             const std::optional<std::string>& order_id, std::int64_t amount_cents,
                             const std::string& currency, const std::string& status);

// The ORDER BY clause of the session order, for other readers of auth_sessions.
inline constexpr const char* kSessionOrder =
    "julianday(updated_at) IS NULL, julianday(updated_at) DESC, "
    "julianday(created_at) IS NULL, julianday(created_at) DESC, rowid DESC";

// Test seam: forget the process flags (bootstrap done, schema ready), as in
// a fresh process.
void reset_process_state_for_tests();

}  // namespace postwarden::db
