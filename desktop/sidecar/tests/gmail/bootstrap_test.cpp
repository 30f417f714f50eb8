// First load of a mailbox: main page, profile, labels and the prefetch.
#include "gmail_fixture.h"
#include "support/log_capture.h"

namespace postwarden::testing {
namespace {

using BootstrapTest = GmailFixture;
using Json = nlohmann::json;

// Covers the first load of a mailbox, both over the HTTP route and by calling get_bootstrap
// directly. The messages added here sit one to a folder, so a page can be recognised by its single
// id. The tests draw a line between the parts: a failed or slow prefetch costs only the side
// folders, while a failed profile request fails the whole load.
void fill(FakeGmail& fake, const std::string& email) {
  fake.add_simple(email, "i1", {"INBOX"});
  fake.add_simple(email, "s1", {"SENT"});
  fake.add_simple(email, "j1", {"SPAM"});
  fake.set_labels(email, {{{"id", "INBOX"}, {"name", "INBOX"}, {"type", "system"}, {"messagesTotal", 9}}});
  fake.set_profile(email, {{"emailAddress", email}, {"messagesTotal", 3}, {"threadsTotal", 3}, {"historyId", "5"}});
}

TEST_F(BootstrapTest, PrefetchesTheOtherFolders) {
  TestAccount a = account("ann@example.com");
  fill(*fake, a.email);
  // The flags are accepted as true and as 1.
  auto res = client().Get("/api/gmail/bootstrap?folder=sent&include_profile=true&include_labels=1", bearer(a));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  Json b = Json::parse(res->body);
  ASSERT_EQ(b["messages"].size(), 1u);
  EXPECT_EQ(b["messages"][0]["id"], "s1");
  EXPECT_EQ(b["profile"]["history_id"], "5");
  EXPECT_EQ(b["labels"][0]["messagesTotal"], 9);  // Gmail's label resource passes through
  std::vector<std::string> keys;
  for (auto& [k, v] : b["prefetchedFolders"].items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  // The folder asked for, sent, is the main page and so is not prefetched; inbox takes a place in
  // the list instead.
  EXPECT_EQ(keys, (std::vector<std::string>{"drafts", "inbox", "spam", "starred", "unread"}));
  EXPECT_EQ(b["prefetchedFolders"]["spam"]["messages"][0]["id"], "j1");

  res = client().Get("/api/gmail/bootstrap?include_folder_previews=false", bearer(a));
  ASSERT_TRUE(res);
  b = Json::parse(res->body);
  // Parts that are not delivered have no key at all, rather than a null value.
  EXPECT_FALSE(b.contains("prefetchedFolders"));
  EXPECT_FALSE(b.contains("profile"));
  EXPECT_FALSE(b.contains("labels"));
}

TEST_F(BootstrapTest, AFailedFolderIsMissing) {
  TestAccount a = account("ann@example.com");
  fill(*fake, a.email);
  fake->fail_query("in:spam");
  MailboxBootstrap b = mailbox(a).get_bootstrap("inbox");
  ASSERT_TRUE(b.prefetched_folders);
  // With inbox as the main page five folders are prefetched, and the failed spam leaves four.
  EXPECT_EQ(b.prefetched_folders->size(), 4u);
  EXPECT_FALSE(b.prefetched_folders->count("spam"));
  EXPECT_FALSE(b.prefetched_folders->count("inbox"));
}

TEST_F(BootstrapTest, SlowPrefetchGivesEmptyFoldersAndCachesNoLatePage) {
  TestAccount a = account("ann@example.com");
  fill(*fake, a.email);
  mailbox(a).get_folder_messages("inbox");  // main page cached: only the prefetch is slow
  // The limit of 200 ms lies well below the 700 ms delay of each list call, so no folder can
  // finish in time.
  gmail::set_prefetch_limit_for_tests(std::chrono::milliseconds(200));
  Fault slow;
  slow.delay = std::chrono::milliseconds(700);
  slow.pass_through = true;
  fake->set_fault(kList, slow);
  LogCapture log;
  MailboxBootstrap b = mailbox(a).get_bootstrap("inbox");
  EXPECT_EQ(b.page.messages.size(), 1u);
  ASSERT_TRUE(b.prefetched_folders);
  EXPECT_TRUE(b.prefetched_folders->empty());
  EXPECT_EQ(log.matching("Bootstrap folder prefetch timed out after 4s, returning primary folder only").size(), 1u);

  // The abandoned workers still store their previews, but never their pages.
  auto& previews = gmail::gmail_caches().previews;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The workers finish at their own pace, so the test polls for their previews, and the deadline
  // keeps a missing one from hanging it.
  while ((!previews.get("ann@example.com:s1") || !previews.get("ann@example.com:j1")) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_TRUE(previews.get("ann@example.com:s1"));
  const int lists_before = count(kList);
  fake->clear_faults();
  mailbox(a).get_folder_messages("sent");
  // A late page stored by a worker would have answered this read without a new list call.
  EXPECT_EQ(count(kList), lists_before + 1);
}

TEST_F(BootstrapTest, AFailedMainPageFailsTheBootstrap) {
  TestAccount a = account("ann@example.com");
  fill(*fake, a.email);
  fake->set_fault("GET /gmail/v1/users/me/profile", Fault{500});
  // The last argument asks for the profile, which is the request set to fail.
  EXPECT_THROW(mailbox(a).get_bootstrap("inbox", 25, true), gmail::GoogleApiError);
}

}  // namespace
}  // namespace postwarden::testing
