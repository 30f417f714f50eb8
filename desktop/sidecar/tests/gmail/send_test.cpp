// Sending through POST /api/gmail/send: what Gmail receives, parsed back.
#include <gmime/gmime.h>

#include "gmail_fixture.h"
#include "mail_records.h"

namespace postwarden::testing {
namespace {

using SendTest = GmailFixture;
using Json = nlohmann::json;

// Reads a sent message back with GMime, so the tests judge what a mail program would see and not
// just the raw text. It owns one reference to the message, which the destructor releases, so an
// instance must not be copied. The parts it hands out are borrowed and valid only while it lives.
struct Parsed {
  GMimeMessage* message = nullptr;
  explicit Parsed(const std::string& raw) {
    // GMime has to be initialized before the first of its objects is created.
    ensure_gmime_initialized();
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    // Gives null when no message can be built, which is why tests check message before they ask
    // for parts.
    message = g_mime_parser_construct_message(parser, nullptr);
    // Only this constructor's own references go here; whatever the message still needs from the
    // stream it holds by itself.
    g_object_unref(parser);
    g_object_unref(stream);
  }
  ~Parsed() {
    if (message) g_object_unref(message);
  }
  // A missing header and an empty one both come back as "", which lets a test compare with "" to
  // show that a header is not there.
  std::string header(const char* name) const {
    const char* v = g_mime_object_get_header(GMIME_OBJECT(message), name);
    return v ? v : "";
  }
  // Turns encoded words back into UTF-8. GMime allocates the result, so it is copied into a string
  // and then freed.
  std::string decoded(const char* name) const {
    char* d = g_mime_utils_header_decode_text(nullptr, header(name).c_str());
    std::string out = d ? d : "";
    g_free(d);
    return out;
  }
  // The cast is right only for a multipart message, so a test that is not sure of the structure
  // checks the type first.
  GMimeMultipart* root() const { return GMIME_MULTIPART(g_mime_message_get_mime_part(message)); }
  GMimeObject* part(int i) const { return g_mime_multipart_get_part(root(), i); }
  // Writing the wrapper to a stream undoes the transfer encoding, so the result is the original
  // bytes, whether the part travelled as base64 or as plain text.
  static std::string content(GMimeObject* part) {
    GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(part));
    GMimeStream* out = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(wrapper, out);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
    // The byte array belongs to the stream, so it is copied before the stream is released. The
    // explicit length keeps zero bytes in binary content.
    std::string text(reinterpret_cast<char*>(bytes->data), bytes->len);
    g_object_unref(out);
    return text;
  }
};

// Standard base64 for the request body, made from the URL-safe helper: two characters are swapped
// and the end is padded to a multiple of four. "x", for example, ends up as "eA==".
std::string b64(const std::string& bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s = b64url(bytes);
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  (void)a;
  return s;
}

// Sends HTML with two attachments and expects a flat multipart: the body first, then the files in
// the order given. The second attachment's type is written in mixed case with a parameter, and
// must arrive as plain image/png.
TEST_F(SendTest, HtmlWithTwoAttachmentsIsThreeParts) {
  TestAccount a = account("ann@example.com");
  Json body = {{"to", "Bob <bob@example.com>"},
               {"subject", "Quarterly"},
               {"body", "<p>See attached</p>"},
               {"cc", "carl@example.com"},
               {"is_html", true},
               {"attachments",
                {{{"filename", "a.pdf"}, {"mime_type", "application/pdf"}, {"data", b64("%PDF-1.4 data")}},
                 {{"filename", "b.png"}, {"mime_type", "Image/PNG; name=b.png"}, {"data", b64("\x89PNG")}}}}};
  auto res = client().Post("/api/gmail/send", bearer(a), body.dump(), "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  Json reply = Json::parse(res->body);
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(reply["message_id"], "sent-1");
  EXPECT_EQ(reply["thread_id"], "thread-sent-1");

  auto raw = fake->sent_raw(a.email);
  ASSERT_EQ(raw.size(), 1u);
  // The message leaves without a sender or an id of its own; those are left to Gmail.
  EXPECT_EQ(raw[0].find("From:"), std::string::npos);
  EXPECT_EQ(raw[0].find("Message-Id:"), std::string::npos);
  EXPECT_NE(raw[0].find("to: Bob <bob@example.com>"), std::string::npos);
  Parsed p(raw[0]);
  ASSERT_NE(p.message, nullptr);
  // Checked before root() is used, because that casts without asking.
  ASSERT_TRUE(GMIME_IS_MULTIPART(g_mime_message_get_mime_part(p.message)));
  ASSERT_EQ(g_mime_multipart_get_count(p.root()), 3);
  EXPECT_STREQ(g_mime_content_type_get_mime_type(g_mime_object_get_content_type(p.part(0))), "text/html");
  EXPECT_EQ(Parsed::content(p.part(0)), "<p>See attached</p>");
  EXPECT_STREQ(g_mime_content_type_get_mime_type(g_mime_object_get_content_type(p.part(1))), "application/pdf");
  EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(p.part(1))), "a.pdf");
  EXPECT_EQ(Parsed::content(p.part(1)), "%PDF-1.4 data");
  EXPECT_STREQ(g_mime_content_type_get_mime_type(g_mime_object_get_content_type(p.part(2))), "image/png");
  EXPECT_EQ(p.header("cc"), "carl@example.com");
}

TEST_F(SendTest, NonAsciiTextSurvivesTheRoundTrip) {
  TestAccount a = account("ann@example.com");
  // The literal is split after \x9F because the next letter, e, is also a hex digit and would be
  // read as part of the escape.
  const std::string subject = "Gr\xC3\xBC\xC3\x9F" "e aus M\xC3\xBCnchen \xE2\x82\xAC";
  const std::string text = "Sch\xC3\xB6ne Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x99\x82";
  const std::string filename = "B\xC3\xA9richt \xE2\x80\x94 final.txt";
  Json body = {{"to", "J\xC3\xBCrgen <j@example.com>"},
               {"subject", subject},
               {"body", text},
               {"attachments", {{{"filename", filename}, {"mime_type", "text/plain"}, {"data", b64("x")}}}}};
  auto res = client().Post("/api/gmail/send", bearer(a), body.dump(), "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto raw = fake->sent_raw(a.email);
  ASSERT_EQ(raw.size(), 1u);
  // Headers, file name and body must all have been encoded down to ASCII. The loop variable is
  // unsigned on purpose: where char is signed, a byte such as 0xC3 would be negative and pass the
  // comparison.
  for (unsigned char c : raw[0]) ASSERT_LT(c, 0x80) << "raw 8-bit byte in the message";
  Parsed p(raw[0]);
  EXPECT_EQ(p.decoded("subject"), subject);
  // Only the name is searched for, since the decoded header also holds the address.
  EXPECT_NE(p.decoded("to").find("J\xC3\xBCrgen"), std::string::npos);
  GMimeContentType* type = g_mime_object_get_content_type(p.part(0));
  EXPECT_STREQ(g_mime_content_type_get_parameter(type, "charset"), "utf-8");
  EXPECT_EQ(Parsed::content(p.part(0)), text);
  EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(p.part(1))), filename.c_str());
  EXPECT_EQ(raw[0].find("name=\"B"), std::string::npos);  // no Latin-1 name parameter
}

// Line breaks are planted in the recipient, the subject and a file name. Each search below looks
// for the planted header at the start of a line; the same words inside the original header's value
// are harmless.
TEST_F(SendTest, HeaderBreaksInInputStayInsideTheirHeader) {
  TestAccount a = account("ann@example.com");
  Json body = {{"to", "bob@example.com\r\nBcc: victim@example.com"},
               {"subject", "Hi\nX-Injected: 1"},
               {"body", "plain ascii"},
               {"attachments",
                {{{"filename", "evil\"\r\nX-Evil: yes\\.txt"}, {"mime_type", "text/plain"}, {"data", b64("x")}}}}};
  auto res = client().Post("/api/gmail/send", bearer(a), body.dump(), "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto raw = fake->sent_raw(a.email);
  ASSERT_EQ(raw.size(), 1u);
  const std::string& text = raw[0];
  EXPECT_EQ(text.find("\nX-Evil"), std::string::npos);
  EXPECT_EQ(text.find("\nX-Injected"), std::string::npos);
  EXPECT_EQ(text.find("\nBcc:"), std::string::npos);
  EXPECT_EQ(text.find("\nbcc:"), std::string::npos);
  Parsed p(text);
  // Asks the parser as well, since a header could be recognised in a form the text searches do not
  // cover.
  EXPECT_EQ(p.header("Bcc"), "");
  GMimeObject* attachment = p.part(1);
  // CR and LF each turn into one space, hence two spaces after the quote. The quote and the
  // backslash belong to the name and come back unchanged.
  EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(attachment)), "evil\"  X-Evil: yes\\.txt");
  GMimeContentType* type = g_mime_object_get_content_type(p.part(0));
  // A body of pure ASCII is labelled as such; the previous test gets utf-8 for its umlauts.
  EXPECT_STREQ(g_mime_content_type_get_parameter(type, "charset"), "us-ascii");
}

// "abcde" cannot be base64: five characters leave one over after a group of four, and a single
// character carries only six bits, too few for a byte.
TEST_F(SendTest, BadAttachmentDataSendsNothing) {
  TestAccount a = account("ann@example.com");
  Json body = {{"to", "bob@example.com"},
               {"subject", "x"},
               {"body", "y"},
               {"attachments", {{{"filename", "f.bin"}, {"data", "abcde"}}}}};
  auto res = client().Post("/api/gmail/send", bearer(a), body.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  // rfind with position 0 is a prefix test, so the reply may go on to give a reason after the file
  // name.
  EXPECT_EQ(Json::parse(res->body)["detail"].get<std::string>().rfind("Invalid attachment data for 'f.bin'", 0), 0u);
  // The attachment is checked before anything goes to Gmail, so no partial message is sent.
  EXPECT_EQ(count("POST /gmail/v1/users/me/messages/send"), 0);

  // A refused send is an error reply and leaves the caches alone.
  fake->set_fault("POST /gmail/v1/users/me/messages/send", Fault{500});
  // Without the bad attachment the request is valid and gets as far as Gmail, where the fault set
  // above answers it.
  body.erase("attachments");
  res = client().Post("/api/gmail/send", bearer(a), body.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
}

}  // namespace
}  // namespace postwarden::testing
