// Failures of the mail servers while the IMAP client works: a server killed
// in the middle of a page fetch, a stopped server and a frozen one. Each
// request fails within its time limits and the next one, once the server is
// back, reconnects on its own. Also an SMTP server that fails a send.
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include "imap/imap_test_env.h"
#include "raw_smtp_server.h"

namespace postwarden::imap_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ImapFaults : public ImapTest {
 protected:
  void SetUp() override {
    limits_.connect = 1500ms;
    limits_.tls = 1500ms;
    limits_.reply = 1500ms;
    limits_.noop = 1500ms;
    ImapTest::SetUp();
    server().seed_inbox(user_, 30, [](int i) { return eml("Message " + std::to_string(i)); });
  }
  void TearDown() override {
    on_command = nullptr;
    ImapTest::TearDown();
  }

  // Runs a page request that must fail; returns its error text and how long it took.
  std::pair<std::string, Clock::duration> failing_page(const std::string& sid, const std::string& query) {
    const auto start = Clock::now();
    std::string text;
    try {
      service().search_folder_messages(sid, "inbox", query, 25);
      ADD_FAILURE() << "the request did not fail";
    } catch (const std::exception& e) {
      text = e.what();
    }
    return {text, Clock::now() - start};
  }

  void expect_reconnects(const std::string& sid) {
    MessagePage page = service().search_folder_messages(sid, "inbox", "Message 1", 25);
    EXPECT_FALSE(page.messages.empty());
  }
};

TEST_F(ImapFaults, ServerKilledDuringPageFetchFailsThatRequestAndTheNextReconnects) {
  const std::string sid = session();
  bool killed = false;
  on_command = [&](const std::string& line) {
    if (!killed && line.find("FETCH") != std::string::npos) {
      killed = true;
      server().stop();  // SIGKILL while the fetch is on its way
    }
  };
  auto [text, took] = failing_page(sid, "");
  EXPECT_TRUE(killed);
  EXPECT_FALSE(text.empty());
  EXPECT_LT(took, 5s);

  on_command = nullptr;
  server().start();
  expect_reconnects(sid);
}

TEST_F(ImapFaults, StoppedAndFrozenServersGiveAnErrorWithinTheLimits) {
  const std::string sid = session();
  expect_reconnects(sid);  // a live connection exists

  struct Row {
    const char* name;
    void (DovecotServer::*fail)();
    void (DovecotServer::*heal)();
  } rows[] = {
      {"stopped", &DovecotServer::stop, &DovecotServer::start},
      {"frozen", &DovecotServer::pause, &DovecotServer::resume},
  };
  int round = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    (server().*row.fail)();
    // Uncached queries, so each one has to reach the server.
    auto [text, took] = failing_page(sid, "nothing cached " + std::to_string(round++));
    EXPECT_FALSE(text.empty());
    // Connection check, connect and handshake limits at most, never a hang.
    EXPECT_LT(took, 6s);
    (server().*row.heal)();
    expect_reconnects(sid);
  }
}

// The SMTP server failing during a send: stopped before the send, or
// cutting the connection in the middle of the message data. The send fails
// with the send error, no copy of the message lands anywhere in the mailbox,
// the draft stays as it was, and a later send through the same account works.
TEST_F(ImapFaults, SmtpFailureFailsTheSendStoresNothingAndLeavesTheDraftAlone) {
  testing::SmtpSinkOptions options;
  options.user = user_;
  options.password = password_;
  testing::SmtpSink sink(options);
  const testing::TestCertificate& cert = testing::test_certificate();
  fault_testing::CuttingSmtpServer cutting(cert.cert, cert.key);
  constexpr std::size_t kCutAfter = 16 * 1024;
  cutting.cut_after(kCutAfter);
  // Far longer than the part the server reads before it cuts.
  std::string body;
  while (body.size() < 256 * 1024) body += "A long letter, line " + std::to_string(body.size()) + " of many.\n";

  struct Row {
    const char* name;
    int port;
    bool starttls;
    std::function<void()> fail;
  } rows[] = {
      {"sink stopped before the send", sink.port(), true, [&] { sink.stop(); }},
      {"connection cut in the middle of the message", cutting.port(), false, [] {}},
  };
  std::string sid;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sid = session("other", row.port, row.starttls);
    SendResult draft = service().save_draft(sid, "a@example.test", "Kept", "draft body");
    ASSERT_TRUE(draft.success);
    // Every message of every folder, before and after.
    const std::string stored_before = server().doveadm({"search", "-u", user_, "ALL"});
    const std::string drafts_before = server().fetch(user_, "Drafts", "uid body");

    row.fail();
    const auto start = Clock::now();
    try {
      service().send_message(sid, "a@example.test", "Kept", body);
      ADD_FAILURE() << "sent";
    } catch (const ImapClientError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Failed to send email: ", 0), 0u) << e.what();
    }
    EXPECT_LT(Clock::now() - start, 6s);
    EXPECT_EQ(server().doveadm({"search", "-u", user_, "ALL"}), stored_before);
    EXPECT_EQ(server().fetch(user_, "Drafts", "uid body"), drafts_before);
  }
  EXPECT_TRUE(sink.messages().empty());
  const auto seen = cutting.seen();
  EXPECT_EQ(seen.cuts, 1);
  EXPECT_GE(seen.cut_at, kCutAfter);
  EXPECT_LT(seen.cut_at, body.size());
  EXPECT_FALSE(seen.end_seen_before_cut) << "the cut came after the end of the message";
  EXPECT_TRUE(seen.messages.empty());

  // The same account sends once the server keeps messages again.
  cutting.cut_after(0);
  EXPECT_TRUE(service().send_message(sid, "a@example.test", "Kept", body).success);
  const auto after = cutting.seen();
  ASSERT_EQ(after.messages.size(), 1u);
  EXPECT_NE(after.messages[0].find("Subject: Kept"), std::string::npos);
  EXPECT_GT(after.messages[0].size(), body.size());
}

}  // namespace
}  // namespace postwarden::imap_test
