/*
 * Runs the real routes in-process against a loopback fake, with a fresh data folder for each test.
 * SetUp builds the folder and the fake, lets configure() adjust the settings and publishes them
 * through apply(); a test then calls start_service() if it needs HTTP and talks to the service
 * through get, post and post_text. Settings, stores and mail services are process-wide, so they
 * are reset on the way in, and largely on the way out, to keep tests apart. A test that changes
 * settings later must publish them again itself.
 */
#pragma once
// The service's frame on 127.0.0.1:0 with the attachment and client-sync
// groups and the feature flags mounted, a temp data root, the loopback
// fake of the remote administration service and a captured log.

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/route_groups.h"
#include "config/config.h"
#include "db/store.h"
#include "fakes/admin_sync_fake.h"
#include "feature_flags.h"
#include "gmail_api_service/sessions.h"
#include "http/frame.h"
#include "microsoft_graph_mail_service/client.h"
#include "routers/attachments.h"
#include "routers/client_sync.h"
#include "session_tokens.h"
#include "support/log_capture.h"

namespace postwarden::testing {

inline constexpr const char* kSecretKey = "attachments-sync-test-key";

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run inside with-secret-service.sh";
    char pattern[] = "/tmp/attachments-sync-XXXXXX";
    // mkdtemp writes the final name into the array, so the pattern must be writable and root can
    // be set only afterwards.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    admin = std::make_unique<AdminSyncFake>();
    settings.data_root = root;
    settings.db_path = root / "data" / "db" / "email_client.db";
    settings.secret_key = kSecretKey;
    settings.admin_backend_url = admin->base();
    // Called after the defaults are filled in and before they are published, so an override can
    // replace any of them.
    configure(settings);
    apply();
  }

  // The order matters: the client goes first and the frame is stopped before the services are
  // reset and the fake is destroyed, so no request is still using them. The frame is null in tests
  // that never start the service. The error code keeps a failed removal of the folder from
  // throwing.
  void TearDown() override {
    client.reset();
    if (frame) frame->stop();
    frame.reset();
    routers::set_client_sync_token_for_tests(std::nullopt);
    gmail::get_gmail_service().reset_for_tests();
    graph::get_microsoft_graph_mail_service().reset_for_tests();
    admin.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // Lets a test point further settings at its own fakes before the start.
  virtual void configure(config::Settings&) {}
  virtual features::StatusFetcher status_fetcher() { return {}; }

  // Publishes the settings first and then drops process-wide state that could still belong to an
  // earlier test, whose data folder has been deleted.
  void apply() {
    config::set_current_for_tests(settings);
    db::reset_process_state_for_tests();
    gmail::get_gmail_service().reset_for_tests();
    graph::get_microsoft_graph_mail_service().reset_for_tests();
  }

  void start_service() {
    http::FrameOptions options;
    // Port 0 lets the system choose a free port, which is known only after the start; the client
    // is therefore created last.
    options.port = 0;
    frame = std::make_unique<http::Frame>(options);
    app::RouteGroupTable table;
    // The start needs a sign-in group; these tests call none of its routes.
    table.mounts[static_cast<int>(app::RouteGroupId::Auth)] = [](http::RouteGroup&) {};
    table.mounts[static_cast<int>(app::RouteGroupId::Attachments)] = routers::mount_attachment_routes;
    table.mounts[static_cast<int>(app::RouteGroupId::ClientSync)] = routers::mount_client_sync_routes;
    ASSERT_TRUE(app::mount_route_groups(frame->router(), table));
    features::add_features_endpoint(*frame, status_fetcher());
    std::string error;
    ASSERT_TRUE(frame->start(&error)) << error;
    client = std::make_unique<httplib::Client>("127.0.0.1", frame->port());
    client->set_read_timeout(60, 0);
  }

  struct Reply {
    int status = 0;
    std::string body;
    httplib::Headers headers;
    nlohmann::json json;
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };
  static Reply reply_of(const httplib::Result& r) {
    Reply out;
    // A failed transfer leaves status 0 and null json, so the caller's status check fails with a
    // readable message.
    if (!r) return out;
    out.status = r->status;
    out.body = r->body;
    out.headers = r->headers;
    // With exceptions turned off, a body that is not JSON yields a discarded value instead of
    // throwing out of the test.
    out.json = nlohmann::json::parse(r->body, nullptr, false);
    return out;
  }
  Reply post(const std::string& path, const nlohmann::json& body, const httplib::Headers& headers = {}) {
    return reply_of(client->Post(path, headers, body.dump(), "application/json"));
  }
  Reply post_text(const std::string& path, const std::string& body, const httplib::Headers& headers = {}) {
    return reply_of(client->Post(path, headers, body, "application/json"));
  }
  Reply get(const std::string& path, const httplib::Headers& headers = {}) {
    return reply_of(client->Get(path, headers));
  }
  static httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

  std::filesystem::path root;
  config::Settings settings;
  // Declared before the frame and the client, so that even without TearDown the fake would be
  // destroyed after both.
  std::unique_ptr<AdminSyncFake> admin;
  std::unique_ptr<http::Frame> frame;
  std::unique_ptr<httplib::Client> client;
};

}  // namespace postwarden::testing
