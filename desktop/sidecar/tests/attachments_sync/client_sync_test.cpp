// The client-sync routes: who may send a profile or activity record, what
// reaches the remote service, and how its replies and absence are answered.

#include "fixtures/mail_servers.h"
#include "fixture.h"

namespace postwarden::testing {
namespace {

using Json = nlohmann::json;
namespace st = session_tokens;

// Sent bare by the tests, while SetUp configures it with blanks around it.
constexpr const char* kSyncToken = "shared-sync-token";

class ClientSync : public ServiceFixture {
 protected:
  // The base SetUp has to run first: it creates the remote fake and publishes the settings that
  // the started service works with.
  void SetUp() override {
    ServiceFixture::SetUp();
    // The configured value carries blanks and the "sync token" case sends it bare, so its 200
    // depends on the service trimming its own setting. The base TearDown puts the setting back to
    // nullopt, so the value does not leak into the next test.
    routers::set_client_sync_token_for_tests(std::string("  ") + kSyncToken + " ");
    start_service();
  }
  // The expiry is counted from now, so passing a moment far enough in the past gives a correctly
  // signed token that has already run out.
  std::string token_for(const std::string& email, std::int64_t now = st::unix_now()) {
    return st::create_token("sid-1", email, "gmail", now);
  }
  // Being a member, the capture exists before SetUp runs and therefore also holds the lines logged
  // while the service starts.
  LogCapture log;
};

TEST_F(ClientSync, CallerChecksOfTheRecordRoutes) {
  // The address in the token has capitals while most bodies below are lower-case, so a match needs
  // a comparison that ignores case on both sides.
  const std::string good = token_for("Ada@Example.com");
  // 52560000 * 60 is 3,153,600,000 seconds, more than a 32-bit int can hold, hence the LL. Issued
  // that long ago and 10 seconds more, the token is just past its end.
  const std::string expired = token_for("ada@example.com", st::unix_now() - 52560000LL * 60 - 10);
  // The claims are complete and run for another 60 seconds; the signing key is what differs from
  // kSecretKey. A 401 for this token therefore comes from the signature and not from its content
  // or age.
  const std::string foreign = st::sign_hs256({{"session_id", "sid-1"},
                                              {"user_email", "ada@example.com"},
                                              {"exp", st::unix_now() + 60},
                                              {"iat", st::unix_now()}},
                                             "another-key");
  // Signed with the right key and still valid in time, but the address is blank once trimmed, so
  // it identifies nobody.
  const std::string nameless = token_for("   ");
  struct Case {
    const char* name;
    httplib::Headers headers;
    // Held as Json and not as a string so that a case can send null as well as text.
    Json user_email;
    int status;
    const char* detail;  // null: forwarded
  };
  // One text serves for missing, expired, foreign and malformed credentials, so the reply does not
  // tell the caller which check failed.
  const char* k401 = "Provide Authorization: Bearer <JWT> or X-Client-Sync-Token with CLIENT_SYNC_TOKEN configured.";
  const Case cases[] = {
      {"own address", bearer(good), "ada@example.com", 200, nullptr},
      {"other capitals and blanks", bearer(good), "  ADA@example.COM ", 200, nullptr},
      {"no address in the body", bearer(good), nullptr, 200, nullptr},
      {"another address", bearer(good), "eve@example.com", 403, "Email does not match session."},
      {"expired token", bearer(expired), "ada@example.com", 401, k401},
      {"foreign-signed token", bearer(foreign), "ada@example.com", 401, k401},
      {"lower-case scheme is not the exact prefix", {{"Authorization", "bearer " + good}}, "ada@example.com", 401, k401},
      {"token without an address", bearer(nameless), "ada@example.com", 401, k401},
      {"sync token", {{"X-Client-Sync-Token", kSyncToken}}, "ada@example.com", 200, nullptr},
      {"sync token with blanks", {{"X-Client-Sync-Token", std::string(" ") + kSyncToken + " "}}, "ada@example.com", 200,
       nullptr},
      {"sync token without userEmail", {{"X-Client-Sync-Token", kSyncToken}}, "  ", 400,
       "userEmail required when using sync token."},
      {"wrong sync token", {{"X-Client-Sync-Token", "guess"}}, "ada@example.com", 401, k401},
      {"bad bearer falls back to the sync token", {{"Authorization", "Bearer junk"}, {"X-Client-Sync-Token", kSyncToken}},
       "eve@example.com", 200, nullptr},
      {"nothing", {}, "ada@example.com", 401, k401},
  };
  // Both record routes must apply the same rules, so the whole table of 14 cases runs against each
  // of them, 28 requests in all.
  for (const char* route : {"/api/client-sync/profile", "/api/client-sync/activity"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(route) + ": " + c.name);
      // The fake's request log keeps growing over the cases, so what one case sent can only be
      // told from the difference.
      const std::size_t before = admin->requests().size();
      Reply r = post(route, {{"userEmail", c.user_email}}, c.headers);
      EXPECT_EQ(r.status, c.status);
      if (c.detail) {
        EXPECT_EQ(r.json["detail"], c.detail);
        EXPECT_EQ(admin->requests().size(), before);
      } else {
        // This has to be an ASSERT: the next lines call back() on the log, which must not be
        // empty.
        ASSERT_EQ(admin->requests().size(), before + 1);
        // The record goes out as sent: the resolved caller is never added.
        EXPECT_EQ(admin->requests().back().path, route);
        EXPECT_EQ(Json::parse(admin->requests().back().body)["userEmail"], c.user_email);
      }
    }
  }
  // Neither credential ever reaches the log.
  for (const auto& line : log.lines()) {
    // Runs after both rounds of the table, so it covers the lines logged for accepted as well as
    // refused requests.
    EXPECT_EQ(line.find(kSyncToken), std::string::npos) << line;
    EXPECT_EQ(line.find(good), std::string::npos) << line;
  }
  // Without a configured sync token that header counts for nothing.
  routers::set_client_sync_token_for_tests(std::string(""));
  // The empty header equals the empty setting, so a plain comparison of the two would let this
  // caller in. The 401 shows that an empty setting switches the header off altogether.
  Reply r = post("/api/client-sync/profile", {{"userEmail", "a@b.c"}}, {{"X-Client-Sync-Token", ""}});
  EXPECT_EQ(r.status, 401);
}

TEST_F(ClientSync, RecordsAreForwardedWholeWithDefaultsAndWithoutUndeclaredFields) {
  // The bearer token is what admits the caller here. "passed-on" is not the configured sync token,
  // yet it must reach the remote unchanged next to the Authorization header.
  const httplib::Headers headers = {{"Authorization", "Bearer " + token_for("ada@example.com")},
                                    {"X-Client-Sync-Token", "passed-on"}};
  // The fields are given out of their declared order. The platform is left out and becomes
  // "desktop", whereas the provider is an explicit null and stays null.
  Reply profile = post("/api/client-sync/profile",
                       {{"extra", {{"theme", "dark"}}}, {"userEmail", "ada@example.com"}, {"isAdmin", true},
                        {"appVersion", "1.2"}, {"provider", nullptr}},
                       headers);
  EXPECT_EQ(profile.status, 200);
  // The body is compared as raw text below, because nlohmann's default json sorts its object keys
  // and a parsed comparison would not notice a wrong order.
  const LoggedRequest sent = admin->requests().back();
  // Declared order, defaults filled, "isAdmin" dropped.
  EXPECT_EQ(sent.body,
            R"({"userEmail":"ada@example.com","platform":"desktop","provider":null,"appVersion":"1.2",)"
            R"("demographics":{},"location":{},"client":{},"mail":{},"settings":{},"extra":{"theme":"dark"}})");
  EXPECT_EQ(sent.header("Authorization"), headers.find("Authorization")->second);
  EXPECT_EQ(sent.header("X-Client-Sync-Token"), "passed-on");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  // The answer handed back shows the filled-in platform too, although the caller never sent one.
  EXPECT_EQ(profile.json["received"]["platform"], "desktop");

  // A missing platform goes out as null here, not as "desktop" as in a profile. Dropping
  // undeclared fields also applies inside the list: "at" disappears from the first event, and its
  // missing payload becomes an empty object.
  Reply activity = post("/api/client-sync/activity",
                        {{"events", {{{"eventType", "opened"}, {"at", 5}}, {{"eventType", "x"}, {"payload", {{"n", 1}}}}}},
                         {"userEmail", "ada@example.com"}},
                        headers);
  EXPECT_EQ(activity.status, 200);
  EXPECT_EQ(admin->requests().back().body,
            R"({"userEmail":"ada@example.com","platform":null,)"
            R"("events":[{"eventType":"opened","payload":{}},{"eventType":"x","payload":{"n":1}}]})");
}

TEST_F(ClientSync, BodiesThatDoNotFitAreRefusedBeforeAnythingIsSent) {
  const httplib::Headers headers = bearer(token_for("ada@example.com"));
  std::string e_acute_32;
  // One code point of two UTF-8 bytes per round, so the text ends up with 32 code points in 64
  // bytes. A limit counted in bytes would refuse it.
  for (int i = 0; i < 32; ++i) e_acute_32 += "\xC3\xA9";
  struct Case {
    const char* name;
    std::string route;
    Json body;
    int status;
  };
  // The pairs sit on both sides of a limit: 32 passes and 33 fails for platform, 128 passes and
  // 129 fails for eventType. None of the bodies names a userEmail, which a bearer caller may leave
  // out, so a 422 comes from the field under test.
  const Case cases[] = {
      {"platform of 32 code points (64 bytes)", "/api/client-sync/profile", {{"platform", e_acute_32}}, 200},
      {"platform of 33 code points", "/api/client-sync/profile", {{"platform", e_acute_32 + "x"}}, 422},
      {"appVersion of 65", "/api/client-sync/profile", {{"appVersion", std::string(65, 'v')}}, 422},
      {"provider not text", "/api/client-sync/profile", {{"provider", 5}}, 422},
      {"settings not an object", "/api/client-sync/profile", {{"settings", "dark"}}, 422},
      {"empty eventType", "/api/client-sync/activity", {{"events", {{{"eventType", ""}}}}}, 422},
      {"eventType of 129", "/api/client-sync/activity", {{"events", {{{"eventType", std::string(129, 'e')}}}}}, 422},
      {"eventType of 128", "/api/client-sync/activity", {{"events", {{{"eventType", std::string(128, 'e')}}}}}, 200},
      {"event without eventType", "/api/client-sync/activity", {{"events", {{{"payload", {}}}}}}, 422},
      {"events not a list", "/api/client-sync/activity", {{"events", "opened"}}, 422},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = admin->requests().size();
    Reply r = post(c.route, c.body, headers);
    EXPECT_EQ(r.status, c.status);
    // A refused body must leave the remote's log untouched; a 200 must add exactly one request.
    EXPECT_EQ(admin->requests().size(), before + (c.status == 200 ? 1 : 0));
  }
  // The vote route does not accept an empty object, whereas the same route takes {"up": true} in
  // the next test.
  Reply vote = post("/api/client-sync/support/features/x/vote", Json::object(), headers);
  EXPECT_EQ(vote.status, 422);
  // Valid JSON of the wrong shape: the array parses, so the refusal is about the body not being an
  // object.
  Reply not_object = post_text("/api/client-sync/support/features", "[1,2]", headers);
  EXPECT_EQ(not_object.status, 422);
}

TEST_F(ClientSync, BoardAndAccessRoutesNeedAHeaderAndPassRepliesThrough) {
  // On these routes a header has to be present but its value is not judged locally: this text is
  // no bearer token at all, and it is passed to the remote as it stands.
  const httplib::Headers any = {{"Authorization", "anything at all"}};
  Reply access = get("/api/client-sync/access", any);
  EXPECT_EQ(access.status, 200);
  EXPECT_EQ(admin->requests().back().header("Authorization"), "anything at all");
  // Either header is enough by itself, and "t" is not the configured sync token.
  EXPECT_EQ(get("/api/client-sync/support/features", {{"X-Client-Sync-Token", "t"}}).status, 200);
  Reply vote = post("/api/client-sync/support/features/42/vote", {{"up", true}}, any);
  EXPECT_EQ(vote.status, 200);
  EXPECT_EQ(admin->requests().back().path, "/api/client-sync/support/features/42/vote");
  EXPECT_EQ(Json::parse(admin->requests().back().body), Json({{"up", true}}));
  // Unlike a profile, a feature request is free-form: the unknown field "free" and its list come
  // through unchanged.
  Reply created = post("/api/client-sync/support/features", {{"title", "Dark mode"}, {"free", {1, 2}}}, any);
  EXPECT_EQ(created.json["received"], Json({{"title", "Dark mode"}, {"free", {1, 2}}}));

  for (const char* path : {"/api/client-sync/access", "/api/client-sync/support/features"}) {
    // A header that is there but empty counts as missing.
    Reply r = get(path, {{"Authorization", ""}});
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.json["detail"], "Authorization required.") << path;
  }
  // The same empty object gives 422 when a header is present, so this answer also shows that the
  // header is checked before the body.
  EXPECT_EQ(post("/api/client-sync/support/features/1/vote", Json::object()).json["detail"], "Authorization required.");
}

TEST_F(ClientSync, RemoteRepliesAndAbsence) {
  const httplib::Headers headers = bearer(token_for("ada@example.com"));
  // A long HTML page in Greek letters: 800 code points, not 800 bytes.
  std::string html = "<html>";
  // With the 6 characters of the tag this makes 1006 code points in 2006 bytes, well over the cut
  // by either count.
  for (int i = 0; i < 1000; ++i) html += "\xCE\xB1";
  admin->queue("GET /api/client-sync/access", {404, html, "text/html"});
  Reply missing = get("/api/client-sync/access", headers);
  EXPECT_EQ(missing.status, 404);
  // The first 800 code points are 6 of one byte and 794 of two bytes, 1594 bytes in all. Cutting
  // at 800 bytes would keep only 397 of the letters.
  EXPECT_EQ(missing.json["detail"].get<std::string>(), html.substr(0, 6 + 794 * 2));

  admin->queue("POST /api/client-sync/activity", {200, "accepted", "text/plain"});
  Reply plain = post("/api/client-sync/activity", Json::object(), headers);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.json, Json({{"ok", true}, {"inserted", 0}}));
  admin->queue("POST /api/client-sync/profile", {200, "", "text/plain"});
  EXPECT_EQ(post("/api/client-sync/profile", Json::object(), headers).json, Json({{"ok", true}}));
  // An error body becomes the detail as text even if it is JSON itself; it is neither parsed nor
  // nested.
  admin->queue("GET /api/client-sync/access", {429, R"({"detail":"slow down"})"});
  Reply limited = get("/api/client-sync/access", headers);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.json["detail"], R"({"detail":"slow down"})");

  // A redirect is never followed (a 3xx is no failure status either).
  admin->queue("GET /api/client-sync/support/features",
               {302, "", "text/plain", {}, admin->base() + "/api/client-sync/access"});
  // The access route has been called earlier in this test, so the count is remembered and compared
  // instead of being expected to be zero.
  const int access_calls = admin->round_trips("GET /api/client-sync/access");
  Reply moved = get("/api/client-sync/support/features", headers);
  // The 302 is not shown to the caller either: its empty body is answered like any other success
  // without JSON.
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.json, Json({{"ok", true}}));
  EXPECT_EQ(admin->round_trips("GET /api/client-sync/access"), access_calls);
  const std::size_t sent = admin->requests().size();

  // Remote down.
  settings.admin_backend_url = "http://127.0.0.1:" + std::to_string(free_loopback_port());
  // The service is not restarted, so the 502 replies show that it goes by the current settings and
  // not by the address it started with.
  config::set_current_for_tests(settings);
  const char* k502 = "Admin backend unreachable. Set OSTRAFEN_ADMIN_BACKEND_URL and ensure it is running.";
  Reply down_profile = post("/api/client-sync/profile", Json::object(), headers);
  EXPECT_EQ(down_profile.status, 502);
  EXPECT_EQ(down_profile.json["detail"], k502);
  Reply down_access = get("/api/client-sync/access", headers);
  EXPECT_EQ(down_access.status, 502);
  EXPECT_EQ(down_access.json["detail"], k502);
  // The fake is still running at its old address; an unchanged log proves that nothing was sent
  // there.
  EXPECT_EQ(admin->requests().size(), sent);
}

}  // namespace
}  // namespace postwarden::testing
