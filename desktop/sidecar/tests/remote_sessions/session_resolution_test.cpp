// Session resolution through the HTTP frame: probe routes mounted only in
// this test answer the resolved account and make a call to the provider
// fake with the request's own account context.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture.h"
#include "http/frame.h"
#include "routers/dependencies.h"
#include "scoped_env.h"
#include "session_tokens.h"

namespace postwarden::testing {
namespace {

using std::chrono::seconds;
namespace st = session_tokens;

// Runs a real HTTP server on loopback and checks which account a request resolves to from its
// bearer header or its cookie. Setup mounts three probe routes that hand the request to the router
// dependencies; two of them then call the provider fake with the resolved account, so the answer
// shows whose credentials were used. Tests make sessions through the services or directly in the
// database, sign tokens that name them, and send requests over HTTP. The base fixture has to be
// set up before the server starts, and the server stops before that fixture is torn down.
class SessionResolution : public RemoteFixture {
 protected:
  void SetUp() override {
    RemoteFixture::SetUp();
    http::FrameOptions options;
    options.bind_host = "127.0.0.1";
    // Port 0 lets the system pick a free port, so clients have to ask frame->port() for the real
    // one after the start.
    options.port = 0;
    frame = std::make_unique<http::Frame>(options);
    auto probe = frame->router().group("/api/_probe");
    probe.get("/auth", [](const http::Request& request) {
      routers::ResolvedSession session = routers::require_auth(request);
      // Stays null when the session has neither a Gmail nor a Graph context, as with IMAP, which
      // shows that no provider was called.
      Json account = nullptr;
      if (session.gmail) {
        // The address comes from the provider's reply to this request's own credentials, not from
        // the token, so a mixed-up account shows as a different address.
        auto profile = gmail::get_gmail_service().api_request(*session.gmail, "GET", "/gmail/v1/users/me/profile");
        account = Json::parse(profile.body).value("emailAddress", "");
      } else if (session.graph) {
        auto me = graph::get_microsoft_graph_mail_service().graph_request(*session.graph, "GET", "/me");
        account = Json::parse(me.body).value("mail", "");
      }
      return http::Response::json({{"session_id", session.session_id},
                                   {"user_email", session.user_email},
                                   {"provider", session.provider},
                                   {"account", account}});
    });
    // Unlike /auth, this dependency is expected to ignore cookies and to refuse a Graph session
    // with 400.
    probe.get("/gmail", [](const http::Request& request) {
      routers::GmailAuth auth = routers::require_gmail_auth(request);
      auto profile = auth.service->api_request(auth.account, "GET", "/gmail/v1/users/me/profile");
      return http::Response::json({{"session_id", auth.session.session_id},
                                   {"user_email", auth.account.user_email},
                                   {"account", Json::parse(profile.body).value("emailAddress", "")}});
    });
    // Makes no provider call and returns no account, which is why its successful row in the table
    // expects null.
    probe.get("/contacts", [](const http::Request& request) {
      routers::ResolvedSession session = routers::require_authenticated_session(request);
      return http::Response::json({{"session_id", session.session_id}, {"provider", session.provider}});
    });
    // A fatal failure here makes gtest skip the test body, so no test talks to a server that did
    // not start.
    std::string error;
    ASSERT_TRUE(frame->start(&error)) << error;
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed, possibly before the frame was made, hence the null
    // check.
    if (frame) frame->stop();
    routers::set_imap_session_lookup({});
    RemoteFixture::TearDown();
  }

  // Status 0 with a null body means that no HTTP reply arrived, so it fails a comparison with a
  // real status code.
  struct Answer {
    int status = 0;
    Json body;
  };
  // Uses a new client per call, so headers from one request cannot carry over into the next.
  Answer get(const std::string& path, const httplib::Headers& headers) {
    httplib::Client client("127.0.0.1", frame->port());
    auto res = client.Get(path.c_str(), headers);
    if (!res) return {};
    // Parsing with exceptions off turns a body that is not JSON into a discarded value, so the
    // status can still be checked.
    return {res->status, Json::parse(res->body, nullptr, false)};
  }

  // Returns the session id, not a token; callers sign one for it. The default lifetime of an hour
  // keeps the access token from expiring during a test.
  std::string gmail_session(const std::string& email, seconds ttl = seconds(3600)) {
    return gmail::get_gmail_service().create_user_session(email, google_credentials(email, ttl));
  }

  std::unique_ptr<http::Frame> frame;
};

TEST_F(SessionResolution, TokenSourcesAndDependencies) {
  const std::string g = gmail_session("gail@example.com");
  const std::string good = st::create_token(g, "gail@example.com", "gmail");
  const std::string m = graph::get_microsoft_graph_mail_service().create_user_session(
      "mo@example.com", microsoft->sign_in("mo@example.com"));
  const std::string graph_token = st::create_token(m, "mo@example.com", "outlook_graph");
  // Names the real Gmail session and is still in date, but is signed with a key the server does
  // not use.
  const std::string foreign = st::sign_hs256(
      {{"session_id", g}, {"user_email", "gail@example.com"}, {"provider", "gmail"}, {"exp", st::unix_now() + 60}},
      "another-key");
  // The last argument is the issue time. The lifetime is 52,560,000 minutes, or 3,153,600,000
  // seconds, so issuing that long ago and 5 seconds more puts the expiry 5 seconds in the past.
  const std::string expired = st::create_token(g, "gail@example.com", "gmail", st::unix_now() - 52560000LL * 60 - 5);
  // Signed by hand with the server's key so that the provider claim can be left out.
  const std::string no_provider = st::sign_hs256(
      {{"session_id", g}, {"user_email", "gail@example.com"}, {"exp", st::unix_now() + 60}, {"iat", st::unix_now()}},
      kTestKey);
  const std::string cookie = "session_token=" + good;

  struct Case {
    const char* name;
    const char* path;
    httplib::Headers headers;
    int status;
    Json detail_or_account;  // detail text on refusal, resolved account on success
  };
  // On /auth a non-empty bearer token decides alone, even a bad one; another scheme or an empty
  // bearer leaves the decision to the cookie. The other two routes take the bearer header only. A
  // Graph session on the Gmail route gets 400 rather than 401, because the caller is signed in,
  // only with the wrong provider.
  const Case cases[] = {
      {"bearer", "/api/_probe/auth", {{"Authorization", "Bearer " + good}}, 200, "gail@example.com"},
      {"bearer scheme in lower case", "/api/_probe/auth", {{"Authorization", "bearer " + good}}, 200,
       "gail@example.com"},
      {"cookie alone", "/api/_probe/auth", {{"Cookie", "theme=dark; " + cookie}}, 200, "gail@example.com"},
      {"bad bearer hides a good cookie", "/api/_probe/auth",
       {{"Authorization", "Bearer " + foreign}, {"Cookie", cookie}}, 401, "Authentication required"},
      {"basic scheme falls to the cookie", "/api/_probe/auth",
       {{"Authorization", "Basic dXNlcjpwdw=="}, {"Cookie", cookie}}, 200, "gail@example.com"},
      {"empty bearer falls to the cookie", "/api/_probe/auth", {{"Authorization", "Bearer "}, {"Cookie", cookie}},
       200, "gail@example.com"},
      {"basic scheme on a bearer-only route", "/api/_probe/gmail",
       {{"Authorization", "Basic dXNlcjpwdw=="}, {"Cookie", cookie}}, 401, "Authentication required"},
      {"cookie on a bearer-only route", "/api/_probe/contacts", {{"Cookie", cookie}}, 401, "Authentication required"},
      {"other key", "/api/_probe/auth", {{"Authorization", "Bearer " + foreign}}, 401, "Authentication required"},
      {"expired", "/api/_probe/auth", {{"Authorization", "Bearer " + expired}}, 401, "Authentication required"},
      {"no provider claim is Gmail", "/api/_probe/gmail", {{"Authorization", "Bearer " + no_provider}}, 200,
       "gail@example.com"},
      {"gmail route", "/api/_probe/gmail", {{"Authorization", "Bearer " + good}}, 200, "gail@example.com"},
      {"graph session on the auth route", "/api/_probe/auth", {{"Authorization", "Bearer " + graph_token}}, 200,
       "mo@example.com"},
      {"graph session on a gmail route", "/api/_probe/gmail", {{"Authorization", "Bearer " + graph_token}}, 400,
       "Gmail authentication required"},
      {"graph session on contacts", "/api/_probe/contacts", {{"Authorization", "Bearer " + graph_token}}, 200,
       nullptr},
      {"nothing", "/api/_probe/gmail", {}, 401, "Authentication required"},
  };
  for (const auto& c : cases) {
    Answer answer = get(c.path, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.name;
    if (c.status >= 400) {
      EXPECT_EQ(answer.body["detail"], c.detail_or_account) << c.name;
    } else if (!c.detail_or_account.is_null()) {
      EXPECT_EQ(answer.body["account"], c.detail_or_account) << c.name;
    }
  }
}

// The tokens here are validly signed and in date, so the outcome depends on the session row and
// its credentials.
TEST_F(SessionResolution, SessionsThatCannotBeUsed) {
  // Row deleted: the token still verifies but names nothing.
  const std::string gone = gmail_session("gone@example.com");
  const std::string gone_token = st::create_token(gone, "gone@example.com");
  gmail::get_gmail_service().remove_user_session(gone);
  EXPECT_EQ(get("/api/_probe/auth", {{"Authorization", "Bearer " + gone_token}}).status, 401);
  // Also after a restart with the row removed behind the service's back.
  const std::string dropped = gmail_session("dropped@example.com");
  db::delete_auth_session(dropped);
  // Acts as the restart. Without it the service could still answer from the copy in memory and the
  // missing row would go unnoticed.
  apply();
  EXPECT_EQ(get("/api/_probe/gmail", {{"Authorization", "Bearer " + st::create_token(dropped, "d@x")}}).status, 401);

  // Expired credentials whose grant was revoked: activation refuses.
  std::string refresh;
  // A lifetime of -5 seconds makes the access token expired from the start, so using the session
  // needs a refresh. The refresh token is handed out through the last argument for the revocation
  // below.
  const std::string revoked = gmail::get_gmail_service().create_user_session(
      "rev@example.com", google_credentials("rev@example.com", seconds(-5), &refresh));
  google->revoke(refresh);
  const std::string token = st::create_token(revoked, "rev@example.com");
  Answer auth = get("/api/_probe/auth", {{"Authorization", "Bearer " + token}});
  // Both routes refuse with 401, but their detail texts differ, so each is checked separately.
  EXPECT_EQ(auth.status, 401);
  EXPECT_EQ(auth.body["detail"], "Invalid session");
  Answer gmail = get("/api/_probe/gmail", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(gmail.status, 401);
  EXPECT_EQ(gmail.body["detail"], "Invalid or expired session");

  // IMAP sessions come from the IMAP client's row and pass without any
  // connection to their server (the host below does not exist).
  const std::string imap_token = st::create_token("imap-1", "i@example.com", "yahoo");
  // The same token is refused before its row is saved and accepted afterwards, so the row decides
  // and not the token alone.
  EXPECT_EQ(get("/api/_probe/auth", {{"Authorization", "Bearer " + imap_token}}).status, 401);
  const Json password = {{"password", "app-password"}};
  db::save_auth_session("imap-1", "yahoo", "i@example.com",
                        {{"imap_host", "imap.invalid"}, {"smtp_host", "smtp.invalid"}}, &password);
  Answer imap = get("/api/_probe/auth", {{"Authorization", "Bearer " + imap_token}});
  EXPECT_EQ(imap.status, 200);
  EXPECT_EQ(imap.body["provider"], "yahoo");
  EXPECT_EQ(imap.body["user_email"], "i@example.com");
  EXPECT_TRUE(imap.body["account"].is_null());
  // An IMAP-looking token naming a Gmail row finds nothing.
  const std::string g2 = gmail_session("g2@example.com");
  EXPECT_EQ(get("/api/_probe/auth", {{"Authorization", "Bearer " + st::create_token(g2, "g2@example.com", "other")}})
                .status,
            401);

  // A keyring that cannot be read during a restore is a failure, not "no session".
  const std::string kept = gmail_session("kept@example.com");
  // The session is saved while the keyring still works; dropping the memory afterwards forces the
  // next request to restore it from storage.
  apply();
  // The session bus is found through its address or, failing that, through the runtime directory,
  // so both variables have to go before the keyring is out of reach.
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);
  EXPECT_EQ(get("/api/_probe/auth", {{"Authorization", "Bearer " + st::create_token(kept, "kept@example.com")}}).status,
            500);
}

// Two threads send 50 requests apiece for different accounts to one server, switching between
// /auth on even turns and /gmail on odd ones. An account kept in state shared between requests
// would show up as the other user's address.
TEST_F(SessionResolution, InterleavedAccountsEachGetTheirOwn) {
  const std::string a = gmail_session("alpha@example.com");
  const std::string b = gmail_session("beta@example.com");
  const std::pair<std::string, std::string> users[] = {
      {st::create_token(a, "alpha@example.com"), "alpha@example.com"},
      {st::create_token(b, "beta@example.com"), "beta@example.com"},
  };
  // Both threads write these counters; the assertions wait until the threads have ended.
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (const auto& [token, email] : users) {
    // Structured bindings cannot be captured directly in C++17, so token and email are copied into
    // captures of their own.
    threads.emplace_back([&, token = token, email = email] {
      httplib::Client client("127.0.0.1", frame->port());
      for (int i = 0; i < 50; ++i) {
        const char* path = i % 2 ? "/api/_probe/gmail" : "/api/_probe/auth";
        auto res = client.Get(path, {{"Authorization", "Bearer " + token}});
        if (!res || res->status != 200) {
          // A failed request has no account to compare, so it is counted apart and wrong keeps to
          // mismatched answers.
          ++failed;
          continue;
        }
        Json body = Json::parse(res->body);
        // The account comes from the provider call and user_email from the session, so a mix-up in
        // either one counts.
        if (body["account"] != email || body["user_email"] != email) ++wrong;
      }
    });
  }
  // Joining comes first because the threads hold references to the counters and the counts are
  // final only afterwards.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

// Setting and then removing the cookie on one response has to leave two separate Set-Cookie
// headers in call order, so headers must not be merged or replaced by name.
TEST_F(SessionResolution, CookieHelpersOnReplies) {
  http::Response response = http::Response::json({{"ok", true}});
  routers::set_session_cookie(response, "tok");
  routers::remove_session_cookie(response);
  std::vector<std::string> cookies;
  for (const auto& [name, value] : response.headers)
    if (name == "Set-Cookie") cookies.push_back(value);
  ASSERT_EQ(cookies.size(), 2u);
  // Max-Age equals the token lifetime, 52,560,000 minutes times 60, and is larger than a signed
  // 32-bit number can hold.
  EXPECT_EQ(cookies[0], "session_token=tok; HttpOnly; Max-Age=3153600000; Path=/; SameSite=Lax");
  EXPECT_NE(cookies[1].find("Max-Age=0"), std::string::npos);
}

}  // namespace
}  // namespace postwarden::testing
