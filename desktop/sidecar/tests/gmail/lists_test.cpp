// Folder keys and searches as Gmail sees them, and what the outside input
// looks like on the wire.
#include "gmail_fixture.h"

namespace postwarden::testing {
namespace {

using ListsTest = GmailFixture;

TEST_F(ListsTest, FolderKeysListByLabelOrQuery) {
  TestAccount a = account("ann@example.com");
  // The expected strings are compared with the result of param(), so "<absent>" demands that the
  // parameter is not sent at all.
  struct Case {
    std::string folder;
    std::string label_ids;
    std::string q;
    std::string include;
  };
  // Keys match in any letter case, and an empty key means the inbox. Spam and trash are asked for
  // by query and need includeSpamTrash, while archive is a query without it.
  const Case cases[] = {
      {"inbox", "INBOX", "<absent>", "<absent>"},     {"", "INBOX", "<absent>", "<absent>"},
      {"sent", "SENT", "<absent>", "<absent>"},       {"drafts", "DRAFT", "<absent>", "<absent>"},
      {"Starred", "STARRED", "<absent>", "<absent>"}, {"unread", "UNREAD", "<absent>", "<absent>"},
      {"spam", "<absent>", "in:spam", "true"},        {"JUNK", "<absent>", "in:spam", "true"},
      {"trash", "<absent>", "in:trash", "true"},      {"archive", "<absent>", "in:archive", "<absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("folder '" + c.folder + "'");
    // "inbox" and "" ask for the same page. With the cache kept, the second would make no list
    // call and calls.back() would still be the request of the case before.
    gmail::gmail_caches().clear();
    mailbox(a).get_folder_messages(c.folder, 10);
    auto calls = list_calls();
    ASSERT_FALSE(calls.empty());
    const auto& p = calls.back();
    EXPECT_EQ(param(p, "labelIds"), c.label_ids);
    EXPECT_EQ(param(p, "q"), c.q);
    EXPECT_EQ(param(p, "includeSpamTrash"), c.include);
    EXPECT_EQ(param(p, "maxResults"), "10");
    EXPECT_EQ(param(p, "fields"), "messages/id,nextPageToken,resultSizeEstimate");
  }
}

TEST_F(ListsTest, SearchesJoinTheFolderQueryAndShareTheFolderPage) {
  TestAccount a = account("ann@example.com");
  fake->add_simple(a.email, "m1", {"TRASH"}, "old invoice");
  fake->add_simple(a.email, "m2", {"TRASH"}, "holiday");
  fake->add_simple(a.email, "m3", {"INBOX"}, "report due");

  // The search text is trimmed and put after the folder's own query. m2 is in the trash but lacks
  // the word, and m3 lies in another folder, so only m1 is left.
  auto trash = mailbox(a).search_folder_messages("trash", "  invoice ");
  EXPECT_EQ(param(list_calls().back(), "q"), "in:trash invoice");
  EXPECT_EQ(param(list_calls().back(), "includeSpamTrash"), "true");
  ASSERT_EQ(trash.messages.size(), 1u);
  EXPECT_EQ(trash.messages[0].id, "m1");

  // A folder listed by label keeps its labelIds, and q holds just the search words.
  mailbox(a).search_folder_messages("inbox", "report");
  EXPECT_EQ(param(list_calls().back(), "labelIds"), "INBOX");
  EXPECT_EQ(param(list_calls().back(), "q"), "report");

  // An empty search in a labelled folder is the folder page itself.
  const int before = count(kList);
  mailbox(a).get_folder_messages("inbox");
  mailbox(a).search_folder_messages("inbox", "   ");
  // The folder page costs one list call. The blank search trims to nothing and takes the cached
  // page, so the count rises by one, not two.
  EXPECT_EQ(count(kList), before + 1);
}

TEST_F(ListsTest, QueryAndPageTokenArriveUnchanged) {
  TestAccount a = account("ann@example.com");
  // These characters have a meaning in a URL: sent unescaped, & would end q after "from:a", +
  // could be read as a space and # would cut off the rest.
  const std::string query = "from:a&b+c=d #x?";
  mailbox(a).get_messages(query, 25, "page/0");
  EXPECT_EQ(param(list_calls().back(), "q"), query);
  EXPECT_EQ(param(list_calls().back(), "pageToken"), "page/0");
}

TEST_F(ListsTest, PagesFollowGmailsOrderTokenAndEstimate) {
  TestAccount a = account("ann@example.com");
  for (int i = 0; i < 3; ++i) fake->add_simple(a.email, "m" + std::to_string(i), {"INBOX"});
  // With three messages and a page size of 2, the first page holds m0 and m1 and a token, and the
  // second holds m2 and no token. The estimate of 3 counts the whole result, not the page.
  auto first = mailbox(a).get_folder_messages("inbox", 2);
  ASSERT_EQ(first.messages.size(), 2u);
  EXPECT_EQ(first.messages[0].id, "m0");
  EXPECT_EQ(first.result_size_estimate, 3);
  ASSERT_TRUE(first.next_page_token);
  // The assertion above must be fatal, because the token is dereferenced here.
  auto last = mailbox(a).get_folder_messages("inbox", 2, *first.next_page_token);
  ASSERT_EQ(last.messages.size(), 1u);
  EXPECT_EQ(last.messages[0].id, "m2");
  EXPECT_FALSE(last.next_page_token);

  auto empty = mailbox(a).get_folder_messages("drafts");
  EXPECT_TRUE(empty.messages.empty());
  EXPECT_EQ(empty.result_size_estimate, 0);
  EXPECT_FALSE(empty.next_page_token);
}

TEST_F(ListsTest, PreviewReadsHeadersInAnyCase) {
  nlohmann::json metadata = {
      {"id", "x1"},
      {"threadId", "t1"},
      {"labelIds", {"UNREAD", "IMPORTANT"}},
      {"snippet", "hi"},
      {"payload",
       {{"headers",
         {{{"name", "CC"}, {"value", "first@example.com"}},
          {{"name", "cc"}, {"value", "carl@example.com"}},
          {{"name", "date"}, {"value", "not a date"}}}}}}};
  MailMessage m = gmail::message_to_preview(metadata);
  // Both "CC" and "cc" match, and the later header wins.
  EXPECT_EQ(m.cc, "carl@example.com");
  EXPECT_EQ(m.subject, "(No Subject)");
  // A date that cannot be parsed is passed on as it came, in date and in timestamp, instead of
  // being dropped.
  EXPECT_EQ(m.date, "not a date");
  EXPECT_EQ(m.timestamp, std::optional<std::string>("not a date"));
  EXPECT_TRUE(m.is_unread);
  EXPECT_TRUE(m.is_important);
  EXPECT_FALSE(m.is_starred);
  EXPECT_TRUE(m.is_preview);

  // A subject that is present but empty stays empty; the placeholder is only for a missing header.
  // The new list has no date either, so timestamp is unset.
  metadata["payload"]["headers"] = {{{"name", "Subject"}, {"value", ""}}};
  MailMessage empty_subject = gmail::message_to_preview(metadata);
  EXPECT_EQ(empty_subject.subject, "");
  EXPECT_FALSE(empty_subject.timestamp);
}

}  // namespace
}  // namespace postwarden::testing
