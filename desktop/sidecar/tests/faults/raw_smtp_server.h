#pragma once
// A loopback SMTP server over implicit TLS that takes any login and the
// envelope, then either keeps the whole message or drops the connection
// once part of the message data has arrived, before its end-of-data line.
// One connection at a time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stoppable_listener.h"

namespace postwarden::fault_testing {

class CuttingSmtpServer {
 public:
  CuttingSmtpServer(const std::filesystem::path& cert, const std::filesystem::path& key) {
    ::signal(SIGPIPE, SIG_IGN);  // the client may go first
    ctx_ = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM), 1);
    thread_ = std::thread([this] { serve(); });
  }
  ~CuttingSmtpServer() {
    stopping_ = true;
    listener_.stop();
    {
      // Wakes a connection that waits for the client.
      std::lock_guard lock(mutex_);
      if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
    }
    thread_.join();
    SSL_CTX_free(ctx_);
  }

  int port() const { return listener_.port(); }
  // Drop the connection once this many bytes of message data arrived; 0 keeps
  // whole messages.
  void cut_after(std::size_t bytes) { cut_after_ = bytes; }

  struct Seen {
    std::vector<std::string> messages;  // accepted with 250
    std::size_t cut_at = 0;             // data bytes read when the last cut came
    bool end_seen_before_cut = false;   // the end-of-data line had arrived by then
    int cuts = 0;
  };
  Seen seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void serve() {
    for (;;) {
      const int fd = listener_.accept_next();
      if (fd < 0) return;
      {
        std::lock_guard lock(mutex_);
        conn_fd_ = fd;
      }
      if (!stopping_) converse(fd);
      {
        std::lock_guard lock(mutex_);
        conn_fd_ = -1;
      }
      ::close(fd);
    }
  }

  void converse(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return;
    }
    std::string in;
    auto say = [&](const std::string& text) { return SSL_write(ssl, text.data(), static_cast<int>(text.size())) > 0; };
    // One line without its CRLF; false when the client went away.
    auto line = [&](std::string& out) {
      for (;;) {
        const auto end = in.find("\r\n");
        if (end != std::string::npos) {
          out = in.substr(0, end);
          in.erase(0, end + 2);
          return true;
        }
        char buf[4096];
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) return false;
        in.append(buf, static_cast<std::size_t>(n));
      }
    };
    bool open = say("220 sink ESMTP\r\n");
    std::string command;
    while (open && line(command)) {
      std::string verb = command.substr(0, 4);
      for (char& c : verb) c = static_cast<char>(::toupper(static_cast<unsigned char>(c)));
      if (verb == "EHLO" || verb == "HELO") {
        open = say("250-sink\r\n250-AUTH PLAIN\r\n250 8BITMIME\r\n");
      } else if (verb == "AUTH") {
        std::string answer;
        if (command.find(' ', 5) == std::string::npos) open = say("334 \r\n") && line(answer);
        open = open && say("235 2.7.0 Accepted\r\n");
      } else if (verb == "DATA") {
        open = say("354 End data with <CR><LF>.<CR><LF>\r\n") && take_data(ssl, in, say);
      } else if (verb == "QUIT") {
        say("221 Bye\r\n");
        break;
      } else {
        open = say("250 OK\r\n");  // MAIL, RCPT, RSET, NOOP
      }
    }
    SSL_free(ssl);  // no close_notify: a cut is a cut
  }

  // The message data up to its end line; false when the connection is cut.
  template <typename Say>
  bool take_data(SSL* ssl, std::string& in, Say& say) {
    std::string data = std::move(in);
    in.clear();
    const std::size_t cut = cut_after_;
    for (;;) {
      const auto end = data.find("\r\n.\r\n");
      if (cut && data.size() >= cut) {
        std::lock_guard lock(mutex_);
        seen_.cut_at = data.size();
        seen_.end_seen_before_cut = end != std::string::npos;
        ++seen_.cuts;
        return false;
      }
      if (end != std::string::npos) {
        in = data.substr(end + 5);
        {
          std::lock_guard lock(mutex_);
          seen_.messages.push_back(data.substr(0, end + 2));
        }
        return say("250 2.0.0 Queued\r\n");
      }
      char buf[4096];
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
    }
  }

  SSL_CTX* ctx_ = nullptr;
  StoppableListener listener_{4};
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> cut_after_{0};
  mutable std::mutex mutex_;
  int conn_fd_ = -1;
  Seen seen_;
  std::thread thread_;
};

}  // namespace postwarden::fault_testing
