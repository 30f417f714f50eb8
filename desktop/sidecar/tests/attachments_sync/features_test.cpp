// GET /api/features against the remote service's mail sign-in status:
// answering, refusing connections, hanging, and with the Gmail group absent.

#include <chrono>

#include "admin_backend_client.h"
#include "fixture.h"

namespace postwarden::testing {
namespace {

using Json = nlohmann::json;

class Features : public ServiceFixture {
 protected:
  // The flag belongs to the process and the table below overwrites it, so it has to be restored
  // for the tests that run afterwards.
  void TearDown() override {
    app::route_group_flags().gmail.store(gmail_flag_before);
    ServiceFixture::TearDown();
  }
  // The remote client with a short status time-out, so a hang costs 1 s.
  features::StatusFetcher status_fetcher() override {
    // The function refers to the fixture's probe and is called while the service answers. That
    // holds because the base TearDown stops the frame before the members are destroyed.
    return [this] { return probe.fetch_mail_oauth_status(); };
  }

  // The lambda is called on the spot, which allows one time-out to be changed and the others to
  // keep their defaults inside a member initialiser.
  admin_backend::AdminBackendClient probe{{}, [] {
    admin_backend::Timeouts t;
    t.status_s = 1;
    return t;
  }()};
  // Read when the fixture is constructed, before any case can change the flag.
  bool gmail_flag_before = app::route_group_flags().gmail.load();
};

TEST_F(Features, FlagsFollowTheRemoteStatusAndTheMountedGroups) {
  start_service();
  struct Case {
    const char* name;
    bool gmail_mounted;
    Json status;                    // null: remote unreachable
    std::chrono::milliseconds hang;  // the status reply comes after this
    bool gmail_oauth;
    bool outlook_oauth;
  };
  const Json all = {{"gmail", true}, {"microsoft", true}, {"bridge_configured", true}};
  // "remote down" has to stay last, because the fake is stopped for it and not started again. An
  // OAuth flag needs a real JSON true, a configured bridge and, for Gmail, the mounted group:
  // "true" as text and 1 both count as false. The hang of 3000 ms outlasts the 1 s time-out, so
  // both flags fall to false.
  const Case cases[] = {
      {"remote up", true, all, {}, true, true},
      {"bridge not configured", true, {{"gmail", true}, {"microsoft", true}, {"bridge_configured", false}}, {}, false, false},
      {"only gmail", true, {{"gmail", true}, {"bridge_configured", true}}, {}, true, false},
      {"texts are not flags", true, {{"gmail", "true"}, {"microsoft", 1}, {"bridge_configured", true}}, {}, false, false},
      {"gmail group not mounted", false, all, {}, false, true},
      {"remote hangs past the time-out", true, all, std::chrono::milliseconds(3000), false, false},
      {"remote down", true, nullptr, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Changed while the service is running, so the endpoint must read the flag for each request
    // and not once at the start.
    app::route_group_flags().gmail.store(c.gmail_mounted);
    if (c.status.is_null()) {
      admin->stop();
    } else {
      admin->set_status(c.status);
      // The queued reply carries the same status as the normal one, so only its delay can turn the
      // flags false.
      if (c.hang.count() > 0) admin->queue("GET /api/mail-oauth/status", {200, c.status.dump(), "application/json", c.hang});
    }
    Reply r = get("/api/features");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json["gmail_integration"], c.gmail_mounted);
    EXPECT_EQ(r.json["gmail_oauth_configured"], c.gmail_oauth);
    EXPECT_EQ(r.json["outlook_oauth_configured"], c.outlook_oauth);
    EXPECT_EQ(r.json["microsoft_graph_integration"], true);
    EXPECT_EQ(r.json["email_integration"], true);
    EXPECT_EQ(r.json["imap_integration"], true);
    EXPECT_EQ(r.json["attachments_integration"], true);  // mounted by the fixture
    EXPECT_EQ(r.json["supported_providers"],
              Json({"gmail", "outlook", "yahoo", "apple_mail", "icloud", "proton", "other"}));
    EXPECT_EQ(r.json["version"], "2.0.0");
    // Nine fields are checked by name above; the count also catches one that is added or lost.
    EXPECT_EQ(r.json.size(), 10u);
  }
}

TEST(FeaturesWithoutService, ProductionProbeAgainstAStoppedRemoteGivesBothOAuthFlagsFalse) {
  AdminSyncFake admin;
  config::Settings settings;
  settings.secret_key = kSecretKey;
  settings.admin_backend_url = admin.base();
  config::set_current_for_tests(settings);
  // The address was taken while the fake was up, so after the stop it names a port on which the
  // fake no longer answers.
  admin.stop();
  http::FrameOptions options;
  options.port = 0;
  http::Frame frame(options);
  features::add_features_endpoint(frame);  // the process-wide probe
  std::string error;
  ASSERT_TRUE(frame.start(&error)) << error;
  httplib::Client client("127.0.0.1", frame.port());
  auto r = client.Get("/api/features");
  // Stopped before the ASSERT, which would leave the test at once if the request had failed.
  frame.stop();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  Json body = Json::parse(r->body);
  EXPECT_EQ(body["gmail_oauth_configured"], false);
  EXPECT_EQ(body["outlook_oauth_configured"], false);
}

}  // namespace
}  // namespace postwarden::testing
