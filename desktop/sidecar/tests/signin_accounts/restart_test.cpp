// The real service process: password and Gmail app-password accounts on
// Dovecot survive a restart, restore and logout behave across it, and no
// secret reaches the log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "fixtures/mail_servers.h"
#include "support/service_process.h"

namespace postwarden::testing {
namespace {

// Stopped when the program ends, so no server outlives the test.
DovecotServer& server() {
  // Created on the first call, so the server starts when the test first needs it.
  static DovecotServer s;
  return s;
}

// Keeps the order of the page, which is enough here because each mailbox holds a single message. A
// reply without a message list gives an empty vector, so the comparison fails with a readable
// difference.
std::vector<std::string> subjects(const Json& page) {
  std::vector<std::string> out;
  if (page.is_object() && page.contains("messages"))
    for (const auto& m : page["messages"]) out.push_back(m.value("subject", ""));
  return out;
}

httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// The subject is also used in the Message-ID, so different subjects give different ids.
std::string message(const std::string& subject) {
  return "From: a@example.test\r\nTo: b@example.test\r\nSubject: " + subject +
         "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + subject +
         "@example.test>\r\n\r\nBody\r\n";
}

// Two processes run one after the other on the same data directory and session bus. The first
// signs both accounts in; the second has to work from what was stored, then goes through logout
// and a new sign-in.
TEST(SigninRestart, AccountsSurviveARestartAndLogoutBlocksRestore) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run inside with-secret-service.sh";
  char pattern[] = "/tmp/signin-restart-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path data = pattern;
  // The process id keeps the user names of separate runs apart.
  const std::string tag = std::to_string(::getpid());
  const std::string plain = server().add_user("plain" + tag, "plain-pass-1");
  const std::string app = server().add_user("app" + tag, "app-pass-2");
  server().save(plain, "INBOX", message("Plain inbox"));
  server().save(app, "INBOX", message("App inbox"));

  ServiceOptions options;
  // Both service processes are built from these options. The same session bus and data directory
  // are what let the second one find what the first one kept.
  options.inherit_session_bus = true;
  options.env["OSTRAFEN_DATA_DIR"] = data.string();
  options.env["OSTRAFEN_MAIL_CA_FILE"] = server().cert_file().string();
  options.env["MAIL_OAUTH_BRIDGE_TOKEN"] = "restart-bridge";
  auto login = [&](ServiceProcess& svc, const std::string& email, const std::string& password,
                   const std::string& provider) {
    return svc.post("/api/sidecar/auth/login", {{"email", email},
                                                {"password", password},
                                                {"provider", provider},
                                                {"imap_server", "127.0.0.1"},
                                                {"imap_port", server().imaps_port()}});
  };

  // Declared outside the blocks because the old tokens are used again after the restart and the
  // logs of both processes are searched at the end.
  std::string plain_token, app_token, logs;
  {
    ServiceProcess svc(options);
    HttpResult a = login(svc, plain, "plain-pass-1", "other");
    ASSERT_EQ(a.status, 200) << a.body;
    plain_token = a.json["token"];
    HttpResult page = svc.get("/api/sidecar/mailbox/messages", bearer(plain_token));
    EXPECT_EQ(subjects(page.json), std::vector<std::string>{"Plain inbox"}) << page.body;
    // The provider is "gmail", but the login still carries the IMAP server and a password, so this
    // account also reads its mail from Dovecot.
    HttpResult b = login(svc, app, "app-pass-2", "gmail");
    ASSERT_EQ(b.status, 200) << b.body;
    app_token = b.json["token"];
    EXPECT_EQ(subjects(svc.get("/api/sidecar/mailbox/messages", bearer(app_token)).json),
              std::vector<std::string>{"App inbox"});
    svc.send_stdin("sidecar shutdown");
    // Waiting for the exit ends the first process before the second opens the same data, and lets
    // the log include what is written during shutdown.
    EXPECT_EQ(svc.wait_exit(10s), 0);
    logs += svc.stderr_text();
  }
  {
    ServiceProcess svc(options);
    // No token: the newest account is restored with a new token and the cookie.
    HttpResult boot = svc.post("/api/sidecar/auth/bootstrap?include_mailbox=true", Json::object());
    ASSERT_EQ(boot.status, 200) << boot.body;
    EXPECT_EQ(boot.json["authenticated"], true);
    // The app account signed in last, which makes it the newest.
    EXPECT_EQ(boot.json["user_email"], app);
    const std::string restored = boot.json["token"];
    // The cookie must carry the same token as the body, so that both ways of authenticating lead
    // to one session.
    EXPECT_NE(boot.header("Set-Cookie").find("session_token=" + restored), std::string::npos);
    EXPECT_EQ(subjects(boot.json["mailbox"]), std::vector<std::string>{"App inbox"});
    EXPECT_EQ(subjects(svc.get("/api/sidecar/mailbox/messages", bearer(restored)).json),
              std::vector<std::string>{"App inbox"});
    // This token belongs to the other account, so restoring the newest one must not disturb the
    // rest.
    EXPECT_EQ(subjects(svc.get("/api/sidecar/mailbox/messages", bearer(plain_token)).json),
              std::vector<std::string>{"Plain inbox"})
        << "tokens from before the restart keep working";

    HttpResult out = svc.post("/api/sidecar/auth/logout", Json::object(), bearer(restored));
    EXPECT_EQ(out.status, 200);
    HttpResult after = svc.post("/api/sidecar/auth/bootstrap", Json::object());
    // The plain account was not logged out, yet bootstrap must not fall back to it: a logout holds
    // off automatic restore as a whole.
    EXPECT_EQ(after.json["authenticated"], false) << after.body;
    EXPECT_TRUE(after.json["token"].is_null());

    HttpResult again = login(svc, plain, "plain-pass-1", "other");
    ASSERT_EQ(again.status, 200) << again.body;
    HttpResult lifted = svc.post("/api/sidecar/auth/bootstrap", Json::object());
    EXPECT_EQ(lifted.json["authenticated"], true) << "a sign-in lifts the block";
    svc.send_stdin("sidecar shutdown");
    svc.wait_exit(10s);
    logs += svc.stderr_text();
  }
  // Searches the logs of both runs, covering the passwords sent at login and the tokens handed out
  // before the restart.
  for (const std::string& secret : {std::string("plain-pass-1"), std::string("app-pass-2"), plain_token, app_token})
    EXPECT_EQ(logs.find(secret), std::string::npos) << "a secret reached the log";
  // The error_code form keeps a failed cleanup from throwing out of the test.
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
}

}  // namespace
}  // namespace postwarden::testing
