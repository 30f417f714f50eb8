// Shared helpers of the service benchmarks: start a server program the way
// the desktop program does, wait for its first 200, measure, stop it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// Keeps fractions of a millisecond, and the steady clock cannot jump back when the system time is
// changed.
inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Nearest-rank percentile: sorts its own copy, so the caller's sample order survives, and returns
// a measured value without interpolating. With 200 samples and p = 0.5 the rank is 100, which is
// index 99. The clamp turns the rank 0 of p = 0 into 1.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// A port nobody listens on right now.
inline int free_port() {
  // The address keeps port 0, so the kernel picks an unused port at bind, and getsockname must
  // follow the bind to learn which one. The socket is closed before returning so that a server can
  // bind the number.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One GET on a fresh connection; true when the answer is 200.
inline bool get_ok(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection is the normal result while a server is still starting; wait_ready takes
  // the false as a reason to poll again.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Two seconds at most for a receive to wait. wait_ready checks its limit only between attempts,
  // so a server that accepts but stays silent would otherwise hold it up indefinitely.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buf[64] = {};
  // MSG_WAITALL gathers up to 63 bytes, so a status line that arrives in pieces is still compared
  // whole. A shorter response ends the wait when the server closes the connection, as the request
  // asked. An error gives -1 and fails the length test below.
  ssize_t n = ::recv(fd, buf, sizeof buf - 1, MSG_WAITALL);
  ::close(fd);
  return n >= 12 && std::string(buf, 12) == "HTTP/1.1 200";
}

// A server program started with a cleared environment (plus `extra_env`) in
// a working folder of its own, standard input a pipe we hold, output
// discarded.
class Server {
 public:
  // Returns as soon as the process is spawned, without waiting for it to listen; call wait_ready
  // for that. A failed spawn is not thrown but kept as pid_ -1, which wait_ready reports as no
  // value.
  Server(const std::string& program, const std::filesystem::path& dir, int port,
         const std::vector<std::string>& extra_env = {})
      : port_(port) {
    std::filesystem::create_directories(dir / "home");
    // free_port has already closed its socket, so the backend URL below names a loopback port
    // without a listener.
    closed_port_ = free_port();
    env_ = {"PATH=/usr/bin:/bin",
            "HOME=" + (dir / "home").string(),
            "SECRET_KEY=bench-secret-key",
            "PORT_API=" + std::to_string(port),
            "OSTRAFEN_DATA_DIR=" + (dir / "root").string(),
            "OSTRAFEN_ADMIN_BACKEND_URL=http://127.0.0.1:" + std::to_string(closed_port_)};
    // Extra entries are appended, not merged: one that repeats a name from above leaves both in
    // the environment.
    env_.insert(env_.end(), extra_env.begin(), extra_env.end());
    // These pointers lead into the strings of env_, so they are collected after the last insert,
    // which may move the strings. env_ must stay unchanged until the spawn.
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    stdin_ = fds[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    // The child must not keep the write end, or it would hold its own standard input open and
    // never see end of file after stop() closes our side.
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The change of folder happens in the child before the program is executed, so a relative
    // program path is resolved from dir, not from the benchmark's folder.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    // Taken before the spawn, so the figure of wait_ready includes creating the process.
    started_ = Clock::now();
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
  }
  ~Server() { stop(); }

  // Milliseconds from the start of the process to its first 200, or nothing.
  std::optional<double> wait_ready(const std::string& path, double limit_ms = 10000) {
    while (ms_since(started_) < limit_ms) {
      // A child that has exited is reaped here without blocking. Clearing pid_ then keeps stop()
      // from signalling a process id the system may have given to another process.
      if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return std::nullopt;
      }
      if (get_ok(port_, path)) return ms_since(started_);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return std::nullopt;
  }

  // Can be called repeatedly, and the destructor calls it too: pid_ and stdin_ go back to -1 once
  // handled. SIGTERM gets five seconds before SIGKILL, and the pipe is closed only after the
  // process is gone, so it sees no end of input before the signal.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      auto begin = Clock::now();
      while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (ms_since(begin) > 5000) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      pid_ = -1;
    }
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
  }

  pid_t pid() const { return pid_; }
  int port() const { return port_; }

 private:
  int port_;
  int closed_port_ = 0;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::vector<std::string> env_;
  Clock::time_point started_;
};

// A temp folder removed at the end.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the same string holds the real folder
    // name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "postwarden-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Prints one checked figure; returns whether it is within its limit.
inline bool check(const char* what, double value, double limit, const char* unit) {
  // The limit itself passes, so a limit of 0 demands a count of exactly zero. A NaN value compares
  // false and is printed as MISSED.
  const bool ok = value <= limit;
  std::printf("%-44s %10.3f %-3s (target <= %.3g) %s\n", what, value, unit, limit, ok ? "ok" : "MISSED");
  return ok;
}

}  // namespace bench
