// The Microsoft Graph client against the loopback identity platform and
// Graph fakes: refresh and retry on 401, activation outcomes, restore rules
// and page tokens.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <thread>

#include "fixture.h"
#include "session_tokens.h"

namespace postwarden::testing {
namespace {

using graph::Activation;

// Runs with a configured Microsoft client by default, so refreshes go straight to the identity
// platform. Tests that want the route through the remote service, or no route at all, blank the
// client settings and call apply() again.
class GraphClient : public RemoteFixture {
 protected:
  // The base SetUp has already published settings without a client, so a second apply() is needed
  // for the client id and secret to take effect.
  void SetUp() override {
    RemoteFixture::SetUp();
    settings.microsoft_client_id = microsoft->client_id();
    settings.microsoft_client_secret = microsoft->client_secret();
    apply();
  }
  graph::MicrosoftGraphMailService& service() { return graph::get_microsoft_graph_mail_service(); }

  // Signs in at the fake, stores the result as a session and activates it. The sign-in result
  // already holds an access token, so this adds nothing to the token endpoint counts that the
  // tests check later. `tokens` receives the original values for comparison after a refresh.
  graph::AccountContext signed_in(const std::string& email, Json* tokens = nullptr) {
    Json token_result = microsoft->sign_in(email);
    if (tokens) *tokens = token_result;
    const std::string sid = service().create_user_session(email, token_result);
    auto activation = service().authenticate_user(sid);
    EXPECT_TRUE(activation);
    return *activation.context;
  }
};

// Graph tokens are replaced in reaction to a 401 and not by watching their expiry. The fake
// invalidates the token behind the client's back, so the first GET fails, one refresh follows and
// the GET is sent again: two requests to /me, one to the token endpoint.
TEST_F(GraphClient, UnauthorizedAnswerRefreshesOnceAndRetries) {
  Json tokens;
  auto account = signed_in("gus@example.com", &tokens);
  microsoft->expire_all_access_tokens("gus@example.com");

  auto me = service().graph_request(account, "GET", "/me", {{"$select", "mail"}});
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(Json::parse(me.body)["mail"], "gus@example.com");
  EXPECT_EQ(microsoft->round_trips("GET /v1.0/me"), 2);
  EXPECT_EQ(microsoft->round_trips("POST /common/oauth2/v2.0/token"), 1);
  auto grant = microsoft->requests_to("/common/oauth2/v2.0/token").back();
  EXPECT_EQ(grant.params.find("scope")->second, "offline_access User.Read Mail.ReadWrite Mail.Send Calendars.ReadWrite");
  EXPECT_EQ(grant.params.find("grant_type")->second, "refresh_token");

  // The merged response is stored: tokens in the keyring, the rest in the row.
  auto item = Json::parse(credential_store::system().get(account.session_id).secret);
  // The keyring item must hold the new pair. Keeping the old refresh token after a rotation could
  // leave the account unable to refresh again.
  EXPECT_NE(item["access_token"], tokens["access_token"]);
  EXPECT_NE(item["refresh_token"], tokens["refresh_token"]);  // the fake rotates
  const Json row = db::get_auth_session(account.session_id)->session_data;
  EXPECT_FALSE(row["token_result"].contains("access_token"));
  EXPECT_FALSE(row["token_result"].contains("refresh_token"));
  EXPECT_EQ(row["token_result"]["token_type"], "Bearer");
  // Neither the tokens of the sign-in nor the refreshed access token may appear anywhere in the
  // database file, in whatever form a row might have carried them.
  const std::string bytes = database_bytes();
  for (const char* key : {"access_token", "refresh_token", "id_token"})
    EXPECT_EQ(bytes.find(tokens[key].get<std::string>()), std::string::npos) << key;
  EXPECT_EQ(bytes.find(item["access_token"].get<std::string>()), std::string::npos);

  // A refresh without a new refresh token keeps the stored one.
  microsoft->set_rotate_refresh_tokens(false);
  // Taken after the first refresh, so the comparison below shows the effect of the second one
  // alone.
  const Json before = Json::parse(credential_store::system().get(account.session_id).secret);
  microsoft->expire_all_access_tokens("gus@example.com");
  EXPECT_EQ(service().graph_request(account, "GET", "/me").status, 200);
  const Json after = Json::parse(credential_store::system().get(account.session_id).secret);
  EXPECT_EQ(after["refresh_token"], before["refresh_token"]);
  EXPECT_NE(after["access_token"], before["access_token"]);
}

// Six requests meet a 401 with the same dead token. The first refresh is slowed to 200 ms so that
// the others arrive during it, and they must reuse its result: six answers with 200, one token
// request.
TEST_F(GraphClient, ConcurrentUnauthorizedAnswersShareOneRefresh) {
  auto account = signed_in("pat@example.com");
  microsoft->expire_all_access_tokens("pat@example.com");
  Fault slow;
  slow.delay = std::chrono::milliseconds(200);
  slow.pass_through = true;
  microsoft->set_fault("POST /common/oauth2/v2.0/token", slow);
  std::vector<long> statuses(6);
  std::vector<std::thread> threads;
  for (auto& status : statuses)
    threads.emplace_back([&, out = &status] { *out = service().graph_request(account, "GET", "/me").status; });
  for (auto& t : threads) t.join();
  for (long status : statuses) EXPECT_EQ(status, 200);
  EXPECT_EQ(microsoft->round_trips("POST /common/oauth2/v2.0/token"), 1);
}

// The fault answers each GET with 401 whatever token it carries. The refresh itself succeeds, the
// retry fails again, and that second 401 goes to the caller as a normal response. The counts of 2
// and 1 show that the client does not loop.
TEST_F(GraphClient, SecondUnauthorizedIsReturnedAsIs) {
  auto account = signed_in("hal@example.com");
  Fault unauthorized{401, R"({"error":{"code":"InvalidAuthenticationToken"}})"};
  microsoft->set_fault("GET /v1.0/me", unauthorized);
  auto me = service().graph_request(account, "GET", "/me");
  EXPECT_EQ(me.status, 401);
  EXPECT_EQ(microsoft->round_trips("GET /v1.0/me"), 2);
  EXPECT_EQ(microsoft->round_trips("POST /common/oauth2/v2.0/token"), 1);
}

// A refresh can go through the service's own client or through the remote service. With both
// switched off, the 401 must be returned after a single GET, since sending the same token again
// would gain nothing.
TEST_F(GraphClient, WithoutAnyRefreshPathNothingIsRetried) {
  settings.microsoft_client_id = "";
  settings.microsoft_client_secret = "";
  settings.admin_backend_url = "";
  apply();
  auto account = signed_in("ida@example.com");
  microsoft->expire_all_access_tokens("ida@example.com");
  EXPECT_EQ(service().graph_request(account, "GET", "/me").status, 401);
  EXPECT_EQ(microsoft->round_trips("GET /v1.0/me"), 1);

  // A session holding only a refresh token cannot be activated.
  const std::string sid = service().create_user_session("ida@example.com", {{"refresh_token", "r-only"}});
  // The refresh token is there, but nobody can redeem it, so no access token can be had for the
  // activation.
  EXPECT_FALSE(service().authenticate_user(sid));
}

TEST_F(GraphClient, ActivationOutcomesOfARefreshOnlySession) {
  // Sessions created with a refresh token only must refresh to be activated.
  struct Case {
    const char* name;
    // True refreshes with the service's own client. False blanks the client id and secret, which
    // sends the refresh through the remote service.
    bool confidential;
    // A function and not a value, so that each case signs in and gets its token when its turn
    // comes in the loop, after the settings for that case are in place.
    std::function<std::string()> refresh_token;
    Activation expected;
  };
  const Case cases[] = {
      {"own client", true, [&] { return microsoft->sign_in("jo@example.com")["refresh_token"].get<std::string>(); },
       Activation::Ok},
      {"through the remote service", false,
       [&] { return microsoft->sign_in("jo@example.com")["refresh_token"].get<std::string>(); }, Activation::Ok},
      {"revoked grant", true, [] { return std::string("unknown-refresh"); }, Activation::Refused},
      {"revoked grant via remote service", false, [] { return std::string("unknown-refresh"); }, Activation::Refused},
      {"interaction required", true,
       [&] {
         // The grant exists but the platform demands that the user sign in again. A retry cannot
         // cure that, so it counts as Refused like a revoked grant.
         auto r = microsoft->sign_in("jo@example.com")["refresh_token"].get<std::string>();
         microsoft->require_interaction(r);
         return r;
       },
       Activation::Refused},
  };
  for (const auto& c : cases) {
    settings.microsoft_client_id = c.confidential ? microsoft->client_id() : "";
    settings.microsoft_client_secret = c.confidential ? microsoft->client_secret() : "";
    apply();
    const std::string sid = service().create_user_session("jo@example.com", {{"refresh_token", c.refresh_token()}});
    auto result = service().authenticate_user(sid);
    EXPECT_EQ(result.outcome, c.expected) << c.name;
    // For the successful cases, a real request proves that the activated session carries a working
    // access token.
    if (result) {
      EXPECT_EQ(service().graph_request(*result.context, "GET", "/me").status, 200) << c.name;
    }
  }

  // A wrong client secret, or an unreachable identity platform, is not the account's fault.
  settings.microsoft_client_secret = "wrong";
  // The last case in the table ran with the service's own client, so the client id is still set
  // and the secret alone is wrong.
  apply();
  const std::string sid = service().create_user_session(
      "jo@example.com", {{"refresh_token", microsoft->sign_in("jo@example.com")["refresh_token"]}});
  EXPECT_EQ(service().authenticate_user(sid).outcome, Activation::Unavailable);
  settings.microsoft_client_secret = microsoft->client_secret();
  apply();
  const std::string sid2 = service().create_user_session(
      "jo@example.com", {{"refresh_token", microsoft->sign_in("jo@example.com")["refresh_token"]}});
  // Set after the sign-in, so that the refresh during activation is what meets the 503.
  microsoft->set_fault("POST /common/oauth2/v2.0/token", Fault{503, "{}"});
  EXPECT_EQ(service().authenticate_user(sid2).outcome, Activation::Unavailable);
}

// Rows are written by hand to fix what a restore accepts: an access token must be found in the
// end, either in the keyring item, in the row's object or in its JSON text form. A refresh token
// alone is not enough here, and the provider must match.
TEST_F(GraphClient, RestoreRules) {
  const Json open = {{"token_type", "Bearer"}, {"expires_in", 3599}};
  const Json secrets = {{"access_token", "kept-access"}, {"refresh_token", "kept-refresh"}};
  // The row holds the open fields and the keyring item the secrets. A restore has to deliver both
  // in one token_result, as the checks on access_token and expires_in show.
  db::save_auth_session("g-1", "outlook_graph", "kim@example.com", {{"token_result", open}}, &secrets);
  db::save_auth_session("g-2", "outlook_graph", "kim@example.com",
                        {{"token_json", Json{{"access_token", "legacy-access"}}.dump()}});
  db::save_auth_session("g-3", "outlook_graph", "kim@example.com", {{"token_result", {{"refresh_token", "r"}}}});
  db::save_auth_session("g-4", "gmail", "kim@example.com", {{"token_result", {{"access_token", "a"}}}});
  // A token_result that is text but not JSON must count as no session and must not throw.
  db::save_auth_session("g-5", "outlook_graph", "kim@example.com", {{"token_result", "not json"}});

  auto one = service().get_user_session("g-1");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->token_result["access_token"], "kept-access");
  EXPECT_EQ(one->token_result["expires_in"], 3599);
  auto two = service().get_user_session("g-2");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->token_result["access_token"], "legacy-access");
  EXPECT_FALSE(service().get_user_session("g-3"));  // no access token
  EXPECT_FALSE(service().get_user_session("g-4"));  // another provider's row
  EXPECT_FALSE(service().get_user_session("g-5"));
}

// A page token is a Graph link in base64url form that travels through the caller and comes back.
// Since a caller can hand in anything, decoding accepts only links that stay under the configured
// Graph base; otherwise the account's bearer token could be sent to another server.
TEST_F(GraphClient, PageTokens) {
  const std::string base = microsoft->graph_base();
  // The link contains an escaped plus sign and several parameters, which must come back byte for
  // byte, as Graph expects its own link unchanged.
  const std::string link = base + "/me/mailFolders/inbox/messages?$skiptoken=a%2Bb&$top=25";
  auto token = graph::encode_page(link);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->find_first_of("=+/"), std::string::npos);
  EXPECT_EQ(graph::decode_page(*token), link);
  EXPECT_FALSE(graph::encode_page(std::nullopt));

  const std::string port = std::to_string(microsoft->port());
  // Picks a neighbouring port and wraps to 1 at 65535, so the result stays a valid port number and
  // the refusal is due to the mismatch.
  const std::string other_port = std::to_string(microsoft->port() == 65535 ? 1 : microsoft->port() + 1);
  // Several entries look right to a plain text comparison. The base followed by "x/me" starts with
  // the whole base but names another path, /v1.0x/me. In the user info entry the part before the @
  // is a login and not a host, so the request would go to evil.example.
  const std::pair<const char*, std::string> refused[] = {
      {"empty", ""},
      {"broken base64", "!!!not-base64"},
      {"other host", session_tokens::base64url_encode("http://evil.example/v1.0/me/messages")},
      {"other port", session_tokens::base64url_encode("http://127.0.0.1:" + other_port + "/v1.0/me")},
      {"other scheme", session_tokens::base64url_encode("https://127.0.0.1:" + port + "/v1.0/me")},
      {"path sharing only a text prefix", session_tokens::base64url_encode(base + "x/me")},
      {"other version", session_tokens::base64url_encode("http://127.0.0.1:" + port + "/beta/me")},
      {"user info trick", session_tokens::base64url_encode("http://127.0.0.1:" + port + "@evil.example/v1.0/me")},
      {"not a link", session_tokens::base64url_encode("hello")},
  };
  for (const auto& [name, t] : refused) EXPECT_FALSE(graph::decode_page(t)) << name;

  // A base without a path must not accept a longer port number.
  settings.graph_base = "http://127.0.0.1:80";
  apply();
  EXPECT_FALSE(graph::decode_page(session_tokens::base64url_encode("http://127.0.0.1:8080/v1.0/me")));
  // 80 is the default port of http, so a link without a port names the same server as the base.
  EXPECT_TRUE(graph::decode_page(session_tokens::base64url_encode("http://127.0.0.1/v1.0/me")));
}

// graph_request() takes a relative path or a full link. A full link is checked against the Graph
// base, and one outside it throws instead of producing a response, so the account's token does not
// leave with it.
TEST_F(GraphClient, RequestRefusesLinksOutsideGraph) {
  auto account = signed_in("lee@example.com");
  EXPECT_THROW(service().graph_request(account, "GET", "http://evil.example/v1.0/me"), graph::MicrosoftGraphMailError);
  EXPECT_EQ(service().graph_request(account, "GET", microsoft->graph_base() + "/me").status, 200);
}

TEST_F(GraphClient, LocalSignInWithCodeAndPkce) {
  // Turns an expected service error into its message, so that each check fits on one line. "no
  // failure" marks a call that went through, and other exception types escape and fail the test.
  auto failure = [](auto&& call) {
    try {
      call();
    } catch (const graph::MicrosoftGraphMailError& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  EXPECT_EQ(failure([&] { service().get_auth_url(""); }), "OAuth state is required");
  EXPECT_EQ(failure([&] { service().authenticate_with_code("c", "never-started"); }),
            "OAuth flow expired or unknown; try signing in again");

  const std::string url = service().get_auth_url("state-1");
  // Checks the start of the address alone, because what follows depends on the flow. The loop
  // below looks for single parameters without relying on their order.
  ASSERT_EQ(url.rfind(microsoft->authority() + "/oauth2/v2.0/authorize?", 0), 0u);
  for (const char* part : {"state=state-1", "prompt=select_account", "response_type=code", "code_challenge_method=S256"})
    EXPECT_NE(url.find(part), std::string::npos) << part;
  EXPECT_EQ(failure([&] { service().authenticate_with_code("bad-code", "state-1"); }),
            "AADSTS70008: The provided authorization code is invalid.");
  // The failed attempt used up the flow.
  EXPECT_EQ(failure([&] { service().authenticate_with_code(microsoft->add_code("x@example.com"), "state-1"); }),
            "OAuth flow expired or unknown; try signing in again");

  // A new state starts a second flow, as the first was used up by the failed attempt even though
  // that attempt brought no tokens.
  const std::string url2 = service().get_auth_url("state-2");
  Json result = service().authenticate_with_code(microsoft->add_code("nia@example.com"), "state-2");
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["user_email"], "nia@example.com");
  EXPECT_EQ(result["user_name"], "User nia@example.com");
  EXPECT_TRUE(result["token_result"].contains("access_token"));
  // The verifier sent with the code answers the challenge of its own flow.
  const std::string verifier =
      microsoft->requests_to("/common/oauth2/v2.0/token").back().params.find("code_verifier")->second;
  // The S256 method sets the challenge to the base64url form of the SHA-256 digest of the
  // verifier. The 32 digest bytes become 43 characters without padding.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  const std::string expected = session_tokens::base64url_encode(std::string(reinterpret_cast<char*>(digest), 32));
  // The trailing & makes sure the whole challenge matches and not just its beginning.
  EXPECT_NE(url2.find("code_challenge=" + expected + "&"), std::string::npos);
  EXPECT_EQ(url.find(expected), std::string::npos);  // each flow has its own

  settings.microsoft_client_id = "";
  apply();
  EXPECT_EQ(failure([&] { service().get_auth_url("s"); }), "Microsoft OAuth is not configured");
  // Without a client id no flow can have been started, and the answer for an unknown state differs
  // from the "expired or unknown" text seen above.
  EXPECT_EQ(failure([&] { service().authenticate_with_code("c", "s"); }), "Invalid OAuth state");
}

}  // namespace
}  // namespace postwarden::testing
