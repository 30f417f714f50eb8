// The unified mailbox routes across providers: each request reads its own
// account's mail, whatever other requests run beside it.
#include <future>
#include <thread>

#include "signin_fixture.h"

namespace postwarden::testing {
namespace {

// Eight threads make six requests each, switching account and route every round, so a mix-up of
// per-request state between sessions or providers would show as a foreign subject.
TEST_F(SigninFixture, ParallelAccountRoutesReadOnlyTheirOwnMail) {
  std::vector<GmailAccount> accounts = {gmail_account("ann@example.com"), gmail_account("bob@example.com"),
                                        graph_account("cat@contoso.test"), graph_account("dan@contoso.test")};
  for (const auto& a : accounts) {
    for (int i = 0; i < 3; ++i) {
      // The address at the start of each subject marks the owner, which the workers later compare
      // with the account they asked for.
      const std::string subject = a.email + " #" + std::to_string(i);
      // graph_account() fills graph_tokens and gmail_account() does not, so an entry here tells
      // which fake holds the account's mail.
      if (graph_tokens.count(a.session_id))
        graph_fake->add_message(graph_tokens[a.session_id], "inbox", {{"subject", subject}});
      else
        gmail_fake->add_simple(a.email, a.email + "-" + std::to_string(i), {"INBOX"}, subject);
    }
  }
  const std::string caller = accounts[0].token;  // All Inboxes under one active account

  // The workers count into atomics, and the totals are checked on the main thread after they
  // finish.
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  auto worker = [&](int seed) {
    // One client per thread gives each its own connection, so requests really overlap instead of
    // queueing on the fixture's client.
    httplib::Client c("127.0.0.1", frame->port());
    c.set_read_timeout(30, 0);
    for (int round = 0; round < 6; ++round) {
      const GmailAccount& a = accounts[(seed + round) % accounts.size()];
      // With four accounts, an even sum picks ann or cat with their own token, and an odd one
      // picks bob or dan through ann's. Seed 3 in round 2 gives 5, so index 1: bob, read on the
      // account route.
      const bool own = (seed + round) % 2 == 0;
      auto r = own ? c.Get("/api/sidecar/mailbox/messages", bearer(a.token))
                   : c.Get("/api/sidecar/auth/accounts/" + a.session_id + "/messages", bearer(caller));
      if (!r || r->status != 200) {
        ++failed;
        continue;
      }
      Json page = Json::parse(r->body);
      if (page["messages"].size() != 3u) ++wrong;
      for (const auto& m : page["messages"])
        if (m.value("subject", "").rfind(a.email, 0) != 0) ++wrong;
      // The account route names the session it read, which must be the one in the path and not the
      // caller's.
      if (!own && page["session_id"] != a.session_id) ++wrong;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back(worker, t);
  // The threads hold references to this function's locals, so they must end before the counters
  // are read and before it returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(wrong, 0);
}

TEST_F(SigninFixture, MessageDetailAndMissingMessages) {
  GmailAccount g = gmail_account("gia@example.com");
  GmailAccount m = graph_account("max@contoso.test");
  gmail_fake->add_simple(g.email, "g-1", {"INBOX"}, "Gmail detail");
  const std::string graph_id = graph_fake->add_message(graph_tokens[m.session_id], "inbox",
                                                       {{"subject", "Graph detail"},
                                                        {"body", {{"contentType", "text"}, {"content", "Hi"}}}});
  Reply gd = get("/api/sidecar/mailbox/messages/g-1", bearer(g.token));
  ASSERT_EQ(gd.status, 200) << gd.body;
  EXPECT_EQ(gd.json["subject"], "Gmail detail");
  Reply md = get("/api/sidecar/mailbox/messages/" + graph_id, bearer(m.token));
  ASSERT_EQ(md.status, 200) << md.body;
  EXPECT_EQ(md.json["subject"], "Graph detail");
  // Both providers must report an unknown id with the same status and text, so a client needs no
  // provider-specific handling.
  for (const auto* a : {&g, &m}) {
    Reply missing = get("/api/mailbox/messages/no-such-id", bearer(a->token));
    EXPECT_EQ(missing.status, 404) << a->email << " " << missing.body;
    EXPECT_EQ(missing.json["detail"], "Message not found");
  }

  // The initial mailbox of another account; a failing provider gives the empty fallback.
  Reply mb = get("/api/auth/accounts/" + m.session_id + "/mailbox?include_profile=true", bearer(g.token));
  ASSERT_EQ(mb.status, 200) << mb.body;
  EXPECT_EQ(mb.json["provider"], "outlook_graph");
  EXPECT_EQ(subjects(mb.json["mailbox"]), std::vector<std::string>{"Graph detail"});
  // Makes the message list fail at the Gmail fake; bootstrap must still answer 200, or a mail
  // outage would look like a failed sign-in.
  gmail_fake->set_fault("GET /gmail/v1/users/me/messages", Fault{500});
  Reply boot = post("/api/auth/bootstrap?include_mailbox=true&include_labels=true", Json::object(), bearer(g.token));
  ASSERT_EQ(boot.status, 200) << boot.body;
  // The caller already holds a valid token, so bootstrap issues neither a new one nor a cookie.
  EXPECT_TRUE(boot.json["token"].is_null());
  EXPECT_TRUE(boot.header("Set-Cookie").empty());
  EXPECT_EQ(boot.json["mailbox"]["messages"], Json::array());
  EXPECT_EQ(boot.json["mailbox"]["labels"], Json::array());
  EXPECT_FALSE(boot.json["mailbox"].contains("profile"));
}

}  // namespace
}  // namespace postwarden::testing

namespace postwarden::testing {
namespace {

// page_json_text builds a page's JSON directly, and the result must equal the record writer's
// output byte for byte, or clients would see different answers depending on the path taken.
TEST(PageJsonText, WritesWhatTheRecordWriterWrites) {
  MailMessage plain;
  plain.id = "1";
  // Covers the escaping cases: quote, backslash, a short escape, a control byte without one, and
  // UTF-8 sequences of two and four bytes.
  plain.subject = "Quote \" backslash \\ tab\t bell\x07 caf\xC3\xA9 \xF0\x9F\x98\x80";
  plain.labels = {"INBOX", "UNREAD"};
  plain.timestamp = "2026-12-15T10:00:00+00:00";
  plain.size_estimate = 1234;
  plain.is_unread = true;
  MailMessage rich = plain;
  rich.id = "2";
  // The second message has no timestamp, and its second attachment keeps its default values, so
  // unset fields are compared too.
  rich.timestamp.reset();
  AttachmentInfo file;
  file.filename = "a.pdf";
  file.mime_type = "application/pdf";
  file.size = 10;
  file.attachment_id = "att";
  file.attachment_index = 0;
  rich.attachments = {file, AttachmentInfo{}};
  rich.calendar_invites = std::vector<CalendarInvite>{{"BEGIN:VCALENDAR\r\n", "REQUEST", "Meet"}};
  MessagePage page;
  page.messages = {plain, rich};
  page.next_page_token = "next";
  page.result_size_estimate = 2;
  // A default page covers the empty message list and the unset page token.
  MessagePage last;

  for (const MessagePage* p : {&page, &last}) {
    auto text = mail_dispatch::page_json_text(*p);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, http::dump_json(Json(*p)));
  }
  MessagePage broken = page;
  // 0xC3 opens a two-byte sequence, but the parenthesis is not a continuation byte.
  broken.messages[0].snippet = "bad \xC3(";
  EXPECT_FALSE(mail_dispatch::page_json_text(broken)) << "invalid UTF-8 goes through the record writer";
}

}  // namespace
}  // namespace postwarden::testing
