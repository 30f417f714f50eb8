#include "db_correspondents.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <unordered_set>

#include "db/store.h"
#include "mail_records.h"
#include "routers/correspondent_filter.h"

namespace postwarden::db {
namespace {

using routers::lower_text;
using routers::strip_blanks;

// Pre-filter queries above this many hits are no cheaper than the walk.
constexpr int kTrigramHitCap = 2000;

std::mutex g_clock_mutex;
CorrespondentClock g_clock;

std::string now_text() {
  std::chrono::system_clock::time_point now;
  {
    std::lock_guard lock(g_clock_mutex);
    now = g_clock ? g_clock() : std::chrono::system_clock::now();
  }
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// lower(text) in SQL with Unicode rules; SQLite's own folds ASCII only.
void sql_lower(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const int size = sqlite3_value_bytes(argv[0]);
  bool plain = true;
  for (int i = 0; i < size && plain; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    plain = c < 0x80 && !(c >= 'A' && c <= 'Z');
  }
  if (plain) {
    sqlite3_result_value(ctx, argv[0]);
    return;
  }
  const std::string lowered = lower_text(std::string_view(text, static_cast<std::size_t>(size)));
  sqlite3_result_text(ctx, lowered.data(), static_cast<int>(lowered.size()), SQLITE_TRANSIENT);
}

constexpr const char* kSearchObjects[] = {"idx_sent_corr_owner_updated_cover", "sent_correspondents_fts",
                                          "sent_correspondents_fts_ai", "sent_correspondents_fts_ad",
                                          "sent_correspondents_fts_au"};

// The covering index and the trigram index with the triggers that keep it in
// step; built from the table's rows when the trigram index is new.
void ensure_search_objects(Connection& conn) {
  auto present = [&] {
    Statement st = conn.prepare(
        "SELECT count(*) FROM sqlite_master WHERE name IN (?1, ?2, ?3, ?4, ?5)");
    for (int i = 0; i < 5; ++i) st.bind(i + 1, kSearchObjects[i]);
    st.step();
    return st.integer(0);
  };
  if (present() == 5) return;
  conn.begin();
  Statement fts = conn.prepare("SELECT count(*) FROM sqlite_master WHERE name = 'sent_correspondents_fts'");
  fts.step();
  const bool fts_existed = fts.integer(0) > 0;
  fts.reset();
  conn.exec(R"SQL(
CREATE INDEX IF NOT EXISTS idx_sent_corr_owner_updated_cover
    ON sent_correspondents(owner_email, updated_at DESC, contact_email, display_name);
CREATE VIRTUAL TABLE IF NOT EXISTS sent_correspondents_fts USING fts5(
    contact_email, display_name, content='sent_correspondents', tokenize='trigram');
CREATE TRIGGER IF NOT EXISTS sent_correspondents_fts_ai AFTER INSERT ON sent_correspondents BEGIN
    INSERT INTO sent_correspondents_fts(rowid, contact_email, display_name)
        VALUES (new.rowid, new.contact_email, new.display_name);
END;
CREATE TRIGGER IF NOT EXISTS sent_correspondents_fts_ad AFTER DELETE ON sent_correspondents BEGIN
    INSERT INTO sent_correspondents_fts(sent_correspondents_fts, rowid, contact_email, display_name)
        VALUES ('delete', old.rowid, old.contact_email, old.display_name);
END;
CREATE TRIGGER IF NOT EXISTS sent_correspondents_fts_au AFTER UPDATE ON sent_correspondents
WHEN old.contact_email IS NOT new.contact_email OR old.display_name IS NOT new.display_name BEGIN
    INSERT INTO sent_correspondents_fts(sent_correspondents_fts, rowid, contact_email, display_name)
        VALUES ('delete', old.rowid, old.contact_email, old.display_name);
    INSERT INTO sent_correspondents_fts(rowid, contact_email, display_name)
        VALUES (new.rowid, new.contact_email, new.display_name);
END;
)SQL");
  if (!fts_existed) conn.exec("INSERT INTO sent_correspondents_fts(sent_correspondents_fts) VALUES ('rebuild')");
  conn.commit();
}

Connection open_store() {
  Connection conn = get_connection();
  const int rc = sqlite3_create_function_v2(conn.handle(), "pw_lower", 1,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                            &sql_lower, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw Error(rc, sqlite3_errmsg(conn.handle()));
  ensure_search_objects(conn);
  return conn;
}

std::string owner_key(std::string_view owner) { return lower_text(strip_blanks(owner)); }

std::vector<CorrespondentRow> read_rows(Statement& st) {
  std::vector<CorrespondentRow> rows;
  while (st.step()) rows.push_back({st.text(0), st.text(1)});
  return rows;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The query as one trigram phrase, when the trigram index can answer for it:
// at least three characters, no wildcard, ASCII (the index folds case by its
// own tables, which agree with ours on ASCII).
std::optional<std::string> trigram_phrase(std::string_view query) {
  if (utf8_length(query) < 3 || !is_ascii(query) || query.find_first_of("%_") != std::string_view::npos)
    return std::nullopt;
  std::string phrase = "\"";
  for (char c : query) {
    if (c == '"') phrase += '"';
    phrase += c;
  }
  phrase += '"';
  return phrase;
}

std::vector<CorrespondentRow> read_owner_rows(std::string_view owner, std::string_view query, std::int64_t limit) {
  const std::string key = owner_key(owner);
  if (key.empty()) return {};
  const std::string q = lower_text(strip_blanks(query));
  Connection conn = open_store();
  if (q.empty()) {
    Statement st = conn.prepare(
        "SELECT contact_email, display_name FROM sent_correspondents WHERE owner_email = ?1 "
        "ORDER BY updated_at DESC LIMIT ?2");
    st.bind(1, key).bind(2, limit);
    return read_rows(st);
  }
  const std::string pattern = "%" + q + "%";
  if (auto phrase = trigram_phrase(q)) {
    Statement count = conn.prepare(
        "SELECT count(*) FROM (SELECT rowid FROM sent_correspondents_fts WHERE sent_correspondents_fts MATCH ?1 "
        "LIMIT ?2)");
    count.bind(1, *phrase).bind(2, kTrigramHitCap);
    count.step();
    if (count.integer(0) < kTrigramHitCap) {
      Statement st = conn.prepare(
          "SELECT contact_email, display_name FROM sent_correspondents WHERE rowid IN "
          "(SELECT rowid FROM sent_correspondents_fts WHERE sent_correspondents_fts MATCH ?1) "
          "AND owner_email = ?2 AND (pw_lower(contact_email) LIKE ?3 OR pw_lower(display_name) LIKE ?3) "
          "ORDER BY updated_at DESC LIMIT ?4");
      st.bind(1, *phrase).bind(2, key).bind(3, pattern).bind(4, limit);
      return read_rows(st);
    }
  }
  Statement st = conn.prepare(
      "SELECT contact_email, display_name FROM sent_correspondents INDEXED BY idx_sent_corr_owner_updated_cover "
      "WHERE owner_email = ?1 AND (pw_lower(contact_email) LIKE ?2 OR pw_lower(display_name) LIKE ?2) "
      "ORDER BY updated_at DESC LIMIT ?3");
  st.bind(1, key).bind(2, pattern).bind(3, limit);
  return read_rows(st);
}

std::string strip_quotes(std::string_view text) {
  const std::size_t start = text.find_first_not_of('"');
  if (start == std::string_view::npos) return {};
  return std::string(text.substr(start, text.find_last_not_of('"') - start + 1));
}

// One header text's (name, address) pairs, groups flattened.
void collect_pairs(InternetAddressList* list, std::vector<std::pair<std::string, std::string>>& out) {
  if (!list) return;
  const int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    const char* name = internet_address_get_name(address);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      collect_pairs(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out);
    } else if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
      out.emplace_back(name ? name : "", addr ? addr : "");
    }
  }
}

// Line breaks and runs of white space become one blank; ends stripped.
std::string flatten(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

void set_correspondent_clock_for_tests(CorrespondentClock clock) {
  std::lock_guard lock(g_clock_mutex);
  g_clock = std::move(clock);
}

std::int64_t upsert_sent_correspondents(std::string_view owner, const std::vector<CorrespondentRow>& rows) {
  if (rows.empty()) return 0;
  const std::string key = owner_key(owner);
  if (key.empty()) return 0;
  std::vector<CorrespondentRow> kept;
  kept.reserve(rows.size());
  for (const CorrespondentRow& row : rows) {
    std::string email = lower_text(strip_blanks(row.email));
    if (email.empty() || email.find('@') == std::string::npos || email == key) continue;
    kept.push_back({std::move(email), std::string(strip_blanks(row.display_name))});
  }
  if (kept.empty()) return 0;

  Connection conn = open_store();
  const std::string now = now_text();
  conn.begin();
  Statement st = conn.prepare(
      "INSERT INTO sent_correspondents (owner_email, contact_email, display_name, updated_at) "
      "VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(owner_email, contact_email) DO UPDATE SET updated_at = excluded.updated_at, "
      "display_name = CASE WHEN excluded.display_name <> '' THEN excluded.display_name ELSE display_name END");
  for (const CorrespondentRow& row : kept) {
    st.bind(1, key).bind(2, row.email).bind(3, row.display_name).bind(4, now);
    st.run();
    st.reset();
  }
  conn.commit();
  return static_cast<std::int64_t>(kept.size());
}

std::vector<CorrespondentRow> search_sent_correspondents(std::string_view owner, std::string_view query,
                                                         std::int64_t limit) {
  if (limit <= 0) limit = 50;
  return read_owner_rows(owner, query, std::clamp<std::int64_t>(limit, 1, 500));
}

std::vector<CorrespondentRow> list_all_sent_correspondents(std::string_view owner, std::int64_t limit) {
  if (limit <= 0) limit = 50000;
  return read_owner_rows(owner, {}, std::clamp<std::int64_t>(limit, 1, 100000));
}

std::vector<CorrespondentRow> rows_from_headers(const std::vector<std::optional<std::string>>& texts) {
  ensure_gmime_initialized();
  std::vector<CorrespondentRow> rows;
  std::unordered_set<std::string> taken;
  for (const auto& text : texts) {
    if (!text || text->empty()) continue;
    const std::string flat = flatten(*text);
    if (flat.empty()) continue;
    std::vector<std::pair<std::string, std::string>> pairs;
    if (InternetAddressList* list = internet_address_list_parse(nullptr, flat.c_str())) {
      collect_pairs(list, pairs);
      g_object_unref(list);
    }
    for (auto& [name, addr] : pairs) {
      std::string email = lower_text(strip_blanks(addr));
      if (email.empty() || email.find('@') == std::string::npos || taken.count(email)) continue;
      // A rejected address stays untaken: a later occurrence is judged again.
      if (!routers::is_normal_correspondent_contact(email, name)) continue;
      taken.insert(email);
      rows.push_back({std::move(email), strip_quotes(strip_blanks(name))});
    }
  }
  return rows;
}

std::int64_t upsert_from_outgoing_headers(const std::string& /*session_id*/, std::string_view owner,
                                          const std::optional<std::string>& to, const std::optional<std::string>& cc,
                                          const std::optional<std::string>& bcc) {
  return upsert_sent_correspondents(owner, rows_from_headers({to, cc, bcc}));
}

}  // namespace postwarden::db
