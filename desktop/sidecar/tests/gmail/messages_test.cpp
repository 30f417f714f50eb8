// Full records and attachment content from Gmail's part trees.
#include "gmail_fixture.h"

namespace postwarden::testing {
namespace {

using MessagesTest = GmailFixture;
using Json = nlohmann::json;

Json header(const std::string& name, const std::string& value) { return {{"name", name}, {"value", value}}; }
// Builds a leaf part that carries its content inline. The bytes may be in any charset, since
// base64url turns them into plain ASCII that JSON can hold. The empty filename marks it as body
// text, and with no headers it declares no charset until a test adds one.
Json text_part(const std::string& type, const std::string& bytes) {
  return {{"mimeType", type}, {"filename", ""}, {"headers", Json::array()}, {"body", {{"size", bytes.size()}, {"data", b64url(bytes)}}}};
}

// SUMMARY is the value that must come back as the invite's summary_hint.
const char* kIcs =
    "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:evt-1@example.com\r\nSUMMARY:Planning\r\n"
    "DTSTART:20270105T100000Z\r\nDTEND:20270105T110000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

TEST_F(MessagesTest, FullRecordsFromPartTrees) {
  TestAccount a = account("ann@example.com");
  fake->add_attachment(a.email, "att-pdf", "%PDF-1.4");
  fake->add_attachment(a.email, "att-ics", kIcs);

  // A nested tree: the two body versions sit one level down, beside two files that carry only an
  // attachmentId, so their bytes have to be fetched separately.
  FakeGmail::Message alt;
  alt.id = "alt";
  alt.labels = {"INBOX", "STARRED"};
  alt.snippet = "snip";
  // The lower-case "bcc" must still fill the bcc field, and the spaces around " report.pdf " must
  // be gone from the listed name.
  alt.payload = {{"mimeType", "multipart/mixed"},
                 {"headers", {header("Subject", "Report"), header("bcc", "me@example.com")}},
                 {"parts",
                  {{{"mimeType", "multipart/alternative"},
                    {"parts", {text_part("text/plain", "plain \xC3\xBC"), text_part("text/html", "<p>html</p>")}}},
                   {{"mimeType", "application/pdf"},
                    {"filename", " report.pdf "},
                    {"headers", Json::array()},
                    {"body", {{"size", 8}, {"attachmentId", "att-pdf"}}}},
                   {{"mimeType", "application/octet-stream"},
                    {"filename", "invite.ics"},
                    {"body", {{"size", 100}, {"attachmentId", "att-ics"}}}}}}};
  fake->add_message(a.email, alt);

  // The bytes FC and DF are not valid UTF-8 here and no charset is declared, so the part cannot be
  // read as text and the expected body is the snippet.
  FakeGmail::Message latin;
  latin.id = "latin";
  // The literal is split because a hex escape takes in as many hex digits as follow: written
  // together, \x9F and e would be read as one escape, \x9Fe.
  latin.snippet = "Gr\xC3\xBC\xC3\x9F" "e";
  latin.payload = {{"mimeType", "multipart/alternative"}, {"parts", {text_part("text/plain", "Gr\xFC\xDF" "e")}}};
  fake->add_message(a.email, latin);

  FakeGmail::Message labelled;
  labelled.id = "labelled";
  labelled.snippet = "snip";
  // Bytes 93 and 94 are control characters in strict ISO-8859-1 but curly quotes in windows-1252.
  // The expected result has U+201C and U+201D, so the declared iso-8859-1 has to be decoded as
  // windows-1252, as browsers do.
  Json labelled_part = text_part("text/plain", "\x93Gr\xFC\xDF" "e\x94");
  labelled_part["headers"] = {header("Content-Type", "text/plain; charset=\"iso-8859-1\"")};
  labelled.payload = {{"mimeType", "multipart/alternative"}, {"parts", {labelled_part}}};
  fake->add_message(a.email, labelled);

  // An image without a filename but with a Content-ID, which the HTML refers to as cid:logo.
  FakeGmail::Message inline_image;
  inline_image.id = "inline";
  inline_image.payload = {{"mimeType", "multipart/related"},
                          {"parts",
                           {text_part("text/html", "<img src=cid:logo>"),
                            {{"mimeType", "image/png"},
                             {"filename", ""},
                             {"headers", {header("Content-ID", " <logo@x> ")}},
                             {"body", {{"size", 3}, {"data", b64url("PNG")}}}}}}};
  fake->add_message(a.email, inline_image);

  MailMessage m = mailbox(a).get_message("alt");
  EXPECT_EQ(m.body_text, "plain \xC3\xBC");
  EXPECT_EQ(m.body_html, "<p>html</p>");
  EXPECT_EQ(m.bcc, "me@example.com");
  EXPECT_TRUE(m.is_starred);
  EXPECT_FALSE(m.is_preview);
  // The default of FakeGmail::Message, which this message never sets.
  EXPECT_EQ(m.size_estimate, 1000);
  ASSERT_EQ(m.attachments.size(), 2u);
  EXPECT_EQ(m.attachments[0].filename, "report.pdf");
  // Indexes count the listed files from 0, not the positions of parts in the tree.
  EXPECT_EQ(m.attachments[0].attachment_index, std::optional<std::int64_t>(0));
  EXPECT_EQ(m.attachments[0].attachment_id, std::optional<std::string>("att-pdf"));
  EXPECT_FALSE(m.attachments[0].is_inline);
  // The part is typed application/octet-stream, so the MIME type alone does not reveal an invite.
  // "Planning" appears only in the stored content of att-ics, so reading the message has to fetch
  // that attachment. The file also stays in the list, which is why there are two attachments.
  ASSERT_TRUE(m.calendar_invites);
  ASSERT_EQ(m.calendar_invites->size(), 1u);
  EXPECT_EQ((*m.calendar_invites)[0].summary_hint, "Planning");

  MailMessage l = mailbox(a).get_message("latin");
  EXPECT_EQ(l.body_text, "Gr\xC3\xBC\xC3\x9F" "e");  // the snippet
  EXPECT_EQ(l.body_html, "");
  // Gmail hands the bytes over as sent: read in the labelled charset.
  EXPECT_EQ(mailbox(a).get_message("labelled").body_text, "\xE2\x80\x9CGr\xC3\xBC\xC3\x9F" "e\xE2\x80\x9D");

  MailMessage i = mailbox(a).get_message("inline");
  ASSERT_EQ(i.attachments.size(), 1u);
  // The name is made up from the file's index, and the spaces and angle brackets around the
  // Content-ID are stripped.
  EXPECT_EQ(i.attachments[0].filename, "inline-0");
  EXPECT_TRUE(i.attachments[0].is_inline);
  EXPECT_EQ(i.attachments[0].content_id, std::optional<std::string>("logo@x"));
}

// Mail as other programs write it: a list footer after the body, a named
// text file after it, a file without a name, text in its declared charset.
TEST_F(MessagesTest, EveryPartInTheBodyOrTheList) {
  TestAccount a = account("ann@example.com");
  // Takes the part by value and replaces its whole header list, so the caller's part is left as it
  // was.
  auto with_headers = [](Json part, Json headers) {
    part["headers"] = std::move(headers);
    return part;
  };
  // The text and the file names must match exactly. The cases expect a footer to follow the body
  // after a blank line, and after an <hr> in the HTML; a named text file to be listed and kept out
  // of the body; a nameless PDF to become "attachment-0.pdf" from its index and type; and a
  // payload that is itself one text part to be decoded, E9 turning into C3 A9.
  struct Case {
    std::string id;
    Json payload;
    std::string text;
    std::vector<std::string> html;  // fragments, in this order
    std::vector<std::string> files;
  } cases[] = {
      {"footer",
       {{"mimeType", "multipart/mixed"},
        {"parts",
         {{{"mimeType", "multipart/alternative"},
           {"parts", {text_part("text/plain", "Hello list."), text_part("text/html", "<p>Hello list.</p>")}}},
          text_part("text/plain", "To leave the list, write to leave@example.com")}}},
       "Hello list.\n\nTo leave the list, write to leave@example.com",
       {"<p>Hello list.</p>", "<hr>", "leave@example.com"},
       {}},
      {"notes",
       {{"mimeType", "multipart/mixed"},
        {"parts",
         {text_part("text/plain", "The body."),
          with_headers(
              {{"mimeType", "text/plain"}, {"filename", "notes.txt"}, {"body", {{"size", 4}, {"data", b64url("note")}}}},
              {header("Content-Disposition", "attachment; filename=notes.txt")})}}},
       "The body.",
       {},
       {"notes.txt"}},
      {"unnamed",
       {{"mimeType", "multipart/mixed"},
        {"parts",
         {text_part("text/plain", "See the file."),
          {{"mimeType", "application/pdf"}, {"filename", ""}, {"body", {{"size", 4}, {"data", b64url("%PDF")}}}}}}},
       "See the file.",
       {},
       {"attachment-0.pdf"}},
      {"declared",
       with_headers(text_part("text/plain", "caf\xE9 cr\xE8me"),
                    {header("Content-Type", "text/plain; charset=\"ISO-8859-1\"")}),
       "caf\xC3\xA9 cr\xC3\xA8me",
       {},
       {}},
  };
  for (const Case& c : cases) {
    FakeGmail::Message message;
    message.id = c.id;
    message.snippet = "snippet";
    message.payload = c.payload;
    fake->add_message(a.email, message);
  }
  auto& service = gmail::get_gmail_service();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const MailMessage m = mailbox(a).get_message(c.id);
    EXPECT_EQ(m.body_text, c.text);
    std::size_t at = 0;
    for (const std::string& fragment : c.html) {
      // Each search starts where the previous fragment was found, so a footer placed before the
      // body would fail even though both are present. A case without fragments checks nothing
      // here.
      at = m.body_html.find(fragment, at);
      ASSERT_NE(at, std::string::npos) << fragment << " in " << m.body_html;
    }
    std::vector<std::string> files;
    for (const AttachmentInfo& info : m.attachments) files.push_back(info.filename);
    EXPECT_EQ(files, c.files);
    for (const AttachmentInfo& info : m.attachments) {
      // Fetching each listed file by its own index shows that the list and the download number
      // files alike. The stated size must equal the bytes received, such as 4 for "note".
      const AttachmentPayload p =
          gmail::get_attachment_bytes(service, a.session_id, c.id, std::nullopt, info.attachment_index, std::nullopt);
      EXPECT_EQ(p.data.size(), static_cast<std::size_t>(info.size));
    }
  }
}

TEST_F(MessagesTest, AttachmentContentByIdIndexOrName) {
  TestAccount a = account("ann@example.com");
  fake->add_attachment(a.email, "big", "outside bytes");
  FakeGmail::Message three;
  three.id = "three";
  // The text part is the body and takes no index, so a.csv, b.zip and c.gif are files 0, 1 and 2
  // although they are parts 1 to 3 of the tree. Only b.zip has its bytes outside the message.
  three.payload = {{"mimeType", "multipart/mixed"},
                   {"parts",
                    {text_part("text/plain", "body"),
                     {{"mimeType", "text/csv"}, {"filename", "a.csv"}, {"body", {{"data", b64url("x,y")}}}},
                     {{"mimeType", "application/zip"}, {"filename", "b.zip"}, {"body", {{"attachmentId", "big"}}}},
                     {{"mimeType", "image/gif"}, {"filename", "c.gif"}, {"body", {{"data", b64url("GIF")}}}}}}};
  fake->add_message(a.email, three);
  FakeGmail::Message single;
  single.id = "single";
  // The payload is itself the file, with no parts around it, so a walk that looked only at child
  // parts would miss it.
  single.payload = {{"mimeType", "application/pdf"}, {"filename", "only.pdf"}, {"body", {{"data", b64url("%PDF")}}}};
  fake->add_message(a.email, single);

  auto& service = gmail::get_gmail_service();
  // Each row sets exactly one of id, index and name, so each way of selecting a file is tested
  // alone. The last two strings are the expected result.
  struct Case {
    std::string message;
    std::optional<std::string> id;
    std::optional<std::int64_t> index;
    std::optional<std::string> name;
    std::string filename;
    std::string data;
  };
  const Case cases[] = {
      {"three", std::nullopt, 0, std::nullopt, "a.csv", "x,y"},
      {"three", "big", std::nullopt, std::nullopt, "b.zip", "outside bytes"},
      {"three", std::nullopt, std::nullopt, "c.gif", "c.gif", "GIF"},
      {"single", std::nullopt, 0, std::nullopt, "only.pdf", "%PDF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " " + c.filename);
    AttachmentPayload p = gmail::get_attachment_bytes(service, a.session_id, c.message, c.id, c.index, c.name);
    EXPECT_EQ(p.filename, c.filename);
    EXPECT_EQ(p.data, c.data);
  }
  // The single file is listed, at the index its content is fetched by.
  const std::vector<AttachmentInfo> only = mailbox(a).get_message("single").attachments;
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].filename, "only.pdf");
  EXPECT_EQ(only[0].attachment_index, std::optional<std::int64_t>(0));
  try {
    // The files have indexes 0 to 2, so 3 is the first one past the end. Without the ADD_FAILURE
    // below, a call that returned normally would let the test pass.
    gmail::get_attachment_bytes(service, a.session_id, "three", std::nullopt, 3, std::nullopt);
    ADD_FAILURE() << "index 3 of 3 found";
  } catch (const gmail::GmailServiceError& e) {
    EXPECT_STREQ(e.what(), "Attachment not found");
  }
  try {
    // Message and index are ones that worked above, which leaves the session as the only reason to
    // refuse.
    gmail::get_attachment_bytes(service, "no-such-session", "three", std::nullopt, 0, std::nullopt);
    ADD_FAILURE() << "unknown session accepted";
  } catch (const gmail::GmailServiceError& e) {
    EXPECT_STREQ(e.what(), "Invalid Gmail session");
  }
  // Content is never cached: every download asks Gmail again.
  const int before = count(kGet);
  // The first row above already fetched this same file, so a cached copy would leave the count
  // unchanged.
  gmail::get_attachment_bytes(service, a.session_id, "three", std::nullopt, 0, std::nullopt);
  EXPECT_EQ(count(kGet), before + 1);
}

}  // namespace
}  // namespace postwarden::testing
