/*
 * Runs fetch_mail_autoconfig against a local HTTP server and compares the results, converted to
 * JSON, with complete expected objects. Small builders assemble the provider XML, and the fixture
 * points the lookup options at the fake server. A test sets the server's reply first, then does
 * the lookup, then checks the result and, where it matters, the requests the server recorded and
 * the captured log lines. Bad addresses, HTTP errors, unreadable XML and network failures are
 * expected as ordinary results with a message, not as exceptions.
 */
#include "mail_provider/autoconfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "fake_ispdb.h"
#include "log_capture.h"

namespace postwarden::mail_provider {
namespace {

using mail_basics_test::FakeIspdb;
using mail_basics_test::LogCapture;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A null host, port or socket leaves its element out altogether, which is how rows express a
// missing value as opposed to a blank one. Values are pasted in without XML escaping, so they must
// not contain markup characters.
std::string server(const char* kind, const char* type, const char* host, const char* port,
                   const char* socket) {
  std::string s = std::string("<") + kind + " type=\"" + type + "\">";
  if (host) s += std::string("<hostname>") + host + "</hostname>";
  if (port) s += std::string("<port>") + port + "</port>";
  if (socket) s += std::string("<socketType>") + socket + "</socketType>";
  s += "<username>%EMAILADDRESS%</username></" + std::string(kind) + ">";
  return s;
}
std::string imap(const char* host, const char* port, const char* socket) {
  return server("incomingServer", "imap", host, port, socket);
}
std::string smtp(const char* host, const char* port, const char* socket) {
  return server("outgoingServer", "smtp", host, port, socket);
}
// The servers are inserted as given, so the order in which callers concatenate them is the
// document order that server selection depends on.
std::string doc(const std::string& servers) {
  return "<?xml version=\"1.0\"?>\n<clientConfig version=\"1.1\"><emailProvider id=\"example.com\">"
         "<domain>example.com</domain>" +
         servers + "</emailProvider></clientConfig>";
}

// Lists the whole success object, so a comparison also fails on a missing or extra key. The domain
// is fixed, so it only fits lookups for an address at example.com.
json ok(const char* imap_host, int imap_port, const char* smtp_host, int smtp_port, bool starttls) {
  return {{"ok", true},           {"imap_host", imap_host},      {"imap_port", imap_port},
          {"smtp_host", smtp_host}, {"smtp_port", smtp_port},    {"smtp_starttls", starttls},
          {"source", "mozilla-ispdb"}, {"domain", "example.com"}};
}
json fail(const std::string& message) { return {{"ok", false}, {"message", message}}; }

// Google Test builds a new fixture object for each test, so the fake server and its list of
// recorded requests start fresh every time.
class Autoconfig : public ::testing::Test {
 protected:
  FakeIspdb fake;
  // Only the base URL is changed; the timeout and size cap keep their defaults unless a test
  // overrides them on the returned copy.
  AutoconfigOptions options() const {
    AutoconfigOptions o;
    o.base_url = fake.base_url();
    return o;
  }
  // Converting to JSON here means the tests check the serialized form as well as the lookup
  // itself.
  json lookup(const std::string& address, const AutoconfigOptions& o) {
    return json(fetch_mail_autoconfig(address, o));
  }
  json lookup(const std::string& address) { return lookup(address, options()); }
};

// IMAP rules: an SSL server beats a STARTTLS one listed earlier. SSL or no socket type on port 143
// is moved to 993, while STARTTLS is refused on 143 but kept on 1143. A missing or unusable port
// gives 993.
TEST_F(Autoconfig, ChoosesServersPortsAndTlsFromTheDocument) {
  // The body is the raw response text, so rows for namespaced, malformed or empty documents can
  // bypass doc().
  struct Row {
    const char* name;
    std::string body;
    json expected;
  };
  // SMTP rules: the first SSL or STARTTLS entry wins, so plain 25, SSL 465, STARTTLS 587 gives
  // 465. A plain entry is used only when no other is listed. SSL on 587 becomes 465 with
  // smtp_starttls false, and with no SMTP entry at all the IMAP host is reused on 587 with
  // STARTTLS. Ports must be numeric as a whole: 99x is not read as 99, and a 20-digit value counts
  // as absent.
  const std::vector<Row> rows = {
      {"STARTTLS listed before SSL: SSL wins",
       doc(imap("plain.example.com", "143", "STARTTLS") + imap("imap.example.com", "993", "SSL") +
           smtp("smtp.example.com", "587", "STARTTLS")),
       ok("imap.example.com", 993, "smtp.example.com", 587, true)},
      {"only STARTTLS on 143 is refused", doc(imap("imap.example.com", "143", "STARTTLS")),
       fail("This provider uses STARTTLS on port 143; add support or enter IMAP SSL settings manually")},
      {"STARTTLS on another port is kept", doc(imap("imap.example.com", "1143", "starttls")),
       ok("imap.example.com", 1143, "imap.example.com", 587, true)},
      {"SSL on 143 becomes 993", doc(imap("imap.example.com", "143", "SSL") + smtp("s.example.com", "465", "SSL")),
       ok("imap.example.com", 993, "s.example.com", 465, false)},
      {"no socket type on 143 becomes 993, no port gives 993",
       doc(imap("a.example.com", "143", nullptr) + smtp("s.example.com", nullptr, nullptr)),
       ok("a.example.com", 993, "s.example.com", 587, true)},
      {"SMTP SSL on 587 becomes 465 without STARTTLS",
       doc(imap("i.example.com", "993", "SSL") + smtp("s.example.com", "587", "ssl")),
       ok("i.example.com", 993, "s.example.com", 465, false)},
      {"SMTP SSL on 994 stays", doc(imap("i.example.com", "993", "SSL") + smtp("s.example.com", "994", "SSL")),
       ok("i.example.com", 993, "s.example.com", 994, false)},
      {"SMTP: first secure one in document order, plain ones skipped",
       doc(imap("i.example.com", "993", "SSL") + smtp("plain.example.com", "25", "plain") +
           smtp("ssl.example.com", "465", "SSL") + smtp("tls.example.com", "587", "STARTTLS")),
       ok("i.example.com", 993, "ssl.example.com", 465, false)},
      {"SMTP: plain one when nothing else", doc(imap("i.example.com", "993", "SSL") + smtp("p.example.com", "25", "plain")),
       ok("i.example.com", 993, "p.example.com", 25, true)},
      {"no SMTP server", doc(imap("i.example.com", "993", "SSL")), ok("i.example.com", 993, "i.example.com", 587, true)},
      {"no IMAP server", doc(server("incomingServer", "pop3", "pop.example.com", "995", "SSL")),
       fail("No IMAP settings in database for example.com")},
      {"IMAP without host name", doc(imap(nullptr, "993", "SSL")), fail("No IMAP settings in database for example.com")},
      {"port of 20 digits is absent", doc(imap("i.example.com", "12345678901234567890", "SSL")),
       ok("i.example.com", 993, "i.example.com", 587, true)},
      {"non-numeric port is absent", doc(imap("i.example.com", "99x", "SSL") + smtp("s.example.com", "-1", "STARTTLS")),
       ok("i.example.com", 993, "s.example.com", 587, true)},
      {"first non-blank child wins, values trimmed",
       doc("<incomingServer type=\"IMAP\"><hostname>  </hostname><hostname> imap.example.com </hostname>"
           "<port> 993 </port><socketType> ssl </socketType></incomingServer>"),
       ok("imap.example.com", 993, "imap.example.com", 587, true)},
      {"namespaced document",
       "<c:clientConfig xmlns:c=\"urn:x\"><c:emailProvider><c:incomingServer type=\"Imap\">"
       "<c:hostname>ns.example.com</c:hostname><c:port>993</c:port><c:socketType>SSL</c:socketType>"
       "</c:incomingServer><c:outgoingServer type=\"SMTP\"><c:hostname>nsout.example.com</c:hostname>"
       "<c:port>587</c:port><c:socketType>STARTTLS</c:socketType></c:outgoingServer></c:emailProvider>"
       "</c:clientConfig>",
       ok("ns.example.com", 993, "nsout.example.com", 587, true)},
      {"no DTD or external entity is loaded",
       "<?xml version=\"1.0\"?><!DOCTYPE clientConfig [<!ENTITY host SYSTEM \"file:///etc/hostname\">]>"
       "<clientConfig><incomingServer type=\"imap\"><hostname>&host;</hostname><port>993</port>"
       "<socketType>SSL</socketType></incomingServer></clientConfig>",
       ok("&host;", 993, "&host;", 587, true)},
      {"malformed XML", "<clientConfig><emailProvider>", fail("Could not parse provider settings")},
      {"empty body", "", fail("Could not parse provider settings")},
  };
  // In the entity row the literal text &host; must survive as the host name; if the parser
  // expanded the entity, the contents of a local file would appear there instead.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake.reply_xml(row.body);
    EXPECT_EQ(lookup("user@example.com"), row.expected);
  }
}

// Outer spaces and tabs are removed and the domain is lower-cased before it goes into both the
// result and the request path.
TEST_F(Autoconfig, AddressIsCheckedTrimmedAndLowerCased) {
  fake.reply_xml(doc(imap("i.example.com", "993", "SSL")));
  const json r = lookup("  Someone@Mail.EXAMPLE.com \t");
  EXPECT_EQ(r["domain"], "mail.example.com");
  ASSERT_EQ(fake.seen().size(), 1u);
  EXPECT_EQ(fake.seen()[0].target, "/v1.1/mail.example.com");

  // Covers a domain without a dot, a missing or doubled at sign, an empty local part, an inner
  // blank, a domain that starts or ends with a dot, an empty domain and an empty string.
  for (const char* bad : {"user@localhost", "no-at-sign.com", "@example.com", "a@b@example.com",
                          "a b@example.com", "a@.com", "a@example.", "a@", ""}) {
    EXPECT_EQ(lookup(bad), fail("Enter a valid email address")) << bad;
  }
  EXPECT_EQ(fake.seen().size(), 1u);  // no request for any of them
}

// Reserved characters in the domain must be percent-encoded, or a slash would add a path segment
// and a question mark or hash would cut the path short. The percent sign is encoded too: %2e
// becomes %252e, so a server that decodes once gets the original text back. The error message
// still shows the domain unencoded.
TEST_F(Autoconfig, DomainIsOneEncodedPathSegmentAndTheClientIdentifiesItself) {
  fake.reply_xml("", 404);
  EXPECT_EQ(lookup("me@a/b.com"), fail("No automatic settings found for a/b.com"));
  lookup("me@x.com?y=1#frag");
  lookup("me@..%2e.com");
  const auto seen = fake.seen();
  // Three lookups give exactly three requests, so a 404 is not retried.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/v1.1/a%2Fb.com");
  EXPECT_EQ(seen[1].target, "/v1.1/x.com%3Fy%3D1%23frag");
  EXPECT_EQ(seen[2].target, "/v1.1/..%252e.com");
  for (const auto& s : seen) {
    EXPECT_EQ(s.user_agent, "Ostrafen-Desktop/2.0");
    EXPECT_FALSE(s.accept_encoding);
  }
}

// The cap is inclusive: 256000 bytes are accepted and 256001 are refused.
TEST_F(Autoconfig, BodyCapIsExact) {
  const std::string body = doc(imap("i.example.com", "993", "SSL"));
  const std::string filler_open = "<!--", filler_close = "-->";
  // The padding is an XML comment after the root element, which keeps the document well formed.
  // Its length is the cap minus the body and the seven delimiter characters.
  std::string exact = body + filler_open +
                      std::string(MAX_RESPONSE_BYTES - body.size() - filler_open.size() - filler_close.size(), 'x') +
                      filler_close;
  ASSERT_EQ(exact.size(), 256000u);
  fake.reply_xml(exact);
  EXPECT_EQ(lookup("u@example.com")["ok"], true);
  // A trailing blank is still valid XML, so size is the only reason this reply can fail.
  fake.reply_xml(exact + " ");
  EXPECT_EQ(lookup("u@example.com"), fail("Settings response too large"));
}

// The log checks at the end depend on the order of the lookups here. Five lookups leave four
// lines, because a 404 is an expected answer and logs nothing.
TEST_F(Autoconfig, StatusAndTransportFailuresAreResultsWithTheirLogLines) {
  LogCapture log;
  fake.reply_xml("", 404);
  EXPECT_EQ(lookup("u@example.com"), fail("No automatic settings found for example.com"));
  fake.reply_xml("oops", 500);
  EXPECT_EQ(lookup("u@example.com"), fail("Settings lookup failed (500)"));
  // Status 200 with an unclosed element gets past the status check and fails in the parser.
  fake.reply_xml("<clientConfig>", 200);
  EXPECT_EQ(lookup("u@example.com"), fail("Could not parse provider settings"));

  AutoconfigOptions closed;
  // Nothing listens on this port, which is what produces the Connection refused text checked
  // below.
  closed.base_url = "http://127.0.0.1:" + std::to_string(mail_basics_test::closed_port());
  EXPECT_EQ(lookup("u@example.com", closed), fail("Could not reach mail settings lookup service"));

  AutoconfigOptions tls = options();
  tls.base_url = "https://127.0.0.1:" + std::to_string(fake.port());  // plain server behind https
  EXPECT_EQ(lookup("u@example.com", tls), fail("Could not reach mail settings lookup service"));

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "INFO:mail_provider.autoconfig:mail autoconfig HTTP error domain=example.com code=500");
  // Only the fixed prefix is compared, since the rest is the parser's own error text.
  EXPECT_THAT(lines[1], HasSubstr("INFO:mail_provider.autoconfig:mail autoconfig parse error domain=example.com err="));
  EXPECT_EQ(lines[2], "INFO:mail_provider.autoconfig:mail autoconfig request failed domain=example.com err=Connection refused");
  EXPECT_THAT(lines[3], HasSubstr("mail autoconfig request failed domain=example.com err=TLS error: "));
}

TEST_F(Autoconfig, SlowReplyTimesOut) {
  LogCapture log;
  // The hold must be in place before the lookup, so that no reply arrives within the 0.2 seconds,
  // and is released once the result is in.
  fake.hold();
  AutoconfigOptions o = options();
  o.timeout_s = 0.2;
  EXPECT_EQ(lookup("u@example.com", o), fail("Could not reach mail settings lookup service"));
  fake.release();
  EXPECT_THAT(log.lines(), ElementsAre("INFO:mail_provider.autoconfig:mail autoconfig request failed "
                                       "domain=example.com err=Request timed out after 0.2 s"));
}

TEST_F(Autoconfig, RedirectsAreFollowedOnlyToHttp) {
  const std::string body = doc(imap("moved.example.com", "993", "SSL"));
  const std::string base = fake.base_url();
  // Paths not matched below, including the /moved/ target, get the valid document. The lambda
  // refers to the local body and base, so both must outlive the lookups.
  fake.reply_with([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/v1.1/example.com") return res.set_redirect(base + "/moved/example.com", 301);
    if (req.path == "/v1.1/ftp.com") return res.set_redirect("ftp://127.0.0.1:21/x.xml", 302);
    // Redirects to itself, so only the client's own redirect limit can end this lookup.
    if (req.path == "/v1.1/loop.com") return res.set_redirect(base + "/v1.1/loop.com", 302);
    res.set_content(body, "text/xml");
  });
  EXPECT_EQ(lookup("u@example.com")["imap_host"], "moved.example.com");
  EXPECT_EQ(fake.seen().back().target, "/moved/example.com");
  // A redirect to another scheme is reported like a failed connection instead of being followed.
  EXPECT_EQ(lookup("u@ftp.com"), fail("Could not reach mail settings lookup service"));
  // Earlier lookups in this test are recorded too, so the loop is measured as a difference.
  const auto before = fake.seen().size();
  EXPECT_EQ(lookup("u@loop.com"), fail("Could not reach mail settings lookup service"));
  EXPECT_EQ(fake.seen().size() - before, 11u);  // the first request and ten redirects
}

TEST_F(Autoconfig, DefaultOptionsComeFromTheServiceSettings) {
  config::Settings s;
  s.ispdb_base_url = fake.base_url();
  // These settings are global to the process. They must be set before the lookup without options,
  // which reads its base URL from them.
  config::set_current_for_tests(s);
  fake.reply_xml(doc(imap("i.example.com", "993", "SSL")));
  EXPECT_EQ(json(fetch_mail_autoconfig("u@example.com"))["ok"], true);
  EXPECT_EQ(fake.seen().at(0).target, "/v1.1/example.com");
  // Restores default settings so that later tests don't inherit this server's address, and so the
  // defaults checked next are the plain ones.
  config::set_current_for_tests(config::Settings{});
  const auto defaults = default_autoconfig_options();
  EXPECT_EQ(defaults.timeout_s, 10.0);
  EXPECT_EQ(defaults.max_response_bytes, 256000u);
}

}  // namespace
}  // namespace postwarden::mail_provider
