// Gmail sessions with the real keyring and the loopback Google and remote
// administration fakes: creation, restore, refresh paths and their outcomes.

#include <gtest/gtest.h>

#include <thread>

#include "fixture.h"
#include "scoped_env.h"
#include "support/log_capture.h"

namespace postwarden::testing {
namespace {

using gmail::Activation;
using std::chrono::seconds;

// The helpers read the database row and the keyring item directly, past the service, so a test can
// tell what was stored from what the service merely holds in memory.
class GmailSessions : public RemoteFixture {
 protected:
  gmail::GmailService& service() { return gmail::get_gmail_service(); }

  // A missing row gives a null value, so two snapshots can be compared without checking first
  // whether the row exists.
  Json row_data(const std::string& sid) {
    auto row = db::get_auth_session(sid);
    return row ? row->session_data : Json();
  }
  // A missing item gives a null value here as well, while an item that is not JSON throws and
  // fails the test.
  Json secret_item(const std::string& sid) {
    auto lookup = credential_store::system().get(sid);
    return lookup.found() ? Json::parse(lookup.secret) : Json();
  }
  // Negative for a time in the past. The clock moves on between the call under test and this one,
  // so callers compare with a tolerance.
  static seconds from_now(const gmail::TimePoint& t) {
    return std::chrono::duration_cast<seconds>(t - std::chrono::system_clock::now());
  }
};

// The token is thirty seconds past its expiry, so activation itself must refresh. With no client
// secret configured the refresh goes to the admin fake, and the round trip counts prove which
// route was taken.
TEST_F(GmailSessions, ExpiredTokenRefreshedThroughRemoteServiceAndWrittenBack) {
  std::string refresh;
  const auto credentials = google_credentials("ann@example.com", seconds(-30), &refresh);
  const std::string sid = service().create_user_session("ann@example.com", credentials);
  // Leaves the lifetime out of the refresh answer, so the service has to fall back on its own
  // default, checked below as 3600 seconds give or take 60.
  admin->set_omit_expires_in(true);

  auto activation = service().authenticate_user(sid);
  ASSERT_EQ(activation.outcome, Activation::Ok);
  EXPECT_EQ(admin->round_trips("POST /api/mail-oauth/google/refresh"), 1);
  EXPECT_EQ(google->round_trips("POST /token"), 0);  // no client secret here
  const auto fresh = service().credentials(*activation.context);
  EXPECT_NE(fresh.token, credentials.token);
  EXPECT_EQ(fresh.refresh_token, refresh);  // none came back: the old one stays
  ASSERT_TRUE(fresh.expiry);
  EXPECT_NEAR(from_now(*fresh.expiry).count(), 3600, 60);  // no expires_in: one hour

  // The new token is already in the store: a restart restores it.
  EXPECT_EQ(secret_item(sid)["token"], *fresh.token);
  // Clears the service's memory, so the session found next must have been rebuilt from the row and
  // the keyring item.
  apply();
  auto restored = service().get_user_session(sid);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->credentials.token, fresh.token);
  EXPECT_EQ(restored->credentials.refresh_token, refresh);

  // The account's token works against the API and names the account.
  auto again = service().authenticate_user(sid);
  ASSERT_TRUE(again);
  auto profile = service().api_request(*again.context, "GET", "/gmail/v1/users/me/profile");
  EXPECT_EQ(profile.status, 200);
  EXPECT_EQ(Json::parse(profile.body)["emailAddress"], "ann@example.com");
  EXPECT_TRUE(service().ready());
  EXPECT_EQ(service().active_session_id(), sid);
}

// With a client secret in place the service talks to the Google token endpoint itself, and the
// admin fake must see no refresh at all. The fake also hands out a new refresh token, which has to
// replace the old one in memory and in the keyring, since a later refresh depends on it.
TEST_F(GmailSessions, LocalRefreshWithClientSecretTakesRotatedRefreshToken) {
  settings.gmail_client_secret = google->client_secret();
  apply();
  google->set_rotate_refresh_tokens(true);
  std::string refresh;
  auto credentials = google_credentials("bob@example.com", seconds(-5), &refresh);
  // The secret is set on the credentials as well as in the settings, so the stored session carries
  // it too.
  credentials.client_secret = google->client_secret();
  const std::string sid = service().create_user_session("bob@example.com", credentials);

  auto activation = service().authenticate_user(sid);
  ASSERT_EQ(activation.outcome, Activation::Ok);
  EXPECT_EQ(google->round_trips("POST /token"), 1);
  EXPECT_EQ(admin->round_trips("POST /api/mail-oauth/google/refresh"), 0);
  // The last request is the refresh just made, because the count above shows there was exactly
  // one.
  auto sent = google->requests_to("/token").back();
  EXPECT_EQ(sent.params.find("grant_type")->second, "refresh_token");
  const auto fresh = service().credentials(*activation.context);
  EXPECT_NE(fresh.refresh_token, refresh);
  EXPECT_EQ(secret_item(sid)["refresh_token"], *fresh.refresh_token);

  // A wrong client secret is a service fault, not a revoked account.
  settings.gmail_client_secret = "wrong";
  apply();
  auto wrong = google_credentials("bob2@example.com", seconds(-5));
  wrong.client_secret = "wrong";
  const std::string sid2 = service().create_user_session("bob2@example.com", wrong);
  // Unavailable tells the caller to try again later, whereas Refused would mean that the account
  // has to sign in again. A configuration mistake must not be reported as the latter.
  EXPECT_EQ(service().authenticate_user(sid2).outcome, Activation::Unavailable);
}

// One valid account is activated first, then three activations fail for different reasons. Each
// failure must return no context and leave the active session id and email as they were, so a
// failed switch does not sign the user out of the working account.
TEST_F(GmailSessions, RefusalsLeaveThePreviousAccountActive) {
  const std::string first = service().create_user_session("first@example.com",
                                                          google_credentials("first@example.com", seconds(3600)));
  ASSERT_TRUE(service().authenticate_user(first));

  std::string refresh;
  const std::string revoked = service().create_user_session(
      "revoked@example.com", google_credentials("revoked@example.com", seconds(-5), &refresh));
  // Revoked after the session was created, so the stored session still looks complete. The access
  // token is five seconds past its expiry, which forces the refresh that runs into the revocation.
  google->revoke(refresh);
  auto no_refresh = google_credentials("norefresh@example.com", seconds(-5));
  // With an expired access token and no refresh token there is nothing left to obtain a new one
  // with, so the outcome is Refused and not Unavailable.
  no_refresh.refresh_token.reset();
  const std::string stale = service().create_user_session("norefresh@example.com", no_refresh);

  struct Case {
    const char* name;
    std::string sid;
    Activation expected;
  };
  const Case cases[] = {
      {"grant revoked at Google", revoked, Activation::Refused},
      {"expired without refresh token", stale, Activation::Refused},
      {"unknown session", "no-such-session", Activation::Refused},
  };
  // The active account is checked after each case and not just at the end, so the failing case is
  // named.
  for (const auto& c : cases) {
    auto result = service().authenticate_user(c.sid);
    EXPECT_EQ(result.outcome, c.expected) << c.name;
    EXPECT_FALSE(result.context) << c.name;
    EXPECT_EQ(service().active_session_id(), first) << c.name;
    EXPECT_EQ(service().active_user_email(), "first@example.com") << c.name;
  }
}

// Covers two ways for the remote service to fail: it answers with a 503, or nothing listens at
// all. Both must end as Unavailable, and neither may touch the stored session, because the refresh
// token in it is still good for a later attempt.
TEST_F(GmailSessions, UnreachableRemoteServiceIsUnavailableAndChangesNothing) {
  const std::string sid = service().create_user_session("cat@example.com",
                                                        google_credentials("cat@example.com", seconds(-5)));
  // Both snapshots are taken before the first failed attempt, so the comparison at the end covers
  // the two attempts together.
  const Json row_before = row_data(sid);
  const Json item_before = secret_item(sid);
  admin->set_fault("POST /api/mail-oauth/google/refresh", Fault{503, R"({"detail":"maintenance"})"});
  EXPECT_EQ(service().authenticate_user(sid).outcome, Activation::Unavailable);
  // The fault is cleared before the server stops, so the second attempt tests the lost connection
  // and not the 503 again.
  admin->clear_faults();
  admin->stop();
  EXPECT_EQ(service().authenticate_user(sid).outcome, Activation::Unavailable);
  EXPECT_EQ(row_data(sid), row_before);
  EXPECT_EQ(secret_item(sid), item_before);
}

// Checks the split of a session between its two stores: secret values go to the keyring item, the
// rest to the database row. A restore has to join the two again, and a removal has to delete both.
TEST_F(GmailSessions, SecretsLiveOnlyInTheKeyring) {
  auto credentials = google_credentials("dan@example.com", seconds(3600));
  credentials.client_secret = "client-secret-value-xyz";
  credentials.id_token = "id-token-value-xyz";
  const std::string sid = service().create_user_session("dan@example.com", credentials);

  const std::string bytes = database_bytes();
  // Without this check an empty or unreadable file would let the searches below pass without
  // proving anything.
  ASSERT_FALSE(bytes.empty());
  // The raw bytes are searched and not the parsed row, so a secret counts as found in whatever
  // column or leftover page of the file it sits.
  for (const auto& secret : {*credentials.token, *credentials.refresh_token, *credentials.client_secret,
                             *credentials.id_token})
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  const Json data = row_data(sid);
  // The row keeps the credentials twice, as an object and as JSON text, and the secret fields must
  // be missing from both forms.
  for (const char* key : gmail::kSecretFields) {
    EXPECT_FALSE(data["credentials"].contains(key)) << key;
    EXPECT_FALSE(Json::parse(data["credentials_json"].get<std::string>()).contains(key)) << key;
  }
  EXPECT_EQ(secret_item(sid)["refresh_token"], *credentials.refresh_token);

  // After the restart the secrets can come from the keyring item alone, since the row was just
  // shown not to hold them.
  apply();
  auto restored = service().get_user_session(sid);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->credentials.token, credentials.token);
  EXPECT_EQ(restored->credentials.client_secret, credentials.client_secret);
  EXPECT_EQ(restored->user_email, "dan@example.com");

  // Removal takes the row and the item.
  service().remove_user_session(sid);
  EXPECT_FALSE(db::get_auth_session(sid));
  EXPECT_FALSE(credential_store::system().get(sid).found());
}

// The rows are written straight through the database layer, in shapes create_user_session does not
// produce, to pin down what a restore accepts. It must read secrets left in the row, read the text
// form by itself, merge field by field with a keyring item, and find nothing for another provider
// or for a row without credentials.
TEST_F(GmailSessions, LegacyAndForeignRows) {
  // The scopes are one space-separated string here, which the reader must split into two entries.
  // The expiry lies far ahead, so age plays no part in these cases.
  const Json legacy_credentials = {{"token", "legacy-access"},
                                   {"refresh_token", "legacy-refresh"},
                                   {"token_uri", google->token_uri()},
                                   {"scopes", "openid https://www.googleapis.com/auth/gmail.readonly"},
                                   {"expiry", "2099-01-01T00:00:00"}};
  // Secrets still in the row: read with them.
  db::save_auth_session("legacy-1", "gmail", "old@example.com", {{"credentials", legacy_credentials}});
  // Only the JSON text form.
  db::save_auth_session("legacy-2", "gmail", "old2@example.com", {{"credentials_json", legacy_credentials.dump()}});
  // Row and item disagree: the item wins.
  const Json keyring_item = {{"token", "from-keyring"}};
  // The item holds nothing but a token. The result must therefore take "from-keyring" from the
  // item and still keep "legacy-refresh" from the row: the item wins per field and does not
  // replace the whole set.
  db::save_auth_session("legacy-3", "gmail", "old3@example.com", {{"credentials", legacy_credentials}},
                        &keyring_item);
  // A row of another provider. It must not be opened as a Gmail session even though its id is
  // known.
  db::save_auth_session("imap-1", "imap", "imap@example.com", {{"password", "x"}});
  db::save_auth_session("empty-1", "gmail", "empty@example.com", {{"created_at", "2024-01-01T00:00:00"}});

  auto one = service().get_user_session("legacy-1");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->credentials.token, "legacy-access");
  EXPECT_EQ(one->credentials.scopes.size(), 2u);
  auto two = service().get_user_session("legacy-2");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->credentials.refresh_token, "legacy-refresh");
  auto three = service().get_user_session("legacy-3");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->credentials.token, "from-keyring");
  EXPECT_EQ(three->credentials.refresh_token, "legacy-refresh");
  EXPECT_FALSE(service().get_user_session("imap-1"));
  EXPECT_FALSE(service().get_user_session("empty-1"));
}

// A request can still hold the context of an account that has been removed meanwhile. A refresh at
// that point must not bring the deleted row or keyring item back.
TEST_F(GmailSessions, RefreshAfterRemovalWritesNothing) {
  const std::string sid = service().create_user_session("eve@example.com",
                                                        google_credentials("eve@example.com", seconds(3600)));
  auto activation = service().authenticate_user(sid);
  ASSERT_TRUE(activation);
  service().remove_user_session(sid);
  // The request still holding the account asks for a token that is due.
  activation.context->session->credentials.expiry = std::chrono::system_clock::now() + seconds(10);
  // Ten seconds of remaining life count as due, so this call heads for a refresh. It must notice
  // the removal before it contacts the remote service, which the count of 0 below confirms.
  EXPECT_THROW(service().access_token(*activation.context), gmail::GmailServiceError);
  EXPECT_FALSE(db::get_auth_session(sid));
  EXPECT_FALSE(credential_store::system().get(sid).found());
  EXPECT_EQ(admin->round_trips("POST /api/mail-oauth/google/refresh"), 0);
}

// Two different limits apply to a token with thirty seconds left. Activation accepts it because it
// has not expired, while access_token() replaces it because it would run out within a minute,
// possibly in the middle of a request.
TEST_F(GmailSessions, TokenDueWithinAMinuteIsRefreshedBeforeUse) {
  const std::string sid = service().create_user_session("fay@example.com",
                                                        google_credentials("fay@example.com", seconds(30)));
  auto activation = service().authenticate_user(sid);
  ASSERT_TRUE(activation);  // not yet expired: no refresh at activation
  EXPECT_EQ(admin->round_trips("POST /api/mail-oauth/google/refresh"), 0);
  const std::string token = service().access_token(*activation.context);
  EXPECT_EQ(admin->round_trips("POST /api/mail-oauth/google/refresh"), 1);
  // Asks the fake who owns the token, which shows that it was really issued for this account and
  // is not just a different string.
  EXPECT_EQ(google->account_of(token), "fay@example.com");
  // A second call uses the fresh token without another round trip.
  EXPECT_EQ(service().access_token(*activation.context), token);
  EXPECT_EQ(admin->round_trips("POST /api/mail-oauth/google/refresh"), 1);
}

// Eight threads ask for a token that has twenty seconds left and is therefore due. One of them may
// refresh; the others must wait for it and take its result, so there is one round trip and eight
// equal tokens.
TEST_F(GmailSessions, ConcurrentCallsShareOneRefresh) {
  const std::string sid = service().create_user_session("gil@example.com",
                                                        google_credentials("gil@example.com", seconds(20)));
  auto activation = service().authenticate_user(sid);
  ASSERT_TRUE(activation);
  // The delay of 200 ms keeps the first refresh under way while the other threads arrive, and
  // pass_through lets the fake's normal answer follow. Without the delay the threads could run one
  // after another and the test would prove little.
  Fault slow;
  slow.delay = std::chrono::milliseconds(200);
  slow.pass_through = true;
  admin->set_fault("POST /api/mail-oauth/google/refresh", slow);
  std::vector<std::string> tokens(8);
  std::vector<std::thread> threads;
  // Each thread writes to its own element. The vector already has its full size and does not grow,
  // so the pointers stay valid until the joins.
  for (auto& token : tokens)
    threads.emplace_back([&, out = &token] { *out = service().access_token(*activation.context); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(admin->round_trips("POST /api/mail-oauth/google/refresh"), 1);
  for (const auto& token : tokens) EXPECT_EQ(token, tokens.front());
  EXPECT_EQ(google->account_of(tokens.front()), "gil@example.com");
}

// The first session is stored while the keyring still works. With the keyring out of reach,
// creating a session and restoring one must both throw, and the failed creation must leave no row
// behind.
TEST_F(GmailSessions, CredentialStoreFailures) {
  const std::string kept = service().create_user_session("kept@example.com",
                                                         google_credentials("kept@example.com", seconds(3600)));
  apply();  // forget memory: the next lookup restores
  // Both variables are removed because a D-Bus client may look for the session bus under the
  // runtime directory when no address is given.
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);

  try {
    service().create_user_session("new@example.com", google_credentials("new@example.com", seconds(3600)));
    FAIL() << "created a session without a credential store";
  } catch (const credential_store::Unavailable& e) {
    // rfind with position 0 tests for a prefix. The text after it comes from the failing call and
    // is left open.
    EXPECT_EQ(std::string(e.what()).rfind("System credential store unavailable: ", 0), 0u);
  }
  auto rows = db::list_auth_sessions(10);
  ASSERT_EQ(rows.size(), 1u);  // nothing written for the failed creation
  EXPECT_EQ(rows[0].session_id, kept);

  // A restore that cannot read the store fails loudly instead of finding nothing.
  LogCapture log;
  // Returning nothing here would look like an unknown session and could lead a caller to sign the
  // user out, when in fact the keyring is just out of reach.
  EXPECT_THROW(service().get_user_session(kept), credential_store::Unavailable);
  EXPECT_EQ(log.matching("^WARNING:gmail_api_service:Failed to restore Gmail session " + kept +
                         ": System credential store unavailable: ")
                .size(),
            1u);
}

// The session id is still returned, but with neither an access token nor a refresh token there is
// nothing a restore could use. So no row and no item are written, and the log gets one warning.
TEST_F(GmailSessions, CredentialsWithoutAnyTokenAreNotPersisted) {
  gmail::GoogleCredentials empty = google_credentials("tim@example.com", seconds(3600));
  empty.token.reset();
  empty.refresh_token.reset();
  LogCapture log;
  const std::string sid = service().create_user_session("tim@example.com", empty);
  EXPECT_FALSE(db::get_auth_session(sid));
  EXPECT_FALSE(credential_store::system().get(sid).found());
  EXPECT_EQ(log.matching("^WARNING:gmail_api_service:Skipping Gmail session persistence sid=" + sid +
                         " user=tim@example\\.com because credentials are missing$")
                .size(),
            1u);
}

// Uses plain TEST because reading and writing the form needs neither fakes nor keyring. The one
// setting in play is the token address, which fills in for forms that do not name one.
TEST(GmailCredentialsForm, ReadingTable) {
  config::Settings settings;
  settings.google_token_uri = "https://token.example/token";
  config::set_current_for_tests(settings);
  const gmail::OAuthClient client{"cid", ""};
  auto utc = [](const char* text) { return gmail::parse_iso8601_utc(text); };
  struct Case {
    const char* name;
    Json form;
    bool readable;
    std::optional<gmail::TimePoint> expiry;
  };
  const auto base = *utc("2030-05-06T07:08:09");
  // A form is readable as soon as it holds an access token or a refresh token. Expiries end up as
  // UTC: 09:08:09+02:00 is two hours ahead, so it becomes 07:08:09, the same instant as `base`.
  // Text that cannot be parsed drops the expiry but keeps the credentials.
  const Case cases[] = {
      {"empty", Json::object(), false, {}},
      {"no tokens", {{"scopes", "a b"}}, false, {}},
      {"naive expiry is UTC", {{"token", "t"}, {"expiry", "2030-05-06T07:08:09"}}, true, base},
      {"Z expiry", {{"token", "t"}, {"expiry", "2030-05-06T07:08:09Z"}}, true, base},
      {"offset converted", {{"token", "t"}, {"expiry", "2030-05-06T09:08:09+02:00"}}, true, base},
      {"fraction kept", {{"refresh_token", "r"}, {"expiry", "2030-05-06T07:08:09.5"}}, true,
       base + std::chrono::milliseconds(500)},
      {"unparsable expiry", {{"token", "t"}, {"expiry", "next tuesday"}}, true, {}},
  };
  for (const auto& c : cases) {
    auto credentials = gmail::deserialize_credentials(c.form, client);
    ASSERT_EQ(credentials.has_value(), c.readable) << c.name;
    if (!credentials) continue;
    // The forms name no token address, client id or usable scopes, so these values come from the
    // settings, the client and the default sign-in scopes. The client's secret is empty and must
    // come out as unset, not as an empty string.
    EXPECT_EQ(credentials->expiry, c.expiry) << c.name;
    EXPECT_EQ(credentials->token_uri, "https://token.example/token") << c.name;
    EXPECT_EQ(credentials->client_id, "cid") << c.name;
    EXPECT_FALSE(credentials->client_secret) << c.name;
    EXPECT_EQ(credentials->scopes, gmail::gmail_signin_scopes()) << c.name;
  }

  // Leading, trailing and doubled spaces must not produce empty scopes.
  auto scoped = gmail::deserialize_credentials({{"token", "t"}, {"scopes", " openid  x/ "}}, client);
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->scopes, (std::vector<std::string>{"openid", "x/"}));
  EXPECT_TRUE(gmail::has_scope(scoped->scopes, "x"));
  // A trailing slash does not count when scopes are compared: "a/" and "a" fall together, and "c/"
  // comes out as "c", which leaves a, b and c in order of first appearance.
  EXPECT_EQ(gmail::merge_scopes({"a/", "b"}, {"a", "c/"}), (std::vector<std::string>{"a", "b", "c"}));

  // Writing: expiry as naive UTC text, stored values fill the gaps, token never does.
  gmail::GoogleCredentials live;
  live.token = "live-token";
  live.expiry = base;
  // The live credentials have no refresh token, so "stored-r" is carried over. The stored "old"
  // token loses to the live one.
  Json form = gmail::serialize_credentials(live, {{"refresh_token", "stored-r"}, {"token", "old"}}, client);
  EXPECT_EQ(form["expiry"], "2030-05-06T07:08:09");
  EXPECT_EQ(form["refresh_token"], "stored-r");
  EXPECT_EQ(form["token"], "live-token");
  EXPECT_EQ(form["token_uri"], "https://token.example/token");
  // A secret or id token that neither side has is left out of the form instead of being written as
  // an empty or null entry.
  EXPECT_FALSE(form.contains("client_secret"));
  EXPECT_FALSE(form.contains("id_token"));
}

}  // namespace
}  // namespace postwarden::testing
