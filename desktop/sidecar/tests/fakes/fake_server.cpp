/*
 * Runs an HTTP or HTTPS server on a loopback port for the derived fakes, and adds helpers for
 * bearer tokens, signed tokens and certificates. A derived constructor registers its routes and
 * then calls start(), and its destructor calls stop() before its own members go away. Each request
 * to a registered route is logged and counted, then meets any fault set for that route, and
 * reaches the handler only if the fault lets it through. The log, counts and faults share one
 * mutex, which is never held while a handler runs.
 */
#include "fakes/fake_server.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace postwarden::testing {

FakeServer::FakeServer(std::optional<TlsFiles> tls) {
  if (tls) {
    // SSLServer loads both PEM files in its constructor, so they must exist by now.
    server_ = std::make_unique<httplib::SSLServer>(tls->cert.c_str(), tls->key.c_str());
    tls_ = true;
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
}

FakeServer::~FakeServer() { stop(); }

void FakeServer::start() {
  // Binding on the calling thread makes the port known, and a failure throwable, before the
  // serving thread exists.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server could not bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() before the accept loop runs would be lost and the join would
  // hang: return only once the server is serving.
  while (!server_->is_running()) std::this_thread::yield();
}

void FakeServer::stop() {
  // Only the first call does the work, so a derived destructor and the base one can both call
  // this. If start() never launched the thread, joinable() is false and the join is skipped.
  if (stopped_.exchange(true)) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeServer::base() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Replaces any earlier fault of the route, including its remaining count. The key must equal the
// text given to route(), so a pattern route is named by its pattern, not by a concrete path.
void FakeServer::set_fault(const std::string& route, Fault fault) {
  std::lock_guard lock(mutex_);
  faults_[route] = std::move(fault);
}

void FakeServer::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::vector<LoggedRequest> FakeServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

// Compares the concrete path of the request without its query, whereas round_trips counts by the
// registered route key.
std::vector<LoggedRequest> FakeServer::requests_to(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<LoggedRequest> out;
  for (const auto& r : log_)
    if (r.path == path) out.push_back(r);
  return out;
}

int FakeServer::round_trips(const std::string& route) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(route);
  return it == counts_.end() ? 0 : it->second;
}

int FakeServer::total_round_trips() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(log_.size());
}

void FakeServer::route(const std::string& method, const std::string& path, Handler handler) {
  const std::string key = method + " " + path;
  // Logging comes before the fault check, so requests answered by a fault are counted too. The
  // lock ends before the delay and the handler, so a slow request does not hold up others or the
  // test's own queries.
  auto wrapped = [this, key, handler](const httplib::Request& req, httplib::Response& res) {
    std::optional<Fault> fault;
    {
      std::lock_guard lock(mutex_);
      log_.push_back({req.method, req.path, req.body, req.headers, req.params});
      ++counts_[key];
      // With times = 2, two requests lower it to 1 and then 0, and the third is handled normally.
      // A negative count is never lowered, so that fault lasts until it is replaced or cleared.
      if (auto it = faults_.find(key); it != faults_.end() && it->second.times != 0) {
        fault = it->second;
        if (it->second.times > 0) --it->second.times;
      }
    }
    if (fault) {
      if (fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
      if (!fault->pass_through) {
        res.status = fault->status;
        if (fault->non_json)
          res.set_content("<html><body>upstream trouble</body></html>", "text/html");
        else
          res.set_content(fault->body, "application/json");
        return;
      }
    }
    handler(req, res);
  };
  if (method == "GET") server_->Get(path, wrapped);
  else if (method == "POST") server_->Post(path, wrapped);
  else if (method == "PUT") server_->Put(path, wrapped);
  else if (method == "PATCH") server_->Patch(path, wrapped);
  else if (method == "DELETE") server_->Delete(path, wrapped);
  else throw std::invalid_argument("unsupported method " + method);
}

void FakeServer::reply_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

std::optional<std::string> FakeServer::bearer_of(const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  // "Bearer " is 7 characters, so a header no longer than that has no token. Just these two
  // spellings of the scheme are accepted.
  if (header.size() <= 7 || (header.compare(0, 7, "Bearer ") != 0 && header.compare(0, 7, "bearer ") != 0))
    return std::nullopt;
  return header.substr(7);
}

namespace {

// Turns the URL alphabet into the standard one and restores the padding that EVP_DecodeBlock
// needs.
std::optional<std::string> b64url(const std::string& in) {
  std::string s = in;
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (s.size() % 4) s += '=';
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = 0;
  // EVP_DecodeBlock counts padding as decoded zero bytes. "YWI" becomes "YWI=", which decodes to 3
  // bytes, and removing 1 for the pad leaves "ab".
  for (auto it = s.rbegin(); it != s.rend() && *it == '='; ++it) ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace

// Checks in order the three-part form, the algorithm, the signature and the expiry, and reads the
// payload only once the signature matches. Parsing without exceptions turns bad JSON into a
// non-object, which is refused like the other failures.
std::optional<Json> verify_hs256_independently(const std::string& token, const std::string& key) {
  const auto a = token.find('.');
  const auto b = token.find('.', a == std::string::npos ? a : a + 1);
  if (a == std::string::npos || b == std::string::npos) return std::nullopt;
  auto header = b64url(token.substr(0, a));
  auto payload = b64url(token.substr(a + 1, b - a - 1));
  auto signature = b64url(token.substr(b + 1));
  if (!header || !payload || !signature) return std::nullopt;
  Json h = Json::parse(*header, nullptr, false);
  if (!h.is_object() || h.value("alg", "") != "HS256") return std::nullopt;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The signature covers the encoded header and payload with the dot between them, exactly as
  // received.
  const std::string input = token.substr(0, b);
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  // The length test must come first, because CRYPTO_memcmp reads len bytes from both sides.
  if (signature->size() != len || CRYPTO_memcmp(signature->data(), mac, len) != 0) return std::nullopt;
  Json p = Json::parse(*payload, nullptr, false);
  if (!p.is_object()) return std::nullopt;
  // A token whose exp equals the current second already counts as expired.
  if (!p.contains("exp") || !p["exp"].is_number() ||
      p["exp"].get<long long>() <= static_cast<long long>(std::time(nullptr)))
    return std::nullopt;
  return p;
}

// Overwrites cert.pem and key.pem in dir, creating the directory if needed. The certificate is
// valid from one minute ago, which tolerates a slightly slow clock, for 24 hours from now.
TlsFiles make_self_signed_certificate(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  TlsFiles files{dir / "cert.pem", dir / "key.pem"};
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* x509 = X509_new();
  if (!pkey || !x509) throw std::runtime_error("could not make a test certificate");
  ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
  X509_gmtime_adj(X509_getm_notBefore(x509), -60);
  X509_gmtime_adj(X509_getm_notAfter(x509), 24 * 3600);
  X509_set_pubkey(x509, pkey);
  X509_NAME* name = X509_get_subject_name(x509);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Using the subject as issuer makes it self-signed. Signing follows once the fields are set,
  // because the signature covers them.
  X509_set_issuer_name(x509, name);
  X509_sign(x509, pkey, EVP_sha256());
  FILE* cert = std::fopen(files.cert.c_str(), "wb");
  FILE* key = std::fopen(files.key.c_str(), "wb");
  if (!cert || !key) throw std::runtime_error("could not write the test certificate");
  PEM_write_X509(cert, x509);
  // The null cipher writes the key unencrypted, so no passphrase is needed to load it.
  PEM_write_PrivateKey(key, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(cert);
  std::fclose(key);
  X509_free(x509);
  EVP_PKEY_free(pkey);
  return files;
}

}  // namespace postwarden::testing
