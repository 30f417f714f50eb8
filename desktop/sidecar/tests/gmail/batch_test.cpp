// Batched previews: round trips, chunking, fallbacks, and reading replies.
#include "gmail_api_service/batch.h"
#include "gmail_fixture.h"
#include "support/log_capture.h"

namespace postwarden::testing {
namespace {

using BatchTest = GmailFixture;

// Loads folder pages from a fake Gmail and counts the requests that reached it, so the tests fix
// the cost of a page as well as its content. A page takes a list call, then batches for the
// previews, then single fetches for what a batch did not deliver. The ids and subjects made here
// follow the index, so position 7 of a page must hold m7. The last test needs no account and hands
// written replies straight to the parser.
void add_inbox(FakeGmail& fake, const std::string& email, int n) {
  for (int i = 0; i < n; ++i) fake.add_simple(email, "m" + std::to_string(i), {"INBOX"}, "Subject " + std::to_string(i));
}

TEST_F(BatchTest, ColdPageCostsTwoRoundTrips) {
  TestAccount a = account("ann@example.com");
  add_inbox(*fake, a.email, 25);
  auto page = mailbox(a).get_folder_messages("inbox");
  ASSERT_EQ(page.messages.size(), 25u);
  EXPECT_EQ(page.messages[7].id, "m7");
  EXPECT_EQ(page.messages[7].subject, "Subject 7");
  EXPECT_EQ(page.messages[7].from, "Ann <ann@example.com>");
  // One list call and one batch of 25, where single fetches would make it 26.
  EXPECT_EQ(fake->account_round_trips(a.email), 2);
  EXPECT_EQ(fake->batch_sizes(), std::vector<int>{25});
  EXPECT_FALSE(fake->batch_parts_had_authorization());
  auto batch = fake->requests_to("/batch/gmail/v1");
  ASSERT_EQ(batch.size(), 1u);
  const std::string type = batch[0].header("Content-Type");
  ASSERT_EQ(type.rfind("multipart/mixed; boundary=", 0), 0u);
  // The boundary itself must have at least 24 characters; a long one is unlikely to turn up inside
  // a part.
  EXPECT_GE(type.size() - std::string("multipart/mixed; boundary=").size(), 24u);
  EXPECT_NE(batch[0].body.find("metadataHeaders=Subject&metadataHeaders=From&metadataHeaders=To&metadataHeaders=Cc"
                               "&metadataHeaders=Date"),
            std::string::npos);
}

TEST_F(BatchTest, ChunksOfAtMostHundred) {
  TestAccount a = account("ann@example.com");
  add_inbox(*fake, a.email, 130);
  auto page = mailbox(a).get_folder_messages("inbox", 130);
  EXPECT_EQ(page.messages.size(), 130u);
  // 130 messages split into a full batch of 100 and the remaining 30, and the zero single fetches
  // below show that both were used.
  EXPECT_EQ(fake->batch_sizes(), (std::vector<int>{100, 30}));
  EXPECT_EQ(count(kGet), 0);
}

TEST_F(BatchTest, FailedBatchFallsBackToSingleFetches) {
  TestAccount a = account("ann@example.com");
  add_inbox(*fake, a.email, 25);
  fake->set_fault(kBatch, Fault{500});
  LogCapture log;
  auto page = mailbox(a).get_folder_messages("inbox");
  EXPECT_EQ(page.messages.size(), 25u);
  EXPECT_EQ(count(kGet), 25);
  // One warning for the whole batch, not one for each of the 25 messages fetched singly.
  EXPECT_EQ(log.matching("^WARNING:gmail_api_service:Batch preview fetch failed, falling back to per-message fetch: ").size(),
            1u);
}

TEST_F(BatchTest, AMessageThatFailsAloneIsLeftOut) {
  TestAccount a = account("ann@example.com");
  add_inbox(*fake, a.email, 5);
  fake->fail_in_batch("m2");
  // Gone between list and fetch: the single fetch fails too.
  fake->set_fault(kGet, Fault{404, google_error(404, "Requested entity was not found.", "notFound").dump()});
  auto page = mailbox(a).get_folder_messages("inbox");
  ASSERT_EQ(page.messages.size(), 4u);
  // The gap left by m2 closes and the order holds, so index 2 is now m3.
  EXPECT_EQ(page.messages[2].id, "m3");
  // Only m2 is tried again; the four previews that the batch delivered are kept.
  EXPECT_EQ(count(kGet), 1);
}

TEST(BatchReply, ReadsEveryShapeOfReply) {
  const std::string ok = "HTTP/1.1 200 OK\nContent-Type: application/json\n\n";
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    // The request each part answers, taken from its Content-ID: response-item-1 gives 1, so parts
    // may arrive out of order. A part without that header gives -1.
    std::vector<int> indexes;
    std::vector<long> statuses;
  };
  const Case cases[] = {
      {"quoted boundary, CRLF", "multipart/mixed; boundary=\"b-1\"",
       "--b-1\r\nContent-Type: application/http\r\nContent-ID: <response-item-1>\r\n\r\nHTTP/1.1 200 OK\r\n"
       "Content-Type: application/json\r\n\r\n{\"id\":\"B\"}\r\n--b-1\r\nContent-ID: <response-item-0>\r\n\r\n"
       "HTTP/1.1 404 Not Found\r\n\r\n{}\r\n--b-1--\r\n",
       {1, 0}, {200, 404}},
      {"bare boundary, LF, no content ids", "multipart/mixed;boundary=xyz; charset=utf-8",
       "preamble\n--xyz\nContent-Type: application/http\n\n" + ok + "{\"id\":\"A\"}\n--xyz\n\n" + ok +
           "{\"id\":\"B\"}\n--xyz--\n",
       {-1, -1}, {200, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto items = gmail::parse_batch_response(c.content_type, c.body);
    ASSERT_EQ(items.size(), c.indexes.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].index, c.indexes[i]);
      EXPECT_EQ(items[i].status, c.statuses[i]);
      // With exceptions turned off, a bad body parses to a discarded value, which is not an
      // object, so leftover boundary text would fail here.
      EXPECT_TRUE(nlohmann::json::parse(items[i].body, nullptr, false).is_object()) << items[i].body;
    }
  }
  EXPECT_THROW(gmail::parse_batch_response("application/json", "{}"), gmail::GmailServiceError);
}

}  // namespace
}  // namespace postwarden::testing
