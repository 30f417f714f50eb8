/*
 * Runs the service binary as a child process in a temporary folder of its own, with a constructed
 * environment and pipes on its standard streams. The constructor launches it and waits until it
 * logs that it serves and answers a request. Two reader threads collect stdout and stderr under
 * one mutex and signal a condition variable, on which the log waits depend. Once wait_exit() has
 * stored an exit status the process is reaped, and its pid is not signalled again.
 */
#include "support/service_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef POSTWARDEN_BIN
#error "POSTWARDEN_BIN must name the service binary"
#endif

namespace postwarden::testing {
namespace fs = std::filesystem;

namespace {

// Puts the service's own stderr into the exception, so a failed start can be understood from the
// test output alone.
std::runtime_error failure(const std::string& what, const std::string& stderr_text) {
  return std::runtime_error(what + "\n--- service stderr ---\n" + stderr_text);
}

void write_all(int fd, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  // write() may take only part of the data, so the loop goes on from where it stopped; an
  // interrupted call is simply repeated.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("write to service stdin failed: ") + std::strerror(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

HttpResult to_result(const httplib::Result& res) {
  HttpResult out;
  // A request that got no answer yields a default HttpResult instead of an exception, so callers
  // have to look at the status.
  if (!res) return out;
  out.status = res->status;
  out.body = res->body;
  out.headers = res->headers;
  // With exceptions turned off, a body that is not JSON gives a discarded value, and the plain
  // text stays available in body.
  out.json = Json::parse(res->body, nullptr, false);
  return out;
}

}  // namespace

std::string HttpResult::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

ServiceProcess::ServiceProcess(ServiceOptions options) {
  // A write to the stdin of a service that has exited must fail, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  // A writable array, because mkdtemp() replaces the six X characters in place.
  char pattern[] = "/tmp/postwarden-test-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  temp_ = pattern;
  fs::create_directories(temp_ / "home");
  fs::create_directories(temp_ / "work");
  if (options.prepare) options.prepare(temp_);

  // A port picked here may be taken by a parallel test before the service
  // binds it: try again with another one.
  for (int attempt = 0;; ++attempt) {
    launch(options);
    if (!options.wait_ready) return;
    const auto deadline = std::chrono::steady_clock::now() + options.ready_timeout;
    // The service logs "Serving on" once its socket listens.
    std::regex bind_failed("Could not start the HTTP server");
    bool up = false;
    {
      std::unique_lock lock(mutex_);
      cv_.wait_until(lock, deadline, [&] {
        up = std::regex_search(stderr_, std::regex("INFO:server:Serving on "));
        // The wait also ends when stderr closes, so a service that dies early is noticed at once
        // and not at the deadline.
        return up || stderr_closed_;
      });
    }
    if (!up) {
      std::string text = stderr_text();
      // Only a failed bind is retried, at attempts 0, 1 and 2, so there are at most four launches.
      // Each picks a new port but keeps the same temporary folder.
      if (std::regex_search(text, bind_failed) && attempt < 3) {
        kill_and_reap();
        continue;
      }
      kill_and_reap();
      throw failure(stderr_closed_ ? "postwarden exited during start-up" : "postwarden did not start in time", text);
    }
    HttpResult id = get("/api/sidecar-id");
    // The log line shows only that the socket listens; this request checks that the service
    // answers on that port too.
    if (id.status != 200) {
      std::string text = stderr_text();
      kill_and_reap();
      throw failure("GET /api/sidecar-id answered " + std::to_string(id.status), text);
    }
    if (id.json.is_object() && id.json.contains("env_sources")) {
      for (const auto& source : id.json["env_sources"]) {
        std::string path = source.get<std::string>();
        // Files in the fresh temp folder can only be the test's own.
        const bool in_temp = path.rfind(temp_.string() + "/", 0) == 0;
        // A stray .env file would change settings unnoticed, so any source outside the temporary
        // folder must be announced in expected_env_sources.
        if (!in_temp && !options.expected_env_sources.count(path)) {
          std::string text = stderr_text();
          kill_and_reap();
          throw failure("postwarden loaded " + path +
                            ", a .env file this test did not create; remove the stray file from the tree",
                        text);
        }
      }
    }
    return;
  }
}

void ServiceProcess::launch(const ServiceOptions& options) {
  // Clears what an earlier attempt left, so that its log lines cannot satisfy the wait for this
  // one. No reader runs at this point, as kill_and_reap() has joined both.
  stderr_.clear();
  stdout_.clear();
  stderr_closed_ = false;
  exit_status_.reset();
  port_ = free_loopback_port();

  // Built from nothing, so the service sees no variable of the test process except those copied
  // here by name.
  std::map<std::string, std::string> env;
  env["PATH"] = "/usr/bin:/bin";
  env["HOME"] = (temp_ / "home").string();
  env["XDG_DATA_HOME"] = (temp_ / "home/.local/share").string();
  env["XDG_CONFIG_HOME"] = (temp_ / "home/.config").string();
  env["XDG_CACHE_HOME"] = (temp_ / "home/.cache").string();
  env["XDG_STATE_HOME"] = (temp_ / "home/.local/state").string();
  env["SECRET_KEY"] = "test-secret-key-not-for-production";
  env["PORT_API"] = std::to_string(port_);
  env["OSTRAFEN_DATA_DIR"] = data_root().string();
  // Never the real remote service: a loopback port nobody listens on.
  env["OSTRAFEN_ADMIN_BACKEND_URL"] = "http://127.0.0.1:" + std::to_string(free_loopback_port());
  if (options.inherit_session_bus) {
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
      if (const char* v = std::getenv(name)) env[name] = v;
    }
  }
  // The test's own values come after the defaults and replace them; unset is applied last, so a
  // name given in both ends up removed.
  for (const auto& [k, v] : options.env) env[k] = v;
  for (const auto& name : options.unset) env.erase(name);

  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers lead into env_text, which must not change from here on. All of it is prepared
  // before fork() because allocating memory in the child would not be async-signal-safe.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of other programs started by the test; the copies dup2()
  // makes in the child do not carry the flag and survive execve().
  if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe2 failed");
  }
  const std::string work = (temp_ / "work").string();
  const char* bin = POSTWARDEN_BIN;
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on. The service ends
    // with the test process, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the test process ended before prctl() took effect, no death signal would come; a changed
    // parent reveals that case.
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    // The signal mask survives execve(), so signals blocked in the calling thread would stay
    // blocked in the service.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.stdin_closed) {
      ::close(0);
    } else {
      ::dup2(in_pipe[0], 0);
    }
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // Nothing of the test process (sockets, bus connections) leaks in.
    ::close_range(3, ~0U, 0);
    if (::chdir(work.c_str()) != 0) ::_exit(126);
    char* argv[] = {const_cast<char*>(bin), nullptr};
    ::execve(bin, argv, envp.data());
    ::_exit(127);
  }
  pid_ = pid;
  // A pidfd can be polled, which gives wait_exit() a timeout that waitpid() lacks.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  stdin_fd_ = in_pipe[1];
  if (options.stdin_closed) close_stdin();
  // Assigning to a std::thread that is still joinable ends the program, so old readers are joined
  // first.
  if (stderr_thread_.joinable()) stderr_thread_.join();
  if (stdout_thread_.joinable()) stdout_thread_.join();
  // The parent has closed its copies of the write ends above; otherwise the readers would never
  // see the end of the stream. Each reader owns its descriptor and closes it.
  stderr_thread_ = std::thread([this, fd = err_pipe[0]] { reader(fd, &stderr_, true); });
  stdout_thread_ = std::thread([this, fd = out_pipe[0]] { reader(fd, &stdout_, false); });
}

void ServiceProcess::reader(int fd, std::string* sink, bool is_stderr) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      // The lock covers only the append, not the blocking read, so log checks are not held up by a
      // silent service.
      std::lock_guard lock(mutex_);
      sink->append(buffer, static_cast<size_t>(n));
    }
    cv_.notify_all();
  }
  ::close(fd);
  // Set after the last append, so whoever sees the flag also sees the complete stderr.
  if (is_stderr) {
    std::lock_guard lock(mutex_);
    stderr_closed_ = true;
  }
  cv_.notify_all();
}

ServiceProcess::~ServiceProcess() {
  kill_and_reap();
  std::error_code ec;
  // The error_code form does not throw on a failed removal, as a destructor must not.
  fs::remove_all(temp_, ec);
}

void ServiceProcess::kill_and_reap() {
  if (pid_ > 0) {
    // With an exit status stored, the process is already reaped and its pid may belong to another
    // one, so it must not be killed.
    if (!exit_status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }
  if (pidfd_ >= 0) {
    ::close(pidfd_);
    pidfd_ = -1;
  }
  close_stdin();
  // Joined after the kill, because the readers finish only when the service's ends of the pipes
  // are closed.
  if (stderr_thread_.joinable()) stderr_thread_.join();
  if (stdout_thread_.joinable()) stdout_thread_.join();
}

HttpResult ServiceProcess::get(const std::string& path, const httplib::Headers& headers) {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  return to_result(client.Get(path, headers));
}

HttpResult ServiceProcess::post(const std::string& path, const Json& body, const httplib::Headers& headers) {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  return to_result(client.Post(path, headers, body.dump(), "application/json"));
}

void ServiceProcess::send_stdin(const std::string& line) { send_stdin_raw(line + "\n"); }

void ServiceProcess::send_stdin_raw(const std::string& bytes) {
  if (stdin_fd_ < 0) throw std::runtime_error("service stdin is closed");
  write_all(stdin_fd_, bytes);
}

void ServiceProcess::close_stdin() {
  // May be called repeatedly: the descriptor is closed once and then marked -1, which also makes
  // send_stdin_raw() throw.
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

void ServiceProcess::signal(int sig) {
  if (pid_ > 0 && !exit_status_) ::kill(pid_, sig);
}

std::optional<int> ServiceProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  if (pid_ <= 0) return std::nullopt;
  if (pidfd_ >= 0) {
    // A pidfd becomes readable when its process ends; a result of 0 means the timeout passed with
    // the service still running.
    pollfd p{pidfd_, POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return std::nullopt;
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return std::nullopt;
  // Follows the shell's convention: exit code 3 gives 3, and death by SIGKILL, signal 9, gives 128
  // + 9 = 137.
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Every line the process wrote is in once its stderr has closed.
  std::unique_lock lock(mutex_);
  // Limited to 5 s, since a process started by the service could hold the pipe open after it has
  // ended.
  cv_.wait_for(lock, 5s, [&] { return stderr_closed_; });
  return exit_status_;
}

bool ServiceProcess::wait_for_log(const std::regex& pattern, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Searches all stderr since launch, so earlier lines match too. The second search is needed
  // because the wait also ends when stderr closes.
  return cv_.wait_for(lock, timeout, [&] { return std::regex_search(stderr_, pattern) || stderr_closed_; }) &&
         std::regex_search(stderr_, pattern);
}

std::string ServiceProcess::stderr_text() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

std::string ServiceProcess::stdout_text() const {
  std::lock_guard lock(mutex_);
  return stdout_;
}

std::size_t ServiceProcess::count_log(const std::regex& pattern) const {
  std::string text = stderr_text();
  std::istringstream lines(text);
  std::string line;
  std::size_t n = 0;
  // Counts matching lines, so several matches in one line count once.
  while (std::getline(lines, line))
    if (std::regex_search(line, pattern)) ++n;
  return n;
}

std::chrono::milliseconds ServiceProcess::cpu_time() const {
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold blanks) start after ") ".
  size_t close = content.rfind(')');
  if (close == std::string::npos) return 0ms;
  // Skipping ") " makes the first value read field 3, which is why the loop counts from 3; fields
  // 14 and 15 are the user and system time in clock ticks.
  std::istringstream fields(content.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) {
      stime = std::stoll(field);
      break;
    }
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // Multiplies before dividing to keep fractions of a second: 30 + 20 ticks at 100 per second give
  // 50 * 1000 / 100 = 500 ms.
  return std::chrono::milliseconds((utime + stime) * 1000 / ticks);
}

}  // namespace postwarden::testing
