// Sending through a real SMTP server (STARTTLS and implicit TLS) and saving
// drafts into Dovecot.
#include <algorithm>

#include "imap_service/outgoing_mime.h"
#include "imap_service/smtp_sender.h"
#include "imap_test_env.h"

namespace postwarden::imap_test {
namespace {

using testing::SmtpSink;
using testing::SmtpSinkOptions;

// Looks for a header by name, ignoring case, in the part before the first blank line. The line
// break put in front lets the first header match like the rest, and requiring one before the name
// keeps "To" from matching inside "Reply-To:". Text without a blank line is searched whole.
bool has_header(const std::string& eml, const std::string& name) {
  std::string head = eml.substr(0, eml.find("\r\n\r\n"));
  std::string lower_head = "\r\n" + head;
  std::transform(lower_head.begin(), lower_head.end(), lower_head.begin(), ::tolower);
  std::string want = "\r\n" + name + ":";
  std::transform(want.begin(), want.end(), want.begin(), ::tolower);
  return lower_head.find(want) != std::string::npos;
}

// Pairs each session with an SmtpSink that records what it receives. A test builds the sink first,
// because the session needs its port.
class ImapSend : public ImapTest {
 protected:
  std::string send_session(const SmtpSink& sink, bool starttls) {
    return session("other", sink.port(), starttls);
  }
  // The sink accepts the same login as the mail account and refuses two fixed addresses, which the
  // refusal cases below depend on.
  SmtpSinkOptions sink_options(const std::string& mode) {
    SmtpSinkOptions o;
    o.mode = mode;
    o.user = user_;
    o.password = password_;
    o.reject = {"refused@example.test", "also-refused@example.test"};
    return o;
  }
};

TEST_F(ImapSend, BothTransportsDeliverWithEnvelopeFromTheSession) {
  for (const std::string mode : {"starttls", "tls"}) {
    SCOPED_TRACE(mode);
    // A new sink for each transport, so the count of one message holds in both rounds.
    SmtpSink sink(sink_options(mode));
    const std::string sid = send_session(sink, mode == "starttls");
    SendResult r = service().send_message(sid, "a@example.test, b@example.test", "Hello", "Body text", std::nullopt,
                                          "hidden@example.test");
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.message_id.size(), 36u);
    EXPECT_FALSE(r.thread_id);
    auto got = sink.messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].mail_from, user_);
    EXPECT_EQ(got[0].auth_user, user_);
    // The Bcc address is delivered to like the others but must not appear anywhere in the message
    // text, as the checks below confirm.
    EXPECT_EQ(got[0].rcpt_tos,
              (std::vector<std::string>{"a@example.test", "b@example.test", "hidden@example.test"}));
    EXPECT_FALSE(has_header(got[0].eml, "Bcc"));
    EXPECT_EQ(got[0].eml.find("hidden@example.test"), std::string::npos);
    EXPECT_TRUE(has_header(got[0].eml, "To"));
    EXPECT_TRUE(has_header(got[0].eml, "Date"));
  }
}

// One session sends twice, first without and then with the test certificate named in the
// environment. The session exists before the variable is set, so the setting has to be read when
// sending.
TEST_F(ImapSend, CertificatesAreCheckedByName) {
  SmtpSink sink(sink_options("starttls"));
  const std::string sid = service().create_session(user_, password_, "other", "127.0.0.1", "localhost",
                                                   server().imaps_port(), sink.port(), true);
  ::unsetenv("OSTRAFEN_MAIL_CA_FILE");
  try {
    service().send_message(sid, "a@example.test", "s", "b");
    ADD_FAILURE() << "sent to an untrusted server";
  } catch (const ImapClientError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to send email: ", 0), 0u) << e.what();
  }
  // The failure has to come before any message is handed over.
  EXPECT_TRUE(sink.messages().empty());
  ::setenv("OSTRAFEN_MAIL_CA_FILE", server().cert_file().c_str(), 1);
  EXPECT_TRUE(service().send_message(sid, "a@example.test", "s", "b").success);
  ::unsetenv("OSTRAFEN_MAIL_CA_FILE");
  // One message in total: the second attempt arrived and the first left nothing behind.
  EXPECT_EQ(sink.messages().size(), 1u);
}

TEST_F(ImapSend, RecipientsRefusalsAndFailures) {
  SmtpSink sink(sink_options("starttls"));
  const std::string sid = send_session(sink, true);

  // A comma inside a quoted name does not split the address, and only the bare addresses reach the
  // envelope. One refused recipient is dropped while the rest are served; if all are refused, or
  // an address list contains a line break, the whole send fails.
  struct Case {
    const char* name;
    std::string to;
    std::optional<std::string> cc;
    std::vector<std::string> rcpt;  // empty: the send fails
  } cases[] = {
      {"display names and a quoted comma", "\"Doe, J\" <jd@example.test>, Ann =?UTF-8?Q?B=C3=B6?= <ann@example.test>",
       "Cc Person <cc@example.test>", {"jd@example.test", "ann@example.test", "cc@example.test"}},
      {"one of two refused", "refused@example.test, ok@example.test", std::nullopt, {"ok@example.test"}},
      {"every recipient refused", "refused@example.test, also-refused@example.test", std::nullopt, {}},
      {"line break in a recipient", "a@example.test\r\nRCPT TO:<evil@example.test>", std::nullopt, {}},
      {"line break in cc", "a@example.test", "b@example.test\nDATA", {}},
  };
  // The sink keeps its messages across the cases, so this running total is what it should hold; a
  // failed case must leave it unchanged.
  std::size_t delivered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rcpt.empty()) {
      try {
        service().send_message(sid, c.to, "s", "b", c.cc);
        ADD_FAILURE() << "sent";
      } catch (const ImapClientError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to send email: ", 0), 0u) << e.what();
      }
    } else {
      EXPECT_TRUE(service().send_message(sid, c.to, "s", "b", c.cc).success);
      ++delivered;
    }
    auto got = sink.messages();
    ASSERT_EQ(got.size(), delivered);
    if (!c.rcpt.empty()) {
      EXPECT_EQ(got.back().rcpt_tos, c.rcpt);
    }
  }
  for (const auto& m : sink.messages()) EXPECT_EQ(m.rcpt_tos.end(), std::find(m.rcpt_tos.begin(), m.rcpt_tos.end(), "evil@example.test"));

  // A refused login names the server's answer and never the password.
  const std::string wrong = service().create_session(user_, "wrong-pw", "other", "127.0.0.1", "127.0.0.1",
                                                     server().imaps_port(), sink.port(), true);
  try {
    service().send_message(wrong, "a@example.test", "s", "b");
    ADD_FAILURE() << "sent";
  } catch (const ImapClientError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("Failed to send email: ", 0), 0u) << text;
    // 535 is the SMTP reply code for rejected credentials.
    EXPECT_NE(text.find("(535)"), std::string::npos) << text;
    EXPECT_EQ(text.find("wrong-pw"), std::string::npos);
  }
  for (const auto& line : logs()) EXPECT_EQ(line.find("wrong-pw"), std::string::npos) << line;
  EXPECT_TRUE(logged("ERROR:imap_service:SMTP send failed: "));
  EXPECT_THROW(service().send_message("no-such-session", "a@example.test", "s", "b"), ImapClientError);
}

// Sends a message with awkward names and types, then stores the raw text the sink received in the
// inbox and reads it with the same client, so writing and parsing are checked against each other.
TEST_F(ImapSend, MessageWithAttachmentsReadsBack) {
  SmtpSink sink(sink_options("tls"));
  const std::string sid = send_session(sink, false);
  // The second file has neither name nor type and starts with a zero byte, hence the explicit
  // length. The third has accents and quotes in its name and a type without a slash.
  std::vector<models::OutgoingAttachment> files = {
      {"report.txt", "text/plain", "report body"},
      {"", "", std::string("\x00\x01\x02", 3)},
      {"r\xc3\xa9sum\xc3\xa9 \"final\".pdf", "weird", "pdf"},
  };
  // The line break would start a header of its own if it were written out as given.
  const std::string subject = "Gr\xc3\xbc\xc3\x9f" "e\r\nInjected: yes";
  service().send_message(sid, "Ann B\xc3\xb6 <to@example.test>", subject, "Hallo \xc3\xb6", "cc@example.test", std::nullopt, false,
                         files);
  auto got = sink.messages();
  ASSERT_EQ(got.size(), 1u);
  const std::string& raw = got[0].eml;
  EXPECT_FALSE(has_header(raw, "Injected"));
  // Lowercased because charset names and header names may be written in either case.
  std::string lowered = raw;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), ::tolower);
  EXPECT_NE(lowered.find("subject: =?utf-8?"), std::string::npos);
  EXPECT_NE(lowered.find("filename*=utf-8''"), std::string::npos);
  EXPECT_EQ(lowered.find("iso-8859-1"), std::string::npos);

  // Read it back through the client itself.
  server().save(user_, "INBOX", raw);
  MailMessage m = service().get_message(sid, "1");
  // The line break has become a single space, so the would-be header is now plain subject text.
  EXPECT_EQ(m.subject, "Gr\xc3\xbc\xc3\x9f" "e Injected: yes");
  EXPECT_EQ(m.from, user_);
  EXPECT_EQ(m.to, "Ann B\xc3\xb6 <to@example.test>");
  EXPECT_EQ(m.cc, "cc@example.test");
  EXPECT_EQ(m.body_text, "Hallo \xc3\xb6");
  ASSERT_EQ(m.attachments.size(), 3u);
  EXPECT_EQ(m.attachments[0].filename, "report.txt");
  EXPECT_EQ(m.attachments[0].mime_type, "text/plain");
  EXPECT_EQ(m.attachments[0].size, 11);
  // A missing name becomes "attachment", and a missing or malformed type becomes
  // application/octet-stream.
  EXPECT_EQ(m.attachments[1].filename, "attachment");
  EXPECT_EQ(m.attachments[1].mime_type, "application/octet-stream");
  EXPECT_EQ(m.attachments[2].filename, "r\xc3\xa9sum\xc3\xa9 \"final\".pdf");
  EXPECT_EQ(m.attachments[2].mime_type, "application/octet-stream");
  // Ids count from zero, so imap-1 is the second file; its zero byte must survive the round trip.
  AttachmentPayload bytes = service().get_attachment_bytes(sid, "1", std::nullopt, "imap-1");
  EXPECT_EQ(bytes.data, std::string("\x00\x01\x02", 3));
}

TEST_F(ImapSend, DraftsAreAppendedWithTheDraftFlag) {
  server().save(user_, "INBOX", eml("inbox one"));
  const std::string sid = session();
  // Fills the caches and selects INBOX before the draft is saved; otherwise the commands expected
  // afterwards would prove nothing.
  service().get_messages(sid);
  // A draft may be saved without a recipient.
  SendResult r = service().save_draft(sid, "", "Unfinished", "draft body", std::nullopt, "secret-bcc@example.test");
  EXPECT_TRUE(r.success);
  ASSERT_EQ(server().uids(user_, "Drafts").size(), 1u);
  EXPECT_NE(server().flags(user_, "Drafts", 1).find("\\Draft"), std::string::npos);
  std::string stored = server().fetch(user_, "Drafts", "text");
  // The Bcc address is left out of the stored draft too.
  EXPECT_EQ(stored.find("secret-bcc"), std::string::npos);
  EXPECT_NE(stored.find("Subject: Unfinished"), std::string::npos);

  // Every cache of the session is emptied and the selection forgotten.
  clear_commands();
  service().get_messages(sid);
  EXPECT_EQ(commands(), (std::vector<std::string>{
                            "EXAMINE \"INBOX\"",
                            "FETCH 1 (UID FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT FROM TO DATE)])"}));

  // Yahoo's drafts mailbox "Draft" does not exist here: the server's text comes back.
  const std::string yahoo = session("yahoo");
  try {
    service().save_draft(yahoo, "a@example.test", "s", "b");
    ADD_FAILURE() << "saved";
  } catch (const ImapClientError& e) {
    // The server's text arrives without the "Failed to send email: " prefix that sending adds.
    // Only its start is compared.
    EXPECT_EQ(std::string(e.what()).rfind("[TRYCREATE] Mailbox doesn't exist: Draft", 0), 0u) << e.what();
  }
}

// Checks the message builder and the address helpers directly, without a server. The same message
// object is reused, so the second half changes just the body, its type and the Cc.
TEST(ImapOutgoingMime, HeadersAndBodyEncoding) {
  OutgoingMessage m;
  m.from = "me@example.test";
  m.to = "a@example.test";
  m.subject = "plain";
  m.body = "ascii only";
  std::string ascii = build_outgoing_mime(m);
  // The outer part is multipart/mixed even without attachments, and an ASCII body is not turned
  // into base64.
  EXPECT_NE(ascii.find("Content-Type: multipart/mixed"), std::string::npos);
  EXPECT_EQ(ascii.find("base64"), std::string::npos);
  EXPECT_FALSE(has_header(ascii, "Cc"));
  EXPECT_EQ(ascii.find("\r\n\r\n") == std::string::npos, false);
  EXPECT_EQ(ascii.find('\n') != std::string::npos && ascii.find("\r\n") == std::string::npos, false);

  // One non-ASCII character is enough to switch the body to base64.
  m.body = "caf\xc3\xa9";
  m.is_html = true;
  m.cc = "c@example.test";
  std::string html = build_outgoing_mime(m);
  EXPECT_NE(html.find("text/html; charset=utf-8"), std::string::npos);
  EXPECT_NE(html.find("Content-Transfer-Encoding: base64"), std::string::npos);
  EXPECT_TRUE(has_header(html, "Cc"));

  // A run of line break characters becomes one space: the four between "a" and "b" give a single
  // one.
  EXPECT_EQ(collapse_line_breaks("a\r\n\r\nb\nc\rd"), "a b c d");
  // The quoted comma stays within one name, the empty list adds nothing, and a group contributes
  // its members but not its name.
  EXPECT_EQ(envelope_recipients("\"Doe, J\" <jd@x.test>", "", "undisclosed: b@x.test, c@x.test;"),
            (std::vector<std::string>{"jd@x.test", "b@x.test", "c@x.test"}));
  // The length of 10 covers the 8 address characters, the zero byte and the "c"; without it the
  // string would end at the zero byte and look like a normal address.
  EXPECT_THROW(envelope_recipients("a@x.test", "", std::string("b@x.test\0c", 10)), SmtpError);
}

}  // namespace
}  // namespace postwarden::imap_test
