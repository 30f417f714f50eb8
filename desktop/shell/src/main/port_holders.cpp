/*
 * Finds out who listens on a local TCP port by joining two views of /proc. The socket tables give
 * the inodes of the listening sockets on the port, and the descriptor links of each readable
 * process show which process has one of those inodes open. listening_processes returns the matches
 * sorted by pid, and is_stale_service then judges a single holder by its user and program name.
 * The separate connect probe needs no /proc and tells only whether something accepts connections
 * on the IPv4 loopback address.
 */
#include "port_holders.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace ostrafen {

bool is_local_port_occupied(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = false;
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    // The socket is non-blocking, so a connect that cannot finish at once reports EINPROGRESS, and
    // poll supplies the 150 ms limit.
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = poll(&p, 1, 150);
    } while (n < 0 && errno == EINTR);
    if (n == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // A refused connection wakes poll as well, so only SO_ERROR being 0 means that the
      // connection was made.
      connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  close(fd);
  return connected;
}

namespace {

// Socket inodes of the LISTEN entries (state 0A) for `port` in one table.
bool listening_inodes(const char* table, std::uint16_t port, std::set<unsigned long>& out,
                      bool* missing) {
  std::ifstream in(table);
  if (!in) {
    if (missing) *missing = true;
    return false;
  }
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
          inode))
      continue;
    if (state != "0A") continue;
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    // The port is the hexadecimal text after the last colon: "0100007F:1F90" gives 0x1F90, which
    // is 8080.
    unsigned long p = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
    if (p != port) continue;
    unsigned long ino = std::strtoul(inode.c_str(), nullptr, 10);
    if (ino) out.insert(ino);
  }
  return true;
}

std::string read_link(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::optional<std::vector<PortHolder>> listening_processes(std::uint16_t port, std::string* error) {
  std::set<unsigned long> inodes;
  bool missing4 = false, missing6 = false;
  listening_inodes("/proc/net/tcp", port, inodes, &missing4);
  listening_inodes("/proc/net/tcp6", port, inodes, &missing6);
  // One missing table is tolerated, for example on a system without IPv6; only the loss of both is
  // a failure.
  if (missing4 && missing6) {
    if (error) *error = std::string("cannot read /proc/net/tcp: ") + std::strerror(errno ? errno : ENOENT);
    return std::nullopt;
  }
  std::vector<PortHolder> holders;
  if (inodes.empty()) return holders;
  DIR* proc = opendir("/proc");
  if (!proc) {
    if (error) *error = std::string("cannot list /proc: ") + std::strerror(errno);
    return std::nullopt;
  }
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Keeps only names that are entirely a positive number; "self" stops strtol at its first
    // letter and is skipped.
    if (pid <= 0 || *end) continue;
    std::string base = std::string("/proc/") + e->d_name;
    DIR* fds = opendir((base + "/fd").c_str());
    if (!fds) continue;  // another user's process, or gone
    bool holds = false;
    while (dirent* f = readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      std::string target = read_link(base + "/fd/" + f->d_name);
      if (target.rfind("socket:[", 0) != 0) continue;
      // Skips the 8 characters of "socket:["; strtoul then stops at the closing bracket, so
      // "socket:[4242]" gives 4242.
      unsigned long ino = std::strtoul(target.c_str() + 8, nullptr, 10);
      if (inodes.count(ino)) {
        holds = true;
        break;
      }
    }
    closedir(fds);
    if (!holds) continue;
    PortHolder h;
    h.pid = static_cast<pid_t>(pid);
    struct stat st{};
    h.uid = stat(base.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
    h.exe = read_link(base + "/exe");
    holders.push_back(std::move(h));
  }
  closedir(proc);
  std::sort(holders.begin(), holders.end(),
            [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; });
  return holders;
}

bool is_stale_service(const PortHolder& holder, uid_t self_uid) {
  if (holder.uid != self_uid || holder.exe.empty()) return false;
  auto slash = holder.exe.rfind('/');
  std::string name = slash == std::string::npos ? holder.exe : holder.exe.substr(slash + 1);
  // The kernel appends " (deleted)" to the link target once the running program's file has been
  // unlinked.
  return name == "postwarden" || name == "postwarden (deleted)";
}

}  // namespace ostrafen
