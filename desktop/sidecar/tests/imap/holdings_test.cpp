// What the client keeps in memory must not grow with use: a new sign-in of
// an account retires what its older sessions held, entries nobody reads
// again expire, and a cached preview never keeps its whole page alive.
#include "imap_test_env.h"

namespace postwarden::imap_test {
namespace {

using namespace std::chrono_literals;

std::string numbered(int i) { return eml("Message " + std::to_string(i), "Body of message " + std::to_string(i)); }

class ImapHoldings : public ImapTest {
 protected:
  std::string sign_in() {
    return service().create_session(user_, password_, "other", "127.0.0.1", std::nullopt, server().imaps_port());
  }
  std::vector<std::string> inbox_ids(const std::string& sid) {
    std::vector<std::string> ids;
    for (const MailMessage& m : service().get_folder_messages(sid, "inbox").messages) ids.push_back(m.id);
    return ids;
  }
};

TEST_F(ImapHoldings, TwoHundredSignInsWithReadsHoldOneSessionsWorth) {
  server().seed_inbox(user_, 60, numbered);
  const long pages_before = SharedPage::live_count();
  const std::string first = sign_in();
  const std::vector<std::string> ids = inbox_ids(first);
  ASSERT_EQ(ids.size(), 25u);

  ImapService::Holdings bound;
  auto widen = [&](const ImapService::Holdings& h) {
    bound.sessions = std::max(bound.sessions, h.sessions);
    bound.connections = std::max(bound.connections, h.connections);
    bound.locks = std::max(bound.locks, h.locks);
    bound.uid_validities = std::max(bound.uid_validities, h.uid_validities);
    bound.list_entries = std::max(bound.list_entries, h.list_entries);
    bound.search_entries = std::max(bound.search_entries, h.search_entries);
    bound.preview_entries = std::max(bound.preview_entries, h.preview_entries);
    bound.message_entries = std::max(bound.message_entries, h.message_entries);
  };
  for (int i = 0; i < 200; ++i) {
    // A sign-in as the login route makes it, then what a user does next.
    const std::string sid = sign_in();
    service().get_bootstrap(sid, "inbox", 25, true, true, true);
    const std::optional<std::string> token = i % 3 ? std::optional<std::string>(std::to_string(i % 3 * 25)) : std::nullopt;
    service().get_folder_messages(sid, "inbox", 25, token);
    service().get_message(sid, ids[i % ids.size()], "inbox");
    service().get_message(sid, ids[(i + 7) % ids.size()], "inbox");
    ASSERT_TRUE(i % 2 ? service().unstar_message(sid, ids[i % 5], "inbox")
                      : service().star_message(sid, ids[i % 5], "inbox"));
    service().get_folder_messages(sid, "inbox");
    clock_.advance(700ms);

    const ImapService::Holdings h = service().holdings();
    const long pages = SharedPage::live_count() - pages_before;
    EXPECT_LE(pages, static_cast<long>(h.list_entries)) << "pages alive beyond the list cache at sign-in " << i;
    if (i < 6) {  // every kind of round once: one session's worth
      widen(h);
      continue;
    }
    ASSERT_LE(h.sessions, bound.sessions) << "at sign-in " << i;
    ASSERT_LE(h.connections, 1u) << "at sign-in " << i;
    ASSERT_LE(h.locks, bound.locks + 16) << "at sign-in " << i;
    ASSERT_LE(h.uid_validities, bound.uid_validities) << "at sign-in " << i;
    ASSERT_LE(h.list_entries, bound.list_entries) << "at sign-in " << i;
    ASSERT_LE(h.search_entries, bound.search_entries) << "at sign-in " << i;
    ASSERT_LE(h.preview_entries, bound.preview_entries) << "at sign-in " << i;
    ASSERT_LE(h.message_entries, bound.message_entries) << "at sign-in " << i;
  }
  EXPECT_LE(bound.sessions, 2u);

  // The first session's token still names a session: it comes back from the
  // store and reads the mailbox.
  ASSERT_TRUE(service().get_session(first));
  EXPECT_EQ(service().get_folder_messages(first, "inbox").messages.size(), 25u);
  EXPECT_EQ(service().get_message(first, ids[3], "inbox").subject.rfind("Message ", 0), 0u);
}

TEST_F(ImapHoldings, EntriesNobodyReadsAgainExpire) {
  server().seed_inbox(user_, 30, numbered);
  const std::string sid = sign_in();
  const std::vector<std::string> ids = inbox_ids(sid);
  service().get_folder_messages(sid, "inbox", 25, "25");
  service().get_message(sid, ids[0], "inbox");
  service().search_folder_messages(sid, "inbox", "Message 1");
  ImapService::Holdings h = service().holdings();
  EXPECT_GE(h.list_entries, 3u);
  EXPECT_GE(h.preview_entries, 30u);
  EXPECT_EQ(h.message_entries, 1u);

  // Past every time to live, the next store sweeps them all; only the
  // listing that stored is left.
  clock_.advance(11min);
  service().get_message(sid, ids[1], "inbox");
  h = service().holdings();
  EXPECT_EQ(h.list_entries, 0u);
  EXPECT_EQ(h.search_entries, 0u);
  EXPECT_EQ(h.preview_entries, 1u);
  EXPECT_EQ(h.message_entries, 1u);
  EXPECT_EQ(h.sessions, 1u);
}

TEST_F(ImapHoldings, RemovedSessionLeavesNothingBehind) {
  server().seed_inbox(user_, 10, numbered);
  const std::string sid = sign_in();
  service().get_bootstrap(sid, "inbox", 25, true, true, true);
  service().get_message(sid, inbox_ids(sid)[0], "inbox");
  service().remove_session(sid);
  const ImapService::Holdings h = service().holdings();
  EXPECT_EQ(h.sessions, 0u);
  EXPECT_EQ(h.connections, 0u);
  EXPECT_EQ(h.uid_validities, 0u);
  EXPECT_EQ(h.list_entries + h.search_entries + h.preview_entries + h.message_entries, 0u);
}

// A star drops the pages of its folder and the next listing fetches the
// starred message afresh; its new preview must not hold the new page (and
// its text) for the preview's ten minutes.
TEST_F(ImapHoldings, StarsKeepNoReplacedPageAlive) {
  server().seed_inbox(user_, 30, numbered);
  const std::string sid = sign_in();
  const std::vector<std::string> ids = inbox_ids(sid);
  const long pages_before = SharedPage::live_count();
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(service().star_message(sid, ids[i % ids.size()], "inbox"));
    service().get_folder_messages_shared(sid, "inbox", 25, std::nullopt)->json_text([](const MessagePage&) {
      return std::optional<std::string>(std::string(20000, 'x'));
    });
  }
  EXPECT_LE(SharedPage::live_count() - pages_before, static_cast<long>(service().holdings().list_entries));
}

}  // namespace
}  // namespace postwarden::imap_test
