// Connected accounts: the list, switch, removal, purge, logout and restore,
// and which failures keep a persisted session.
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <sstream>

#include "imap_service/imap_service.h"
#include "persisted_sessions.h"
#include "signin_fixture.h"

namespace postwarden::testing {
namespace {

// Password sessions need no server until they are read.
std::string imap_row(const std::string& email, const std::string& provider = "other") {
  // Nothing is expected to listen on port 1 of the loopback address, so reading mail through this
  // session fails while creating it works.
  return get_imap_service().create_session(email, "pw", provider, "127.0.0.1", "127.0.0.1", 1, 1, true);
}

// Sets the time by which the account list is ordered. Rows made moments apart in a test would
// otherwise have no dependable order.
void touch(const std::string& session_id, const std::string& when) {
  db::Connection c = db::get_connection();
  c.exec("UPDATE auth_sessions SET updated_at = '" + when + "' WHERE session_id = '" + session_id + "'");
}

// Takes the address and provider from the stored row, so the claims agree with it. The row must
// exist, since the result of the lookup is used without a check.
std::string token_of(const std::string& session_id) {
  auto row = db::get_auth_session(session_id);
  return session_tokens::create_token(session_id, row->user_email, row->provider);
}

// Two rows count as one mailbox when provider and address agree after case and outer spaces are
// ignored. The first two rows here are such a pair; the same address under yahoo is a mailbox of
// its own.
TEST_F(SigninFixture, AccountListKeepsOneSummaryPerMailbox) {
  const std::string older = imap_row("Dana@Example.test ");
  const std::string newer = imap_row("dana@example.test");
  const std::string other_provider = imap_row("dana@example.test", "yahoo");
  const std::string second = imap_row("eli@example.test");
  // The times set the order apart from the order of creation: second, newer, other_provider,
  // older.
  touch(older, "2026-01-01 10:00:00");
  touch(newer, "2026-01-03 10:00:00");
  touch(other_provider, "2026-01-02 10:00:00");
  touch(second, "2026-01-04 10:00:00");

  struct Case {
    const char* name;
    std::optional<std::string> caller;
    std::vector<std::string> expected;  // ids in answer order
  };
  // In the last case the older row stands in second place although its own time, January 1, lies
  // before other_provider's January 2. The mailbox is placed by its newest row, and the caller
  // only decides which id represents it.
  const std::vector<Case> cases = {
      {"no caller: the newer of the pair", std::nullopt, {second, newer, other_provider}},
      {"caller holds the newer", newer, {second, newer, other_provider}},
      {"caller holds the older: it takes the newer's place", older, {second, older, other_provider}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a caller no header is sent, and the list is still expected to answer 200.
    Reply r = get("/api/sidecar/auth/accounts", c.caller ? bearer(token_of(*c.caller)) : httplib::Headers{});
    ASSERT_EQ(r.status, 200) << r.body;
    std::vector<std::string> ids;
    for (const auto& a : r.json["accounts"]) {
      ids.push_back(a["session_id"]);
      // The caller is tested first, so the optional is read only when it holds an id. Without a
      // caller no account may be marked active.
      EXPECT_EQ(a["is_active"], c.caller && a["session_id"] == *c.caller);
    }
    EXPECT_EQ(ids, c.expected);
    EXPECT_EQ(r.json["active_session_id"], c.caller ? Json(*c.caller) : Json());
  }
}

// The other account goes first, because the caller's token has to stay usable for that removal and
// is spent by removing its own session.
TEST_F(SigninFixture, RemovingOwnOrAnotherAccount) {
  const std::string mine = imap_row("me@example.test");
  const std::string theirs = imap_row("them@example.test");
  const std::string token = token_of(mine);

  Reply missing = del("/api/auth/accounts/nope", bearer(token));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json["detail"], "Inbox session not found");
  EXPECT_EQ(del("/api/auth/accounts/" + theirs).status, 401) << "removal needs a session";

  Reply other = del("/api/auth/accounts/" + theirs, bearer(token));
  ASSERT_EQ(other.status, 200) << other.body;
  // Comparing the whole object also catches an added or missing key.
  EXPECT_EQ(other.json, (Json{{"success", true}, {"removed_session_id", theirs}, {"was_active", false},
                              {"logged_out", false}}));
  // The caller stays signed in after removing another account, so the reply must leave the cookie
  // alone.
  EXPECT_TRUE(other.header("Set-Cookie").empty());
  EXPECT_FALSE(db::get_auth_session(theirs));

  // With log_out set, removing the own account also clears the cookie and blocks automatic
  // restore, beyond deleting the session.
  Reply own = del("/api/sidecar/auth/accounts/" + mine + "?log_out=true", bearer(token));
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.json["was_active"], true);
  EXPECT_EQ(own.json["logged_out"], true);
  // The cleared cookie has a pair of quotes as its value, so the search looks for those and not
  // for a bare equals sign.
  EXPECT_NE(own.header("Set-Cookie").find("session_token=\"\""), std::string::npos) << own.header("Set-Cookie");
  EXPECT_TRUE(persisted_sessions::is_auto_restore_blocked());
  // Asks the service instead of the database, so a copy left in memory would be noticed.
  EXPECT_FALSE(get_imap_service().get_session(mine));
}

TEST_F(SigninFixture, PurgeLogoutAndRestore) {
  const std::string a = imap_row("a@example.test");
  // A key that has nothing to do with sessions shows that the purge empties the stored app state
  // and not just the accounts.
  db::set_app_state("other.key", "x");
  Reply purge = post("/api/auth/purge-local-data");
  ASSERT_EQ(purge.status, 200) << purge.body;
  EXPECT_EQ(purge.json["message"], "Cleared all persisted local mailbox sessions and cache data.");
  EXPECT_FALSE(purge.header("Set-Cookie").empty());
  EXPECT_TRUE(db::list_auth_sessions(10).empty());
  EXPECT_FALSE(db::get_app_state("other.key"));
  EXPECT_TRUE(persisted_sessions::is_auto_restore_blocked()) << "the block is set after the clearing";
  EXPECT_FALSE(get_imap_service().get_session(a));

  // Saved after the purge, so a restorable row exists and the 404 below comes from the block, not
  // from an empty table.
  const std::string b = imap_row("b@example.test");
  Reply blocked = post("/api/auth/restore");
  EXPECT_EQ(blocked.status, 404);
  EXPECT_EQ(blocked.json["detail"], "No persisted auth session available");
  // Under the same block bootstrap reports authenticated as false with a null token, where restore
  // answers 404.
  Reply boot = post("/api/sidecar/auth/bootstrap");
  EXPECT_EQ(boot.json["authenticated"], false);
  EXPECT_TRUE(boot.json["token"].is_null());

  // Lifting the block is the only change before the second attempt, which then finds the same row.
  persisted_sessions::set_auto_restore_blocked(false);
  Reply restored = post("/api/sidecar/auth/restore");
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(restored.json["session_id"], b);
  EXPECT_EQ(restored.json["message"], "Restored persisted session");
  // The cookie has to carry the very token returned in the body, or the browser and the caller
  // would hold different ones.
  EXPECT_NE(restored.header("Set-Cookie").find(restored.json["token"].get<std::string>()), std::string::npos);

  // Logout without any token still blocks restore and drops the cookie.
  Reply out = post("/api/auth/logout");
  EXPECT_EQ(out.json, (Json{{"success", true}, {"message", "Logged out"}}));
  EXPECT_FALSE(out.header("Set-Cookie").empty());
  EXPECT_TRUE(persisted_sessions::is_auto_restore_blocked());
  EXPECT_TRUE(db::get_auth_session(b)) << "nobody was signed in, so nothing was disconnected";

  // With a token the caller's own session goes.
  Reply own = post("/api/auth/logout", Json::object(), bearer(token_of(b)));
  EXPECT_EQ(own.status, 200);
  EXPECT_FALSE(db::get_auth_session(b));
}

TEST_F(SigninFixture, SessionRefreshAndPerAccountRouteRefusals) {
  for (const char* path : {"/api/auth/session"}) EXPECT_EQ(get(path).json["detail"], "Not authenticated");
  EXPECT_EQ(post("/api/auth/refresh").json["detail"], "Not authenticated");
  const std::string id = imap_row("f@example.test");
  const std::string token = token_of(id);
  // Sets what the remote service reports as configured; the two flags come back as
  // gmail_configured and outlook_oauth_configured.
  admin->set_status(true, false);
  Reply anonymous = get("/api/sidecar/auth/status");
  // An anonymous caller gets a normal answer with null identity fields, not a refusal.
  EXPECT_EQ(anonymous.json, (Json{{"gmail_configured", true}, {"outlook_oauth_configured", false},
                                  {"authenticated", false}, {"user_email", nullptr}, {"session_id", nullptr},
                                  {"provider", nullptr}}));
  // Sends the token in the cookie only, so this also shows that the status route accepts it there.
  Reply known = get("/api/sidecar/auth/status", {{"Cookie", "session_token=" + token}});
  EXPECT_EQ(known.json["authenticated"], true);
  EXPECT_EQ(known.json["session_id"], id);
  Reply info = get("/api/auth/session", bearer(token));
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.json["authenticated"], true);
  EXPECT_EQ(info.json["session_id"], id);
  const std::string expires = info.json["expires_at"];
  EXPECT_EQ(expires.find('+'), std::string::npos) << "local time without offset";
  EXPECT_EQ(expires.find('Z'), std::string::npos);
  Reply refreshed = post("/api/auth/refresh", Json::object(), bearer(token));
  ASSERT_EQ(refreshed.status, 200);
  // The new token has to name the same session; a refresh issues another token and does not start
  // another session.
  EXPECT_EQ(session_tokens::verify_token(refreshed.json["token"].get<std::string>())->session_id, id);
  EXPECT_EQ(get("/api/auth/session", bearer(token)).status, 200) << "earlier tokens stay valid";

  // 404 comes before the context check; 400 once the session exists.
  Reply unknown = get("/api/auth/accounts/missing/messages?context_type=thread", bearer(token));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json["detail"], "Inbox session not found");
  Reply thread = get("/api/auth/accounts/" + id + "/messages?context_type=thread", bearer(token));
  EXPECT_EQ(thread.status, 400);
  EXPECT_EQ(thread.json["detail"], "context_type must be 'folder' or 'query'");
  EXPECT_EQ(get("/api/auth/mailbox/messages?context_type=thread").status, 404) << "no such route";
  // On the route for the caller's own mailbox there is no account id to look up, so a wrong
  // context gives 400 at once, an out-of-range page size 422 and a missing token 401.
  EXPECT_EQ(get("/api/mailbox/messages?context_type=thread", bearer(token)).status, 400);
  EXPECT_EQ(get("/api/mailbox/messages?max_results=0", bearer(token)).status, 422);
  EXPECT_EQ(get("/api/mailbox/messages").status, 401);
  // Sent without a token, yet the answer is 422 for the unusable address and not 401, so this
  // route can be used before sign-in.
  EXPECT_EQ(get("/api/auth/mail-autoconfig?email=ab").status, 422);
  EXPECT_EQ(post("/api/auth/switch/missing", Json::object(), bearer(token)).status, 404);

  // A password account whose server is unreachable: the mailbox falls back empty.
  Reply mailbox = get("/api/auth/accounts/" + id + "/mailbox?include_labels=true", bearer(token));
  ASSERT_EQ(mailbox.status, 200) << mailbox.body;
  // The request names no folder or page size, so inbox and 25 are the defaults. A server that
  // cannot be reached yields this empty page with status 200 instead of an error.
  EXPECT_EQ(mailbox.json["mailbox"], (Json{{"folder", "inbox"}, {"max_results", 25}, {"messages", Json::array()},
                                           {"nextPageToken", nullptr}, {"resultSizeEstimate", 0},
                                           {"labels", Json::array()}}));
}

TEST_F(SigninFixture, SessionExpiryCenturiesAheadMatchesTheToken) {
  // 200,000,000 minutes: about 380 years, past what a nanosecond clock holds.
  settings.session_expire_minutes = 200000000;
  // The new lifetime has to be applied before the token is made, since the expiry is fixed into
  // the token at that point.
  apply();
  const std::string token = token_of(imap_row("g@example.test"));
  Reply info = get("/api/auth/session", bearer(token));
  ASSERT_EQ(info.status, 200) << info.body;
  // The text carries no offset, so it is read as local time and turned into epoch seconds to
  // compare with the token. Parsing ends after the seconds and ignores a fraction.
  std::tm local{};
  std::istringstream text(info.json["expires_at"].get<std::string>());
  text >> std::get_time(&local, "%Y-%m-%dT%H:%M:%S");
  ASSERT_FALSE(text.fail()) << info.body;
  // A value of -1 lets mktime work out daylight saving for that date; a fixed 0 could move the
  // result by an hour.
  local.tm_isdst = -1;
  const std::int64_t expires = std::mktime(&local);
  const std::int64_t exp = session_tokens::verify_token(token)->exp;
  // The minute of tolerance absorbs dropped fractions and the time between the steps, while a slip
  // of one hour, or a wrapped clock, still fails. The distance expected is 12,000,000,000 seconds,
  // and 64-bit nanoseconds hold about 9,223,372,036.
  EXPECT_LT(std::llabs(expires - exp), 60) << info.body << " against exp " << exp;
}

// A refresh can fail because the remote service is in trouble or because the grant is gone. The
// first must keep the stored account for a later try, the second must delete it.
TEST_F(SigninFixture, RefreshFailuresDecideWhetherAnAccountIsKept) {
  // Expired access tokens: validation refreshes through the remote service.
  GmailAccount transient = gmail_account("tom@example.com", std::chrono::seconds(-60));
  GmailAccount refused = gmail_account("rae@example.com", std::chrono::seconds(-60));
  const std::string caller = imap_row("caller@example.test");
  // Only this account's grant is revoked, so its refresh is refused for good even when the remote
  // service works.
  google->revoke(gmail::get_gmail_service().get_user_session(refused.session_id)->credentials.refresh_token.value());
  // The transient account is validated first and meets the one failing refresh.
  touch(transient.session_id, "2026-03-01 10:00:00");
  // Newest first gives transient, refused, caller. In another order the single fault would hit the
  // refused account, and both expectations below would turn around.
  touch(refused.session_id, "2026-02-01 10:00:00");
  touch(caller, "2026-01-01 10:00:00");
  // The 502 is served once, for the first refresh. The second refresh reaches the fake's normal
  // handling and meets the revoked grant.
  admin->set_fault("POST /api/mail-oauth/google/refresh", Fault{502, "{\"detail\":\"upstream\"}", false, {}, false, 1});
  apply();  // as after a restart: nothing in memory

  // The transient one is listed (order: newest first), the refused one is gone.
  Reply list = get("/api/auth/accounts");
  ASSERT_EQ(list.status, 200) << list.body;
  // A set is enough because this test asks which accounts are present, not where they stand.
  std::set<std::string> ids;
  for (const auto& a : list.json["accounts"]) ids.insert(a["session_id"]);
  EXPECT_TRUE(ids.count(transient.session_id));
  EXPECT_FALSE(ids.count(refused.session_id));
  EXPECT_TRUE(db::get_auth_session(transient.session_id));
  EXPECT_FALSE(db::get_auth_session(refused.session_id));

  // While the remote service stays down, the account's routes say so and keep it.
  admin->set_fault("POST /api/mail-oauth/google/refresh", Fault{503, "{\"detail\":\"down\"}"});
  // The caller is a password account, so its own session needs no refresh and the 503 can only
  // concern the target.
  Reply sw = post("/api/auth/switch/" + transient.session_id, Json::object(), bearer(token_of(caller)));
  EXPECT_EQ(sw.status, 503) << sw.body;
  EXPECT_TRUE(db::get_auth_session(transient.session_id));
  // Once the fault is gone the same switch succeeds without a new sign-in, so the account was kept
  // in a usable state.
  admin->clear_faults();
  // Leaving the mailbox out keeps the check to the switch itself; the field is then null.
  Reply ok = post("/api/auth/switch/" + transient.session_id + "?include_mailbox=false", Json::object(),
                  bearer(token_of(caller)));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json["message"], "Switched inbox");
  EXPECT_TRUE(ok.json["mailbox"].is_null());
}

TEST_F(SigninFixture, GmailRowWithoutCredentialsIsDropped) {
  // Written straight to the database because the row has to lack the credentials that a normal
  // sign-in stores.
  db::save_auth_session("bare-gmail", "gmail", "g@example.com", Json{{"created_at", "2026-01-01T00:00:00"}});
  const std::string caller = imap_row("c@example.test");
  // With no credentials there is nothing a later try could use, so the row is deleted and the
  // answer is the same 404 as for an unknown id, unlike the 503 for a remote service that is down.
  Reply sw = post("/api/auth/switch/bare-gmail", Json::object(), bearer(token_of(caller)));
  EXPECT_EQ(sw.status, 404);
  EXPECT_EQ(sw.json["detail"], "Inbox session not found");
  EXPECT_FALSE(db::get_auth_session("bare-gmail"));
}

}  // namespace
}  // namespace postwarden::testing
