// Listing, searching and opening messages against a real Dovecot, with the
// wire record showing what reached the server.
#include <future>
#include <thread>

#include "imap_test_env.h"

namespace postwarden::imap_test {
namespace {

using namespace std::chrono_literals;

// Keeps the page's own order, so comparing the result with a list checks the order of the messages
// as well as which ones are there.
std::vector<std::string> ids_of(const MessagePage& page) {
  std::vector<std::string> out;
  for (const auto& m : page.messages) out.push_back(m.id);
  return out;
}

// The ids from..to as a page lists them: newest first.
std::vector<std::string> range(int from, int to) {
  std::vector<std::string> out;
  // Counts down from to, so range(36, 60) starts with "60" and ends with "36"; a from above to
  // gives an empty list.
  for (int i = to; i >= from; --i) out.push_back(std::to_string(i));
  return out;
}

// A token is the number of newest messages already shown. In a folder of 60 with pages of 25, "25"
// gives end = 60 - 25 = 35 and start = 35 - 25 = 10, and the next token is 25 + 25 = "50". For
// "50" the end is 10, start stops at 0 and no token follows. Text that is not purely digits, "+5"
// included, counts as no token, while leading zeros are accepted.
TEST(ImapPageWindow, OffsetsTokensAndEnds) {
  struct Case {
    std::optional<std::string> token;
    std::int64_t start, end;  // positions, 0 the oldest; 0,0 for an empty page
    std::optional<std::string> next;
    bool past_end;
  } cases[] = {
      {std::nullopt, 35, 60, "25", false}, {"25", 10, 35, "50", false}, {"50", 0, 10, std::nullopt, false},
      {"x", 35, 60, "25", false},          {"-3", 35, 60, "25", false}, {"", 35, 60, "25", false},
      {"+5", 35, 60, "25", false},         {"5", 30, 55, "30", false},  {"0050", 0, 10, std::nullopt, false},
      {"60", 0, 0, std::nullopt, true},    {"61", 0, 0, std::nullopt, true},
      // A longer number is still an offset: past every folder, the empty last page.
      {"9999999999999999", 0, 0, std::nullopt, true},
      {"99999999999999999999999999999999", 0, 0, std::nullopt, true},
  };
  for (const auto& c : cases) {
    PageWindow w = page_window(60, 25, c.token);
    SCOPED_TRACE(c.token.value_or("<none>"));
    EXPECT_EQ(w.past_end, c.past_end);
    EXPECT_EQ(w.start, c.start);
    EXPECT_EQ(w.end, c.end);
    EXPECT_EQ(w.next_token, c.next);
  }
  // An empty folder is past its end already on the first page, without a token.
  EXPECT_TRUE(page_window(0, 25, std::nullopt).past_end);
}

// Adds nothing to ImapTest but the suite name. The tests store mail through server(), read it
// through service(), and use commands(), count() and logs() to see what that reading caused.
class ImapReading : public ImapTest {};

// Fetches three pages in one session, then asks again in ways the caches should answer. The
// command counts are taken before the odd tokens are tried, so they cover just the first three
// listings.
TEST_F(ImapReading, PagesOfSixtyAndCachedRepeats) {
  // Each subject carries its seeding number, and the checks rely on that number also being the
  // message's id, with 60 the newest.
  server().seed_inbox(user_, 60, [](int i) { return eml("Message " + std::to_string(i)); });
  const std::string sid = session();

  MessagePage first = service().get_messages(sid, "INBOX", 25);
  MessagePage second = service().get_messages(sid, "INBOX", 25, "", "25");
  MessagePage third = service().get_messages(sid, "INBOX", 25, "", "50");
  // Window positions start at 0 and ids at 1, so the window 35 to 60 holds the ids 36 to 60.
  EXPECT_EQ(ids_of(first), range(36, 60));
  EXPECT_EQ(first.next_page_token, "25");
  EXPECT_EQ(ids_of(second), range(11, 35));
  EXPECT_EQ(second.next_page_token, "50");
  EXPECT_EQ(ids_of(third), range(1, 10));
  EXPECT_EQ(third.next_page_token, std::nullopt);
  // The estimate is the size of the folder and not of the page: the third page holds 10 messages
  // and still reports 60.
  for (const auto* p : {&first, &second, &third}) EXPECT_EQ(p->result_size_estimate, 60);
  EXPECT_EQ(first.messages.front().subject, "Message 60");
  EXPECT_TRUE(first.messages.front().is_preview);
  // Seeded mail is expected as read, whereas mail stored with save() shows up as unread in the
  // tests below.
  EXPECT_FALSE(first.messages.front().is_unread);
  EXPECT_EQ(first.messages.front().labels, std::vector<std::string>{"INBOX"});
  // The plain listing searches nothing: its total is the folder's size,
  // its pages are the newest sequence numbers not yet shown.
  EXPECT_EQ(count("UID SEARCH"), 0);
  // The trailing space closes the sequence set, so a longer number such as 36:605 would not be
  // counted.
  EXPECT_EQ(count("FETCH 36:60 "), 1);
  EXPECT_EQ(count("FETCH 11:35 "), 1);

  // Tokens that are no offset read as the first page; past the end is empty.
  EXPECT_EQ(ids_of(service().get_messages(sid, "INBOX", 25, "", "x")), range(36, 60));
  EXPECT_EQ(ids_of(service().get_messages(sid, "INBOX", 25, "", "-3")), range(36, 60));
  // The first value equals the folder's size, the smallest offset with nothing left to show; the
  // second does not fit in 64 bits and must still act as a large offset instead of falling back to
  // the first page.
  for (const char* beyond : {"60", "99999999999999999999"}) {
    MessagePage past = service().get_messages(sid, "INBOX", 25, "", beyond);
    EXPECT_TRUE(past.messages.empty()) << beyond;
    EXPECT_EQ(past.result_size_estimate, 60);
    EXPECT_EQ(past.next_page_token, std::nullopt);
  }

  // A repeated page and a page whose ids and previews are all cached need no connection.
  clear_commands();
  service().close_connection(sid);
  // Cleared again after the close, so that anything sent while closing is not held against the
  // cached reads.
  clear_commands();
  EXPECT_EQ(ids_of(service().get_messages(sid, "INBOX", 25)), range(36, 60));
  // This page was not requested before. Offset 5 and size 10 give the window 45 to 55, so ids 46
  // to 55, all of which were previewed with the first page's 36 to 60.
  EXPECT_EQ(ids_of(service().get_messages(sid, "INBOX", 10, "", "5")), range(46, 55));
  EXPECT_TRUE(commands().empty());
  EXPECT_FALSE(service().has_connection(sid));

  // Cached pages are copies: changing one changes nothing in the cache.
  MessagePage changed = service().get_messages(sid, "INBOX", 25);
  // Changes the returned page in place; the next call must still produce the stored subject.
  changed.messages.front().subject = "tampered";
  EXPECT_EQ(service().get_messages(sid, "INBOX", 25).messages.front().subject, "Message 60");
}

// Runs every case twice, with the server's ESEARCH capability visible and then hidden. The ids
// found must be the same both times, and only the form of the search command may differ.
TEST_F(ImapReading, SearchesAndFolderKeys) {
  // The position in this list plus one is the message's id: the quoted subject is 1, "alpha" is 3
  // and "starred one" is 5. The second subject mixes an encoded word with raw UTF-8 bytes.
  const std::vector<std::string> subjects = {"Quote \"this\" please", "Gr=?UTF-8?Q?=C3=BC=C3=9Fe?= \xc3\xb6 day",
                                             "alpha", "line one", "starred one"};
  for (const auto& s : subjects) server().save(user_, "INBOX", eml(s));
  server().save(user_, "Sent", eml("sent item"));
  // Message 3 becomes the one read message, which is why the unseen searches expect 5, 4, 2 and 1.
  server().doveadm({"flags", "add", "-u", user_, "\\Seen", "mailbox", "INBOX", "uid", "3"});
  const std::string sid = session();

  // Queries that fit a quoted string are sent quoted, with inner quotes escaped; others are sent
  // as literals, whose length in braces counts bytes. The o-umlaut takes two bytes and " day"
  // four, giving {6}; "line", the two line break bytes and "one" give 4 + 2 + 3 = {9}.
  struct Case {
    std::string folder;
    std::string query;
    std::vector<std::string> ids;
    std::string command;  // how the ids were asked for ("UID SEARCH ..." or a fetch of the newest)
  } cases[] = {
      {"inbox", "", {"5", "4", "3", "2", "1"}, "FETCH 1:5 "},
      {"inbox", "unseen", {"5", "4", "2", "1"}, "UID SEARCH UNSEEN"},
      {"inbox", "Quote \"this\"", {"1"}, "UID SEARCH SUBJECT \"Quote \\\"this\\\"\""},
      {"inbox", "\xc3\xb6 day", {"2"}, "UID SEARCH CHARSET UTF-8 SUBJECT {6}"},
      {"inbox", "line\r\none", {}, "UID SEARCH SUBJECT {9}"},
      {"inbox", "alpha", {"3"}, "UID SEARCH SUBJECT \"alpha\""},
      {"unread", "alpha", {"5", "4", "2", "1"}, "UID SEARCH UNSEEN"},  // the query is ignored
      {"sent", "", {"1"}, "FETCH 1 "},
  };
  // The hidden capabilities are set through a free function and not through the fixture, so this
  // guard empties the list on every way out of the test, an exception included.
  struct Hidden {
    ~Hidden() { imap::set_hidden_capabilities({}); }
  } restore;
  for (bool esearch : {true, false}) {
    // A new connection learns the capabilities.
    service().close_connection(sid);
    // Without this the second pass could be answered from the results of the first, and the
    // expected commands would not be sent.
    service().clear_caches();
    // An empty list hides nothing, so the first pass sees the server as it is.
    imap::set_hidden_capabilities(esearch ? std::vector<std::string>{} : std::vector<std::string>{"ESEARCH"});
    for (const auto& c : cases) {
      SCOPED_TRACE(c.folder + " / " + c.query + (esearch ? " (ESEARCH)" : ""));
      clear_commands();
      MessagePage page = service().search_folder_messages(sid, c.folder, c.query);
      EXPECT_EQ(ids_of(page), c.ids);
      // For a search the estimate is the number of matches, not the size of the folder.
      EXPECT_EQ(page.result_size_estimate, static_cast<std::int64_t>(c.ids.size()));
      std::string command = c.command;
      // "UID SEARCH " is 11 characters long, so the return option lands right after it: "UID
      // SEARCH UNSEEN" becomes "UID SEARCH RETURN (ALL) UNSEEN". Fetch commands are the same in
      // both passes.
      if (esearch && command.rfind("UID SEARCH ", 0) == 0) command.insert(11, "RETURN (ALL) ");
      EXPECT_EQ(count(command), 1) << ::testing::PrintToString(commands());
      if (command.rfind("FETCH", 0) == 0) {
        EXPECT_EQ(count("UID SEARCH"), 0);
      }
    }
  }
  // The line break went out as a literal: the server answered that search
  // and nothing else ran.
  EXPECT_EQ(count("DELETE"), 0);

  // A mailbox that does not exist lists empty, uncached.
  MessagePage none = service().get_messages(sid, "No Such Box");
  EXPECT_TRUE(none.messages.empty());
  EXPECT_EQ(none.result_size_estimate, 0);
  // An unknown session id is an error, unlike an unknown mailbox, which gives an empty page.
  EXPECT_THROW(service().get_folder_messages("nobody", "inbox"), ImapClientError);
}

// The outer mixed part holds a related part and an attached file; the related part holds three
// alternatives (plain, HTML, calendar) and an image. The parts differ on purpose in encoding and
// charset: the HTML carries a raw ISO-8859-1 byte, the Content-ID has spaces inside its brackets,
// and the file name uses the extended parameter form. Changing a part here changes the indexes,
// sizes and texts expected below.
const char* kFullMessage =
    "From: =?UTF-8?Q?J=C3=B6rg?= <jorg@example.test>\r\n"
    "To: user@example.test\r\n"
    "Cc: cc@example.test\r\n"
    "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?= from the team\r\n"
    "Date: Mon, 14 Dec 2026 10:00:00 +0100\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"mix\"\r\n"
    "\r\n"
    "--mix\r\n"
    "Content-Type: multipart/related; boundary=\"rel\"\r\n"
    "\r\n"
    "--rel\r\n"
    "Content-Type: multipart/alternative; boundary=\"alt\"\r\n"
    "\r\n"
    "--alt\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "Plain body =C3=B6\r\n"
    "--alt\r\n"
    "Content-Type: text/html; charset=iso-8859-1\r\n"
    "\r\n"
    "<p>HTML body \xf6</p>\r\n"
    "--alt\r\n"
    "Content-Type: text/calendar; method=CANCEL; charset=utf-8\r\n"
    "\r\n"
    "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:Team sync\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"
    "--alt--\r\n"
    "--rel\r\n"
    "Content-Type: image/png\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-ID: < logo@example.test >\r\n"
    "\r\n"
    "iVBORw0KGgo=\r\n"
    "--rel--\r\n"
    "--mix\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Disposition: attachment; filename*=utf-8''na%C3%AFve.txt\r\n"
    "Content-Location: https://example.test/naive.txt\r\n"
    "\r\n"
    "attached text\r\n"
    "--mix--\r\n";

// Lists the message first, then opens it, to compare the preview with the full record. The later
// steps reuse the same message for caching, logging and attachment downloads.
TEST_F(ImapReading, FullRecordBodiesAttachmentsAndInvites) {
  server().save(user_, "INBOX", kFullMessage);
  const std::string sid = session();
  const MessagePage before = service().get_messages(sid);
  ASSERT_EQ(before.messages.size(), 1u);
  EXPECT_TRUE(before.messages[0].is_preview);
  // The message has a Cc header, but a preview leaves the field empty; the value appears once the
  // message is opened.
  EXPECT_EQ(before.messages[0].cc, "");

  MailMessage m = service().get_message(sid, "1", "inbox");
  EXPECT_FALSE(m.is_preview);
  // The literal is split before the "e" because a hex escape takes in every hex digit that
  // follows, and "e" is one.
  EXPECT_EQ(m.subject, "Gr\xc3\xbc\xc3\x9f" "e from the team");
  EXPECT_EQ(m.from, "J\xc3\xb6rg <jorg@example.test>");
  EXPECT_EQ(m.cc, "cc@example.test");
  EXPECT_EQ(m.date, "Mon, 14 Dec 2026 10:00:00 +0100");
  // The timestamp is the Date header in ISO form with its own offset kept, not converted to UTC.
  EXPECT_EQ(m.timestamp, "2026-12-14T10:00:00+01:00");
  // rfind with position 0 tests for a prefix, which leaves open whether a line break follows the
  // text.
  EXPECT_EQ(m.body_text.rfind("Plain body \xc3\xb6", 0), 0u);
  // The single byte F6 of the ISO-8859-1 part must arrive as the two UTF-8 bytes C3 B6.
  EXPECT_EQ(m.body_html.rfind("<p>HTML body \xc3\xb6</p>", 0), 0u);
  EXPECT_EQ(m.snippet, m.body_text.substr(0, 200));
  // The size counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are
  // skipped, so an o-umlaut counts once.
  EXPECT_EQ(m.size_estimate, static_cast<std::int64_t>(
                                 std::count_if(m.body_text.begin(), m.body_text.end(), [](char c) { return (c & 0xC0) != 0x80; }) +
                                 std::count_if(m.body_html.begin(), m.body_html.end(), [](char c) { return (c & 0xC0) != 0x80; })));
  EXPECT_EQ(m.labels, (std::vector<std::string>{"UNREAD", "INBOX"}));
  // The calendar part is not listed here; it is reported through calendar_invites instead.
  ASSERT_EQ(m.attachments.size(), 2u);
  const AttachmentInfo& image = m.attachments[0];
  // The image part names no file, so its name is built from its index.
  EXPECT_EQ(image.filename, "inline-0");
  EXPECT_EQ(image.attachment_id, "imap-0");
  EXPECT_EQ(image.attachment_index, 0);
  EXPECT_TRUE(image.is_inline);
  // The angle brackets and the spaces inside them are removed from the header's value.
  EXPECT_EQ(image.content_id, "logo@example.test");
  EXPECT_EQ(image.mime_type, "image/png");
  // The size is that of the decoded data: 12 base64 characters with one pad make 9 - 1 = 8 bytes.
  EXPECT_EQ(image.size, 8);
  const AttachmentInfo& file = m.attachments[1];
  EXPECT_EQ(file.filename, "na\xc3\xafve.txt");
  EXPECT_EQ(file.attachment_id, "imap-1");
  EXPECT_FALSE(file.is_inline);
  EXPECT_EQ(file.content_id, std::nullopt);
  EXPECT_EQ(file.content_location, "https://example.test/naive.txt");
  ASSERT_TRUE(m.calendar_invites);
  ASSERT_EQ(m.calendar_invites->size(), 1u);
  // The method comes from the part's Content-Type parameter, since the calendar text has no METHOD
  // line; the hint comes from its SUMMARY line.
  EXPECT_EQ((*m.calendar_invites)[0].method, "CANCEL");
  EXPECT_EQ((*m.calendar_invites)[0].summary_hint, "Team sync");

  // Opening never marks the message read on the server.
  EXPECT_EQ(server().flags(user_, "INBOX", 1).find("\\Seen"), std::string::npos);
  // The full record replaces the preview in later pages; the open itself is cached.
  service().clear_caches();
  service().get_message(sid, "1", "inbox");
  EXPECT_FALSE(service().get_messages(sid).messages[0].is_preview);
  clear_commands();
  service().get_message(sid, "1", "inbox");
  EXPECT_TRUE(commands().empty());
  // Log summaries hold no message text.
  for (const auto& line : logs()) {
    EXPECT_EQ(line.find("Plain body"), std::string::npos) << line;
    EXPECT_EQ(line.find("Team sync"), std::string::npos) << line;
  }

  // An attachment can be asked for by id, by index or by name, and matching one of them is enough.
  // The last row matches none of the three.
  struct Download {
    std::optional<std::string> id;
    std::optional<std::int64_t> index;
    std::optional<std::string> name;
    std::string filename;  // empty: not found
  } downloads[] = {
      {"imap-1", std::nullopt, std::nullopt, "na\xc3\xafve.txt"},
      {std::nullopt, 0, std::nullopt, "inline-0"},
      {std::nullopt, std::nullopt, "na\xc3\xafve.txt", "na\xc3\xafve.txt"},
      {"imap-1", 0, std::nullopt, "inline-0"},  // whichever comes first in the message
      {"imap-9", 7, "nothing.txt", ""},
  };
  for (const auto& d : downloads) {
    SCOPED_TRACE(d.filename);
    if (d.filename.empty()) {
      // The error's text matters here, so the exception is caught by hand; ADD_FAILURE reports the
      // case where nothing is thrown.
      try {
        service().get_attachment_bytes(sid, "1", "inbox", d.id, d.index, d.name);
        ADD_FAILURE() << "no error";
      } catch (const ImapClientError& e) {
        EXPECT_STREQ(e.what(), "Attachment not found");
      }
      continue;
    }
    AttachmentPayload p = service().get_attachment_bytes(sid, "1", "inbox", d.id, d.index, d.name);
    EXPECT_EQ(p.filename, d.filename);
    if (d.filename == "inline-0") {
      EXPECT_EQ(p.mime_type, "image/png");
      EXPECT_EQ(p.data, std::string("\x89PNG\r\n\x1a\n", 8));
    } else {
      // The line break before a boundary belongs to the boundary in MIME, so it is not part of the
      // file's data.
      EXPECT_EQ(p.data, "attached text");
    }
  }
  try {
    service().get_message(sid, "99", "inbox");
    ADD_FAILURE() << "no error";
  } catch (const ImapClientError& e) {
    EXPECT_STREQ(e.what(), "Message 99 not found");
  }
}

// Covers missing, empty and unreadable headers, then the labels derived from a mailbox's name and
// the message's flags.
TEST_F(ImapReading, HeadersAndFolderLabels) {
  server().create_mailboxes(user_, {"Bulk Mail", "Deleted Messages", "Sent Messages"});
  // This message has no Subject and an unreadable Date; the next has an empty Subject and no Date.
  // A missing subject gets the placeholder, an empty one stays empty. An unreadable date is passed
  // through in both fields, while a missing one leaves date empty and timestamp unset.
  server().save(user_, "INBOX", "From: a@example.test\r\nDate: not a date\r\n\r\nno subject here\r\n");
  server().save(user_, "INBOX", "From: a@example.test\r\nSubject:\r\n\r\nempty subject\r\n");
  server().save(user_, "Bulk Mail", eml("bulk"));
  server().save(user_, "Deleted Messages", eml("gone"));
  server().save(user_, "Sent Messages", eml("sent"));
  server().doveadm({"flags", "add", "-u", user_, "\\Seen \\Flagged", "mailbox", "Bulk Mail", "uid", "1"});
  const std::string sid = session("icloud");

  MailMessage no_subject = service().get_message(sid, "1");
  EXPECT_EQ(no_subject.subject, "(No Subject)");
  EXPECT_EQ(no_subject.date, "not a date");
  EXPECT_EQ(no_subject.timestamp, "not a date");
  EXPECT_EQ(no_subject.snippet.rfind("no subject here", 0), 0u);
  MailMessage empty_subject = service().get_message(sid, "2");
  EXPECT_EQ(empty_subject.subject, "");
  EXPECT_EQ(empty_subject.date, "");
  EXPECT_EQ(empty_subject.timestamp, std::nullopt);

  // The first label follows from the flags: Bulk Mail was marked read and flagged, so it shows
  // STARRED without UNREAD. The second follows from the mailbox name, with INBOX for a name that
  // matches nothing else.
  struct Case {
    std::string mailbox;
    std::vector<std::string> labels;
  } cases[] = {
      {"Bulk Mail", {"STARRED", "INBOX"}},        // neither SPAM nor JUNK in the name
      {"Deleted Messages", {"UNREAD", "TRASH"}},
      {"Sent Messages", {"UNREAD", "SENT"}},
  };
  for (const auto& c : cases) {
    MessagePage page = service().get_messages(sid, c.mailbox);
    ASSERT_EQ(page.messages.size(), 1u) << c.mailbox;
    EXPECT_EQ(page.messages[0].labels, c.labels) << c.mailbox;
    EXPECT_EQ(page.messages[0].is_starred, c.mailbox == "Bulk Mail");
    // The opened message must carry the same labels as its preview, although the two are fetched
    // separately.
    EXPECT_EQ(service().get_message(sid, "1", c.mailbox).labels, c.labels) << c.mailbox;
  }
  // The folder key maps per provider.
  service().close_connection(sid);
  clear_commands();
  // With the connection closed the mailbox has to be selected again, which puts the name chosen
  // for "sent" into the wire record.
  EXPECT_EQ(service().get_message(sid, "1", "sent").subject, "sent");
  EXPECT_EQ(count("EXAMINE \"Sent Messages\""), 1);
}

// The Gmail sent mailbox exists but is empty, so the open has to move on to the next candidate,
// INBOX, and find id 1 there.
TEST_F(ImapReading, CandidateFoldersForGmail) {
  server().create_mailboxes(user_, {"[Gmail]/Sent Mail"});
  server().save(user_, "INBOX", eml("only in inbox"));
  const std::string sid = session("gmail");
  clear_commands();
  EXPECT_EQ(service().get_message(sid, "1", "sent").subject, "only in inbox");
  std::vector<std::string> selections;
  for (const auto& c : commands())
    if (c.rfind("EXAMINE", 0) == 0) selections.push_back(c);
  // The order counts as well: the provider's own mailbox is tried before INBOX.
  EXPECT_EQ(selections, (std::vector<std::string>{"EXAMINE \"[Gmail]/Sent Mail\"", "EXAMINE \"INBOX\""}));
  EXPECT_TRUE(logged("exhausted") == false);
}

// Listing and opening run on a second thread, so that a parser caught in a loop shows up as a
// timeout and not as a test run that stands still.
TEST_F(ImapReading, MalformedMessagesListAndOpenWithoutHanging) {
  // The samples are an empty boundary, a boundary split into numbered pieces with an open quote, a
  // broken encoded word with stray parameters, and a multipart without its closing line that holds
  // an unknown charset and a nested message.
  const std::vector<std::string> nasty = {
      "Subject: empty boundary\r\nContent-Type: multipart/mixed; boundary=\r\n\r\n--\r\nx\r\n",
      "Subject: split boundary\r\nContent-Type: multipart/mixed; boundary*0*=''; boundary*1=\"x\r\n\r\n--x\r\n",
      "Subject: =?UTF-8?B?broken\r\nContent-Type: multipart/; =;;=\"\r\n\r\nbody\r\n",
      "Subject: never closed\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
      "Content-Type: text/plain; charset=no-such-charset\r\n\r\nunreadable\r\n--b\r\n"
      "Content-Type: message/rfc822\r\n\r\nContent-Type: multipart/alternative; boundary*=\r\n\r\n",
  };
  for (const auto& text : nasty) server().save(user_, "INBOX", text);
  const std::string sid = session();
  auto run = std::async(std::launch::async, [&] {
    MessagePage page = service().get_messages(sid);
    for (const auto& m : page.messages) service().get_message(sid, m.id);
    return page.messages.size();
  });
  // A future from std::async waits for its thread when destroyed, so leaving the test normally
  // would block on a stuck parser. _Exit runs no destructors, which is why the server is stopped
  // by hand first.
  if (run.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "listing or opening hung";
    server().stop();  // the stuck thread cannot be joined: leave no server behind
    std::_Exit(1);
  }
  // get() also rethrows whatever the worker threw, so an exception while listing or opening fails
  // the test here.
  EXPECT_EQ(run.get(), nasty.size());
}

}  // namespace
}  // namespace postwarden::imap_test
