// Access and input rules of the /api/gmail routes.
#include "gmail_fixture.h"
#include "routers/dependencies.h"
#include "support/log_capture.h"

namespace postwarden::testing {
namespace {

using RoutesTest = GmailFixture;
using Json = nlohmann::json;

// Runs a table of requests through the real client and checks both the status and the exact detail
// text. The same IMAP token is refused in two ways: sent as a cookie to the labels route it counts
// as no login at all (401), while as a bearer token on a message route it gets a 400 that asks for
// Gmail.
TEST_F(RoutesTest, AccessRules) {
  // Every session id resolves to a non-null pointer, so the IMAP token belongs to a session that
  // exists and its refusals below are not those of an expired one.
  routers::set_imap_session_lookup([](const std::string&) { return std::make_shared<int>(1); });
  const std::string imap = session_tokens::create_token("imap-session", "i@example.com", "imap");
  struct Case {
    std::string method;
    std::string path;
    httplib::Headers headers;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {"GET", "/api/gmail/inbox", {}, 401, "Authentication required"},
      {"GET", "/api/gmail/labels", {{"Cookie", "session_token=" + imap}}, 401, "Authentication required"},
      {"GET", "/api/gmail/messages/m1", {{"Authorization", "Bearer " + imap}}, 400, "Gmail authentication required"},
      {"POST", "/api/gmail/configure-oauth", {}, 401, "Authentication required"},
      {"GET", "/api/gmail/profile", {{"Authorization", "Bearer not-a-token"}}, 401, "Authentication required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Whatever is not a GET is posted with a well-formed credentials body, so a refusal cannot be
    // blamed on the input.
    auto res = c.method == "GET" ? client().Get(c.path, c.headers)
                                 : client().Post(c.path, c.headers, R"({"client_id":"x","client_secret":"y"})",
                                                 "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(Json::parse(res->body)["detail"], c.detail);
  }
  // The lookup is set through a free function, outside the fixture object, so the stub is taken
  // out again by hand.
  routers::set_imap_session_lookup({});
}

// Neither request carries a token. The answer follows the accounts the service holds: after one is
// added, "authenticated" turns true and the address appears. Whole objects are compared, so an
// additional key in the reply would fail too.
TEST_F(RoutesTest, StatusNeedsNoTokenAndNamesTheLastAccount) {
  auto res = client().Get("/api/gmail/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(Json::parse(res->body), (Json{{"available", true}, {"authenticated", false}, {"user_email", nullptr}}));
  TestAccount a = account("ann@example.com");
  res = client().Get("/api/gmail/status");
  EXPECT_EQ(Json::parse(res->body), (Json{{"available", true}, {"authenticated", true}, {"user_email", a.email}}));
}

TEST_F(RoutesTest, LegacyCallbackRedirectsWithEncodedValues) {
  // The returned client is dropped; the call is made for what it sets up before the lambda uses
  // frame directly.
  client();
  // Straight through the frame: the test client would decode the header.
  auto call = [&](const std::string& target) {
    http::Request req;
    req.method = "GET";
    req.target = target;
    // No socket is involved, so the host and the peer address have to be filled in by hand.
    req.headers.emplace("Host", "127.0.0.1");
    req.remote_addr = "127.0.0.1";
    return frame->handle(req);
  };
  LogCapture log;
  http::Response res = call("/api/gmail/oauth-callback?code=4%2F0Ab%26x%3Dy");
  EXPECT_EQ(res.status, 307);
  // The escapes must survive as they came. Decoded, the value would read 4/0Ab&x=y, and the
  // redirect target would see a shortened code plus a separate parameter x.
  EXPECT_EQ(res.header("Location"), "/api/auth/callback?code=4%2F0Ab%26x%3Dy");
  res = call("/api/gmail/oauth-callback?code=c1&state=s%20t");
  EXPECT_EQ(res.header("Location"), "/api/auth/callback?code=c1&state=s%20t");
  // Without a code there is nothing to pass on, so the request is rejected as bad input instead of
  // being redirected.
  EXPECT_EQ(call("/api/gmail/oauth-callback").status, 422);
  // Covers all three calls above: "0Ab" is a piece of the first code and "s%20t" is the state, and
  // neither may reach a log line.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("0Ab"), std::string::npos) << line;
    EXPECT_EQ(line.find("s%20t"), std::string::npos) << line;
  }
}

// Both messages match "cheap" but carry different labels, so the id that comes back shows which
// kind of search was run.
TEST_F(RoutesTest, MessagesRouteSearchesFoldersOrRunsRawQueries) {
  TestAccount a = account("ann@example.com");
  fake->add_simple(a.email, "j1", {"SPAM"}, "cheap pills");
  fake->add_simple(a.email, "i1", {"INBOX"}, "cheap flights");
  auto res = client().Get("/api/gmail/messages?folder=spam&query=cheap", bearer(a));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  // The folder becomes a search operator in front of the user's query, and spam has to be included
  // explicitly or the search would not cover that folder.
  EXPECT_EQ(param(list_calls().back(), "q"), "in:spam cheap");
  EXPECT_EQ(param(list_calls().back(), "includeSpamTrash"), "true");
  EXPECT_EQ(Json::parse(res->body)["messages"][0]["id"], "j1");

  res = client().Get("/api/gmail/messages?query=cheap&max_results=5", bearer(a));
  EXPECT_EQ(param(list_calls().back(), "q"), "cheap");
  // "<absent>" is what param gives for a parameter the request did not have. Without a folder the
  // query goes out unchanged and j1, although it matches, stays out of the result.
  EXPECT_EQ(param(list_calls().back(), "includeSpamTrash"), "<absent>");
  EXPECT_EQ(param(list_calls().back(), "maxResults"), "5");
  Json page = Json::parse(res->body);
  ASSERT_EQ(page["messages"].size(), 1u);
  EXPECT_EQ(page["messages"][0]["id"], "i1");
  EXPECT_TRUE(page["nextPageToken"].is_null());

  res = client().Get("/api/gmail/inbox?max_results=ten", bearer(a));
  EXPECT_EQ(res->status, 422);
}

TEST_F(RoutesTest, MessageDetailLogsAndFailsThroughTheFrame) {
  TestAccount a = account("ann@example.com");
  fake->add_simple(a.email, "m1", {"INBOX", "UNREAD"});
  LogCapture log;
  auto res = client().Get("/api/gmail/messages/m1", bearer(a));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  Json m = Json::parse(res->body);
  EXPECT_EQ(m["is_preview"], false);
  EXPECT_EQ(m["is_unread"], true);
  EXPECT_EQ(m["calendar_invites"], Json::array());
  // Anchored at both ends, so the start line holds the message id and nothing more.
  EXPECT_EQ(log.matching(R"(^INFO:gmail:\[gmail\.message_detail\] start message_id=m1$)").size(), 1u);

  // This id was never added to the fake. The caller gets only the generic text, while the log
  // entry names the message; its pattern has no end anchor, so error details may follow the id.
  res = client().Get("/api/gmail/messages/unknown", bearer(a));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(Json::parse(res->body)["detail"], "Internal Server Error");
  EXPECT_EQ(log.matching(R"(^ERROR:gmail:\[gmail\.message_detail\] failure message_id=unknown)").size(), 1u);
}

// Shows the accepted case; the refusal of a caller without a token is a row in AccessRules.
TEST_F(RoutesTest, ConfigureOAuthNeedsASignedInCaller) {
  TestAccount a = account("ann@example.com");
  LogCapture log;
  auto res = client().Post("/api/gmail/configure-oauth", bearer(a),
                           R"({"client_id":"new-id","client_secret":"s3cr3t-value"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Json::parse(res->body), (Json{{"success", true}, {"message", "OAuth2 credentials configured"}}));
  // The running service uses the new client id straight away, without a restart.
  EXPECT_EQ(gmail::get_gmail_service().oauth_client().client_id, "new-id");
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("s3cr3t-value"), std::string::npos) << line;
}

}  // namespace
}  // namespace postwarden::testing
