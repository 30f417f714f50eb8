// The correspondents store: merging, search, the pre-filter indexes kept in
// step with every write, and the address-list header parser.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "contacts_fixture.h"
#include "db/store.h"
#include "db_correspondents.h"

namespace postwarden::testing {
namespace {

using db::CorrespondentRow;
using Rows = std::vector<CorrespondentRow>;

// Exercises the correspondents store through its public calls: rows are written by upserts,
// outgoing headers or raw SQL, then read back by search and listing. The fixture supplies the
// settings and a clock the tests move by hand, and since results come newest first, tests that
// check order advance it between writes. Search has several ways to an answer (trigram index,
// index of single characters and pairs, time-ordered walk), so queries are chosen to reach each of
// them and must give the same kind of result. Header parsing is checked apart from storage, then
// once together with it.
constexpr const char* kOwner = "owner@x.example";

// Folds ASCII only, like SQLite's built-in lower(), so that a query lowered here fits the LIKE
// statement it is bound into. The cast to unsigned char is needed because std::tolower is
// undefined for negative char values, which UTF-8 bytes can be.
std::string lower_case_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Keeps the order of the rows, so comparing the result with a list also checks the sorting.
std::vector<std::string> emails(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.email);
  return out;
}

class CorrespondentStore : public ContactsFixture {
 protected:
  // Reads the column directly because the rows the store returns are compared by address and name
  // only. Both arguments must be in stored form, that is trimmed and lower case; a row that does
  // not exist gives an empty string.
  std::string updated_at(const std::string& owner, const std::string& email) {
    db::Connection conn = db::get_connection();
    db::Statement st = conn.prepare(
        "SELECT updated_at FROM sent_correspondents WHERE owner_email = ?1 AND contact_email = ?2");
    st.bind(1, owner).bind(2, email);
    return st.step() ? st.text(0) : "";
  }
};

TEST_F(CorrespondentStore, MergeKeepsNamesAndCountsEveryRowWritten) {
  // The owner's own address, in any capitals, is never stored; nothing to
  // write does not even create the store.
  EXPECT_EQ(db::upsert_sent_correspondents("  Owner@X.Example ", {{"OWNER@x.example", "Me"}, {" owner@x.example", ""}}), 0);
  EXPECT_EQ(db::upsert_sent_correspondents("   ", {{"anna@x.example", "Anna"}}), 0);
  EXPECT_EQ(db::upsert_sent_correspondents(kOwner, {}), 0);
  // Has to come before the first upsert that writes, since that one creates the database file.
  EXPECT_FALSE(std::filesystem::exists(settings.db_path));

  // The count is of pairs accepted, not of distinct addresses: both spellings of Anna count, the
  // entry without an at sign and the empty one do not, which makes 2. The second pair has no name
  // and must not wipe out the name from the first.
  EXPECT_EQ(db::upsert_sent_correspondents(
                "OWNER@x.example", {{" Anna@X.example ", "  Anna Berg "}, {"anna@x.example", ""}, {"no-at-sign", "x"}, {"", ""}}),
            2);
  EXPECT_EQ(db::list_all_sent_correspondents(kOwner), (Rows{{"anna@x.example", "Anna Berg"}}));
  EXPECT_EQ(updated_at(kOwner, "anna@x.example"), "2026-03-01 09:00:00");

  // An empty name keeps the stored one and still moves updated_at.
  advance(std::chrono::seconds(65));
  EXPECT_EQ(db::upsert_sent_correspondents(kOwner, {{"anna@x.example", ""}}), 1);
  EXPECT_EQ(db::list_all_sent_correspondents(kOwner), (Rows{{"anna@x.example", "Anna Berg"}}));
  // 65 seconds after 09:00:00 is 09:01:05, so the time moved although the name did not change.
  EXPECT_EQ(updated_at(kOwner, "anna@x.example"), "2026-03-01 09:01:05");

  // A new name replaces it.
  EXPECT_EQ(db::upsert_sent_correspondents(kOwner, {{"anna@x.example", "Anna Lind"}}), 1);
  EXPECT_EQ(db::list_all_sent_correspondents(kOwner), (Rows{{"anna@x.example", "Anna Lind"}}));
}

TEST_F(CorrespondentStore, SearchMatchesLowerCasedAddressesAndNames) {
  const Rows rows = {{"anna.berg@x.example", "Anna Berg"},
                     {"li@z.example", ""},
                     {"oskar@y.example", "ÅSA Öberg"},
                     {"bob@q.example", "Bo\"bby Tables"}};
  // One call per row, a second apart, gives each row its own updated_at; the last one, bob, is
  // therefore first in the results.
  for (const auto& row : rows) {  // oldest first
    db::upsert_sent_correspondents(kOwner, {row});
    advance(std::chrono::seconds(1));
  }
  // Matches "anna" as well, so a search that forgot the owner would return it.
  db::upsert_sent_correspondents("other@x.example", {{"anna@other.example", "Anna Other"}});

  struct Case {
    const char* q;
    std::vector<std::string> expected;  // newest first
  };
  // Queries are trimmed and lower-cased, and % and _ work as wildcards rather than as plain
  // characters. "a%g" finds "åsa öberg" by its last a of "åsa" and the final g. A double quote is
  // ordinary text and must not upset an index query. "zq" and "z%q" find nothing, because z and q
  // both occur among the rows but never in the same one.
  const Case cases[] = {
      {"", {"bob@q.example", "oskar@y.example", "li@z.example", "anna.berg@x.example"}},
      {"  BERG ", {"oskar@y.example", "anna.berg@x.example"}},  // trigram pre-filter
      {"åsa", {"oskar@y.example"}},                             // non-ASCII: walk
      {"ÅSA", {"oskar@y.example"}},
      {"_", {"bob@q.example", "oskar@y.example", "li@z.example", "anna.berg@x.example"}},
      {"%", {"bob@q.example", "oskar@y.example", "li@z.example", "anna.berg@x.example"}},
      {"a%g", {"oskar@y.example", "anna.berg@x.example"}},
      {"l_@", {"li@z.example"}},
      {"o\"b", {"bob@q.example"}},
      {"anna", {"anna.berg@x.example"}},  // the other owner's row stays out
      {"nobody-here", {}},
      {"zq", {}},
      {"z%q", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(emails(db::search_sent_correspondents(kOwner, c.q)), c.expected) << "q=" << c.q;

  EXPECT_EQ(emails(db::search_sent_correspondents(kOwner, "", 2)),
            (std::vector<std::string>{"bob@q.example", "oskar@y.example"}));
  // A limit of 0 does not mean no rows: all four rows of this owner come back.
  EXPECT_EQ(db::search_sent_correspondents(kOwner, "", 0).size(), 4u);
  EXPECT_TRUE(db::search_sent_correspondents("", "").empty());
}

// The search's own matcher against SQLite's LIKE over ASCII texts, for
// queries the trigram index cannot take (short ones and wildcards).
TEST_F(CorrespondentStore, ShortAndWildcardQueriesMatchLikeLike) {
  // One address holds a real percent sign, which a wildcard in the query must also be able to
  // match.
  const Rows rows = {{"anna.berg@x.example", "Anna Berg"}, {"bo@y.example", "BO_X"},   {"li@z.example", ""},
                     {"per.s@mail.example", "Per Sandberg"}, {"a%b@q.example", "100% Ann"}, {"eve@e.example", "Eve E."}};
  // Distinct times leave the ORDER BY below only one possible order, so the two result lists can
  // be compared element by element.
  for (const auto& row : rows) {
    db::upsert_sent_correspondents(kOwner, {row});
    advance(std::chrono::seconds(1));
  }
  // The edge forms matter most: "%%" matches every row, "n%%b" means the same as "n%b", and the
  // long run of underscores matches only a text with at least that many characters.
  const char* queries[] = {"a", "A", "q", "__", "_____________________", "a_n", "an%", "%an", "a%b%c", "b_rg",
                           "e%e", "x_", "@_", "._e", "%%", "0%", "n%%b", "e.", "bo_x", "s%d%g"};
  db::Connection conn = db::get_connection();
  for (const char* q : queries) {
    db::Statement st = conn.prepare(
        "SELECT contact_email FROM sent_correspondents WHERE owner_email = ?1 AND "
        "(lower(contact_email) LIKE ?2 OR lower(display_name) LIKE ?2) ORDER BY updated_at DESC");
    // The query goes in without escaping, so its own % and _ stay wildcards: "b_rg" becomes
    // "%b_rg%". Parameter 2 is bound once and used for both address and name.
    st.bind(1, kOwner).bind(2, "%" + lower_case_ascii(q) + "%");
    std::vector<std::string> expected;
    while (st.step()) expected.push_back(st.text(0));
    // The limit of 500 is far above the six rows, so it can't hide a difference.
    EXPECT_EQ(emails(db::search_sent_correspondents(kOwner, q, 500)), expected) << "q=" << q;
  }
}

// Characters outside ASCII whose lower case holds ASCII letters: the Kelvin
// sign and the capital I with dot.
TEST_F(CorrespondentStore, UnicodeLowerCasingDecidesMatches) {
  // All three rows are written in one call, which is fine here because no query below expects more
  // than one row, so order plays no part.
  db::upsert_sent_correspondents(kOwner, {{"p1@x.example", "\u212Aarl"}, {"p2@x.example", "\u0130pek"},
                                          {"p3@x.example", "\u00D6rjan"}});
  struct Case {
    const char* q;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"ka", {"p1@x.example"}},   {"karl", {"p1@x.example"}},       {"k%l", {"p1@x.example"}},
      {"_arl", {"p1@x.example"}}, {"i", {"p2@x.example"}},          {"\u0130", {"p2@x.example"}},
      {"ip", {}},                 {"\u00F6r", {"p3@x.example"}},   {"\u00D6RJ", {"p3@x.example"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(emails(db::search_sent_correspondents(kOwner, c.q)), c.expected) << "q=" << c.q;
}

// Each name is looked for whole (the trigram index) and by short and
// wildcard forms (the index of single characters and pairs).
TEST_F(CorrespondentStore, SearchFollowsRenamesAndClearing) {
  const std::vector<std::string> anna = {"anna@x.example"};
  const std::vector<std::string> none;
  // Searches afresh on each call, so the same query can be repeated after every write.
  auto found = [](const char* q) { return emails(db::search_sent_correspondents(kOwner, q)); };
  db::upsert_sent_correspondents(kOwner, {{"anna@x.example", "Anna Berg"}});
  for (const char* q : {"berg", "b_rg", "rg", "b%g"}) EXPECT_EQ(found(q), anna) << q;

  db::upsert_sent_correspondents(kOwner, {{"anna@x.example", "Anna Lind"}});
  // The old name must be gone from both indexes; the address contains none of these queries, so a
  // hit could only come from a stale entry.
  for (const char* q : {"berg", "b_rg", "rg", "b%g"}) EXPECT_EQ(found(q), none) << q;
  for (const char* q : {"lind", "l_nd", "nd", "d"}) EXPECT_EQ(found(q), anna) << q;

  // Clearing has to empty the search as well as the table, and the upsert after it must index the
  // very same row again.
  db::clear_local_mail_state();
  for (const char* q : {"lind", "l_nd", "nd"}) EXPECT_EQ(found(q), none) << q;
  db::upsert_sent_correspondents(kOwner, {{"anna@x.example", "Anna Lind"}});
  for (const char* q : {"lind", "l_nd", "nd"}) EXPECT_EQ(found(q), anna) << q;
}

// Rows written by another program (an earlier build, a tool) are found, also
// when written after this build's indexes were made.
TEST_F(CorrespondentStore, RowsWrittenElsewhereAreFound) {
  // Plain SQL bypasses the upsert, so nothing but the database itself can tell the indexes about
  // these writes.
  auto write = [](const char* sql) { db::get_connection().exec(sql); };
  write("INSERT INTO sent_correspondents (owner_email, contact_email, display_name, updated_at) "
        "VALUES ('owner@x.example', 'anna@x.example', 'Anna Berg', '2025-01-01 00:00:00')");
  EXPECT_EQ(emails(db::search_sent_correspondents(kOwner, "berg")), std::vector<std::string>{"anna@x.example"});
  EXPECT_EQ(emails(db::search_sent_correspondents(kOwner, "b_r")), std::vector<std::string>{"anna@x.example"});

  // Comes after the two searches above on purpose: this insert and the update after it change rows
  // at a time when search has already been used.
  write("INSERT INTO sent_correspondents (owner_email, contact_email, display_name, updated_at) "
        "VALUES ('owner@x.example', 'vera@x.example', 'Vera Dahl', '2025-01-02 00:00:00')");
  write("UPDATE sent_correspondents SET display_name = 'Anna Ek' WHERE contact_email = 'anna@x.example'");
  EXPECT_EQ(emails(db::search_sent_correspondents(kOwner, "v")), std::vector<std::string>{"vera@x.example"});
  EXPECT_EQ(emails(db::search_sent_correspondents(kOwner, "ek")), std::vector<std::string>{"anna@x.example"});
  // "b_r" matched only through "Berg", and the update took that name away.
  EXPECT_TRUE(db::search_sent_correspondents(kOwner, "b_r").empty());
  write("DELETE FROM sent_correspondents WHERE contact_email = 'vera@x.example'");
  EXPECT_TRUE(db::search_sent_correspondents(kOwner, "v").empty());
}

TEST_F(CorrespondentStore, BroadQueriesStillHonourTheLimit) {
  // More pre-filter hits than it is worth using: the time-ordered walk answers.
  Rows many;
  // All 2100 rows share the name, so "anna" hits every one of them.
  for (int i = 0; i < 2100; ++i) many.push_back({"person" + std::to_string(i) + "@x.example", "Anna Person"});
  ASSERT_EQ(db::upsert_sent_correspondents(kOwner, many), 2100);
  advance(std::chrono::seconds(1));
  db::upsert_sent_correspondents(kOwner, {{"newest@x.example", "Anna Newest"}});

  // 2101 rows match and 500 are wanted. The newest was written last, so a result cut off before
  // sorting by time could miss it.
  const Rows found = db::search_sent_correspondents(kOwner, "anna", 500);
  ASSERT_EQ(found.size(), 500u);
  EXPECT_EQ(found.front().email, "newest@x.example");
  // Search caps the limit at 500 whatever is asked for, while the full listing returns all 2100 +
  // 1 rows.
  EXPECT_EQ(db::search_sent_correspondents(kOwner, "anna", 100000).size(), 500u);
  EXPECT_EQ(db::list_all_sent_correspondents(kOwner, 100000).size(), 2101u);
  EXPECT_EQ(db::list_all_sent_correspondents(kOwner, 3).size(), 3u);
}

TEST_F(CorrespondentStore, HeaderTextsBecomeRows) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> texts;
    Rows expected;
  };
  // Encoded names are decoded after the header is split at commas, so "Smith=2C_Bob" stays one
  // recipient. A pair turned down for its name does not use up the address, which a later pair may
  // still claim. An accepted pair does, even without a name: here the first one wins, unlike in
  // the store, where a later name replaces an empty one.
  const Case cases[] = {
      {"two lines, quoted name, bare address",
       {"\"Anna Berg\" <Anna@X.example>,\r\n bob@y.example"},
       {{"anna@x.example", "Anna Berg"}, {"bob@y.example", ""}}},
      {"group members", {"Team: a@x.example, B <b@y.example>;"}, {{"a@x.example", ""}, {"b@y.example", "B"}}},
      {"a rejected pair is judged again later",
       {"Weekly Newsletter <anna@x.example>", "Anna <anna@x.example>"},
       {{"anna@x.example", "Anna"}}},
      {"first occurrence wins", {"a@x.example", "A <A@x.example>"}, {{"a@x.example", ""}}},
      {"no-reply dropped", {"noreply@x.example, carl@z.example"}, {{"carl@z.example", ""}}},
      {"encoded name", {"=?UTF-8?B?w4VzYQ==?= <asa@x.example>"}, {{"asa@x.example", "Åsa"}}},
      {"encoded names of two words and with commas",
       {"=?utf-8?B?w4Fsdm8=?= =?utf-8?B?IE3DvGxsZXI=?= <alvo@x.example>, \"=?utf-8?q?Doe=2C_Jane?=\" <jane@x.example>, "
        "=?utf-8?q?Smith=2C_Bob?= <bob@x.example>"},
       {{"alvo@x.example", "Álvo Müller"}, {"jane@x.example", "Doe, Jane"}, {"bob@x.example", "Smith, Bob"}}},
      {"blanks then quotes", {"\"  Anna  \" <anna@x.example>"}, {{"anna@x.example", "Anna"}}},
      {"missing and empty texts", {std::nullopt, "", "  \r\n "}, {}},
      {"unreadable", {"<<<@@>>> ,,, \"unterminated"}, {}},
      {"no at sign", {"undisclosed-recipients:;, someone"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(db::rows_from_headers(c.texts), c.expected) << c.name;
}

TEST_F(CorrespondentStore, OutgoingHeadersStoreEveryRecipientButTheOwner) {
  // Four recipients are given over three headers, and the owner is dropped although the capitals
  // differ, which leaves 3.
  EXPECT_EQ(db::upsert_from_outgoing_headers("sid-1", "Owner@X.example", "Anna <anna@x.example>, Me <OWNER@x.example>",
                                             "bob@y.example", "carl@z.example"),
            3);
  // Compared as a set, since rows from a single call have no time difference to order them by.
  const auto stored = emails(db::list_all_sent_correspondents(kOwner));
  EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()),
            (std::set<std::string>{"anna@x.example", "bob@y.example", "carl@z.example"}));
  EXPECT_EQ(db::upsert_from_outgoing_headers("sid-1", kOwner, std::nullopt, std::nullopt, std::nullopt), 0);
}

}  // namespace
}  // namespace postwarden::testing
