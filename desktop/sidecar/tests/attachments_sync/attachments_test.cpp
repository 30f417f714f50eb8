// The attachment routes over HTTP: downloads from IMAP (a private Dovecot),
// Gmail and Graph (loopback fakes), descriptions from the loopback remote
// service, and the visuals of a message with linked images.

#include <atomic>
#include <chrono>

#include "admin_backend_client.h"
#include "attachment_ai_service.h"
#include "fake_gmail.h"
#include "fakes/graph_fake.h"
#include "fixtures/mail_servers.h"
#include "gmail_api_service/credentials.h"
#include "fixture.h"
#include "imap_service/imap_service.h"
#include "session_tokens.h"
// Last: its Request and Response sit beside the frame's.
#include "http_client/http_client.h"

namespace postwarden::testing {
namespace {

using Json = nlohmann::json;
namespace st = session_tokens;

// "café menü.pdf" as UTF-8 bytes: C3 A9 and C3 BC reappear as %C3%A9 and %C3%BC in the expected
// headers.
const std::string kCafe = "caf\xC3\xA9 men\xC3\xBC.pdf";
// One image serves as the attachment of all three providers and as the expected download body.
const std::string kPng = ImageFake::png_bytes();

// Test data encoder with '=' padding in both alphabets: MIME and Graph content use the standard
// one, Gmail part bodies the URL-safe one. "hi" becomes "aGk=".
std::string base64(const std::string& bytes, bool url = false) {
  static const char* std_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static const char* url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* a = url ? url_alphabet : std_alphabet;
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    // The first index needs no mask, since `v` holds 24 bits and the shift leaves six.
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
  }
  return out;
}

// One message with a text body, "café menü.pdf", a PNG, a text attachment
// and a PDF under the plural type name.
std::string mixed_eml() {
  // The parts differ in what they exercise: an extended UTF-8 file name, a binary image, a text
  // file that cannot be analyzed, and a PDF whose type is not the registered application/pdf. The
  // body part has no file name and is not requested as an attachment by the tests.
  std::string m =
      "From: Sender <sender@example.test>\r\nTo: user@example.test\r\nSubject: Files\r\n"
      "Date: Mon, 14 Dec 2026 10:00:00 +0100\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
      "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee the files.\r\n"
      "--b1\r\nContent-Type: application/pdf\r\n"
      "Content-Disposition: attachment; filename*=UTF-8''caf%C3%A9%20men%C3%BC.pdf\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      base64("%PDF-1.4 menu") +
      "\r\n"
      "--b1\r\nContent-Type: image/png\r\nContent-Disposition: attachment; filename=\"pixel.png\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      base64(kPng) +
      "\r\n"
      "--b1\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\"notes.txt\"\r\n\r\n"
      "plain notes\r\n"
      "--b1\r\nContent-Type: applications/vnd.pdf\r\nContent-Disposition: attachment; filename=\"scan.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      base64("%PDF scan") + "\r\n--b1--\r\n";
  return m;
}

// Started on first use and shared by the tests of this process, which is why imap_token() adds a
// new user on every call.
DovecotServer& dovecot() {
  static DovecotServer server;
  return server;
}

class Attachments : public ServiceFixture {
 protected:
  void configure(config::Settings& s) override {
    // The fakes must exist before their addresses can be written into the settings.
    gmail_fake = std::make_unique<FakeGmail>();
    graph_fake = std::make_unique<GraphFake>();
    images = std::make_unique<ImageFake>();
    s.gmail_api_base = gmail_fake->base();
    s.google_token_uri = gmail_fake->base() + "/token";
    s.gmail_client_id = "client-id";
    s.gmail_client_secret = "client-secret";
    s.graph_base = graph_fake->graph_base();
  }

  void SetUp() override {
    ServiceFixture::SetUp();
    // Started after the base set-up.
    start_service();
  }

  void TearDown() override {
    // A test may have installed a client that lives on its own stack and is gone by now, so the
    // pointer is cleared before anything else is taken down.
    attachment_ai::set_client_for_tests(nullptr);
    ServiceFixture::TearDown();
    // The fakes go after the base tear-down, because the settings point at them until then.
    images.reset();
    graph_fake.reset();
    gmail_fake.reset();
  }

  // An IMAP account on the private Dovecot holding mixed_eml() as UID 1;
  // fills the attachment ids by file name.
  std::string imap_token() {
    // Process id and counter give names such as "att4242n0", so each call starts with an empty
    // mailbox and the saved message gets UID 1.
    static std::atomic<int> counter{0};
    const std::string user = dovecot().add_user("att" + std::to_string(::getpid()) + "n" + std::to_string(counter++));
    dovecot().save(user, "INBOX", mixed_eml());
    const std::string sid = get_imap_service().create_session(user, "secret-pw", "other", "127.0.0.1", "127.0.0.1",
                                                              dovecot().imaps_port(), 1, true);
    // The ids are read back through the service instead of being assumed; an attachment without
    // one is stored as an empty text. A second call overwrites the entries, as the file names are
    // the same.
    for (const AttachmentInfo& a : get_imap_service().get_message(sid, "1", "inbox").attachments)
      imap_ids[a.filename] = a.attachment_id.value_or("");
    // The provider name equals the one the session was created with, and the analysis test expects
    // it in the forwarded token.
    return st::create_token(sid, user, "other");
  }

  // Creates a Gmail account whose message "g1" has a text part without a file name and one PNG.
  // The text part does not count as an attachment, so index 0 is the image and index 5 does not
  // exist.
  std::string gmail_token(const std::string& email) {
    const std::vector<std::string> scopes = gmail::gmail_signin_scopes();
    gmail_fake->add_token("at-" + email, email, scopes);
    FakeGmail::Message m;
    m.id = "g1";
    // The image bytes sit in the part's own `data` field. The slash in the file name checks that
    // it survives into the download header.
    m.payload = {{"mimeType", "multipart/mixed"},
                 {"parts",
                  {{{"mimeType", "text/plain"}, {"filename", ""}, {"body", {{"data", base64("hi", true)}}}},
                   {{"mimeType", "image/png"}, {"filename", "chart/q1.png"}, {"body", {{"data", base64(kPng, true)}}}}}}};
    gmail_fake->add_message(email, m);
    gmail::GoogleCredentials c;
    c.token = "at-" + email;
    c.refresh_token = "rt-" + email;
    c.token_uri = settings.google_token_uri;
    c.client_id = "client-id";
    c.scopes = scopes;
    // An expiry one hour ahead keeps the access token current for the length of the test.
    c.expiry = std::chrono::system_clock::now() + std::chrono::hours(1);
    const std::string sid = gmail::get_gmail_service().create_user_session(email, c);
    return st::create_token(sid, email, "gmail");
  }

  std::string graph_token(const std::string& email) {
    // The fake finds a mailbox by its access token, so the same "graph-at-" text must be used for
    // the mailbox, the message and the session.
    graph_fake->add_mailbox("graph-at-" + email, email);
    graph_fake->add_message("graph-at-" + email, "inbox",
                            {{"id", "m1"},
                             {"subject", "Photo"},
                             {"attachments",
                              {{{"id", "att-1"}, {"name", "photo.png"}, {"contentType", "image/png"},
                                {"contentBytes", base64(kPng)}}}}});
    // The session is created from the fields of an OAuth token reply, with the lifetime in
    // seconds.
    const std::string sid = graph::get_microsoft_graph_mail_service().create_user_session(
        email, {{"access_token", "graph-at-" + email}, {"refresh_token", "graph-rt"}, {"expires_in", 3600},
                {"token_type", "Bearer"}});
    return st::create_token(sid, email, "outlook_graph");
  }

  // The reply headers as they are on the wire (the test client decodes
  // percent escapes in header values).
  std::string raw_header(const std::string& path, const Json& body, const std::string& token, const std::string& name) {
    // Sends the request a second time through the service's own outbound client instead of the
    // test client. `token` is the bare token, as "Bearer " is added here.
    http::outbound::Request request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(frame->port()) + path;
    request.body = body.dump();
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
    http::outbound::Result result = http::outbound::perform(request);
    for (const auto& [key, value] : result.response.headers)
      if (key == name) return value;
    return {};
  }

  // Describes a linked image. `extra` is merged last, so it can add a label or file name and would
  // also replace a field set here.
  Json visual(const std::string& id, const std::string& url, Json extra = Json::object()) {
    Json v = {{"sourceId", id}, {"sourceType", "external_url"}, {"url", url}};
    v.update(extra);
    return v;
  }

  std::unique_ptr<FakeGmail> gmail_fake;
  std::unique_ptr<GraphFake> graph_fake;
  std::unique_ptr<ImageFake> images;
  // Attachment ids by file name, empty until imap_token() has run.
  std::map<std::string, std::string> imap_ids;
  // Collects log lines during a test, so that one can check that no token was written there.
  LogCapture log;
};

// Calls the header helpers directly, without a service.
TEST(AttachmentHeaders, DispositionAndTypeOfADownload) {
  // A slash stays as it is, an empty name becomes "attachment", and line breaks, quotes and
  // semicolons are percent-encoded, so a file name cannot end the header or start another one.
  const std::pair<std::string, std::string> names[] = {
      {kCafe, "attachment; filename*=UTF-8''caf%C3%A9%20men%C3%BC.pdf"},
      {"q1/chart.png", "attachment; filename*=UTF-8''q1/chart.png"},
      {"", "attachment; filename*=UTF-8''attachment"},
      {"a\r\nSet-Cookie: x=1;\"", "attachment; filename*=UTF-8''a%0D%0ASet-Cookie%3A%20x%3D1%3B%22"},
      {"A-Z_0.9~", "attachment; filename*=UTF-8''A-Z_0.9~"},
  };
  for (const auto& [name, header] : names) EXPECT_EQ(routers::attachment_content_disposition(name), header) << name;

  // Text types gain a UTF-8 charset unless they name one, and keep their letter case. A line
  // break, NUL or tab anywhere discards the whole type in favour of the generic one. The NUL
  // example passes its length, 19, because the string would otherwise end after "image/png".
  const std::pair<std::string, std::string> types[] = {
      {"text/plain", "text/plain; charset=utf-8"},
      {"Text/HTML", "Text/HTML; charset=utf-8"},
      {"text/csv; charset=iso-8859-1", "text/csv; charset=iso-8859-1"},
      {"image/png", "image/png"},
      {"", "application/octet-stream"},
      {"text/html\r\nX-Injected: 1", "application/octet-stream"},
      {std::string("image/png\0text/html", 19), "application/octet-stream"},
      {"image/png\t", "application/octet-stream"},
  };
  for (const auto& [type, reply] : types) EXPECT_EQ(routers::download_content_type(type), reply) << type;

  // The extension is matched without regard to case; an unknown or missing one gives an empty
  // text, not a default type.
  EXPECT_EQ(routers::type_from_extension("scan.PDF"), "application/pdf");
  EXPECT_EQ(routers::type_from_extension("a.jpeg"), "image/jpeg");
  EXPECT_EQ(routers::type_from_extension("archive.zip"), "");
  EXPECT_EQ(routers::type_from_extension("noextension"), "");
}

// Three accounts of different providers are open in one service at the same time, so a row also
// shows that its token leads to the right mailbox.
TEST_F(Attachments, DownloadFromEachProvider) {
  const std::string imap = imap_token();
  const std::string gmail = gmail_token("gail@example.com");
  const std::string graph = graph_token("mo@example.com");
  // `data_or_detail` is the expected body when the status is 200 and the error detail otherwise;
  // `type` and `disposition` are compared for status 200 alone.
  struct Case {
    const char* name;
    httplib::Headers headers;
    Json body;
    int status;
    std::string data_or_detail;
    std::string type;
    std::string disposition;
  };
  // The rows read imap_ids, so imap_token() must have run before. The last row's token is well
  // formed and unexpired but signed with another key, and gets the same answer as a request
  // without a session.
  const Case cases[] = {
      {"IMAP, name with blank and accents", bearer(imap), {{"message_id", "1"}, {"attachment_id", imap_ids[kCafe]}}, 200,
       "%PDF-1.4 menu", "application/pdf", "attachment; filename*=UTF-8''caf%C3%A9%20men%C3%BC.pdf"},
      {"IMAP by name, session from the cookie", {{"Cookie", "session_token=" + imap}},
       {{"message_id", "1"}, {"filename", "notes.txt"}, {"folder", "inbox"}}, 200, "plain notes",
       "text/plain; charset=utf-8", "attachment; filename*=UTF-8''notes.txt"},
      {"Gmail by index", bearer(gmail), {{"message_id", "g1"}, {"attachment_index", 0}}, 200, kPng, "image/png",
       "attachment; filename*=UTF-8''chart/q1.png"},
      {"Graph by id", bearer(graph), {{"message_id", "m1"}, {"attachment_id", "att-1"}, {"filename", "photo.png"}}, 200,
       kPng, "image/png", "attachment; filename*=UTF-8''photo.png"},
      {"IMAP, no such attachment", bearer(imap), {{"message_id", "1"}, {"attachment_id", "imap-42"}}, 404,
       "Attachment not found", "", ""},
      {"IMAP, no such message", bearer(imap), {{"message_id", "99"}, {"attachment_id", "imap-0"}}, 404,
       "Message 99 not found", "", ""},
      {"IMAP, no such folder", bearer(imap), {{"message_id", "1"}, {"attachment_id", "imap-0"}, {"folder", "Nowhere"}},
       404, "Unable to select folder Nowhere", "", ""},
      {"Gmail, no such attachment", bearer(gmail), {{"message_id", "g1"}, {"attachment_index", 5}}, 404,
       "Attachment not found", "", ""},
      {"Graph, no such attachment", bearer(graph), {{"message_id", "m1"}, {"attachment_id", "nope"}}, 404,
       "Attachment not found", "", ""},
      {"Graph without an id", bearer(graph), {{"message_id", "m1"}, {"attachment_index", 0}}, 404,
       "attachment_id required for Graph attachments", "", ""},
      {"no session", {}, {{"message_id", "1"}}, 401, "Authentication required", "", ""},
      {"token of another key", bearer(st::sign_hs256({{"session_id", "x"}, {"exp", st::unix_now() + 60}}, "k")),
       {{"message_id", "1"}}, 401, "Authentication required", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = post("/api/attachments/download", c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.data_or_detail);
      EXPECT_EQ(r.header("Content-Type"), c.type);
      // The cookie row is left out because raw_header() identifies the caller by bearer token.
      if (c.headers.count("Authorization")) {
        // substr(7) cuts off "Bearer ", which raw_header() puts back.
        EXPECT_EQ(raw_header("/api/attachments/download", c.body, c.headers.find("Authorization")->second.substr(7),
                             "Content-Disposition"),
                  c.disposition);
      }
      EXPECT_EQ(r.header("Cache-Control"), "no-store");
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    } else {
      EXPECT_EQ(r.json["detail"], c.data_or_detail);
    }
  }
  // A body without `message_id` and one that is not JSON are both refused as invalid input, even
  // with a valid session.
  EXPECT_EQ(post("/api/attachments/download", {{"attachment_id", "imap-0"}}, bearer(imap)).status, 422);
  EXPECT_EQ(post_text("/api/attachments/download", "not json", bearer(imap)).status, 422);
}

// Follows an attachment from the mailbox to the remote description service: what is refused before
// it is sent, what is sent, and under whose identity.
TEST_F(Attachments, AnalyzeChecksTheTypeAndSendsTheCallersIdentity) {
  const std::string imap = imap_token();
  // Read in the test itself, to compare with the claims of the token that the service forwards
  // later.
  const auto claims = st::verify_token(imap);
  ASSERT_TRUE(claims);

  Reply text = post("/api/attachments/analyze", {{"message_id", "1"}, {"filename", "notes.txt"}}, bearer(imap));
  EXPECT_EQ(text.status, 400);
  EXPECT_EQ(text.json["detail"], "Only image and PDF attachments can be analyzed.");
  // The type is checked before the remote call, so nothing was sent.
  EXPECT_TRUE(admin->requests_to("/api/attachment-ai/analyze").empty());

  // Lookup failures that a download answers with 404 are 400 here, with the same detail.
  Reply missing = post("/api/attachments/analyze", {{"message_id", "1"}, {"attachment_id", "imap-42"}}, bearer(imap));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.json["detail"], "Attachment not found");
  Reply no_folder = post("/api/attachments/analyze", {{"message_id", "1"}, {"filename", "scan.pdf"}, {"folder", "Nowhere"}},
                         bearer(imap));
  EXPECT_EQ(no_folder.status, 400);
  EXPECT_EQ(no_folder.json["detail"], "Unable to select folder Nowhere");

  // "applications/vnd.pdf" counts as a PDF, and is reported and forwarded unchanged rather than
  // normalised.
  Reply scan = post("/api/attachments/analyze", {{"message_id", "1"}, {"filename", "scan.pdf"}}, bearer(imap));
  EXPECT_EQ(scan.status, 200);
  EXPECT_EQ(scan.json, Json({{"filename", "scan.pdf"},
                             {"mimeType", "applications/vnd.pdf"},
                             {"cacheHit", false},
                             {"supported", true},
                             {"description", "Description of scan.pdf"},
                             {"summary", "Summary of scan.pdf"},
                             {"transcript", ""}}));
  Reply cafe = post("/api/attachments/analyze", {{"message_id", "1"}, {"attachment_id", imap_ids[kCafe]}}, bearer(imap));
  EXPECT_EQ(cafe.status, 200);
  auto sent = admin->requests_to("/api/attachment-ai/analyze");
  // Two requests for five calls: the three refused ones did not reach the remote service. The
  // assertion also guards the indexing below.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Content-Type"), "applications/vnd.pdf");
  EXPECT_EQ(sent[0].body, "%PDF scan");
  // (The fake's server hands header values over percent-decoded.)
  EXPECT_EQ(sent[1].header("X-File-Name"), kCafe);
  // A fresh token of the caller's own session, verifiable with the shared key.
  const std::string auth = sent[1].header("Authorization");
  // Checked with ASSERT because substr(7) below relies on the prefix.
  ASSERT_EQ(auth.rfind("Bearer ", 0), 0u);
  // Uses a test helper instead of the service's own verify_hs256, so a mistake shared by signing
  // and verifying would show up.
  auto payload = verify_hs256_independently(auth.substr(7), kSecretKey);
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["session_id"], claims->session_id);
  EXPECT_EQ((*payload)["user_email"], claims->user_email);
  EXPECT_EQ((*payload)["provider"], "other");
  // The forwarded token is a credential, so it must not appear in any captured log line; a failure
  // prints the line.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(auth.substr(7)), std::string::npos) << line;
}

// Queues one remote answer at a time and checks what the caller gets for it.
TEST_F(Attachments, AnalyzeAnswersTheRemoteRefusals) {
  const std::string gmail = gmail_token("gail@example.com");
  admin_backend::Timeouts short_analysis;
  // One second is less than the 2500 ms delay of the "hang" row, so that row runs into the timeout
  // without slowing the test much.
  short_analysis.analyze_s = 1;
  admin_backend::AdminBackendClient quick({}, short_analysis);
  // The service now uses this local object; TearDown() removes the pointer after the object is
  // gone, so no request may be sent in between.
  attachment_ai::set_client_for_tests(&quick);
  using R = AdminSyncFake::Reply;
  // A null `detail` means that the status alone is compared.
  struct Case {
    const char* name;
    R reply;
    int status;
    Json detail;
  };
  // 400, 403, 429 and 503 keep their status, while 502, a timeout and a success that is not JSON
  // become 500. The detail is the JSON `detail` if it has text, else the body with outer white
  // space removed, else "HTTP 429". An empty `detail` therefore shows the raw JSON body.
  const Case cases[] = {
      {"429 with a detail", {429, R"({"detail":"Daily limit reached."})"}, 429, "Daily limit reached."},
      {"429 without a body", {429, ""}, 429, "HTTP 429"},
      {"429 with an empty detail", {429, R"({"detail":""})"}, 429, R"({"detail":""})"},
      {"403", {403, R"({"detail":"Not for this account."})"}, 403, "Not for this account."},
      {"503 as text", {503, "  Descriptions are off.\n", "text/plain"}, 503, "Descriptions are off."},
      {"400", {400, R"({"detail":"Too small."})"}, 400, "Too small."},
      {"502", {502, "bad gateway text", "text/plain"}, 500, "bad gateway text"},
      {"hang", {200, "{}", "application/json", std::chrono::milliseconds(2500)}, 500, nullptr},
      {"success that is not JSON", {200, "fine", "text/plain"}, 500, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Queued before the request, so that this answer is the one the analysis receives.
    admin->queue_analyze(c.reply);
    Reply r = post("/api/attachments/analyze", {{"message_id", "g1"}, {"attachment_index", 0}}, bearer(gmail));
    EXPECT_EQ(r.status, c.status);
    if (!c.detail.is_null()) {
      EXPECT_EQ(r.json["detail"], c.detail);
    }
  }
  // A description without a required field is the service's own failure.
  admin->queue_analyze({200, R"({"filename":"q1.png","mimeType":"image/png","summary":"s","transcript":""})"});
  Reply incomplete = post("/api/attachments/analyze", {{"message_id", "g1"}, {"attachment_index", 0}}, bearer(gmail));
  EXPECT_EQ(incomplete.status, 500);
  EXPECT_EQ(incomplete.json["detail"], "Internal Server Error");
  // The general detail hides the cause, while `error` names the missing field.
  EXPECT_NE(incomplete.json["error"].get<std::string>().find("description"), std::string::npos);
  // Explicit nulls of the flags take their defaults.
  admin->queue_analyze({200, R"({"filename":"q1.png","mimeType":"image/png","description":"d","summary":"s",)"
                             R"("transcript":"","cacheHit":null,"supported":null,"extra":1})"});
  Reply nulls = post("/api/attachments/analyze", {{"message_id", "g1"}, {"attachment_index", 0}}, bearer(gmail));
  // `cacheHit` defaults to false but `supported` to true, so a null must not simply be read as
  // false.
  EXPECT_EQ(nulls.json["cacheHit"], false);
  EXPECT_EQ(nulls.json["supported"], true);
  // Fields the reply does not define are dropped instead of passed through.
  EXPECT_FALSE(nulls.json.contains("extra"));
}

// Checks the limits on the whole request first, then how single sources fail: a failure becomes a
// warning as long as another source gives an item, and decides the status when none does.
TEST_F(Attachments, VisualsHandleSourcesOneByOne) {
  const std::string imap = imap_token();
  const std::string img = images->base() + "/img/";
  const std::string path = "/api/messages/analyze-visuals";

  Json many = Json::array();
  // 25 sources, one above the limit of 24.
  for (int i = 0; i < 25; ++i) many.push_back(visual("s" + std::to_string(i), img + "pixel.png"));
  Reply too_many = post(path, {{"message_id", "1"}, {"sources", many}}, bearer(imap));
  EXPECT_EQ(too_many.status, 400);
  EXPECT_EQ(too_many.json["detail"], "Ostrafen can analyze up to 24 message visuals at once.");
  Reply none = post(path, {{"message_id", "1"}, {"sources", Json::array()}}, bearer(imap));
  EXPECT_EQ(none.json["detail"], "No visual sources were provided.");
  // Both requests were refused on their count, before an image was fetched.
  EXPECT_EQ(images->total_round_trips(), 0);
  // "inline" is not an accepted source type, so the body is refused as invalid.
  EXPECT_EQ(post(path, {{"message_id", "1"}, {"sources", {{{"sourceId", "x"}, {"sourceType", "inline"}}}}}, bearer(imap))
                .status,
            422);
  // The same oversized list without a token gives 401, not 400: the session is checked before the
  // count.
  EXPECT_EQ(post(path, {{"message_id", "1"}, {"sources", many}}).status, 401);

  // A limit on the second of three stops the loop: the third is never fetched.
  admin->queue_analyze({200, R"({"filename":"pixel.png","mimeType":"image/png","description":"d","summary":"s","transcript":"t"})"});
  // Answers are used in the order queued: the description goes to source "a" and the refusal to
  // "b".
  admin->queue_analyze({429, R"({"detail":"Daily limit reached."})"});
  Reply limited = post(path,
                       {{"message_id", "1"},
                        {"sources",
                         {visual("a", img + "pixel.png", {{"sourceLabel", "  Hero image "}}),
                          {{"sourceId", "b"}, {"sourceType", "attachment"}, {"attachment_id", imap_ids["pixel.png"]},
                           {"mime_type", "text/plain"}},
                          visual("c", img + "folder/chart.png/")}}},
                       bearer(imap));
  // The item finished before the limit is still delivered, with status 200 and the refusal as a
  // warning.
  EXPECT_EQ(limited.status, 200);
  ASSERT_EQ(limited.json["items"].size(), 1u);
  // The label comes back without its outer blanks: "  Hero image " becomes "Hero image".
  EXPECT_EQ(limited.json["items"][0],
            Json({{"sourceId", "a"}, {"sourceType", "external_url"}, {"sourceLabel", "Hero image"},
                  {"filename", "pixel.png"}, {"mimeType", "image/png"}, {"cacheHit", false}, {"supported", true},
                  {"description", "d"}, {"summary", "s"}, {"transcript", "t"}}));
  // "b" has neither label nor file name, so its id introduces the warning.
  EXPECT_EQ(limited.json["warnings"], Json({"b: Daily limit reached."}));
  EXPECT_EQ(images->round_trips("GET /img/folder/chart.png/"), 0);
  // The attachment went out with the mailbox's type, not the source's.
  EXPECT_EQ(admin->requests_to("/api/attachment-ai/analyze").back().header("Content-Type"), "image/png");

  // External sources that cannot be described become warnings; the rest are items.
  Reply mixed = post(path,
                     {{"message_id", "1"},
                      {"sources",
                       {visual("d1", "data:image/png;base64,AAAA"),
                        visual("f1", "file:///etc/passwd", {{"filename", "passwd"}}),
                        visual("m1", img + "missing.png", {{"sourceLabel", "Banner"}}),
                        visual("r1", img + "redirect.png", {{"sourceLabel", "Moved"}}),
                        visual("h1", img + "huge.png", {{"sourceLabel", "Huge"}}),
                        visual("t1", img + "folder/chart.png/"),
                        visual("n1", img + "raw/photo%20one.jpg"),
                        {{"sourceId", ""}, {"sourceType", "attachment"}, {"filename", "notes.txt"}},
                        {{"sourceId", "gone"}, {"sourceType", "attachment"}, {"attachment_id", "imap-42"}}}}},
                     bearer(imap));
  EXPECT_EQ(mixed.status, 200);
  // Nine sources give two items and seven warnings, each list in the order of the request.
  ASSERT_EQ(mixed.json["items"].size(), 2u) << mixed.json.dump();
  // The URL ends in a slash, so the name comes from the last segment that is not empty.
  EXPECT_EQ(mixed.json["items"][0]["filename"], "chart.png");
  EXPECT_EQ(mixed.json["items"][0]["mimeType"], "image/png");
  // The name is percent-decoded: "photo%20one.jpg" becomes "photo one.jpg".
  EXPECT_EQ(mixed.json["items"][1]["filename"], "photo one.jpg");
  EXPECT_EQ(mixed.json["items"][1]["mimeType"], "image/jpeg");
  // Without a label or file name in the source, the id serves as the label.
  EXPECT_EQ(mixed.json["items"][1]["sourceLabel"], "n1");
  const Json& w = mixed.json["warnings"];
  // An ASSERT, since the lines below index up to 6.
  ASSERT_EQ(w.size(), 7u) << w.dump();
  EXPECT_EQ(w[0], "d1: Only http and https image URLs can be analyzed.");
  // A file name in the source goes before its id "f1"; a label would go before both, as in
  // "Banner" for "m1".
  EXPECT_EQ(w[1], "passwd: Only http and https image URLs can be analyzed.");
  EXPECT_EQ(w[2], "Banner: HTTP 404 while downloading that image.");
  // Only the prefix is compared, which leaves the wording for a redirect open.
  EXPECT_EQ(w[3].get<std::string>().rfind("Moved: ", 0), 0u) << w[3];
  EXPECT_EQ(w[4], "Huge: Image is larger than 32 MB.");
  // This source has an empty id, so its file name introduces the warning.
  EXPECT_EQ(w[5], "notes.txt: Only image and PDF attachments can be analyzed.");
  EXPECT_EQ(w[6], "gone: Attachment not found");

  // Every source bad: 400 with the first warning.
  Reply all_bad = post(path,
                       {{"message_id", "1"},
                        {"sources",
                         {visual("x", "ftp://example.test/a.png"), visual("y", img + "missing.png"),
                          visual("  ", "data:,", {{"sourceLabel", " "}, {"filename", ""}})}}},
                       bearer(imap));
  EXPECT_EQ(all_bad.status, 400);
  // The detail is the warning of "x", the first source, although the others failed too.
  EXPECT_EQ(all_bad.json["detail"], "x: Only http and https image URLs can be analyzed.");
  Reply unnamed = post(path, {{"message_id", "1"}, {"sources", {visual("  ", "data:,", {{"sourceLabel", " "}})}}},
                       bearer(imap));
  // Id and label are both blank and there is no file name, which leaves the general "message
  // visual".
  EXPECT_EQ(unnamed.json["detail"], "message visual: Only http and https image URLs can be analyzed.");

  // Access refused on the only source: that status, with its warning.
  admin->queue_analyze({403, R"({"detail":"Not for this account."})"});
  Reply refused = post(path, {{"message_id", "1"}, {"sources", {visual("z", img + "pixel.png")}}}, bearer(imap));
  // With no item to deliver, the remote's 403 becomes the status of the whole reply instead of 200
  // with a warning.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json["detail"], "z: Not for this account.");
}

}  // namespace
}  // namespace postwarden::testing
