// The Gmail API and the remote administration service failing under the
// service's clients: a server error, a reply that is not JSON, a body cut
// short and no answer at all. Each gives its own text within the call's
// time limit, and a good answer afterwards is read as usual.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "admin_backend_client.h"
#include "config/config.h"
#include "gmail_api_service/api_client.h"
#include "raw_http_server.h"

namespace postwarden {
namespace {

using namespace std::chrono_literals;
using fault_testing::FixedReplyServer;
using fault_testing::http_reply;

// A row without reply bytes holds the connection until the client gives up, so only the client's
// own timeout can keep that row under this bound.
constexpr auto kLimit = 5s;  // the injected 1 s limit plus a loaded machine's slack

// Turns a call's outcome into text to compare. The marker returned when nothing is thrown matches
// no expected text or prefix, so an unexpected success fails the row.
template <typename F>
std::string failure_text(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(RemoteServiceFaults, GmailCallFailuresGiveTheirTextsWithinTheLimit) {
  // 54 bytes long; the cut-short row sends the first 20 but announces all 54, then the server
  // closes, so the client sees the end of the stream 34 bytes early.
  const std::string profile = R"({"emailAddress":"someone@example.com","historyId":"7"})";
  struct Row {
    const char* name;
    std::string reply;
    std::string text;  // what the call's failure says
    // Set for transport failures, where only the start of the text is fixed and the cause after it
    // may vary.
    bool prefix_only;
  } rows[] = {
      {"server error", http_reply("503 Service Unavailable", "busy", 4, "text/plain"),
       "Google API error 503 (GET /gmail/v1/users/me/profile): busy", false},
      {"error page not JSON", http_reply("500 Internal Server Error", "<html>oops</html>", 17, "text/html"),
       "Google API error 500 (GET /gmail/v1/users/me/profile): <html>oops</html>", false},
      {"body cut short", http_reply("200 OK", profile.substr(0, 20), profile.size()), "Google API request failed: ",
       true},
      {"no answer", "", "Google API request failed: ", true},
  };
  FixedReplyServer server;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.reply(row.reply);
    gmail::ApiCall call;
    call.url = server.base_url() + "/gmail/v1/users/me/profile";
    call.timeout_s = 1;
    const auto start = std::chrono::steady_clock::now();
    const std::string text = failure_text([&] {
      // An answer with an error status can come back as a reply instead of an exception, so it is
      // turned into one here and both kinds of failure reach failure_text.
      gmail::ApiReply reply = gmail::call_with_token("faults-pool", "token", call);
      if (!reply.ok()) throw gmail::error_of(reply, call.method, call.url);
    });
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLimit);
    if (row.prefix_only) {
      // rfind with position 0 can match only at the very start, so this is a prefix test.
      EXPECT_EQ(text.rfind(row.text, 0), 0u) << text;
      EXPECT_GT(text.size(), row.text.size()) << "the cause is named";
    } else {
      EXPECT_EQ(text, row.text);
    }
  }
  // Same server and pool name as the failed calls, so this also shows that no failure lingers in
  // them.
  server.reply(http_reply("200 OK", profile, profile.size()));
  gmail::ApiCall call;
  call.url = server.base_url() + "/gmail/v1/users/me/profile";
  call.timeout_s = 1;
  gmail::ApiReply reply = gmail::call_with_token("faults-pool", "token", call);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, profile);
  gmail::close_idle_connections();
}

TEST(RemoteServiceFaults, AdminServiceFailuresGiveTheirTextsWithinTheLimit) {
  FixedReplyServer server;
  // Starts from a copy of the current settings so that the other fields keep their values, and is
  // installed before the client is built.
  config::Settings settings = config::current();
  settings.secret_key = "faults-test-secret-key-0123456789abcdef";
  settings.mail_oauth_bridge_token = "bridge";
  settings.admin_backend_url = server.base_url();
  config::set_current_for_tests(settings);

  admin_backend::Timeouts quick;
  quick.status_s = 1;
  // The "no answer" row spells this limit out in its text ("after 1 s"), so the two change
  // together.
  quick.refresh_s = 1;
  admin_backend::AdminBackendClient client(nullptr, quick);

  const std::string tokens = R"({"access_token":"a","expires_in":3600})";
  struct Row {
    const char* name;
    std::string reply;
    // Empty means the wording is not pinned and any AdminBackendError with a text will do.
    std::string refresh_text;  // the refresh's failure
    // The cut-short row also expects 0, although its status line said 200: the status counts only
    // once the whole body has arrived.
    long status;               // kept with the failure, 0 when no answer came
    std::string status_kind;   // the status probe's diagnostics kind
  } rows[] = {
      {"server error", http_reply("503 Service Unavailable", "busy", 4, "text/plain"),
       "Google token refresh failed (503): busy", 503, "http_status"},
      {"not JSON", http_reply("200 OK", "<html>", 6, "text/html"), "Google token refresh reply is not a JSON object",
       200, "network_error"},
      {"body cut short", http_reply("200 OK", tokens.substr(0, 10), tokens.size()), "", 0, "network_error"},
      {"no answer", "", "Request timed out after 1 s", 0, "timeout"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.reply(row.reply);
    auto start = std::chrono::steady_clock::now();
    // Neither 0 nor an HTTP status, so a call that does not throw fails the status check too.
    long status = -1;
    std::string text;
    try {
      client.refresh_google_tokens_via_admin("refresh", "someone@example.com");
      text = "(no failure)";
    } catch (const admin_backend::AdminBackendError& e) {
      text = e.what();
      status = e.status();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLimit);
    if (row.refresh_text.empty()) {
      EXPECT_NE(text, "(no failure)");
      EXPECT_FALSE(text.empty());
    } else {
      EXPECT_EQ(text, row.refresh_text);
    }
    EXPECT_EQ(status, row.status);

    start = std::chrono::steady_clock::now();
    // The probe reports failure through its result instead of throwing; the reason is read from
    // the diagnostics afterwards.
    EXPECT_FALSE(client.fetch_mail_oauth_status());
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLimit);
    EXPECT_EQ(client.get_mail_oauth_status_diagnostics().kind, row.status_kind);
  }
  server.reply(http_reply("200 OK", tokens, tokens.size()));
  EXPECT_EQ(client.refresh_google_tokens_via_admin("refresh", "someone@example.com")["access_token"], "a");
}

}  // namespace
}  // namespace postwarden
