// A loopback listener for test servers, with a stop signal that wakes the
// serving thread wherever it waits.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/loopback_port.h"

namespace postwarden::fault_testing {

class StoppableListener {
 public:
  explicit StoppableListener(int backlog) : socket_(testing::bind_loopback(backlog)) {
    EXPECT_EQ(::pipe(stop_), 0);
  }
  ~StoppableListener() {
    ::close(socket_.fd);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  StoppableListener(const StoppableListener&) = delete;
  StoppableListener& operator=(const StoppableListener&) = delete;

  int port() const { return socket_.port; }
  // Readable once stop() was called: poll it beside a connection.
  int stop_fd() const { return stop_[0]; }
  void stop() { (void)!::write(stop_[1], "x", 1); }
  bool stopped() const {
    pollfd check{stop_[0], POLLIN, 0};
    return ::poll(&check, 1, 0) > 0;
  }
  // The next connection, or -1 once stopped.
  int accept_next() {
    for (;;) {
      pollfd fds[2] = {{socket_.fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents) return -1;
      const int fd = ::accept4(socket_.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return fd;
    }
  }

 private:
  testing::LoopbackSocket socket_;
  int stop_[2] = {-1, -1};
};

}  // namespace postwarden::fault_testing
