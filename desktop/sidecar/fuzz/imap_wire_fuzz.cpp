// The IMAP reply reader on arbitrary server bytes, over a real TLS
// connection to a loopback server that sends the input (greeting and
// replies; the first command's tag is "A1") and then closes. Every outcome
// is a reply or one of the client's own errors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "imap_service/imap_wire.h"

namespace imap = postwarden::imap;

namespace {

std::mutex script_mutex;
std::string script;
// Connections the server finished, and whether the last one was left open
// by the client (the server's read timed out instead of seeing the close).
std::condition_variable served_cv;
int served = 0;
bool left_open = false;

SSL_CTX* server_context() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                             -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

struct Server {
  SSL_CTX* ctx = server_context();
  int listener = -1;
  int port = 0;
  std::thread thread;

  Server() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 8) != 0)
      std::abort();
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    thread = std::thread([this] { serve(); });
    thread.detach();  // lives as long as the process
  }

  void serve() {
    for (;;) {
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      timeval limit{2, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      int one = 1;  // no Nagle wait between the reply and the close alert
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        std::string bytes;
        {
          std::lock_guard lock(script_mutex);
          bytes = script;
        }
        if (!bytes.empty()) SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
        SSL_shutdown(ssl);
      }
      const auto start = std::chrono::steady_clock::now();
      char sink[4096];
      while (SSL_read(ssl, sink, sizeof sink) > 0) {
      }
      const bool timed_out = std::chrono::steady_clock::now() - start > std::chrono::milliseconds(1500);
      SSL_free(ssl);
      close(fd);
      {
        std::lock_guard lock(script_mutex);
        ++served;
        left_open = timed_out;
      }
      served_cv.notify_all();
    }
  }
};

void parse_all(const imap::Response& response) {
  for (const auto& u : response.untagged) {
    try {
      (void)u.parse();
    } catch (const std::exception&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server server;
  int before = 0;
  {
    std::lock_guard lock(script_mutex);
    script.assign(reinterpret_cast<const char*>(data), size);
    before = served;
  }
  imap::Limits limits;
  limits.connect = imap::Millis{2000};
  limits.tls = imap::Millis{2000};
  limits.reply = imap::Millis{2000};
  limits.noop = imap::Millis{2000};
  try {
    imap::Connection conn("127.0.0.1", server.port, limits);
    try {
      conn.login("someone@example.org", "secret");
    } catch (const imap::CommandError&) {
    }
    parse_all(conn.command("UID", {imap::Arg::atom("FETCH"), imap::Arg::atom("1:*"),
                                   imap::Arg::atom("(UID FLAGS BODY.PEEK[])")}));
    parse_all(conn.command("SELECT", {imap::Arg::string("INBOX")}));
  } catch (const imap::ConnectError&) {
  } catch (const imap::StreamError&) {
  } catch (const imap::CommandError&) {
  }
  // Whatever happened, the client's socket is closed by now.
  std::unique_lock lock(script_mutex);
  served_cv.wait(lock, [&] { return served > before; });
  if (left_open) std::abort();
  return 0;
}
