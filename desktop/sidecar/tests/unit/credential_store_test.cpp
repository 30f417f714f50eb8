// The Secret Service credential store against a real keyring daemon (this
// executable runs inside with-secret-service.sh), and the store's session
// rows together with their items.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "config/config.h"
#include "credential_store/credential_store.h"
#include "db/store.h"
#include "remote_sessions/scoped_env.h"

namespace fs = std::filesystem;
namespace cs = postwarden::credential_store;
namespace db = postwarden::db;

namespace {

using postwarden::testing::ScopedEnv;

// Tests in this fixture use the store directly, without the database. Each gets a new store
// object, but the keyring behind it outlasts the test, so a test has to remove what it puts.
class SecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a fatal check: GoogleTest then skips the test body, which would otherwise use a null
    // `store`.
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run inside with-secret-service.sh";
    store = cs::make_secret_service_store();
  }
  std::shared_ptr<cs::CredentialStore> store;
};

TEST_F(SecretService, PutGetReplaceRemove) {
  // The process id keeps these names apart from items of another run in the same keyring. The
  // first lookup relies on that when it expects NotFound.
  const std::string a = "session-a-" + std::to_string(::getpid());
  const std::string b = "session-b-" + std::to_string(::getpid());
  EXPECT_EQ(store->get(a).status, cs::Lookup::Status::NotFound);

  store->put(a, R"({"password":"p\u00e9 1"})");
  // The second item is the control: replacing and removing the first must leave it alone, which
  // the last lookup checks.
  store->put(b, R"({"password":"other"})");
  cs::Lookup found = store->get(a);
  ASSERT_EQ(found.status, cs::Lookup::Status::Found) << found.error;
  EXPECT_EQ(found.secret, R"({"password":"p\u00e9 1"})");

  store->put(a, R"({"password":"new"})");  // replaces, one item per session
  EXPECT_EQ(store->get(a).secret, R"({"password":"new"})");

  store->remove(a);
  EXPECT_EQ(store->get(a).status, cs::Lookup::Status::NotFound);
  EXPECT_NO_THROW(store->remove(a));  // already gone
  EXPECT_EQ(store->get(b).secret, R"({"password":"other"})");
  store->remove(b);
}

TEST_F(SecretService, NoSessionBusIsUnavailableNeverNotFound) {
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  // D-Bus clients can fall back to a `bus` socket in the runtime directory when no address is set,
  // so this path has to lead nowhere too.
  ScopedEnv no_runtime("XDG_RUNTIME_DIR", "/nonexistent-runtime-dir");
  // The store was made while the bus address was still set, so the missing bus has to be noticed
  // at the call itself.
  cs::Lookup lookup = store->get("any");
  EXPECT_EQ(lookup.status, cs::Lookup::Status::Unavailable);
  // `rfind` with position 0 tries only the start of the text, so a result of 0 means the message
  // begins with this prefix. What follows may vary.
  EXPECT_EQ(lookup.error.rfind("System credential store unavailable: ", 0), 0u) << lookup.error;
  EXPECT_THROW(store->put("any", "{}"), cs::Unavailable);
  EXPECT_THROW(store->remove("any"), cs::Unavailable);
}

// GLib keeps the first bus connection of a process, so the dead-bus case
// runs in a fresh copy of this executable.
TEST(SecretServiceDeadBus, Child) {
  // With a live bus the lookup below would not be Unavailable, so an ordinary run has to skip this
  // test.
  if (!std::getenv("POSTWARDEN_DEAD_BUS_CHILD")) GTEST_SKIP() << "runs only as the child of DeadBusIsUnavailable";
  auto fresh = cs::make_secret_service_store();
  cs::Lookup lookup = fresh->get("any");
  EXPECT_EQ(lookup.status, cs::Lookup::Status::Unavailable);
  EXPECT_EQ(lookup.error.rfind("System credential store unavailable: ", 0), 0u) << lookup.error;
  EXPECT_THROW(fresh->put("any", "{}"), cs::Unavailable);
}

TEST_F(SecretService, DeadBusIsUnavailable) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The variables are set before `execl` because the new image inherits them. `_exit` is reached
  // only if `execl` fails; it ends the copy without running the parent's exit handlers.
  if (pid == 0) {
    ::setenv("POSTWARDEN_DEAD_BUS_CHILD", "1", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus-socket", 1);
    ::execl("/proc/self/exe", "credential_store_child", "--gtest_filter=SecretServiceDeadBus.Child", nullptr);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so the next check would mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (see its output above)";
}

class StoreWithKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/postwarden-keyring-store-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    postwarden::config::Settings settings;
    settings.data_root = root;
    settings.db_path = root / "data" / "db" / "email_client.db";
    postwarden::config::set_current_for_tests(settings);
    db::reset_process_state_for_tests();
    cs::set_system_for_tests(nullptr);  // the real Secret Service
  }
  // Runs even when SetUp failed early; `root` is then empty and nothing is deleted.
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

TEST_F(StoreWithKeyring, SessionSecretsLiveAndDieWithTheirRows) {
  db::init();
  const db::Json secrets = {{"password", "imap-app-password"}};
  db::save_auth_session("k1", "imap", "a@example.test", {{"imap_server", "imap.example.test"}}, &secrets);
  db::save_auth_session("k2", "imap", "b@example.test", db::Json::object(), &secrets);
  ASSERT_TRUE(cs::system().get("k1").found());
  // Compared as parsed JSON, so key order and spacing of the stored text do not matter.
  EXPECT_EQ(db::Json::parse(cs::system().get("k1").secret), secrets);
  // The database file never holds the secret.
  EXPECT_EQ(db::get_auth_session("k1")->session_data.dump().find("imap-app-password"), std::string::npos);

  db::delete_auth_session("k1");
  EXPECT_EQ(cs::system().get("k1").status, cs::Lookup::Status::NotFound);
  EXPECT_TRUE(cs::system().get("k2").found());

  // Nothing names k2 here: clearing everything has to take its item along as well.
  db::clear_local_mail_state();
  EXPECT_EQ(cs::system().get("k2").status, cs::Lookup::Status::NotFound);
}

// A row that cannot be written leaves the items as they were, and deleting a
// session removes its item also when no row is left.
TEST_F(StoreWithKeyring, NoItemOutlivesItsRow) {
  db::init();
  const db::Json first = {{"refresh_token", "first-refresh"}};
  db::save_auth_session("kept", "gmail", "k@example.test", db::Json::object(), &first);
  // The triggers come after "kept" is saved, so that row exists while each later insert or update
  // fails. Deletes still work, which the end of the test needs.
  db::get_connection().exec(
      "CREATE TRIGGER refuse_insert BEFORE INSERT ON auth_sessions BEGIN SELECT RAISE(ABORT, 'database is locked'); END;"
      "CREATE TRIGGER refuse_update BEFORE UPDATE ON auth_sessions BEGIN SELECT RAISE(ABORT, 'database is locked'); END;");

  const db::Json next = {{"refresh_token", "next-refresh"}};
  EXPECT_THROW(db::save_auth_session("new", "gmail", "n@example.test", db::Json::object(), &next), db::Error);
  EXPECT_EQ(cs::system().get("new").status, cs::Lookup::Status::NotFound);
  // The failed save must leave the first token in the keyring, not the next one.
  EXPECT_THROW(db::save_auth_session("kept", "gmail", "k@example.test", db::Json::object(), &next), db::Error);
  ASSERT_TRUE(cs::system().get("kept").found());
  EXPECT_EQ(db::Json::parse(cs::system().get("kept").secret), first);

  // An item whose row is already gone.
  cs::system().put("orphan", R"({"password":"left-behind"})");
  // No row was ever written for this key, so the removal cannot depend on finding one.
  db::delete_auth_session("orphan");
  EXPECT_EQ(cs::system().get("orphan").status, cs::Lookup::Status::NotFound);
  db::delete_auth_session("kept");
  EXPECT_EQ(cs::system().get("kept").status, cs::Lookup::Status::NotFound);
}

}  // namespace
