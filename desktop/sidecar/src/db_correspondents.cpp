#include "db_correspondents.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "db/store.h"
#include "mail_headers.h"
#include "mail_records.h"
#include "routers/correspondent_filter.h"

namespace postwarden::db {
namespace {

using routers::lower_text;
using routers::strip_blanks;

// Pre-filter queries above this many hits are no cheaper than the walk.
constexpr int kIndexHitCap = 2000;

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

// Searches test texts against the lower-cased query as LIKE '%'||q||'%'
// would on the lower-cased texts: "%" any run, "_" any one character.
// Unicode lower-casing (SQLite's own folds ASCII only) is done only for
// texts that need it.
struct MatchSpec {
  std::string query;
  std::string pattern;              // "%" query "%"
  std::vector<std::string> pieces;  // the query between its "%", non-empty
  bool ascii_without_underscore = true;

  explicit MatchSpec(std::string q) : query(std::move(q)), pattern("%" + query + "%") {
    for (char c : query)
      if (c == '_' || static_cast<unsigned char>(c) >= 0x80) ascii_without_underscore = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= query.size(); ++i)
      if (i == query.size() || query[i] == '%') {
        if (i > start) pieces.push_back(query.substr(start, i - start));
        start = i + 1;
      }
  }
};

// Where `piece` ("_" any character, letters lower-case) first ends in ASCII
// `text` at or after `from`, A-Z folded; npos when nowhere. Candidates for a
// literal first character come from memchr, in either case.
std::size_t find_folded(std::string_view text, std::size_t from, std::string_view piece) {
  if (piece.size() > text.size()) return std::string_view::npos;
  const std::size_t last = text.size() - piece.size();
  auto fits_at = [&](std::size_t i) {
    for (std::size_t k = 0; k < piece.size(); ++k) {
      if (piece[k] == '_') continue;
      char c = text[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != piece[k]) return false;
    }
    return true;
  };
  const char first = piece[0];
  if (first == '_') {
    for (std::size_t i = from; i <= last; ++i)
      if (fits_at(i)) return i + piece.size();
    return std::string_view::npos;
  }
  std::size_t best = std::string_view::npos;
  auto scan = [&](char c) {
    std::size_t at = from;
    while (at <= last && at < best) {
      const void* hit = std::memchr(text.data() + at, c, last - at + 1);
      if (!hit) return;
      const std::size_t i = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
      if (i >= best) return;
      if (fits_at(i)) {
        best = i;
        return;
      }
      at = i + 1;
    }
  };
  scan(first);
  if (first >= 'a' && first <= 'z') scan(static_cast<char>(first - 32));
  return best == std::string_view::npos ? best : best + piece.size();
}

bool is_ascii_text(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  return true;
}

// Of all characters outside ASCII only these two lower-case to ASCII
// letters: the Kelvin sign (to "k") and the capital I with dot (to "i" and a
// combining dot).
bool lowers_into_ascii(std::string_view text) {
  return text.find("\xE2\x84\xAA") != std::string_view::npos || text.find("\xC4\xB0") != std::string_view::npos;
}

bool text_matches(const MatchSpec& spec, std::string_view text) {
  // An ASCII query without "_" can only match ASCII letters, folded alike
  // either way, unless lower-casing turns other characters into them.
  if (!is_ascii_text(text) && (!spec.ascii_without_underscore || lowers_into_ascii(text))) {
    const std::string lowered = lower_text(text);
    return sqlite3_strlike(spec.pattern.c_str(), lowered.c_str(), 0) == 0;
  }
  // Leftmost matches of the pieces in turn decide a pattern of this shape.
  std::size_t at = 0;
  for (const std::string& piece : spec.pieces) {
    at = find_folded(text, at, piece);
    if (at == std::string_view::npos) return false;
  }
  return true;
}

// pw_match(query, address, name): the test above in SQL, for the rows the
// trigram index hands over. The parsed query is kept for the statement.
void sql_match(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* spec = static_cast<MatchSpec*>(sqlite3_get_auxdata(ctx, 0));
  if (!spec) {
    const auto* q = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    sqlite3_set_auxdata(ctx, 0, new MatchSpec(q ? q : ""), [](void* p) { delete static_cast<MatchSpec*>(p); });
    spec = static_cast<MatchSpec*>(sqlite3_get_auxdata(ctx, 0));
    if (!spec) {
      sqlite3_result_error_nomem(ctx);
      return;
    }
  }
  bool matched = false;
  for (int i = 1; i <= 2 && !matched; ++i) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
    if (text) matched = text_matches(*spec, text);
  }
  sqlite3_result_int(ctx, matched ? 1 : 0);
}

constexpr const char* kSearchObjects[] = {
    "idx_sent_corr_owner_updated_cover", "sent_correspondents_fts",       "sent_correspondents_fts_ai",
    "sent_correspondents_fts_ad",        "sent_correspondents_fts_au",    "sent_correspondents_grams",
    "sent_correspondents_grams_pending", "sent_correspondents_grams_ai", "sent_correspondents_grams_ad",
    "sent_correspondents_grams_au"};
constexpr int kSearchObjectCount = static_cast<int>(std::size(kSearchObjects));

// The gram index: each row's lower-cased texts with a mark between any two
// characters and at both ends, under the trigram tokenizer, so that one
// character c is the token "\1c\1" and two characters xy the token "x\1y".
// Queries of one or two characters and wildcard queries find their
// candidates there. The index keeps neither the texts nor positions, only
// rowids per token (a query is a conjunction of tokens, a superset that the
// LIKE test narrows). Triggers note each changed row with the texts it was
// indexed under (plain SQL, so every writer of the file keeps them); the
// index itself is brought up to date here. A row's first note since the
// last update holds what the index has for it; later ones are dropped (by
// NOT EXISTS: an outer upsert would override OR IGNORE in a trigger).
constexpr char kGramMark = '\x01';
constexpr const char* kCreateGrams =
    "CREATE VIRTUAL TABLE sent_correspondents_grams USING fts5(grams, tokenize='trigram', detail=none, "
    "content='', columnsize=0)";

void append_grams(std::string& out, std::string_view text) {
  const std::string lowered = lower_text(text);
  out.push_back(kGramMark);
  for (std::size_t i = 0; i < lowered.size();) {
    std::size_t n = 1;
    while (i + n < lowered.size() && (static_cast<unsigned char>(lowered[i + n]) & 0xC0) == 0x80) ++n;
    out.append(lowered, i, n);
    out.push_back(kGramMark);
    i += n;
  }
}

std::string gram_text(std::string_view email, std::string_view name) {
  std::string out;
  out.reserve(2 * (email.size() + name.size()) + 4);
  append_grams(out, email);
  out.push_back('\n');  // tokens across the two texts are never asked for
  append_grams(out, name);
  return out;
}

// The index's MATCH expression for a lower-cased query: every character of
// a literal run of one, every pair of neighbours of a longer run. Nothing
// when the query has no literal character.
std::optional<std::string> gram_match(std::string_view query) {
  std::vector<std::string> chars;
  std::vector<std::string> tokens;
  auto quoted = [](const std::string& token) {
    std::string out = "\"";
    for (char c : token) {
      if (c == '"') out += '"';
      out += c;
    }
    return out + "\"";
  };
  auto flush = [&] {
    if (chars.size() == 1) tokens.push_back(quoted(std::string(1, kGramMark) + chars[0] + kGramMark));
    for (std::size_t i = 0; i + 1 < chars.size(); ++i) tokens.push_back(quoted(chars[i] + kGramMark + chars[i + 1]));
    chars.clear();
  };
  for (std::size_t i = 0; i < query.size();) {
    std::size_t n = 1;
    while (i + n < query.size() && (static_cast<unsigned char>(query[i + n]) & 0xC0) == 0x80) ++n;
    if (query[i] == '%' || query[i] == '_') flush();
    else chars.emplace_back(query.substr(i, n));
    i += n;
  }
  flush();
  if (tokens.empty()) return std::nullopt;
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  std::string expression;
  for (const std::string& token : tokens) expression += (expression.empty() ? "" : " AND ") + token;
  return expression;
}

// From this many changed rows on, when the table holds no more rows than
// that (a first build, a purge), the index is rebuilt instead.
constexpr std::int64_t kGramRebuildAt = 1000;

std::int64_t count_of(Connection& conn, const char* sql) {
  Statement st = conn.prepare(sql);
  st.step();
  return st.integer(0);
}

// Brings the gram index up to the rows noted as changed, inside the
// caller's transaction.
void sync_grams(Connection& conn) {
  const std::int64_t pending = count_of(conn, "SELECT count(*) FROM sent_correspondents_grams_pending");
  if (pending == 0) return;
  if (pending >= kGramRebuildAt && count_of(conn, "SELECT count(*) FROM sent_correspondents") <= pending) {
    conn.exec("DELETE FROM sent_correspondents_grams_pending");
    conn.exec("DROP TABLE sent_correspondents_grams");
    conn.exec(kCreateGrams);
    Statement rows = conn.prepare("SELECT rowid, contact_email, display_name FROM sent_correspondents");
    Statement insert = conn.prepare("INSERT INTO sent_correspondents_grams(rowid, grams) VALUES (?1, ?2)");
    while (rows.step()) {
      insert.bind(1, rows.integer(0)).bind(2, gram_text(rows.text(1), rows.text(2))).run();
      insert.reset();
    }
    return;
  }
  // Without stored texts a row leaves the index by the texts it was added
  // under, which the triggers kept.
  Statement changed = conn.prepare(
      "SELECT p.ref, p.indexed, p.contact_email, p.display_name, c.rowid IS NOT NULL, c.contact_email, "
      "c.display_name FROM sent_correspondents_grams_pending p LEFT JOIN sent_correspondents c ON c.rowid = p.ref");
  Statement remove = conn.prepare(
      "INSERT INTO sent_correspondents_grams(sent_correspondents_grams, rowid, grams) VALUES ('delete', ?1, ?2)");
  Statement insert = conn.prepare("INSERT INTO sent_correspondents_grams(rowid, grams) VALUES (?1, ?2)");
  while (changed.step()) {
    const std::int64_t ref = changed.integer(0);
    if (changed.integer(1)) {
      remove.bind(1, ref).bind(2, gram_text(changed.text(2), changed.text(3))).run();
      remove.reset();
    }
    if (changed.integer(4)) {
      insert.bind(1, ref).bind(2, gram_text(changed.text(5), changed.text(6))).run();
      insert.reset();
    }
  }
  changed.reset();
  conn.exec("DELETE FROM sent_correspondents_grams_pending");
}

// The covering index and the trigram index with the triggers that keep it in
// step; built from the table's rows when the trigram index is new.
void ensure_search_objects(Connection& conn) {
  auto present = [&] {
    std::string sql = "SELECT count(*) FROM sqlite_master WHERE name IN (";
    for (int i = 0; i < kSearchObjectCount; ++i) sql += (i ? ", ?" : "?") + std::to_string(i + 1);
    Statement st = conn.prepare(sql + ")");
    for (int i = 0; i < kSearchObjectCount; ++i) st.bind(i + 1, kSearchObjects[i]);
    st.step();
    return st.integer(0);
  };
  if (present() == kSearchObjectCount) return;
  conn.begin();
  const bool fts_existed =
      count_of(conn, "SELECT count(*) FROM sqlite_master WHERE name = 'sent_correspondents_fts'") > 0;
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
  const bool grams_existed =
      count_of(conn, "SELECT count(*) FROM sqlite_master WHERE name = 'sent_correspondents_grams'") > 0;
  if (!grams_existed) conn.exec(kCreateGrams);
  conn.exec(R"SQL(
CREATE TABLE IF NOT EXISTS sent_correspondents_grams_pending(
    ref INTEGER PRIMARY KEY, indexed INTEGER NOT NULL, contact_email TEXT, display_name TEXT);
CREATE TRIGGER IF NOT EXISTS sent_correspondents_grams_ai AFTER INSERT ON sent_correspondents BEGIN
    INSERT INTO sent_correspondents_grams_pending(ref, indexed) SELECT new.rowid, 0
        WHERE NOT EXISTS (SELECT 1 FROM sent_correspondents_grams_pending WHERE ref = new.rowid);
END;
CREATE TRIGGER IF NOT EXISTS sent_correspondents_grams_ad AFTER DELETE ON sent_correspondents BEGIN
    INSERT INTO sent_correspondents_grams_pending(ref, indexed, contact_email, display_name)
        SELECT old.rowid, 1, old.contact_email, old.display_name
        WHERE NOT EXISTS (SELECT 1 FROM sent_correspondents_grams_pending WHERE ref = old.rowid);
END;
CREATE TRIGGER IF NOT EXISTS sent_correspondents_grams_au AFTER UPDATE ON sent_correspondents
WHEN old.rowid IS NOT new.rowid OR old.contact_email IS NOT new.contact_email
     OR old.display_name IS NOT new.display_name BEGIN
    INSERT INTO sent_correspondents_grams_pending(ref, indexed, contact_email, display_name)
        SELECT old.rowid, 1, old.contact_email, old.display_name
        WHERE NOT EXISTS (SELECT 1 FROM sent_correspondents_grams_pending WHERE ref = old.rowid);
    INSERT INTO sent_correspondents_grams_pending(ref, indexed) SELECT new.rowid, 0
        WHERE NOT EXISTS (SELECT 1 FROM sent_correspondents_grams_pending WHERE ref = new.rowid);
END;
)SQL");
  if (!grams_existed) {
    conn.exec("DELETE FROM sent_correspondents_grams_pending");
    conn.exec("INSERT INTO sent_correspondents_grams_pending(ref, indexed) SELECT rowid, 0 FROM sent_correspondents");
  }
  sync_grams(conn);
  conn.commit();
}

Connection open_store() {
  Connection conn = get_connection();
  const int rc = sqlite3_create_function_v2(conn.handle(), "pw_match", 3,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                            &sql_match, nullptr, nullptr, nullptr);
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

// The owner's matching rows from the candidates of one index's MATCH, or
// nothing when the index hands over too many to be worth it.
std::optional<std::vector<CorrespondentRow>> through_index(Connection& conn, const std::string& index,
                                                           const std::string& match, const std::string& owner,
                                                           const std::string& q, std::int64_t limit) {
  Statement count = conn.prepare("SELECT count(*) FROM (SELECT rowid FROM " + index + " WHERE " + index +
                                 " MATCH ?1 LIMIT ?2)");
  count.bind(1, match).bind(2, kIndexHitCap);
  count.step();
  const std::int64_t hits = count.integer(0);
  if (hits == 0) return std::vector<CorrespondentRow>{};
  if (hits >= kIndexHitCap) return std::nullopt;
  // CROSS JOIN keeps the index's few hits as the outer loop.
  Statement st = conn.prepare("SELECT c.contact_email, c.display_name FROM " + index +
                              " f CROSS JOIN sent_correspondents c ON c.rowid = f.rowid WHERE " + index +
                              " MATCH ?1 AND c.owner_email = ?2 AND pw_match(?3, c.contact_email, c.display_name) "
                              "ORDER BY c.updated_at DESC LIMIT ?4");
  st.bind(1, match).bind(2, owner).bind(3, q).bind(4, limit);
  return read_rows(st);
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
  if (auto phrase = trigram_phrase(q)) {
    if (auto rows = through_index(conn, "sent_correspondents_fts", *phrase, key, q, limit)) return *rows;
  } else if (auto expression = gram_match(q)) {
    // Rows written by others since the last write here are indexed first.
    Statement pending = conn.prepare("SELECT EXISTS (SELECT 1 FROM sent_correspondents_grams_pending)");
    pending.step();
    if (pending.integer(0)) {
      pending.reset();
      conn.begin();
      sync_grams(conn);
      conn.commit();
    }
    if (auto rows = through_index(conn, "sent_correspondents_grams", *expression, key, q, limit)) return *rows;
  }
  // The owner's rows newest first, tested here on the texts in place: the
  // walk's cost is reading the rows, so each row costs as few calls as it can.
  const MatchSpec spec(q);
  sqlite3_stmt* raw = nullptr;
  const char* sql =
      "SELECT contact_email, display_name FROM sent_correspondents INDEXED BY idx_sent_corr_owner_updated_cover "
      "WHERE owner_email = ?1 ORDER BY updated_at DESC";
  if (sqlite3_prepare_v2(conn.handle(), sql, -1, &raw, nullptr) != SQLITE_OK)
    throw Error(sqlite3_errcode(conn.handle()), sqlite3_errmsg(conn.handle()));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(raw, &sqlite3_finalize);
  sqlite3_bind_text(raw, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  std::vector<CorrespondentRow> rows;
  auto column = [raw](int i) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
    return text ? std::string_view(text) : std::string_view("");
  };
  int rc = SQLITE_ROW;
  while (static_cast<std::int64_t>(rows.size()) < limit && (rc = sqlite3_step(raw)) == SQLITE_ROW) {
    const std::string_view email = column(0);
    const std::string_view name = column(1);
    if (text_matches(spec, email) || text_matches(spec, name)) rows.push_back({std::string(email), std::string(name)});
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw Error(rc, sqlite3_errmsg(conn.handle()));
  return rows;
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
  sync_grams(conn);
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
    // Names arrive as quoted text: GMime's own decoding of encoded words loses some.
    const std::string quoted = quote_encoded_words(flat);
    std::vector<std::pair<std::string, std::string>> pairs;
    if (InternetAddressList* list = internet_address_list_parse(nullptr, quoted.c_str())) {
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
