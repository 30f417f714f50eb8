// Loopback sockets for test helpers: a port that was free a moment ago, or a
// listener on a port of the system's choosing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace postwarden::testing {

struct LoopbackSocket {
  int fd = -1;
  int port = 0;
};

// A TCP socket bound to 127.0.0.1 on a port the system picks; listening when
// `backlog` > 0. Throws when the system refuses.
inline LoopbackSocket bind_loopback(int backlog = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (backlog > 0 && ::listen(fd, backlog) != 0)) {
    ::close(fd);
    throw std::runtime_error("bind() or listen() on 127.0.0.1:0 failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return {fd, ntohs(addr.sin_port)};
}

inline int free_loopback_port() {
  const LoopbackSocket socket = bind_loopback();
  ::close(socket.fd);
  return socket.port;
}

}  // namespace postwarden::testing
