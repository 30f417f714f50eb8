// The plain folder listing reads the newest sequence numbers instead of
// searching every id, and keeps its ids across flag changes. Every page must
// stay what the searching listing gives on the same Dovecot folder: the
// reference here is a second client that searches every id with the plain
// SEARCH (ESEARCH hidden), as the listing always did.
#include "imap_test_env.h"

namespace postwarden::imap_test {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::vector<std::string> ids, subjects;
  std::vector<bool> unread, starred, preview;
  std::optional<std::string> next;
  std::int64_t total = -1;
  bool operator==(const Seen&) const = default;
};

Seen seen(const MessagePage& page) {
  Seen s;
  for (const auto& m : page.messages) {
    s.ids.push_back(m.id);
    s.subjects.push_back(m.subject);
    s.unread.push_back(m.is_unread);
    s.starred.push_back(m.is_starred);
    s.preview.push_back(m.is_preview);
  }
  s.next = page.next_page_token;
  s.total = page.result_size_estimate;
  return s;
}

std::ostream& operator<<(std::ostream& out, const Seen& s) {
  out << "{total " << s.total << ", next " << s.next.value_or("null") << ", ids";
  for (const auto& id : s.ids) out << ' ' << id;
  return out << "}";
}

std::string message_text(int i) { return eml("Message " + std::to_string(i)); }

class ImapListing : public ImapTest {
 protected:
  void TearDown() override {
    imap::set_hidden_capabilities({});
    reference_.reset();
    ImapTest::TearDown();
  }

  ImapService& reference() {
    if (!reference_) {
      ImapServiceOptions options;
      options.now = [this] { return clock_.now(); };
      options.search_plain_listing = true;
      reference_ = std::make_unique<ImapService>(options);
    }
    return *reference_;
  }

  // A session of `s` on this test's user, connected now with or without ESEARCH.
  std::string connected(ImapService& s, bool esearch) {
    const std::string sid = s.create_session(user_, password_, "other", "127.0.0.1", std::nullopt,
                                             server().imaps_port());
    imap::set_hidden_capabilities(esearch ? std::vector<std::string>{} : std::vector<std::string>{"ESEARCH"});
    s.get_labels(sid);
    imap::set_hidden_capabilities({});
    return sid;
  }

  // Both clients' page for the same request, compared.
  void same_page(const std::string& fast, const std::string& ref, const std::string& mailbox, int size,
                 const std::string& query, const std::optional<std::string>& token) {
    SCOPED_TRACE("query '" + query + "' size " + std::to_string(size) + " token " + token.value_or("none"));
    const Seen expected = seen(reference().get_messages(ref, mailbox, size, query, token));
    EXPECT_EQ(seen(service().get_messages(fast, mailbox, size, query, token)), expected);
  }

  // Every page from the first to the last, following the tokens.
  void same_walk(const std::string& fast, const std::string& ref, int size, const std::string& query) {
    std::optional<std::string> token;
    for (int pages = 0; pages < 10; ++pages) {
      same_page(fast, ref, "INBOX", size, query, token);
      token = reference().get_messages(ref, "INBOX", size, query, token).next_page_token;
      if (!token) break;
    }
  }

  std::unique_ptr<ImapService> reference_;
};

TEST_F(ImapListing, EveryPageTokenAndEstimateMatchesTheSearchingListing) {
  const std::vector<std::optional<std::string>> odd_tokens = {
      "5", "24", "25", "59", "60", "61", "x", "-3", "", "007", "99999999999999999999"};
  for (int messages : {0, 1, 25, 26, 60}) {
    for (bool esearch : {true, false}) {
      SCOPED_TRACE(std::to_string(messages) + (esearch ? " messages, ESEARCH" : " messages, no ESEARCH"));
      static int n = 0;
      user_ = server().add_user("eq" + std::to_string(::getpid()) + "n" + std::to_string(n++), password_);
      server().seed_inbox(user_, messages, message_text);
      std::string unread, starred;  // every third unread, every fifth starred
      for (int i = 1; i <= messages; ++i) {
        if (i % 3 == 1) unread += (unread.empty() ? "" : ",") + std::to_string(i);
        if (i % 5 == 2) starred += (starred.empty() ? "" : ",") + std::to_string(i);
      }
      if (!unread.empty()) server().doveadm({"flags", "remove", "-u", user_, "\\Seen", "mailbox", "INBOX", "uid", unread});
      if (!starred.empty()) server().doveadm({"flags", "add", "-u", user_, "\\Flagged", "mailbox", "INBOX", "uid", starred});
      service().clear_caches();
      reference().clear_caches();
      const std::string ref = connected(reference(), false);
      const std::string fast = connected(service(), esearch);
      clear_commands();

      for (const std::string query : {"", "unseen", "Message 1", "ALL"}) {
        for (int size : {25, 10}) {
          same_walk(fast, ref, size, query);
          for (const auto& token : odd_tokens) {
            same_page(fast, ref, "INBOX", size, query, token);  // from the caches of the walk
            service().clear_caches();
            reference().clear_caches();
            same_page(fast, ref, "INBOX", size, query, token);  // listed afresh at that offset
          }
        }
      }
      // Filtered listings asked in the form the server offers; nothing
      // asked the server for every id in the compact form.
      int compact = 0;
      for (const auto& c : commands()) {
        EXPECT_NE(c, "UID SEARCH RETURN (ALL) ALL");
        if (c.rfind("UID SEARCH RETURN (ALL) ", 0) == 0) ++compact;
      }
      EXPECT_EQ(compact > 0, esearch) << compact;
    }
  }
}

// Later pages keep the first page's ids (the snapshot), whatever happens in
// the folder between the pages.
TEST_F(ImapListing, LaterPagesKeepTheSnapshotWhateverHappensBetween) {
  struct Case {
    const char* name;
    std::function<void(const std::string& fast, const std::string& ref)> between;
    // The removal was never told to the connection, which had another folder
    // selected: later pages are those of the folder as it is now.
    bool from_now = false;
  };
  auto expunge = [this](std::vector<int> uids) {
    for (int uid : uids) server().expunge(user_, "INBOX", uid);
  };
  auto announce = [this](const std::string& fast, const std::string& ref) {
    // A command on the selected folder: the server tells what happened there.
    for (auto [s, sid] : {std::pair{&service(), fast}, std::pair{&reference(), ref}}) {
      try {
        s->get_message(sid, "60", "INBOX");
      } catch (const ImapClientError&) {  // gone with the rest
      }
    }
  };
  auto list_sent = [this](const std::string& fast, const std::string& ref) {
    service().get_folder_messages(fast, "sent");
    reference().get_folder_messages(ref, "sent");
  };
  auto arrives = [this] { server().save(user_, "INBOX", eml("late")); };
  auto empty_folder = [this] { server().doveadm({"expunge", "-u", user_, "mailbox", "INBOX", "all"}); };
  const std::vector<Case> cases = {
      {"nothing", [](auto&, auto&) {}},
      {"a message arrives", [&](auto&, auto&) { arrives(); }},
      {"a message arrives and is announced",
       [&](auto& fast, auto& ref) {
         arrives();
         announce(fast, ref);
       }},
      {"messages of later pages removed", [&](auto&, auto&) { expunge({5, 20, 34}); }},
      {"removals announced before the next page",
       [&](auto& fast, auto& ref) {
         expunge({5, 20, 34, 59});
         announce(fast, ref);
       }},
      {"folder emptied", [&](auto&, auto&) { empty_folder(); }},
      {"folder emptied and announced",
       [&](auto& fast, auto& ref) {
         empty_folder();
         announce(fast, ref);
       }},
      {"another folder selected, a message arrives",
       [&](auto& fast, auto& ref) {
         list_sent(fast, ref);
         arrives();
       }},
      {"a removal announced, then another folder selected",
       [&](auto& fast, auto& ref) {
         expunge({20});
         announce(fast, ref);
         list_sent(fast, ref);
       }},
      {"a removal while another folder is selected",
       [&](auto& fast, auto& ref) {
         list_sent(fast, ref);
         expunge({20});
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    static int n = 0;
    user_ = server().add_user("snap" + std::to_string(::getpid()) + "n" + std::to_string(n++), password_);
    server().seed_inbox(user_, 60, message_text);
    const std::string ref = connected(reference(), false);
    const std::string fast = connected(service(), true);
    same_page(fast, ref, "INBOX", 25, "", std::nullopt);
    c.between(fast, ref);
    if (c.from_now) reference().clear_caches();
    for (const char* token : {"25", "50"}) same_page(fast, ref, "INBOX", 25, "", token);
    if (!c.from_now) same_page(fast, ref, "INBOX", 25, "", std::nullopt);  // page 1 as listed
    if (std::string(c.name) == "a message arrives") {
      // Page 2 is where it was, not one message older.
      EXPECT_EQ(seen(service().get_messages(fast, "INBOX", 25, "", "25")).ids.front(), "35");
    }
  }
}

// A folder deleted and made again under the same name has a new
// UIDVALIDITY: what was listed of the old one is dropped by both clients.
TEST_F(ImapListing, RecreatedFolderAgreesWithTheSearchingListing) {
  server().create_mailboxes(user_, {"Box"});
  for (int i = 1; i <= 30; ++i) server().save(user_, "Box", eml("Old " + std::to_string(i)));
  const std::string ref = connected(reference(), false);
  const std::string fast = connected(service(), true);
  same_page(fast, ref, "Box", 10, "", std::nullopt);

  server().doveadm({"mailbox", "delete", "-u", user_, "Box"});
  server().create_mailboxes(user_, {"Box"});
  for (int i = 1; i <= 12; ++i) server().save(user_, "Box", eml("New " + std::to_string(i)));
  service().close_connection(fast);
  reference().close_connection(ref);
  for (const char* token : {"10", "20"}) same_page(fast, ref, "Box", 10, "", token);
  EXPECT_EQ(seen(service().get_messages(fast, "Box", 10, "", "10")).subjects.front(), "New 2");
}

// A flag change keeps the plain listing's ids and the folder's selection:
// the next page costs the changed message's preview and nothing else.
TEST_F(ImapListing, FlagChangesKeepIdsAndSelection) {
  server().seed_inbox(user_, 60, message_text);
  const std::string fast = connected(service(), true);
  const std::string ref = connected(reference(), false);
  const std::string preview_of_58 = "UID FETCH 58 (UID FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT FROM TO DATE)])";

  clear_commands();
  EXPECT_EQ(seen(service().get_messages(fast, "INBOX", 25)).ids.front(), "60");
  EXPECT_EQ(commands(), (std::vector<std::string>{
                            "EXAMINE \"INBOX\"",
                            "FETCH 36:60 (UID FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT FROM TO DATE)])"}));

  // The first change selects the folder read-write; the listing is checked
  // against the new selection by where its newest message now stands.
  ASSERT_TRUE(service().star_message(fast, "58", "INBOX"));
  clear_commands();
  EXPECT_TRUE(service().get_messages(fast, "INBOX", 25).messages.at(2).is_starred);
  EXPECT_EQ(commands(), (std::vector<std::string>{"UID FETCH 60 (UID)", preview_of_58}));

  service().get_messages(fast, "INBOX", 25, "", "25");
  service().get_messages(fast, "INBOX", 25, "unseen");
  service().get_messages(fast, "INBOX", 25, "Message 5");
  ASSERT_TRUE(service().unstar_message(fast, "58", "INBOX"));
  clear_commands();
  EXPECT_FALSE(service().get_messages(fast, "INBOX", 25).messages.at(2).is_starred);
  service().get_messages(fast, "INBOX", 25, "", "25");
  service().get_messages(fast, "INBOX", 25, "Message 5");
  service().get_messages(fast, "INBOX", 25, "unseen");  // a star does not touch it
  EXPECT_EQ(commands(), std::vector<std::string>{preview_of_58});

  // Marking read contradicts the unread listing: that one is searched again.
  ASSERT_TRUE(service().mark_as_read(fast, "2", "INBOX"));
  clear_commands();
  service().get_messages(fast, "INBOX", 25, "unseen");
  service().get_messages(fast, "INBOX", 25, "Message 5");
  EXPECT_EQ(commands(), std::vector<std::string>{"UID SEARCH RETURN (ALL) UNSEEN"});

  // A message that arrived before a change shows after it, as a new listing
  // would show it; the pages agree with the searching client's.
  server().save(user_, "INBOX", eml("arrived"));
  ASSERT_TRUE(service().star_message(fast, "58", "INBOX"));
  reference().clear_caches();
  reference().get_labels(ref);
  for (const std::string query : {"", "Message 5", "arrived"}) {
    same_page(fast, ref, "INBOX", 25, query, std::nullopt);
    same_page(fast, ref, "INBOX", 25, query, "25");
  }
  EXPECT_EQ(seen(service().get_messages(fast, "INBOX", 25)).total, 61);
  EXPECT_EQ(count("EXAMINE") + count("SELECT"), 1) << "only the reference selected";
}

}  // namespace
}  // namespace postwarden::imap_test
