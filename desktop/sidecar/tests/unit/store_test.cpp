// The SQLite store on a temp data root: schema, log lines, session order,
// invalid rows, clearing, app state, lock waits, and the credential-store
// items that go with session rows.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "config/config.h"
#include "credential_store/credential_store.h"
#include "db/store.h"
#include "support/log_capture.h"
#include "support/memory_credential_store.h"

namespace fs = std::filesystem;
namespace db = postwarden::db;
using postwarden::testing::LogCapture;
using postwarden::testing::MemoryCredentialStore;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

// Fixture that gives each test its own data root under /tmp and an in-memory credential store, so
// rows and items from one test never reach the next. The db functions take no path: they find the
// file through the process-wide settings that SetUp installs, so two of these tests cannot share a
// process at the same time. Several tests save or read without calling init() first and rely on
// the store preparing the schema on first use.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so this must be a writable array,
    // not a pointer to a literal.
    char pattern[] = "/tmp/postwarden-store-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    postwarden::config::Settings settings;
    settings.data_root = root;
    // The folders data/db do not exist yet, which leaves their creation to the store. Keeping them
    // below root lets TearDown remove everything with one call.
    settings.db_path = root / "data" / "db" / "email_client.db";
    postwarden::config::set_current_for_tests(settings);
    // Drops what an earlier test in this process left in the db module, so the first use here
    // behaves as in a new process.
    db::reset_process_state_for_tests();
    items = std::make_shared<MemoryCredentialStore>();
    postwarden::credential_store::set_system_for_tests(items);
  }
  void TearDown() override {
    // An on_put hook may capture locals of a test body that has ended by now, so the store leaves
    // the system slot before anything else can reach it.
    postwarden::credential_store::set_system_for_tests(nullptr);
    fs::remove_all(root);
  }

  // Raw SQL for seeding rows the service itself would never write.
  void sql(const std::string& statement) { db::get_connection().exec(statement); }

  // Keeps the order of the input, so callers can check sorting with ElementsAre.
  std::vector<std::string> ids(const std::vector<db::PersistedSession>& sessions) {
    std::vector<std::string> out;
    for (const auto& s : sessions) out.push_back(s.session_id);
    return out;
  }

  fs::path root;
  // Shared with the code under test through the system slot: a test can read items and calls here,
  // or set unavailable and on_put, and affect the next db call. Items are keyed by session id.
  std::shared_ptr<MemoryCredentialStore> items;
};

TEST_F(Store, FreshInitCreatesTheFolderAndLogsItsState) {
  LogCapture log;
  db::init();
  const std::string path = db::db_path().string();
  // ElementsAre pins these four lines and their order, so one more log line in init() fails the
  // test. The metadata is unavailable because the file does not exist before init.
  EXPECT_THAT(log.lines(),
              ElementsAre("INFO:db:No database file yet at " + path + "; schema will be created on init()",
                          "INFO:db:Initializing database at " + path + "...",
                          "INFO:db:Database file metadata unavailable for " + path + " before init",
                          "INFO:db:Database ready at " + path + " with 0 persisted auth sessions: []"));
  EXPECT_TRUE(fs::is_directory(root / "data" / "db"));

  // The next process finds the file.
  db::save_auth_session("s1", "imap", "a@example.test", {{"k", 1}});
  // Stands in for a restart: the file stays on disk and only the in-process state goes.
  db::reset_process_state_for_tests();
  log.clear();
  db::init();
  auto lines = log.lines();
  // ASSERT stops the test here, since the indexes up to 3 below would otherwise read past the end.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("INFO:db:Using existing sidecar database file path=" + path + " size="));
  EXPECT_THAT(lines[2], ::testing::StartsWith("INFO:db:Database file metadata path=" + path + " size="));
  // MatchesRegex must match the whole line. The time is the current one, so only its characters
  // are checked.
  EXPECT_THAT(lines[3], ::testing::MatchesRegex(
                            "INFO:db:Database ready at .* with 1 persisted auth sessions: \\[\\{'session_id': 's1', "
                            "'provider': 'imap', 'user_email': 'a@example.test', 'updated_at': '[-0-9 :]+'\\}\\]"));
}

// Compares each table as one string, so a column that is added, moved, retyped or given another
// default fails the test.
TEST_F(Store, SchemaMatchesTheFileFormat) {
  db::init();
  auto conn = db::get_connection();
  auto columns = [&](const std::string& table) {
    std::string out;
    auto st = conn.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1) ORDER BY cid");
    st.bind(1, table);
    while (st.step()) {
      // pk is the column's place in the primary key counted from 1, or 0 outside it, so a
      // two-column key gives PK1 and PK2. The default comes back as SQL text, so a string keeps
      // its quotes: currency reads "currency TEXT NOT NULL DEFAULT 'usd'; ".
      out += st.text(0) + " " + st.text(1) + (st.integer(2) ? " NOT NULL" : "") +
             (st.is_null(3) ? "" : " DEFAULT " + st.text(3)) + (st.integer(4) ? " PK" + std::to_string(st.integer(4)) : "") +
             "; ";
    }
    return out;
  };
  const std::string ts = "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP; updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP; ";
  EXPECT_EQ(columns("email_cache"),
            "id TEXT PK1; user_email TEXT NOT NULL; thread_id TEXT; subject TEXT; sender TEXT; recipient TEXT; "
            "date_received TEXT; body_text TEXT; body_html TEXT; labels TEXT; is_unread BOOLEAN DEFAULT 1; "
            "is_starred BOOLEAN DEFAULT 0; has_attachments BOOLEAN DEFAULT 0; " + ts);
  EXPECT_EQ(columns("user_settings"),
            "user_email TEXT PK1; oauth_token TEXT; refresh_token TEXT; token_expires_at TIMESTAMP; "
            "settings_json TEXT; " + ts);
  EXPECT_EQ(columns("auth_sessions"),
            "session_id TEXT PK1; provider TEXT NOT NULL; user_email TEXT NOT NULL; session_json TEXT NOT NULL; " + ts);
  EXPECT_EQ(columns("app_state"), "key TEXT PK1; value_json TEXT NOT NULL; " + ts);
  EXPECT_EQ(columns("attachment_analyses"),
            "user_email TEXT NOT NULL PK1; attachment_hash TEXT NOT NULL PK2; filename TEXT NOT NULL; "
            "mime_type TEXT NOT NULL; description TEXT NOT NULL; summary TEXT NOT NULL; transcript TEXT NOT NULL; "
            "model_name TEXT NOT NULL; " + ts);
  EXPECT_EQ(columns("donation_payments"),
            "checkout_session_id TEXT PK1; user_email TEXT NOT NULL; polar_customer_id TEXT; polar_order_id TEXT; "
            "amount_cents INTEGER NOT NULL; currency TEXT NOT NULL DEFAULT 'usd'; status TEXT NOT NULL; " + ts);
  // This table has no created_at, so the shared ts suffix does not fit.
  EXPECT_EQ(columns("sent_correspondents"),
            "owner_email TEXT NOT NULL PK1; contact_email TEXT NOT NULL PK2; display_name TEXT NOT NULL DEFAULT ''; "
            "updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP; ");

  std::vector<std::string> order;
  // The filter leaves out the indexes SQLite makes itself for primary keys. Ordering by rowid
  // shows creation order, so sent_correspondents is expected after the earlier tables' indexes.
  auto st = conn.prepare("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid");
  while (st.step()) order.push_back(st.text(0));
  EXPECT_THAT(order, ElementsAre("email_cache", "user_settings", "auth_sessions", "app_state", "attachment_analyses",
                                 "donation_payments", "idx_cache_user", "idx_cache_date", "idx_cache_labels",
                                 "idx_auth_user", "idx_donations_user", "idx_attachment_analyses_user",
                                 "sent_correspondents", "idx_sent_corr_owner_updated"));
}

TEST_F(Store, SavingAgainKeepsCreatedAtAndMovesUpdatedAt) {
  db::save_auth_session("s1", "gmail", "old@example.test", {{"v", 1}});
  // CURRENT_TIMESTAMP counts whole seconds, so two quick saves could carry equal times. Backdating
  // the row makes the change of updated_at visible.
  sql("UPDATE auth_sessions SET created_at = '2020-01-02 03:04:05', updated_at = '2020-01-02 03:04:05'");
  LogCapture log;
  db::save_auth_session("s1", "imap", "new@example.test", {{"v", 2}, {"credentials", {{"refresh_token", "r"}, {"expiry", "2030-01-01T00:00:00"}}}});
  auto s = db::get_auth_session("s1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->created_at, "2020-01-02 03:04:05");
  EXPECT_NE(s->updated_at, "2020-01-02 03:04:05");
  EXPECT_EQ(s->provider, "imap");
  EXPECT_EQ(s->user_email, "new@example.test");
  EXPECT_EQ(s->session_data["v"], 2);
  EXPECT_EQ(db::list_auth_sessions().size(), 1u);
  const std::string path = db::db_path().string();
  EXPECT_THAT(log.lines(), ::testing::IsSupersetOf(
                               {"INFO:db:Persisting auth session sid=s1 provider=imap user=new@example.test db=" + path +
                                    " has_refresh_token=True expiry=2030-01-01T00:00:00",
                                "INFO:db:Persisted auth session sid=s1 provider=imap user=new@example.test db=" + path +
                                    " rowcount=1 total_sessions=1"}));
  // The token is the single letter r, too common to search for alone, so the check looks for it as
  // the value of a logged field.
  for (const auto& line : log.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("=r ")));
}

TEST_F(Store, SessionOrderNewestFirstWithTiesByCreatedAtAndUnreadableLast) {
  db::init();
  // id, created_at, updated_at
  const char* rows[][3] = {
      {"garbage", "2024-01-01 00:00:00", "not a date"},
      {"tie-old", "2024-01-01 00:00:00", "2024-06-01 12:00:00"},
      {"newest", "2024-01-01 00:00:00", "2024-07-01 00:00:00"},
      {"tie-new", "2024-03-01 00:00:00", "2024-06-01 12:00:00"},
      {"iso", "2024-01-01 00:00:00", "2024-06-15T08:00:00"},
  };
  auto conn = db::get_connection();
  for (auto& r : rows) {
    // VALUES without column names depends on the table's column order: id, provider, user, JSON,
    // created_at, updated_at.
    conn.prepare("INSERT INTO auth_sessions VALUES (?1, 'imap', 'u@example.test', '{}', ?2, ?3)")
        .bind(1, r[0])
        .bind(2, r[1])
        .bind(3, r[2])
        .run();
  }
  // Compared as plain text, "not a date" would come first in descending order, because n sorts
  // after 2. Expecting it last requires the value to be treated as a date. The two ties share
  // updated_at, so the later created_at, March before January, decides.
  EXPECT_THAT(ids(db::list_auth_sessions()), ElementsAre("newest", "iso", "tie-new", "tie-old", "garbage"));
  // The limit cuts the sorted list, not the rows in insertion order, where "garbage" came first.
  EXPECT_THAT(ids(db::list_auth_sessions(3)), ElementsAre("newest", "iso", "tie-new"));
}

TEST_F(Store, InvalidJsonRowIsInvisibleButCountedAndCleared) {
  db::save_auth_session("good", "imap", "g@example.test", {{"a", 1}});
  // The 2030 date puts this row ahead of "good", so it takes one of the two places in the limited
  // list below.
  sql("INSERT INTO auth_sessions VALUES ('bad', 'gmail', 'b@example.test', '{not json', "
      "'2030-01-01 00:00:00', '2030-01-01 00:00:00')");
  sql("INSERT INTO auth_sessions VALUES ('empty', 'imap', 'e@example.test', '', "
      "'2000-01-01 00:00:00', '2000-01-01 00:00:00')");
  LogCapture log;
  EXPECT_FALSE(db::get_auth_session("bad"));
  // Empty text counts as an empty object, unlike malformed JSON, which hides the row.
  ASSERT_TRUE(db::get_auth_session("empty"));
  EXPECT_EQ(db::get_auth_session("empty")->session_data, db::Json::object());
  // The limit is applied before invalid rows are skipped.
  EXPECT_THAT(ids(db::list_auth_sessions(2)), ElementsAre("good"));
  // One warning comes from the direct read and one from the list, which took "bad" and "good" and
  // then dropped "bad".
  EXPECT_EQ(log.matching("^WARNING:db:Invalid JSON for persisted session bad$").size(), 2u);

  log.clear();
  db::reset_process_state_for_tests();
  db::init();
  EXPECT_EQ(log.matching("with 3 persisted auth sessions: \\[\\{'session_id': 'bad'").size(), 1u);

  db::clear_local_mail_state();
  EXPECT_TRUE(db::list_auth_sessions().empty());
  EXPECT_EQ(log.matching("^INFO:db:Cleared local mail state db=.* sessions=3 cache_rows=0 user_settings=0 "
                         "correspondents=0$")
                .size(),
            1u);
  // Items are removed by row id, so a row whose JSON cannot be read still has its item removed.
  // The order of removal is left open.
  EXPECT_THAT(items->calls, ::testing::UnorderedElementsAre("remove good", "remove bad", "remove empty"));
}

TEST_F(Store, ClearLocalMailStateKeepsAnalysesAndDonations) {
  db::save_auth_session("s1", "imap", "a@example.test", db::Json::object());
  db::set_app_state("auth.auto_restore_blocked", true);
  db::save_attachment_analysis("a@example.test", "hash", "f.png", "image/png", "d", "s", "t", "m");
  db::record_donation_payment("cs_1", "a@example.test", std::nullopt, "ord", 500, "usd", "paid");
  sql("INSERT INTO email_cache (id, user_email) VALUES ('m1', 'a@example.test')");
  sql("INSERT INTO user_settings (user_email) VALUES ('a@example.test')");
  sql("INSERT INTO sent_correspondents (owner_email, contact_email) VALUES ('a@example.test', 'b@example.test')");

  db::clear_local_mail_state();

  auto conn = db::get_connection();
  // A table name cannot be a bound parameter, so it is joined into the statement; the callers
  // below pass literals.
  auto count = [&](const char* table) {
    auto st = conn.prepare(std::string("SELECT COUNT(*) FROM ") + table);
    st.step();
    return st.integer(0);
  };
  for (const char* emptied : {"auth_sessions", "email_cache", "user_settings", "sent_correspondents", "app_state"})
    EXPECT_EQ(count(emptied), 0) << emptied;
  EXPECT_EQ(count("attachment_analyses"), 1);
  EXPECT_EQ(count("donation_payments"), 1);
  EXPECT_FALSE(db::get_app_state("auth.auto_restore_blocked"));
  EXPECT_THAT(items->calls, ElementsAre("remove s1"));
}

TEST_F(Store, AppState) {
  EXPECT_FALSE(db::get_app_state("missing"));
  EXPECT_EQ(db::get_app_state("missing", "fallback"), "fallback");
  db::set_app_state("auth.auto_restore_blocked", true);
  EXPECT_EQ(db::get_app_state("auth.auto_restore_blocked"), db::Json(true));
  // Replaces a boolean with an object under the same key, so the type may change between writes.
  db::set_app_state("auth.auto_restore_blocked", {{"nested", {1, 2}}});
  EXPECT_EQ(db::get_app_state("auth.auto_restore_blocked")->at("nested"), db::Json({1, 2}));

  sql("INSERT INTO app_state (key, value_json) VALUES ('broken', '{oops')");
  LogCapture log;
  // A value that cannot be parsed gives the caller's default and a warning, not an exception.
  EXPECT_EQ(db::get_app_state("broken", 7), 7);
  EXPECT_THAT(log.lines(), ElementsAre("WARNING:db:Invalid JSON for app state key=broken"));

  log.clear();
  db::delete_app_state("auth.auto_restore_blocked");
  db::delete_app_state("auth.auto_restore_blocked");
  EXPECT_FALSE(db::get_app_state("auth.auto_restore_blocked"));
  // One line per delete: the second finds no row, logs rowcount=0 and raises no error.
  EXPECT_THAT(log.lines(), ElementsAre(HasSubstr("Deleted app state key=auth.auto_restore_blocked db=") ,
                                       HasSubstr("rowcount=0")));
}

TEST_F(Store, ValuesTravelAsBoundParameters) {
  // Quotes and SQL in values are stored as text, not run.
  const std::string tricky = "x'); DROP TABLE auth_sessions; --";
  // Spliced into a statement, the quote and bracket would end the INSERT early and the rest would
  // drop the table. Reading the row back below shows that the table survived.
  db::save_auth_session(tricky, "imap", "o'brien@example.test", {{"q", "\"'"}});
  auto s = db::get_auth_session(tricky);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->user_email, "o'brien@example.test");
  db::clear_cache(tricky);
  db::delete_auth_session(tricky);
  EXPECT_FALSE(db::get_auth_session(tricky));
}

TEST_F(Store, CacheClearingByUser) {
  db::init();
  sql("INSERT INTO email_cache (id, user_email) VALUES ('1', 'a@example.test'), ('2', 'b@example.test'), "
      "('3', 'b@example.test')");
  // Opens a new connection for each count, so it sees what clear_cache committed.
  auto count = [&] {
    auto conn = db::get_connection();
    auto st = conn.prepare("SELECT COUNT(*) FROM email_cache");
    st.step();
    return st.integer(0);
  };
  db::clear_cache("a@example.test");
  EXPECT_EQ(count(), 2);
  // An empty user means everyone: the first call removed one of three rows, and this one removes
  // the other two.
  db::clear_cache("");
  EXPECT_EQ(count(), 0);
}

TEST_F(Store, UpsertsOfAnalysesAndDonationsReplaceTheOtherColumns) {
  db::save_attachment_analysis("a@example.test", "h", "f1", "image/png", "d1", "s1", "t1", "m1");
  db::save_attachment_analysis("a@example.test", "h", "f2", "application/pdf", "d2", "s2", "t2", "m2");
  auto a = db::get_attachment_analysis("a@example.test", "h");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->filename, "f2");
  EXPECT_EQ(a->mime_type, "application/pdf");
  EXPECT_EQ(a->model_name, "m2");
  // The key is user and hash together, so another user's lookup of the same hash finds nothing.
  EXPECT_FALSE(db::get_attachment_analysis("b@example.test", "h"));

  db::record_donation_payment("cs", "a@example.test", "cust", std::nullopt, 100, "eur", "pending");
  db::record_donation_payment("cs", "a@example.test", std::nullopt, "ord", 250, "usd", "paid");
  auto conn = db::get_connection();
  // COUNT(*) folds the table into one result row, and SQLite fills the plain columns from the
  // single stored row.
  auto st = conn.prepare("SELECT polar_customer_id, polar_order_id, amount_cents, status, COUNT(*) FROM donation_payments");
  ASSERT_TRUE(st.step());
  // The second call passed no customer id, and the stored "cust" is gone: an upsert overwrites
  // with null instead of keeping the old value.
  EXPECT_TRUE(st.is_null(0));
  EXPECT_EQ(st.text(1), "ord");
  EXPECT_EQ(st.integer(2), 250);
  EXPECT_EQ(st.text(3), "paid");
  EXPECT_EQ(st.integer(4), 1);
}

TEST_F(Store, SecretsAreWrittenBeforeTheRowAndRemovedAfterIt) {
  // When put runs, the row must not exist yet.
  bool row_existed_at_put = true;
  // Runs inside save_auth_session and looks through its own connection, so it sees only committed
  // rows. The flag starts true, so a hook that never runs also fails the test. With this order, a
  // stop between the two steps leaves an item without a row, not a row without its secrets.
  items->on_put = [&](const std::string& id) {
    auto conn = postwarden::db::Connection(db::db_path());
    auto st = conn.prepare("SELECT COUNT(*) FROM auth_sessions WHERE session_id = ?1");
    st.bind(1, id);
    st.step();
    row_existed_at_put = st.integer(0) != 0;
  };
  db::init();
  const db::Json secrets = {{"credentials", {{"refresh_token", "rt"}}}};
  db::save_auth_session("s1", "gmail", "a@example.test", {{"credentials", {{"client_id", "c"}}}}, &secrets);
  EXPECT_FALSE(row_existed_at_put);
  EXPECT_EQ(db::Json::parse(items->items.at("s1")), secrets);
  // The secrets go in through a separate argument, and the row must not contain the token anywhere
  // in its JSON.
  EXPECT_EQ(db::get_auth_session("s1")->session_data.dump().find("rt"), std::string::npos);

  db::delete_auth_session("s1");
  EXPECT_FALSE(db::get_auth_session("s1"));
  EXPECT_FALSE(items->items.count("s1"));
  // Deleting a missing session is no error; an item left without a row still goes.
  items->calls.clear();
  // Puts the item in directly, without a save, to get one that has no row.
  items->items["s1"] = R"({"password":"left-behind"})";
  EXPECT_NO_THROW(db::delete_auth_session("s1"));
  EXPECT_FALSE(items->items.count("s1"));
}

TEST_F(Store, UnavailableCredentialStoreFailsClearlyAndWritesNoRow) {
  db::init();
  items->unavailable = true;
  const db::Json secrets = {{"password", "pw"}};
  // A try block instead of EXPECT_THROW, because the message is compared too.
  try {
    db::save_auth_session("s1", "imap", "a@example.test", db::Json::object(), &secrets);
    FAIL() << "save must fail";
  } catch (const postwarden::credential_store::Unavailable& e) {
    EXPECT_STREQ(e.what(), "System credential store unavailable: test store is locked");
  }
  EXPECT_FALSE(db::get_auth_session("s1"));

  // Removing after the row is gone still reports the failure.
  items->unavailable = false;
  db::save_auth_session("s2", "imap", "a@example.test", db::Json::object(), &secrets);
  items->unavailable = true;
  // The row is deleted before the item, so the caller gets the exception although the session is
  // already gone. A later delete of the same id is still valid, as the test above shows for a
  // missing row.
  EXPECT_THROW(db::delete_auth_session("s2"), postwarden::credential_store::Unavailable);
  items->unavailable = false;
  EXPECT_FALSE(db::get_auth_session("s2"));
}

TEST_F(Store, WriterWaitsForAnotherConnectionsLock) {
  db::init();
  auto holder = db::get_connection();
  holder.begin();  // holds the write lock
  holder.exec("INSERT INTO app_state (key, value_json) VALUES ('held', '1')");

  // launch::async forces a real thread; a deferred task would run only at get() and never compete
  // for the lock.
  auto writer = std::async(std::launch::async, [] { db::set_app_state("waiting", 2); });
  // Still waiting while the lock is held (a writer without a busy wait fails at once).
  EXPECT_EQ(writer.wait_for(300ms), std::future_status::timeout);
  holder.commit();
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  // get() rethrows whatever the writer threw, so a lock error would surface here.
  EXPECT_NO_THROW(writer.get());
  EXPECT_EQ(db::get_app_state("waiting"), db::Json(2));
  EXPECT_EQ(db::get_app_state("held"), db::Json(1));
}

TEST_F(Store, DatabasePathThatIsAFolderFailsInit) {
  // Creates the last path component as a folder too, so SQLite has no file it could open there.
  fs::create_directories(db::db_path());
  LogCapture log;
  EXPECT_THROW(db::init(), db::Error);
}

}  // namespace
