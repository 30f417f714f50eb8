// Listed pages are handed out as the list cache's own shared entry, with
// their JSON text written once beside it. Every change to the mailbox must
// give readers a new entry (and so a new text), never the old one.
#include <nlohmann/json.hpp>

#include "imap_test_env.h"
#include "mail_dispatch.h"

namespace postwarden::imap_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::atomic<int> g_writes{0};
// Wraps the real writer and counts its runs, so a test can tell a stored text from one written
// again.
std::optional<std::string> counting_writer(const MessagePage& page) {
  ++g_writes;
  return mail_dispatch::page_json_text(page);
}

// The served text of a page, checked against its own records.
Json served(const SharedPagePtr& page) {
  const std::string* text = page->json_text(mail_dispatch::page_json_text);
  EXPECT_NE(text, nullptr);
  if (!text) return Json();
  // The page is written afresh for the comparison, so a stored text that belongs to other records
  // shows up here.
  EXPECT_EQ(*text, *mail_dispatch::page_json_text(page->page()));
  return Json::parse(*text);
}

// The result points into page and is valid as long as page lives unchanged; nullptr means that the
// id is not listed.
const Json* message(const Json& page, const std::string& id) {
  for (const auto& m : page["messages"])
    if (m["id"] == id) return &m;
  return nullptr;
}

class ImapSharedPages : public ImapTest {
 protected:
  // One place for the arguments, so that repeated calls ask for the same list entry and their
  // pointers can be compared.
  SharedPagePtr inbox(const std::string& sid) { return service().get_folder_messages_shared(sid, "inbox", 25, {}); }
};

TEST_F(ImapSharedPages, EveryReaderGetsTheOneEntryAndItsTextIsWrittenOnce) {
  for (const char* s : {"one", "two", "three"}) server().save(user_, "INBOX", eml(s));
  const std::string sid = session();
  SharedPagePtr first = inbox(sid);
  SharedPagePtr again = inbox(sid);
  EXPECT_EQ(first.get(), again.get());
  EXPECT_EQ(first->page().messages.size(), 3u);

  // Two calls, one write: the second gets the very same string address. served() has to come after
  // the count, as it passes the uncounted writer and would otherwise have filled in the text
  // first.
  g_writes = 0;
  const std::string* a = first->json_text(counting_writer);
  const std::string* b = again->json_text(counting_writer);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(g_writes, 1);
  EXPECT_EQ(served(first)["resultSizeEstimate"], 3);

  // Searches share their entry the same way; copies stay copies.
  SharedPagePtr found = service().search_folder_messages_shared(sid, "inbox", "two", 25, {});
  EXPECT_EQ(found.get(), service().search_folder_messages_shared(sid, "inbox", "two", 25, {}).get());
  // The unshared call hands out a copy, so changing its subject must not reach the entry that
  // other readers hold. "three" was saved last and is listed first.
  MessagePage copy = service().get_folder_messages(sid, "inbox");
  copy.messages.front().subject = "tampered";
  EXPECT_EQ(inbox(sid)->page().messages.front().subject, "three");
}

// Each case lists a folder, makes one change through the service and lists again without moving
// the clock. So a new entry must come from the change itself and not from the old entry's age.
TEST_F(ImapSharedPages, EveryChangeGivesANewEntryWithANewText) {
  struct Case {
    const char* name;
    std::function<bool(ImapService&, const std::string& sid, const std::string& id)> change;
    std::string folder;  // listed afterwards
    std::function<void(const Json* m)> check;  // the changed message in the new text (null: absent)
  };
  const std::vector<Case> cases = {
      {"read", [](ImapService& s, auto& sid, auto& id) { return s.mark_as_read(sid, id, "INBOX"); }, "inbox",
       [](const Json* m) { ASSERT_TRUE(m); EXPECT_EQ((*m)["is_unread"], false); }},
      {"unread", [](ImapService& s, auto& sid, auto& id) { return s.mark_as_unread(sid, id, "INBOX"); }, "inbox",
       [](const Json* m) { ASSERT_TRUE(m); EXPECT_EQ((*m)["is_unread"], true); }},
      {"star", [](ImapService& s, auto& sid, auto& id) { return s.star_message(sid, id, "INBOX"); }, "inbox",
       [](const Json* m) { ASSERT_TRUE(m); EXPECT_EQ((*m)["is_starred"], true); }},
      {"unstar", [](ImapService& s, auto& sid, auto& id) { return s.unstar_message(sid, id, "INBOX"); }, "inbox",
       [](const Json* m) { ASSERT_TRUE(m); EXPECT_EQ((*m)["is_starred"], false); }},
      {"archive", [](ImapService& s, auto& sid, auto& id) { return s.archive_message(sid, id, "INBOX"); }, "inbox",
       [](const Json* m) { EXPECT_EQ(m, nullptr); }},
      {"spam", [](ImapService& s, auto& sid, auto& id) { return s.mark_as_spam(sid, id, "INBOX"); }, "inbox",
       [](const Json* m) { EXPECT_EQ(m, nullptr); }},
      {"delete", [](ImapService& s, auto& sid, auto& id) { return s.delete_message(sid, id, "INBOX"); }, "inbox",
       [](const Json* m) { EXPECT_EQ(m, nullptr); }},
      {"draft",
       [](ImapService& s, auto& sid, auto&) {
         s.save_draft(sid, "x@example.test", "New draft", "Body");
         return true;
       },
       "drafts", [](const Json*) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Mail saved straight to the server is unknown to the service, so a list cached by an earlier
    // case could hide it.
    service().clear_caches();
    server().save(user_, "INBOX", eml(std::string("subject ") + c.name));
    const std::string sid = session();
    // The message the change acts on: the newest of the inbox.
    SharedPagePtr inbox_before = inbox(sid);
    ASSERT_FALSE(inbox_before->page().messages.empty());
    const std::string id = inbox_before->page().messages.back().id;
    // Marking an unread message as unread would change nothing, and the text comparison below
    // would fail. So it is first marked as read, and for "unstar" first starred, before the page
    // to compare with is taken.
    if (std::string(c.name) == "unread") {
      ASSERT_TRUE(service().mark_as_read(sid, id, "INBOX"));
    }
    if (std::string(c.name) == "unstar") {
      ASSERT_TRUE(service().star_message(sid, id, "INBOX"));
    }
    SharedPagePtr before = service().get_folder_messages_shared(sid, c.folder, 25, {});
    const Json text_before = served(before);

    ASSERT_TRUE(c.change(service(), sid, id));
    SharedPagePtr after = service().get_folder_messages_shared(sid, c.folder, 25, {});
    EXPECT_NE(before.get(), after.get());
    const Json text_after = served(after);
    EXPECT_NE(text_before, text_after);
    // The test does not learn the new draft's id, so the drafts folder is judged by its estimate
    // growing by one.
    if (c.folder == "drafts") {
      EXPECT_EQ(text_after["resultSizeEstimate"].get<int>(), text_before["resultSizeEstimate"].get<int>() + 1);
    } else {
      c.check(message(text_after, id));
    }
    // A reader still holding the old entry sees it unchanged.
    EXPECT_EQ(served(before), text_before);
  }
}

// The second mail reaches the server without the service taking part, so the age of the entry has
// to bring it in: at 119 s the old entry is still served, at 121 s it is replaced.
TEST_F(ImapSharedPages, NewMailShowsOnceTheListEntryExpires) {
  server().save(user_, "INBOX", eml("first"));
  const std::string sid = session();
  SharedPagePtr first = inbox(sid);
  server().save(user_, "INBOX", eml("second"));
  // Within the list cache's two minutes the page stays as listed.
  clock_.advance(119s);
  EXPECT_EQ(inbox(sid).get(), first.get());
  clock_.advance(2s);
  SharedPagePtr later = inbox(sid);
  EXPECT_NE(later.get(), first.get());
  EXPECT_EQ(served(later)["resultSizeEstimate"], 2);
}

TEST_F(ImapSharedPages, RemovedSessionGetsNoCachedPage) {
  server().save(user_, "INBOX", eml("first"));
  const std::string sid = session();
  // This listing fills the cache, so the first throw below shows that a removed session is refused
  // even when its page had been stored.
  ASSERT_EQ(inbox(sid)->page().messages.size(), 1u);
  service().remove_session(sid);
  EXPECT_THROW(inbox(sid), ImapClientError);
  EXPECT_THROW(service().search_folder_messages_shared(sid, "inbox", "first", 25, {}), ImapClientError);
}

}  // namespace
}  // namespace postwarden::imap_test
