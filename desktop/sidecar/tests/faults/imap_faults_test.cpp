// Failures of the mail server while the IMAP client works: a server killed
// in the middle of a page fetch, a stopped server and a frozen one. Each
// request fails within its time limits and the next one, once the server is
// back, reconnects on its own.
#include <chrono>
#include <stdexcept>
#include <string>

#include "imap/imap_test_env.h"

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

TEST_F(ImapFaults, StoppedSmtpServerFailsTheSendAndLeavesTheDraftAlone) {
  testing::SmtpSinkOptions options;
  options.user = user_;
  options.password = password_;
  testing::SmtpSink sink(options);
  const std::string sid = session("other", sink.port(), true);
  SendResult draft = service().save_draft(sid, "a@example.test", "Kept", "draft body");
  ASSERT_TRUE(draft.success);
  const std::vector<long> drafts_before = server().uids(user_, "Drafts");
  ASSERT_EQ(drafts_before.size(), 1u);

  sink.stop();
  const auto start = Clock::now();
  try {
    service().send_message(sid, "a@example.test", "Kept", "draft body");
    ADD_FAILURE() << "sent";
  } catch (const ImapClientError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to send email: ", 0), 0u) << e.what();
  }
  EXPECT_LT(Clock::now() - start, 6s);
  EXPECT_TRUE(sink.messages().empty());
  EXPECT_EQ(server().uids(user_, "Drafts"), drafts_before);
  EXPECT_NE(server().fetch(user_, "Drafts", "body"), "");
}

}  // namespace
}  // namespace postwarden::imap_test
