// Time-limited caches: what reaches Gmail again, and when.
#include "gmail_fixture.h"

namespace postwarden::testing {
namespace {

using CacheTest = GmailFixture;

// Counts the calls that reach a fake Gmail to tell a cached answer from a fetched one, and moves
// the clock with advance instead of waiting. Cached entries hold across separate mailbox calls for
// one account. Pages last 120 s and previews 600 s, so an expired page can be rebuilt from a list
// call alone. Accepted changes and sends drop cached entries of the account that made them, and
// the address at the front of a key keeps accounts apart.
TEST_F(CacheTest, PagesAndPreviewsExpireOnTheirOwnClocks) {
  TestAccount a = account("ann@example.com");
  for (int i = 0; i < 5; ++i) fake->add_simple(a.email, "m" + std::to_string(i), {"INBOX"});

  mailbox(a).get_folder_messages("inbox");
  mailbox(a).get_folder_messages("inbox");
  EXPECT_EQ(count(kList), 1);
  EXPECT_EQ(count(kBatch), 1);

  advance(120);  // still fresh at exactly the time to live
  mailbox(a).get_folder_messages("inbox");
  EXPECT_EQ(count(kList), 1);

  advance(1);  // page expired, previews (600 s) still fresh
  auto page = mailbox(a).get_folder_messages("inbox");
  EXPECT_EQ(count(kList), 2);
  EXPECT_EQ(count(kBatch), 1);
  EXPECT_EQ(count(kGet), 0);
  EXPECT_EQ(page.messages.size(), 5u);

  // The clock now stands at 120 + 1 + 600 = 721 s, past the 600 s of the previews stored at 0, and
  // the page listed at 121 s has run out as well.
  advance(600);  // previews expired too
  mailbox(a).get_folder_messages("inbox");
  EXPECT_EQ(count(kBatch), 2);
}

TEST_F(CacheTest, AnOpenedMessageFillsTheNextPageInFull) {
  TestAccount a = account("ann@example.com");
  fake->add_simple(a.email, "m1", {"INBOX"});
  fake->add_simple(a.email, "m2", {"INBOX"});
  mailbox(a).get_folder_messages("inbox");
  MailMessage full = mailbox(a).get_message("m2");
  EXPECT_FALSE(full.is_preview);
  mailbox(a).get_message("m2");
  EXPECT_EQ(count(kGet), 1);  // second open from the message cache

  // Expires only the page. The rebuilt one takes m2 from the full message opened above, while m1,
  // never opened, stays a preview.
  advance(121);
  auto page = mailbox(a).get_folder_messages("inbox");
  ASSERT_EQ(page.messages.size(), 2u);
  EXPECT_TRUE(page.messages[0].is_preview);
  EXPECT_FALSE(page.messages[1].is_preview);
  EXPECT_EQ(page.messages[1].body_text, "Hello");
}

TEST_F(CacheTest, ChangesDropPagesOnlyWhenGmailAccepted) {
  TestAccount a = account("ann@example.com");
  fake->add_simple(a.email, "m1", {"INBOX"});
  mailbox(a).get_folder_messages("inbox");
  // Puts the full record in the message cache, so that the check after starring can show it was
  // dropped.
  mailbox(a).get_message("m1");

  // Gmail does not know this id, so the change fails and the cached page must survive: the list
  // count stays at 1.
  EXPECT_FALSE(mailbox(a).mark_as_spam("unknown"));
  mailbox(a).get_folder_messages("inbox");
  EXPECT_EQ(count(kList), 1);

  EXPECT_TRUE(mailbox(a).star_message("m1"));
  auto page = mailbox(a).get_folder_messages("inbox");
  EXPECT_EQ(count(kList), 2);
  ASSERT_EQ(page.messages.size(), 1u);
  EXPECT_TRUE(page.messages[0].is_starred);  // preview refetched, not the old full record
  EXPECT_TRUE(page.messages[0].is_preview);
}

TEST_F(CacheTest, SendingRefetchesLabelsAndProfile) {
  TestAccount a = account("ann@example.com");
  fake->set_labels(a.email, {{{"id", "INBOX"}, {"name", "INBOX"}, {"type", "system"}}});
  fake->set_profile(a.email, {{"emailAddress", a.email}, {"messagesTotal", 3}, {"threadsTotal", 2}, {"historyId", "77"}});
  mailbox(a).get_labels();
  mailbox(a).get_profile();
  mailbox(a).get_labels();
  MailProfile profile = mailbox(a).get_profile();
  EXPECT_EQ(profile.email, a.email);
  EXPECT_EQ(profile.messages_total, std::optional<std::int64_t>(3));
  EXPECT_EQ(count("GET /gmail/v1/users/me/labels"), 1);
  EXPECT_EQ(count("GET /gmail/v1/users/me/profile"), 1);

  // A send can change the counts in both answers, so each is fetched a second time afterwards.
  mailbox(a).send_message("bob@example.com", "Hi", "Body", "", "", {}, false);
  mailbox(a).get_labels();
  mailbox(a).get_profile();
  EXPECT_EQ(count("GET /gmail/v1/users/me/labels"), 2);
  EXPECT_EQ(count("GET /gmail/v1/users/me/profile"), 2);
}

TEST_F(CacheTest, AccountsNeverShareEntries) {
  // The capitals are deliberate: cache_ns must come out in lower case, as checked below.
  TestAccount ann = account("Ann@Example.com");
  TestAccount bob = account("bob@example.com");
  fake->add_simple(ann.email, "a1", {"INBOX"});
  fake->add_simple(bob.email, "b1", {"INBOX"});
  fake->add_simple(bob.email, "b2", {"INBOX"});

  auto ann_page = mailbox(ann).get_folder_messages("inbox");
  auto bob_page = mailbox(bob).get_folder_messages("inbox");
  ASSERT_EQ(ann_page.messages.size(), 1u);
  ASSERT_EQ(bob_page.messages.size(), 2u);
  EXPECT_EQ(bob_page.messages[0].id, "b1");
  // A list call and a batch for each account, so bob's page was not served from ann's entries.
  EXPECT_EQ(fake->account_round_trips(ann.email), 2);
  EXPECT_EQ(fake->account_round_trips(bob.email), 2);
  EXPECT_EQ(mailbox(ann).cache_ns(), "ann@example.com");

  // A send of one account leaves the other's page cached.
  mailbox(ann).send_message("x@example.com", "s", "b", "", "", {}, false);
  mailbox(bob).get_folder_messages("inbox");
  EXPECT_EQ(fake->account_round_trips(bob.email), 2);
}

TEST(CacheKeys, ListKeyFormat) {
  // Labels are sorted, so the same set in another order gives the same key. An empty query or page
  // token keeps its separators.
  EXPECT_EQ(gmail::list_cache_key("a@x.com", "", {"STARRED", "INBOX"}, false, 25, ""),
            "a@x.com:|INBOX,STARRED|includeSpamTrash=0:25:");
  // Without labels their part disappears together with its bar, so the query is followed directly
  // by the spam flag.
  EXPECT_EQ(gmail::list_cache_key("a@x.com", "in:spam", {}, true, 10, "tok"),
            "a@x.com:in:spam|includeSpamTrash=1:10:tok");
}

}  // namespace
}  // namespace postwarden::testing
