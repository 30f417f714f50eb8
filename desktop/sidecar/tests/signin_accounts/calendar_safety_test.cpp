// Calendar permission for a Gmail session, and the frame's cross-site
// checks in front of the sign-in routes.
#include "persisted_sessions.h"
#include "signin_fixture.h"

namespace postwarden::testing {
namespace {

// Common prefix of the Google scope URLs. Scopes are compared as full text, so the consent answer
// and the access token's scope list are both built from it.
const std::string kAuth = "https://www.googleapis.com/auth/";

// Looks for "&name=" first and "?name=" second, so a longer parameter that merely ends in the name
// does not match. An absent name gives an empty string.
std::string query_value(const std::string& url, const std::string& name) {
  const std::size_t at = url.find("&" + name + "=") != std::string::npos ? url.find("&" + name + "=")
                                                                           : url.find("?" + name + "=");
  if (at == std::string::npos) return {};
  const std::size_t start = at + name.size() + 2;
  return http::percent_decode(url.substr(start, url.find('&', start) - start), true);
}

class CalendarFixture : public SigninFixture {
 protected:
  void SetUp() override {
    // The base SetUp fills settings and creates gmail_fake, so it must run before these changes.
    // They take effect through the second apply(), which also resets the mail services and
    // therefore comes before any account exists.
    SigninFixture::SetUp();
    settings.gmail_client_secret = "client-secret";
    settings.google_token_uri = gmail_fake->base() + "/token";
    apply();
  }
  // A consent answered by Google for `email`.
  void grant(const std::string& code, const std::string& access, const std::string& email) {
    // The scope text leaves out kGmailRead, which lets the flow test see whether the session's
    // earlier scopes are kept.
    gmail_fake->add_code(code, {{"access_token", access},
                                {"expires_in", 3599},
                                {"scope", kAuth + "calendar.events " + kAuth + "calendar.calendarlist.readonly"}});
    gmail_fake->add_token(access, email,
                          {kGmailRead, kAuth + "calendar.events", kAuth + "calendar.calendarlist.readonly"});
    gmail_fake->set_profile(email, {{"emailAddress", email}});
  }
  // Reads the access token straight from the service, which works because the frame runs in this
  // process. The session must exist and hold a token, as both are dereferenced.
  std::string session_token(const GmailAccount& a) {
    return *gmail::get_gmail_service().get_user_session(a.session_id)->credentials.token;
  }
};

TEST_F(CalendarFixture, CalendarPermissionFlow) {
  GmailAccount a = gmail_account("cal@example.com");
  gmail_fake->set_profile(a.email, {{"emailAddress", a.email}});

  Reply start = post("/api/sidecar/auth/google-calendar/start", Json::object(), bearer(a.token));
  ASSERT_EQ(start.status, 200) << start.body;
  const std::string pending = start.json["pending_token"];
  const std::string url = start.json["auth_url"];
  EXPECT_EQ(start.json["message"], "Open Google to allow calendar access for this account");
  // The pending token doubles as the OAuth state, which ties the browser's callback to the session
  // that started the flow.
  EXPECT_EQ(query_value(url, "state"), pending);
  EXPECT_EQ(query_value(url, "login_hint"), a.email);
  EXPECT_EQ(query_value(url, "redirect_uri"),
            "http://127.0.0.1:" + std::to_string(frame->port()) + "/api/auth/callback");

  grant("code-1", "cal-token", a.email);
  Reply page = get("/api/auth/callback?code=code-1&state=" + pending);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Google Calendar connected"), std::string::npos) << page.body;
  auto token_call = gmail_fake->requests_to("/token").back();
  EXPECT_EQ(token_call.params.find("code")->second, "code-1");
  // A code_verifier in the exchange shows that the flow uses PKCE.
  EXPECT_FALSE(token_call.params.find("code_verifier")->second.empty());

  Reply poll = get("/api/sidecar/auth/poll/" + pending);
  // Comparing the whole object also rejects extra fields, such as a new session token: the account
  // was already signed in and just gains a permission.
  EXPECT_EQ(poll.json, (Json{{"authenticated", false}, {"pending", false}, {"calendar_connected", true}}));
  auto session = gmail::get_gmail_service().get_user_session(a.session_id);
  EXPECT_TRUE(gmail::credentials_include_calendar_list(session->credentials));
  EXPECT_TRUE(gmail::has_scope(session->credentials.scopes, kGmailRead)) << "scopes are merged";
  EXPECT_EQ(session_token(a), "cal-token");

  // Replayed or missing state: the re-authorization page, nothing stored.
  for (const std::string& target :
       {"/api/auth/callback?code=code-1&state=" + pending, std::string("/api/auth/callback?code=x")}) {
    Reply replay = get(target);
    EXPECT_EQ(replay.status, 200);
    EXPECT_NE(replay.body.find("This URL is only used for Google Calendar re-authorization."), std::string::npos);
    EXPECT_NE(replay.body.find("Sign-in failed \u2014 Ostrafen"), std::string::npos);
  }
  EXPECT_EQ(get("/api/auth/poll/" + pending).status, 404);
  EXPECT_EQ(get("/api/auth/callback").status, 422);
}

// The consent succeeds at the fake, but the profile behind the new token names another address.
// The callback must compare addresses before it stores anything, or the owner's session would read
// someone else's calendar.
TEST_F(CalendarFixture, ConsentForAnotherAccountKeepsTheOldCredentials) {
  GmailAccount a = gmail_account("owner@example.com");
  const std::string before = session_token(a);
  Reply start = post("/api/auth/google-calendar/start", Json::object(), bearer(a.token));
  ASSERT_EQ(start.status, 200) << start.body;
  const std::string pending = start.json["pending_token"];
  grant("code-2", "intruder-token", "intruder@example.com");
  Reply page = get("/api/auth/callback?code=code-2&state=" + pending);
  // The refusal is told in the page's text, not its status; the waiting client learns of it from
  // the poll's 401.
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("intruder@example.com, not for owner@example.com"), std::string::npos) << page.body;
  EXPECT_EQ(session_token(a), before);
  Reply poll = get("/api/auth/poll/" + pending);
  EXPECT_EQ(poll.status, 401);

  // Only Gmail sessions can ask.
  GmailAccount m = graph_account("ms@contoso.test");
  Reply other = post("/api/auth/google-calendar/start", Json::object(), bearer(m.token));
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.json["detail"], "Google Calendar connection is only for Gmail accounts.");
}

TEST_F(SigninFixture, CrossSiteRequestsNeverReachTheRoutes) {
  GmailAccount a = gmail_account("keep@example.com");
  Reply purge = post("/api/auth/purge-local-data", Json::object(), {{"Origin", "https://evil.example"}});
  EXPECT_EQ(purge.status, 403);
  Reply logout = post("/api/sidecar/auth/logout", Json::object(), {{"Origin", "https://evil.example"}});
  EXPECT_EQ(logout.status, 403);
  // A status alone would not show that the handlers were skipped, so the stored session and the
  // restore block are read directly.
  EXPECT_TRUE(db::get_auth_session(a.session_id));
  EXPECT_FALSE(persisted_sessions::is_auto_restore_blocked());

  Reply rebinding = post("/api/auth/restore", Json::object(), {{"Host", "evil.example"}});
  EXPECT_EQ(rebinding.status, 400);
  EXPECT_EQ(rebinding.json["detail"], "Invalid host header");
  EXPECT_EQ(rebinding.body.find("token\""), std::string::npos);

  // The web view and local tools without an Origin keep working, and so do browser navigations.
  EXPECT_EQ(post("/api/auth/restore", Json::object(), {{"Origin", "ostrafen://localhost"}}).status, 200);
  EXPECT_EQ(post("/api/auth/restore").status, 200);
  // A 400 rather than the 403 above means the navigation got past the cross-site check, and the
  // unknown exchange id was refused instead.
  EXPECT_EQ(get("/api/auth/oauth-complete?exchange_id=exchange-none",
                {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Site", "cross-site"}})
                .status,
            400);
}

}  // namespace
}  // namespace postwarden::testing
