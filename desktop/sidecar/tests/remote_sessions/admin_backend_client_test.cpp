// The remote administration client against its loopback fake: answers,
// failures and their diagnostics, the second base address, headers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "admin_backend_client.h"
#include "admin_backend_transport.h"
#include "fakes/fake_server.h"
#include "fixture.h"
#include "session_tokens.h"

namespace postwarden::testing {
namespace {

namespace ab = admin_backend;

// A loopback port with nothing listening.
int closed_port() {
  // The socket is bound but never put into the listening state, so connecting to its port finds no
  // one.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port field stays 0 from the initialiser, which asks the system to choose a free port;
  // getsockname then reads back which one it was.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The address structure holds the port in network byte order, while a URL needs the plain
  // number.
  return ntohs(addr.sin_port);
}

// Adds a quick way to change the base address to the shared fixture, which supplies the settings
// and the fakes.
class AdminClient : public RemoteFixture {
 protected:
  // Changing the settings object has no effect until apply() runs. Clients that already exist
  // follow the change, as the tests switch addresses under a living client.
  void use_base(const std::string& base) {
    settings.admin_backend_url = base;
    apply();
  }
};

// The candidates come in the order they are tried: the configured address, then, where one can be
// derived, the same address without its leading "api." label.
TEST(AdminBaseCandidates, Table) {
  struct Case {
    const char* base;
    std::vector<std::string> expected;
  };
  // Blanks and a closing slash are trimmed. A second address exists only for https and a whole
  // first label "api": "apix" and plain http get none. Port and path are carried over, so
  // api.example.com:8443/admin gives example.com:8443/admin. The first address keeps its spelling,
  // while the derived host is in lower case.
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"https://api.example.com", {"https://api.example.com", "https://example.com"}},
      {" https://API.Example.com/ ", {"https://API.Example.com", "https://example.com"}},
      {"https://api.example.com:8443/admin/", {"https://api.example.com:8443/admin", "https://example.com:8443/admin"}},
      {"http://api.example.com", {"http://api.example.com"}},
      {"https://admin.example.com", {"https://admin.example.com"}},
      {"https://apix.example.com", {"https://apix.example.com"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ab::admin_base_candidates(c.base), c.expected) << c.base;
}

// The kind is read from the wording of the error, so these texts cover several ways in which
// different libraries report the same trouble.
TEST(AdminErrorKinds, Table) {
  // Matching ignores case, as "Ssl" shows. Text that fits no group, including the empty one, ends
  // up as "network_error"; "Could not connect" alone does not count as a refused connection.
  const std::pair<const char*, const char*> cases[] = {
      {"Name or service not known: api.example.test", "dns_error"},
      {"[Errno 8] nodename nor servname provided, or not known", "dns_error"},
      {"getaddrinfo failed", "dns_error"},
      {"TLS error: SSL certificate problem: self-signed certificate", "tls_error"},
      {"certificate verify failed", "tls_error"},
      {"handshake over Ssl broke", "tls_error"},
      {"Connection refused", "connection_refused"},
      {"Request timed out after 5 s", "timeout"},
      {"", "network_error"},
      {"Could not connect: no route", "network_error"},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(ab::classify_backend_error_kind(text), kind) << text;
}

TEST(AdminTexts, CodePointsAndFileNames) {
  std::string text;
  // 600 characters of two bytes make 1200 bytes, so the limit applies and has to be counted in
  // characters: a cut after 500 bytes would keep only 250 of them.
  for (int i = 0; i < 600; ++i) text += "\xc3\xa9";  // é, two bytes each
  const std::string cut = ab::first_code_points(text);
  EXPECT_EQ(cut.size(), 1000u);  // 500 code points, never a split character
  EXPECT_EQ(ab::first_code_points("short"), "short");
  // The slash is encoded too, since the result is a single name and not a path. The ü becomes two
  // escapes, one for each of its UTF-8 bytes.
  EXPECT_EQ(ab::percent_encode_all("a/b \xc3\xbc.pdf"), "a%2Fb%20%C3%BC.pdf");
  // Letters, digits and the four marks - _ . ~ are the characters that pass unchanged.
  EXPECT_EQ(ab::percent_encode_all("A-z_0.9~"), "A-z_0.9~");
}

// The probe never throws for a failed answer here: it returns nothing, and the diagnostics say
// why. They describe the latest probe, so they are fetched anew after each step.
TEST_F(AdminClient, StatusProbeOkHttpErrorAndNonJson) {
  ab::AdminBackendClient client;
  admin->set_status(true, false);
  auto status = client.fetch_mail_oauth_status();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["gmail"], true);
  EXPECT_EQ((*status)["microsoft"], false);
  EXPECT_EQ((*status)["bridge_configured"], true);  // the bridge header was sent
  auto d = client.get_mail_oauth_status_diagnostics().to_json();
  EXPECT_EQ(d["kind"], "ok");
  EXPECT_EQ(d["url"], admin->base() + "/api/mail-oauth/status");
  EXPECT_EQ(d["status_code"], 200);
  EXPECT_EQ(d["used_fallback"], false);
  EXPECT_EQ(d["bridge_header_present"], true);

  admin->set_fault("GET /api/mail-oauth/status", Fault{502, R"({"detail":"bad gateway"})"});
  // The count is taken after the fault is set and before the probe, so the difference is exactly
  // this probe's requests. An HTTP error is an answer, so it does not lead to another attempt.
  const int before = admin->round_trips("GET /api/mail-oauth/status");
  EXPECT_FALSE(client.fetch_mail_oauth_status());
  EXPECT_EQ(admin->round_trips("GET /api/mail-oauth/status"), before + 1);  // no second try
  d = client.get_mail_oauth_status_diagnostics().to_json();
  EXPECT_EQ(d["kind"], "http_status");
  EXPECT_EQ(d["status_code"], 502);
  EXPECT_EQ(d["body"], R"({"detail":"bad gateway"})");

  // A 200 whose body is not JSON is classed as a network error instead of an HTTP status error,
  // with the reason under "error".
  Fault html;
  html.status = 200;
  html.non_json = true;
  admin->set_fault("GET /api/mail-oauth/status", html);
  EXPECT_FALSE(client.fetch_mail_oauth_status());
  d = client.get_mail_oauth_status_diagnostics().to_json();
  EXPECT_EQ(d["kind"], "network_error");
  EXPECT_TRUE(d.contains("error"));

  // Without an address there is nothing to ask, so the diagnostics have a null url and name the
  // missing setting.
  use_base("");
  EXPECT_FALSE(client.fetch_mail_oauth_status());
  d = client.get_mail_oauth_status_diagnostics().to_json();
  EXPECT_EQ(d["kind"], "missing_admin_backend_url");
  EXPECT_TRUE(d["url"].is_null());
  EXPECT_EQ(d["error"], "OSTRAFEN_ADMIN_BACKEND_URL is empty");
}

// Plays the whole sign-in: start, consent in the browser, pickup. The order matters, because the
// exchange id exists only once the consent page has been visited.
TEST_F(AdminClient, SignInStartAndOneTimePickup) {
  ab::AdminBackendClient client;
  admin->set_consent_account("gmail", "person@example.com");
  const std::string auth_url = client.start_desktop_mail_oauth("pending-1", "gmail");
  EXPECT_EQ(auth_url.rfind(admin->base() + "/consent?flow=", 0), 0u);
  auto start = admin->requests_to("/api/mail-oauth/desktop/start").back();
  Json sent = Json::parse(start.body);
  // The pending token ties the steps together: it is sent here and must come back with the
  // credentials at pickup.
  EXPECT_EQ(sent["pending_token"], "pending-1");
  EXPECT_EQ(sent["provider"], "gmail");
  // The fake sends the browser back to this origin once consent is given, so a wrong value would
  // show up in the Location header below.
  EXPECT_EQ(sent["sidecar_origin"], "http://127.0.0.1:8009");
  EXPECT_EQ(start.header("X-Mail-OAuth-Bridge"), kBridge);

  // The browser follows the consent page back to the service origin.
  httplib::Client browser(admin->base());
  auto consent = browser.Get(auth_url.substr(admin->base().size()));
  ASSERT_TRUE(consent);
  EXPECT_EQ(consent->status, 302);
  const std::string exchange = admin->last_exchange_id();
  EXPECT_EQ(consent->get_header_value("Location"),
            "http://127.0.0.1:8009/api/auth/oauth-complete?exchange_id=" + exchange);

  Json picked = client.pickup_mail_oauth_exchange(exchange);
  EXPECT_EQ(picked["pending_token"], "pending-1");
  EXPECT_EQ(picked["user_email"], "person@example.com");
  EXPECT_TRUE(picked["credentials"].contains("refresh_token"));
  EXPECT_EQ(client.get_mail_oauth_pickup_diagnostics().to_json()["kind"], "ok");

  // A second pickup of the same exchange is refused.
  try {
    client.pickup_mail_oauth_exchange(exchange);
    // Leaves the test at once, because the diagnostics checked below are only meaningful after a
    // refused pickup.
    FAIL() << "second pickup succeeded";
  } catch (const ab::AdminBackendError& e) {
    // The exception text joins the step, the status and the raw body, and the diagnostics hold the
    // same facts as separate fields.
    EXPECT_EQ(std::string(e.what()), R"(OAuth pickup failed (404): {"detail":"Exchange not found or already used"})");
  }
  auto d = client.get_mail_oauth_pickup_diagnostics().to_json();
  EXPECT_EQ(d["kind"], "http_status");
  EXPECT_EQ(d["status_code"], 404);
  EXPECT_EQ(d["bridge_header_present"], true);
  EXPECT_EQ(d["body"], R"({"detail":"Exchange not found or already used"})");

  admin->set_fault("POST /api/mail-oauth/desktop/start", Fault{500, R"({"detail":"down"})"});
  try {
    client.start_desktop_mail_oauth("pending-2", "microsoft");
    FAIL();
  } catch (const ab::AdminBackendError& e) {
    EXPECT_EQ(std::string(e.what()), R"(Admin mail-oauth start failed (500): {"detail":"down"})");
  }
  // A success status is not enough: a reply without auth_url is an error of its own, since there
  // would be no page to open.
  admin->set_fault("POST /api/mail-oauth/desktop/start", Fault{200, R"({"other":1})"});
  try {
    client.start_desktop_mail_oauth("pending-3", "gmail");
    FAIL();
  } catch (const ab::AdminBackendError& e) {
    EXPECT_EQ(std::string(e.what()), "Admin did not return auth_url.");
  }
}

TEST_F(AdminClient, MissingSettingsTexts) {
  ab::AdminBackendClient client;
  // The address stays set and only the token is missing, so the first group of texts must name the
  // token; further down the two are swapped.
  settings.mail_oauth_bridge_token = "";
  apply();
  // Turns the outcome of a call into text. A call that does not throw gives "no failure", which
  // matches none of the expected texts, and an exception of another type escapes and fails the
  // test.
  auto message = [](auto&& call) {
    try {
      call();
    } catch (const ab::AdminBackendError& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  EXPECT_EQ(message([&] { client.start_desktop_mail_oauth("p", "gmail"); }),
            "MAIL_OAUTH_BRIDGE_TOKEN is not set on the sidecar (must match admin backend).");
  EXPECT_EQ(message([&] { client.pickup_mail_oauth_exchange("x"); }),
            "Admin URL or MAIL_OAUTH_BRIDGE_TOKEN not configured.");
  auto d = client.get_mail_oauth_pickup_diagnostics().to_json();
  // A pickup that could not even start still leaves diagnostics behind, so an earlier result is
  // not mistaken for this one.
  EXPECT_EQ(d["kind"], "missing_config");
  EXPECT_TRUE(d["url"].is_null());
  EXPECT_EQ(d["bridge_header_present"], false);
  // The settings are checked before anything is sent, so the fake has seen no request at all.
  EXPECT_EQ(admin->total_round_trips(), 0);

  settings.mail_oauth_bridge_token = kBridge;
  settings.admin_backend_url = "";
  apply();
  EXPECT_EQ(message([&] { client.start_desktop_mail_oauth("p", "gmail"); }), "OSTRAFEN_ADMIN_BACKEND_URL is not set.");
  // Refresh and analysis need the address as well, and report its absence in the same words as the
  // start.
  EXPECT_EQ(message([&] { client.refresh_google_tokens_via_admin("r", "a@b.c"); }),
            "OSTRAFEN_ADMIN_BACKEND_URL is not set.");
  EXPECT_EQ(message([&] { client.analyze_attachment_via_admin("t", "f", "x/y", "z"); }),
            "OSTRAFEN_ADMIN_BACKEND_URL is not set.");
}

TEST_F(AdminClient, AttachmentAnalysisHeaders) {
  // The fake's server decodes header values, so the wire form is read here.
  std::vector<http::Request> wire;
  // The wrapped transport notes each request and then really performs it, so both the outgoing
  // form and the fake's reply can be checked. It holds a reference to wire, which is declared
  // first and so outlives the client.
  ab::AdminBackendClient client(std::make_shared<ab::Transport>(ab::Transport{[&wire](const http::Request& request) {
    wire.push_back(request);
    return http::perform(request);
  }}));
  // Compares names letter for letter, so the client has to use exactly this spelling; a header
  // that is missing reads as empty.
  auto header = [](const http::Request& r, const std::string& name) {
    for (const auto& [key, value] : r.headers)
      if (key == name) return value;
    return std::string();
  };
  // The name loses its outer blanks and is then encoded, because a header cannot carry a
  // slash-free, plain-text ü reliably. The content type is cut at the semicolon and trimmed, which
  // leaves "application/pdf".
  Json analysis = client.analyze_attachment_via_admin("session-token", " a/b \xc3\xbc.pdf ",
                                                      " application/pdf ; name=x", "PDFBYTES");
  EXPECT_EQ(analysis["model_name"], "fake-model");
  ASSERT_EQ(wire.size(), 1u);
  EXPECT_EQ(header(wire[0], "X-File-Name"), "a%2Fb%20%C3%BC.pdf");
  EXPECT_EQ(header(wire[0], "Content-Type"), "application/pdf");
  EXPECT_EQ(header(wire[0], "Authorization"), "Bearer session-token");
  EXPECT_EQ(wire[0].timeout_s, 100);  // the description time-out of 90 s plus 10
  auto sent = admin->requests_to("/api/attachment-ai/analyze").back();
  EXPECT_EQ(sent.body, "PDFBYTES");

  // A name of blanks and an empty type are replaced by defaults, so neither header goes out empty.
  client.analyze_attachment_via_admin("t", "  ", "", "x");
  EXPECT_EQ(header(wire.back(), "X-File-Name"), "attachment");
  EXPECT_EQ(header(wire.back(), "Content-Type"), "application/octet-stream");

  // The exception keeps the status and the body apart, so a caller can pass on the 413 without
  // taking the message text to pieces.
  admin->set_fault("POST /api/attachment-ai/analyze", Fault{413, R"({"detail":"too big"})"});
  try {
    client.analyze_attachment_via_admin("t", "f", "x/y", "z");
    FAIL();
  } catch (const ab::AdminBackendError& e) {
    EXPECT_EQ(e.status(), 413);
    EXPECT_EQ(e.body(), R"({"detail":"too big"})");
  }
}

TEST_F(AdminClient, RefreshCredentialIsLowerCasedTrimmedAndShortLived) {
  ab::AdminBackendClient client;
  // The account is registered in lower case, while the call below uses mixed case with blanks
  // around it. The refresh can only match if the address is normalised first.
  const std::string refresh = google->add_account("mixed.case@example.com");
  Json reply = client.refresh_google_tokens_via_admin(refresh, "  Mixed.Case@Example.COM ");
  EXPECT_TRUE(reply.contains("access_token"));  // the fake verified the credential
  auto sent = admin->requests_to("/api/mail-oauth/google/refresh").back();
  const std::string header = sent.header("Authorization");
  ASSERT_EQ(header.rfind("Bearer ", 0), 0u);
  // Skips the seven characters of "Bearer " and checks the signature with the test key before the
  // claims are read.
  auto claims = verify_hs256_independently(header.substr(7), kTestKey);
  ASSERT_TRUE(claims);
  EXPECT_EQ((*claims)["user_email"], "mixed.case@example.com");
  // Both claims count seconds, so the credential is valid for five minutes.
  EXPECT_EQ((*claims)["exp"].get<long long>() - (*claims)["iat"].get<long long>(), 300);
  // The body holds the refresh token and nothing else; the address travels only inside the signed
  // claims.
  EXPECT_EQ(Json::parse(sent.body), (Json{{"refresh_token", refresh}}));

  // An address that is empty after trimming would give a credential for nobody, so it is rejected
  // before a header is made.
  EXPECT_THROW(ab::mail_jwt_authorization_header("   "), std::invalid_argument);
  try {
    client.refresh_google_tokens_via_admin("unknown-refresh", "mixed.case@example.com");
    FAIL();
  } catch (const ab::AdminBackendError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(std::string(e.what()).rfind("Google token refresh failed (400): ", 0), 0u);
  }
}

TEST_F(AdminClient, NameResolutionFailureMovesToTheSecondBase) {
  // "api.example.test" never resolves; "example.test" is the fake. No lookup leaves the machine.
  const std::string fake = admin->base();
  // Stands in for name resolution: requests to the first host fail the way a lookup would, and
  // those to the second are turned into requests to the fake.
  ab::AdminBackendClient client(std::make_shared<ab::Transport>(ab::Transport{[fake](const http::Request& request) {
    http::Result result;
    const std::string prefix = "https://example.test";
    // This host is tested first and returns at once, so the failure is reported without touching
    // the network.
    if (request.url.rfind("https://api.example.test", 0) == 0) {
      result.failure = http::Failure::Network;
      result.error = "Name or service not known: api.example.test";
      return result;
    }
    http::Request forwarded = request;
    if (forwarded.url.rfind(prefix, 0) == 0) forwarded.url = fake + forwarded.url.substr(prefix.size());
    return http::perform(forwarded);
  }}));
  use_base("https://api.example.test");
  auto status = client.fetch_mail_oauth_status();
  ASSERT_TRUE(status);
  auto d = client.get_mail_oauth_status_diagnostics().to_json();
  EXPECT_EQ(d["kind"], "ok");
  // The probe counts as "ok" although the first address failed; the fallback flag and the url show
  // which one answered.
  EXPECT_EQ(d["used_fallback"], true);
  EXPECT_EQ(d["url"], "https://example.test/api/mail-oauth/status");

  admin->set_consent_account("gmail", "someone@example.com");
  // The start of a sign-in also moves on to the second address, so it succeeds under the same
  // failure.
  EXPECT_NO_THROW(client.start_desktop_mail_oauth("pending", "gmail"));

  // Refreshes use the first base alone: the failure surfaces.
  try {
    client.refresh_google_tokens_via_admin("r", "a@b.c");
    FAIL();
  } catch (const ab::AdminBackendError& e) {
    // The exception has to keep the wording of the lookup error, because the kind is worked out
    // from that text.
    EXPECT_EQ(ab::classify_backend_error_kind(e.what()), "dns_error");
  }
}

// Real transports are used here, so the kinds come from genuine failures: a rejected certificate,
// a closed port and an answer that takes too long.
TEST_F(AdminClient, TransportFailureKinds) {
  // TLS: a self-signed certificate with verification on.
  const auto tls = make_self_signed_certificate(root / "tls");
  FakeAdminBackend::Options options;
  options.bridge_token = kBridge;
  options.tls = tls;
  FakeAdminBackend secure(options);
  ab::AdminBackendClient client;
  use_base(secure.base());
  EXPECT_FALSE(client.fetch_mail_oauth_status());
  EXPECT_EQ(client.get_mail_oauth_status_diagnostics().kind, "tls_error");
  // The handshake broke off before a request was sent, so the bridge token never left the client.
  EXPECT_EQ(secure.total_round_trips(), 0);

  // The same server is fine once verification is switched off for the admin service.
  settings.admin_backend_verify_tls = false;
  apply();
  EXPECT_TRUE(client.fetch_mail_oauth_status());
  // Takes effect with the apply() inside use_base on the next statement.
  settings.admin_backend_verify_tls = true;

  use_base("http://127.0.0.1:" + std::to_string(closed_port()));
  EXPECT_FALSE(client.fetch_mail_oauth_status());
  EXPECT_EQ(client.get_mail_oauth_status_diagnostics().kind, "connection_refused");
  // The probe returns nothing on failure, whereas the pickup throws; both leave the same kind in
  // their own diagnostics.
  EXPECT_THROW(client.pickup_mail_oauth_exchange("x"), ab::AdminBackendError);
  EXPECT_EQ(client.get_mail_oauth_pickup_diagnostics().kind, "connection_refused");

  ab::Timeouts quick;
  // The limit of 0.3 s lies well below the delay of 1.5 s, so the time-out comes first. The fault
  // passes through, so the reply would be a good one if the client waited for it.
  quick.status_s = 0.3;
  ab::AdminBackendClient impatient(nullptr, quick);
  Fault slow;
  slow.delay = std::chrono::milliseconds(1500);
  slow.pass_through = true;
  admin->set_fault("GET /api/mail-oauth/status", slow);
  // Goes back to the ordinary fake, where the slow answer was set up; the address still pointed at
  // the closed port.
  use_base(admin->base());
  EXPECT_FALSE(impatient.fetch_mail_oauth_status());
  EXPECT_EQ(impatient.get_mail_oauth_status_diagnostics().kind, "timeout");
}

}  // namespace
}  // namespace postwarden::testing
