// The Google and Microsoft token endpoints failing while a signed-in
// account's token is refreshed: a server error, a reply that is not JSON, a
// body cut short and no answer at all leave the account unavailable for now
// (not signed out), a revoked grant signs it out, and a good answer
// afterwards refreshes it. Also the Gmail API and Graph themselves failing
// under a signed-in account. The limits are shortened to 1 s, so a hang
// costs a second, not half a minute.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "config/config.h"
#include "db/store.h"
#include "gmail_api_service/api_client.h"
#include "gmail_api_service/sessions.h"
#include "microsoft_graph_mail_service/client.h"
#include "microsoft_graph_mail_service/mailbox.h"
#include "raw_http_server.h"
#include "support/log_capture.h"

namespace postwarden {
namespace {

using namespace std::chrono_literals;
using fault_testing::FixedReplyServer;
using fault_testing::http_reply;

// Points the Gmail and Graph services at one loopback server and checks how each kind of bad reply
// is classified. The fixture gives each test its own folder, settings and service state.
// failing_rows supplies the replies shared by the two refresh tests, while the two API tests keep
// tables of their own. A row sets the server's reply just before the call under test, and a good
// reply afterwards shows that the account still works. The services outlive a single test, so
// TearDown takes the shortened limits back.
constexpr auto kLimit = 5s;  // the injected 1 s limit plus a loaded machine's slack

// Whether a captured line holds the text.
bool logged(const testing::LogCapture& log, const std::string& text) {
  // A substring match, so whatever the log puts before or after the message does not matter.
  for (const auto& line : log.lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

class SignedInAccountFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run inside with-secret-service.sh";
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/token-faults-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    settings.data_root = root;
    settings.db_path = root / "data" / "db" / "email_client.db";
    settings.secret_key = "token-faults-test-key";
    settings.admin_backend_url = "";
    settings.google_token_uri = server.base_url() + "/token";
    settings.gmail_client_id = "client-id";
    settings.gmail_client_secret = "client-secret";
    settings.microsoft_client_id = "ms-client";
    settings.microsoft_client_secret = "ms-secret";
    settings.microsoft_authority = server.base_url() + "/common";
    settings.graph_base = server.base_url() + "/v1.0";
    settings.gmail_api_base = server.base_url();
    // The new settings go in first, then the store and service state left by an earlier test is
    // dropped, so what is opened from here on belongs to this test's folder and server.
    config::set_current_for_tests(settings);
    db::reset_process_state_for_tests();
    gmail::get_gmail_service().reset_for_tests();
    graph::get_microsoft_graph_mail_service().reset_for_tests();
    // Fields not named here keep the struct's defaults. Gmail gets only a shorter refresh limit;
    // Graph needs the request limit too, because GraphPageFailures waits out a page request that
    // is never answered.
    gmail::get_gmail_service().set_timeouts_for_tests({.refresh_s = 1});
    graph::get_microsoft_graph_mail_service().set_timeouts_for_tests({.refresh_s = 1, .request_s = 1});
  }
  void TearDown() override {
    // An empty initialiser means the struct's own defaults, which ends the one-second limits for
    // later tests.
    gmail::get_gmail_service().set_timeouts_for_tests({});
    graph::get_microsoft_graph_mail_service().set_timeouts_for_tests({});
    gmail::get_gmail_service().reset_for_tests();
    graph::get_microsoft_graph_mail_service().reset_for_tests();
    db::reset_process_state_for_tests();
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::filesystem::remove_all(root, ec);
  }

  // One bad reply of the token endpoint with the verdict it must lead to. An empty cause skips the
  // log check for that row.
  struct Row {
    const char* name;
    std::string reply;
    bool signed_out;    // refused rather than unavailable
    std::string cause;  // what the refresh warning names, when checked
  };
  // The number passed to http_reply is the announced body length. It matches the body in the other
  // rows (4 for busy, 25 for the invalid_grant object), but the cut-short row sends 12 characters
  // and announces all of good, 42 for the Google reply, so the transfer ends early. Only the
  // revoked grant may sign the account out.
  static std::vector<Row> failing_rows(const std::string& good) {
    return {
        {"server error", http_reply("503 Service Unavailable", "busy", 4, "text/plain"), false, ""},
        {"not JSON", http_reply("200 OK", "<html>", 6, "text/html"), false, ""},
        {"body cut short", http_reply("200 OK", good.substr(0, 12), good.size()), false, ""},
        {"no answer", "", false, "Request timed out after 1 s"},
        {"grant revoked",
         http_reply("400 Bad Request", R"({"error":"invalid_grant"})", 25), true, ""},
    };
  }

  // Built with the fixture object, so its address is known when SetUp writes the URLs, and it is
  // still there during TearDown.
  FixedReplyServer server;
  std::filesystem::path root;
  // Starts from the settings in force when the fixture is built; fields that SetUp does not
  // overwrite are inherited as they are.
  config::Settings settings = config::current();
};

// The refresh is reached through authenticate_user, unlike the Microsoft test, which calls
// refresh_tokens itself. Each row therefore stores a session whose token has already expired.
TEST_F(SignedInAccountFaults, GoogleRefreshFailures) {
  const std::string good = R"({"access_token":"fresh","expires_in":3600})";
  for (const auto& row : failing_rows(good)) {
    SCOPED_TRACE(row.name);
    server.reply(row.reply);
    gmail::GoogleCredentials c;
    c.token = "stale";
    c.refresh_token = "rt";
    c.token_uri = settings.google_token_uri;
    c.client_id = "client-id";
    c.scopes = gmail::gmail_signin_scopes();
    // An hour in the past, so activation cannot use the stale token and has to ask the endpoint.
    c.expiry = std::chrono::system_clock::now() - 1h;
    auto& service = gmail::get_gmail_service();
    const std::string sid = service.create_user_session("someone@example.com", c);
    // A new capture for each row, so a warning logged for an earlier row cannot satisfy this one's
    // check.
    testing::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(service.authenticate_user(sid).outcome,
              row.signed_out ? gmail::Activation::Refused : gmail::Activation::Unavailable);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLimit);
    if (!row.cause.empty()) {
      EXPECT_TRUE(logged(log, "Failed to refresh Gmail credentials for someone@example.com: " + row.cause));
    }
    // A refused account has no session left to recover, so the second half applies only to the
    // temporary failures.
    if (row.signed_out) continue;
    EXPECT_TRUE(db::get_auth_session(sid).has_value()) << "the account stays";
    // Nothing was lost: the same session refreshes once the endpoint answers well.
    server.reply(http_reply("200 OK", good, good.size()));
    EXPECT_EQ(service.authenticate_user(sid).outcome, gmail::Activation::Ok);
    service.remove_user_session(sid);
  }
}

TEST_F(SignedInAccountFaults, MicrosoftRefreshFailures) {
  const std::string good = R"({"access_token":"fresh","refresh_token":"rt2","expires_in":3600})";
  auto& service = graph::get_microsoft_graph_mail_service();
  for (const auto& row : failing_rows(good)) {
    SCOPED_TRACE(row.name);
    // The token is good for 3600 s, so activation succeeds without a refresh, and in the first row
    // before the server has been given any reply. The failure checked below then comes from
    // refresh_tokens alone.
    const std::string sid = service.create_user_session(
        "someone@example.com", graph::Json{{"access_token", "stale"}, {"refresh_token", "rt"}, {"expires_in", 3600}});
    auto activation = service.authenticate_user(sid);
    ASSERT_TRUE(activation.outcome == graph::Activation::Ok);
    const graph::AccountContext account = *activation.context;

    server.reply(row.reply);
    testing::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(service.refresh_tokens(account),
              row.signed_out ? graph::Activation::Refused : graph::Activation::Unavailable);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLimit);
    if (!row.cause.empty()) {
      EXPECT_TRUE(logged(log, "Graph token refresh error: " + row.cause));
    }
    if (!row.signed_out) {
      EXPECT_TRUE(db::get_auth_session(sid).has_value()) << "the account stays";
      server.reply(http_reply("200 OK", good, good.size()));
      EXPECT_EQ(service.refresh_tokens(account), graph::Activation::Ok);
      // access_token_locked expects the caller to hold the session's mutex. The guard ends with
      // this block, before the session is removed.
      std::lock_guard lock(account.session->mutex);
      // The context was taken before the refresh, so seeing the new token through it shows that
      // the refresh updated the shared session and not a copy.
      EXPECT_EQ(account.session->access_token_locked(), "fresh");
    }
    service.remove_user_session(sid);
  }
}

// A Gmail call whose answer is an error, not JSON or cut short.
TEST_F(SignedInAccountFaults, GmailReplyFailures) {
  const std::string profile = R"({"emailAddress":"someone@example.com","historyId":"7"})";
  gmail::GoogleCredentials c;
  c.token = "at";
  c.refresh_token = "rt";
  c.token_uri = settings.google_token_uri;
  c.client_id = "client-id";
  c.scopes = gmail::gmail_signin_scopes();
  // An hour ahead, so no refresh gets in the way: the server gives the same reply to whatever is
  // asked, and a refresh would receive the row's broken one.
  c.expiry = std::chrono::system_clock::now() + 1h;
  auto& service = gmail::get_gmail_service();
  auto activation = service.authenticate_user(service.create_user_session("someone@example.com", c));
  ASSERT_TRUE(activation);
  struct GmailRow {
    const char* name;
    std::string reply;
    std::string text;
    // Set where the rest of the message is the transfer's own wording, so only its beginning is
    // compared.
    bool prefix_only;
  } rows[] = {
      {"server error", http_reply("503 Service Unavailable", "busy", 4, "text/plain"),
       "Google API error 503 (GET /gmail/v1/users/me/profile): busy", false},
      {"not JSON", http_reply("200 OK", "<html>", 6, "text/html"), "Gmail API answered with unreadable JSON", false},
      {"body cut short", http_reply("200 OK", profile.substr(0, 20), profile.size()), "Google API request failed: ",
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.reply(row.reply);
    // Stays in place if the call returns normally, which then fails the comparison below with a
    // readable text.
    std::string text = "(no failure)";
    try {
      gmail::gmail_json(service, *activation.context, "GET", "/gmail/v1/users/me/profile");
    } catch (const std::exception& e) {
      text = e.what();
    }
    if (row.prefix_only)
      EXPECT_EQ(text.rfind(row.text, 0), 0u) << text;
    else
      EXPECT_EQ(text, row.text);
  }
  // The same activation is used again after three failures, so none of them may have spoiled it.
  server.reply(http_reply("200 OK", profile, profile.size()));
  EXPECT_EQ(gmail::gmail_json(service, *activation.context, "GET", "/gmail/v1/users/me/profile")["historyId"], "7");
  gmail::close_idle_connections();
}

// A mailbox page from a Graph that fails: the status and body for an error
// answer, the transfer's own failure for a body cut short or no answer
// within the limit; the session stays usable and the next good page is read.
TEST_F(SignedInAccountFaults, GraphPageFailures) {
  const std::string page = R"({"value":[{"id":"m1","subject":"Hello"}]})";
  auto& service = graph::get_microsoft_graph_mail_service();
  const std::string sid = service.create_user_session(
      "someone@example.com", graph::Json{{"access_token", "at"}, {"refresh_token", "rt"}, {"expires_in", 3600}});
  auto activation = service.authenticate_user(sid);
  ASSERT_TRUE(activation.outcome == graph::Activation::Ok);
  graph::Mailbox mailbox(service, *activation.context);
  struct PageRow {
    const char* name;
    std::string reply;
    std::string text;
    long status;  // of a status failure; 0 for a transfer failure
  } rows[] = {
      {"server error", http_reply("503 Service Unavailable", "busy", 4, "text/plain"), "Graph request failed (503): busy",
       503},
      {"error page not JSON", http_reply("502 Bad Gateway", "<html>", 6, "text/html"),
       "Graph request failed (502): <html>", 502},
      {"body cut short", http_reply("200 OK", page.substr(0, 15), page.size()), "", 0},
      {"success answer not JSON", http_reply("200 OK", "<html>", 6, "text/html"),
       "Graph answered with unreadable JSON", 0},
      {"no answer", "", "Request timed out after 1 s", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.reply(row.reply);
    std::string text = "(no failure)";
    // Three outcomes are kept apart: -1 means that nothing was thrown, 0 a failure without an HTTP
    // error status, and other values come from GraphStatusError. A 200 answer with unreadable JSON
    // therefore counts as 0, not 200.
    long status = -1;
    const auto start = std::chrono::steady_clock::now();
    try {
      mailbox.get_folder_messages("inbox");
    } catch (const graph::GraphStatusError& e) {
      text = e.what();
      status = e.status();
    } catch (const graph::MicrosoftGraphMailError& e) {
      text = e.what();
      status = 0;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLimit);
    EXPECT_EQ(status, row.status) << text;
    // The cut-short row leaves its text empty because the wording is not fixed; some message must
    // still be there.
    if (row.text.empty())
      EXPECT_FALSE(text.empty() || text == "(no failure)");
    else
      EXPECT_EQ(text, row.text);
  }
  server.reply(http_reply("200 OK", page, page.size()));
  // Read through the same mailbox object and folder as the failures, so a failed page must not
  // have been remembered as the folder's content.
  const auto good = mailbox.get_folder_messages("inbox");
  ASSERT_EQ(good.messages.size(), 1u);
  EXPECT_EQ(good.messages[0].id, "m1");
}

}  // namespace
}  // namespace postwarden
