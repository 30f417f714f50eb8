#include <chrono>
#include "http_client/http_client.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "config/config.h"
#include "fake_ispdb.h"

namespace postwarden::http {
namespace {

using mail_basics_test::FakeIspdb;
using ::testing::StartsWith;

// --- The shared client itself ------------------------------------------------

TEST(HttpClient, SendsBodiesAndHeadersAndTellsOversizeFromNetworkFailure) {
  FakeIspdb fake;
  fake.reply_with([](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Seen", req.get_header_value("Authorization"));
    res.set_content(std::string(100, 'a'), "text/plain");
  });
  Request req;
  req.url = fake.base_url() + "/any";
  req.headers = {{"Authorization", "Bearer secret"}};
  auto r = perform(req);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.response.status, 200);
  EXPECT_EQ(r.response.body.size(), 100u);
  bool seen = false;
  for (const auto& [k, v] : r.response.headers) seen |= (k == "X-Seen" && v == "Bearer secret");
  EXPECT_TRUE(seen);

  // The limit is inclusive: the same 100-byte body passes at 100 and fails at 99.
  req.max_body_bytes = 100;
  EXPECT_TRUE(perform(req).ok());
  req.max_body_bytes = 99;
  r = perform(req);
  EXPECT_EQ(r.failure, Failure::TooLarge);
  // A cut-off body may stay in the response, so only its upper bound is checked.
  EXPECT_LE(r.response.body.size(), 100u);
}

TEST(HttpClient, ConnectionFailuresGetReadableCauses) {
  Request req;
  // closed_port() binds a port and closes it again, so the connection is refused at once instead
  // of running into the timeout.
  req.url = "http://127.0.0.1:" + std::to_string(mail_basics_test::closed_port()) + "/";
  auto r = perform(req);
  EXPECT_EQ(r.failure, Failure::Network);
  EXPECT_EQ(r.error, "Connection refused");

  FakeIspdb fake;
  // The handler blocks until release(), so no reply can arrive before the 0.1 s limit runs out.
  fake.hold();
  req.url = fake.base_url() + "/slow";
  req.timeout_s = 0.1;
  r = perform(req);
  fake.release();
  EXPECT_EQ(r.failure, Failure::Network);
  EXPECT_EQ(r.error, "Request timed out after 0.1 s");
}

// A loopback HTTPS server with a self-signed certificate.
class SelfSignedServer {
 public:
  SelfSignedServer() {
    // The process id keeps parallel test processes apart, the counter keeps servers within one
    // process apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("mail-basics-tls-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    // SSLServer loads both PEM files in its constructor, so they must be on disk first.
    write_certificate();
    server_ = std::make_unique<httplib::SSLServer>((dir_ / "cert.pem").c_str(), (dir_ / "key.pem").c_str());
    server_->Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() before the listener runs is lost and join() would wait forever.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~SelfSignedServer() {
    // stop() makes listen_after_bind() return, and the join must follow before server_ is
    // destroyed, because the thread still uses it.
    server_->stop();
    thread_.join();
    std::filesystem::remove_all(dir_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/ping"; }

 private:
  void write_certificate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Offsets are seconds from now, so the certificate is valid from a minute ago until an hour
    // ahead and expiry cannot cause the expected TLS error.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Subject and issuer are the same name and the key signs its own certificate, so no chain
    // leads to a trusted root.
    X509_set_issuer_name(cert, name);
    // An IP address in a URL is matched against IP entries of this extension; with it the host
    // fits and only the missing trust is left to fail.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, const_cast<char*>("IP:127.0.0.1"));
    X509_add_ext(cert, san, -1);
    // X509_add_ext() stores its own copy, so this one is freed here.
    X509_EXTENSION_free(san);
    // The signature covers the fields above, so it has to come last.
    X509_sign(cert, key, EVP_sha256());
    FILE* f = std::fopen((dir_ / "cert.pem").c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    f = std::fopen((dir_ / "key.pem").c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  static inline int counter_ = 0;
  std::filesystem::path dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpClient, CertificatesAreCheckedExceptWhereTheAdministratorSwitchedItOff) {
  SelfSignedServer server;
  config::Settings settings;
  settings.admin_backend_verify_tls = false;
  config::set_current_for_tests(settings);

  Request req;
  req.url = server.url();
  req.tls = TlsCheck::Always;  // the switch is only for the administration service
  auto r = perform(req);
  EXPECT_EQ(r.failure, Failure::Network);
  EXPECT_THAT(r.error, StartsWith("TLS error: "));

  req.tls = TlsCheck::AdminSetting;
  r = perform(req);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.response.body, "pong");

  // Default settings check certificates again, and the unchanged request now fails, so the setting
  // is looked up per call.
  config::set_current_for_tests(config::Settings{});
  r = perform(req);
  EXPECT_THAT(r.error, StartsWith("TLS error: "));
}

}  // namespace
}  // namespace postwarden::http
