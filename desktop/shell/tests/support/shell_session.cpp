/*
 * Runs a program in a throwaway folder under /tmp and drives its page over WebDriver. The
 * constructor builds the folder; start() forks the driver, which starts the program when the
 * session opens, and then waits for the page. invoke(), run_async() and run_sync() send scripts
 * through that session, so they need a start() that succeeded. launch() runs the program directly
 * instead, with no driver. Both kinds of child go through enter_home(), and the HOME it sets marks
 * them: session_pids() finds them by it, and stop() kills those that remain.
 */
#include "shell_session.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace ostrafen::testing {

using nlohmann::json;

std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Port 0 lets the kernel pick an unused port, and getsockname() reads the choice back. The socket
// is closed before returning, so nothing holds the number until the caller's process binds it.
int free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

namespace {


// Looks every 20 ms, so 3000 ms makes 150 looks. A negative waitpid() result also counts as ended,
// because there is no such child left to wait for.
bool wait_exit(pid_t pid, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || r < 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// program_pids() compares this path with the exe link in /proc, which the kernel gives fully
// resolved, so a path through a symlink would not match. A path that cannot be resolved is kept as
// given.
std::string realpath_of(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? std::string(buf) : p;
}

}  // namespace

ShellSession::ShellSession(std::string binary) : binary_(realpath_of(binary)) {
  char tmpl[] = "/tmp/ostrafen-shell-session-XXXXXX";
  root_ = mkdtemp(tmpl);
  for (const char* d : {"/bin", "/data", "/config", "/cache", "/state", "/runtime"})
    mkdir((root_ + d).c_str(), 0700);
  // Links the shell opens outside itself are recorded, never shown.
  std::string fake = root_ + "/bin/xdg-open";
  // "$*" joins the arguments of one start into one line, which opened_urls() reads back.
  // enter_home() puts this folder first in PATH, so this script is found before a real xdg-open.
  std::ofstream(fake) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << root_ << "/opened-urls'\n";
  chmod(fake.c_str(), 0755);
}

ShellSession::~ShellSession() {
  stop();
  std::string cmd = "rm -rf '" + root_ + "'";
  int ignored = system(cmd.c_str());
  (void)ignored;
}

void ShellSession::set_env(const std::string& name, const std::string& value) {
  env_.emplace_back(name, value);
}

// In a child before exec: its own process group, output into driver.log, and
// the session's home, folders and environment.
void ShellSession::enter_home() const {
  // stop() and close_launched() signal the negative process id, which names the group made here
  // and so reaches the child's own children too.
  setpgid(0, 0);
  std::string log = root_ + "/driver.log";
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
  }
  setenv("HOME", root_.c_str(), 1);
  setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root_ + "/cache").c_str(), 1);
  setenv("XDG_STATE_HOME", (root_ + "/state").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root_ + "/runtime").c_str(), 1);
  const char* path = getenv("PATH");
  setenv("PATH", (root_ + "/bin:" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  // No session bus unless the test brings its own.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // Applied last, so a value from set_env() wins over those above, even the bus address just
  // removed.
  for (const auto& [name, value] : env_) setenv(name.c_str(), value.c_str(), 1);
}

pid_t ShellSession::launch(std::string* error) {
  pid_t pid = fork();
  if (pid == 0) {
    enter_home();
    execl(binary_.c_str(), binary_.c_str(), static_cast<char*>(nullptr));
    // _exit() skips the exit handlers and static destructors the child copied from the test.
    // launch() returns a pid all the same, so a failed exec shows only as exit code 127.
    _exit(127);
  }
  if (pid < 0) {
    if (error) *error = "fork failed";
    return -1;
  }
  launched_pid_ = pid;
  return pid;
}

bool ShellSession::close_launched(int timeout_ms) {
  if (launched_pid_ <= 0) return true;
  kill(launched_pid_, SIGTERM);
  bool ended = wait_exit(launched_pid_, timeout_ms);
  if (!ended) {
    kill(-launched_pid_, SIGKILL);
    wait_exit(launched_pid_, 3000);
  }
  launched_pid_ = -1;
  return ended;
}

bool ShellSession::start(std::string* error) {
  int port = free_loopback_port();
  driver_pid_ = fork();
  if (driver_pid_ == 0) {
    enter_home();
    std::string port_arg = "--port=" + std::to_string(port);
    execlp("WebKitWebDriver", "WebKitWebDriver", "--host=127.0.0.1", port_arg.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  if (driver_pid_ < 0) {
    if (error) *error = "fork failed";
    return false;
  }
  driver_ = new WebDriverClient("http://127.0.0.1:" + std::to_string(port));
  // The driver answers /status once it listens.
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = driver_->request("GET", "/status", nullptr, 1000).ok();
    if (!up) {
      int status;
      // waitpid() has reaped the driver here, so its id is dropped: stop() would otherwise signal
      // a number the system may have given to another process.
      if (waitpid(driver_pid_, &status, WNOHANG) == driver_pid_) {
        driver_pid_ = -1;
        if (error) *error = "WebKitWebDriver exited: " + driver_output();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (!up) {
    if (error) *error = "WebKitWebDriver did not answer";
    return false;
  }
  json caps = {{"webkitgtk:browserOptions", {{"binary", binary_}, {"args", {"--automation"}}}}};
  if (!driver_->new_session(caps, error)) {
    if (error) *error += "\n" + driver_output();
    return false;
  }
  std::string page = wait_for_page();
  if (page.rfind("ostrafen://localhost/", 0) != 0) {
    if (error) *error = "the page did not load: " + page + "\n" + driver_output();
    return false;
  }
  return true;
}

// A script may still run in a page that precedes the program's own, so up to 20 attempts are made.
// The last address seen is returned even when it is the wrong one, and start() checks the prefix
// again.
std::string ShellSession::wait_for_page() {
  const char* script =
      "const done = arguments[arguments.length - 1];"
      "const ready = () => done(location.href);"
      "if (document.readyState === 'complete' && window.__HOSTKIT_INTERNALS__) ready();"
      "else window.addEventListener('load', ready);";
  std::string href;
  for (int attempt = 0; attempt < 20; ++attempt) {
    WebDriverReply r = driver_->execute_async(script);
    json v = r.value();
    if (r.ok() && v.is_string()) {
      href = v.get<std::string>();
      if (href.rfind("ostrafen://localhost/", 0) == 0) return href;
    }
  }
  return href;
}

// The session is deleted while the driver can still answer, and only then is the driver ended.
// driver_ is null afterwards, so scripts need a new start().
void ShellSession::stop() {
  close_launched(3000);
  if (driver_) {
    driver_->delete_session();
    delete driver_;
    driver_ = nullptr;
  }
  if (driver_pid_ > 0) {
    kill(-driver_pid_, SIGTERM);
    if (!wait_exit(driver_pid_, 3000)) {
      kill(-driver_pid_, SIGKILL);
      wait_exit(driver_pid_, 3000);
    }
    driver_pid_ = -1;
  }
  // A restarted program, or web processes, may have left the driver's group.
  for (pid_t pid : session_pids()) kill(pid, SIGKILL);
}

// Both outcomes of the promise go through done(), so a rejected command is an ordinary reply with
// ok false. undefined becomes null, since JSON has no undefined.
json ShellSession::invoke(const std::string& command, const json& args) {
  const char* script =
      "const [cmd, args, done] = arguments;"
      "window.__HOSTKIT_INTERNALS__.invoke(cmd, args).then("
      "  (v) => done({ok: true, value: v === undefined ? null : v}),"
      "  (e) => done({ok: false, error: e}));";
  WebDriverReply r = driver_->execute_async(script, json::array({command, args}));
  if (!r.ok()) return json{{"ok", false}, {"error", "webdriver: " + r.body.dump()}};
  return r.value();
}

json ShellSession::run_async(const std::string& script, const json& args) {
  WebDriverReply r = driver_->execute_async(script, args);
  if (!r.ok()) return json{{"webdriver_error", r.body}};
  return r.value();
}

json ShellSession::run_sync(const std::string& script, const json& args) {
  WebDriverReply r = driver_->execute_sync(script, args);
  if (!r.ok()) return json{{"webdriver_error", r.body}};
  return r.value();
}

std::string ShellSession::log_dir() const {
  return root_ + "/state/com.ostrafen.desktop/logs";
}

std::string ShellSession::read_log(const std::string& name) const {
  return read_text_file(log_dir() + "/" + name);
}

std::string ShellSession::driver_output() const { return read_text_file(root_ + "/driver.log"); }

std::vector<std::string> ShellSession::opened_urls() const {
  std::vector<std::string> out;
  std::istringstream in(read_text_file(root_ + "/opened-urls"));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<pid_t> ShellSession::program_pids() const {
  std::vector<pid_t> out;
  for (pid_t pid : session_pids()) {
    char buf[PATH_MAX];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n > 0 && std::string(buf, static_cast<std::size_t>(n)) == binary_) out.push_back(pid);
  }
  return out;
}

std::vector<pid_t> ShellSession::session_pids() const {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  const std::string home = "HOME=" + root_;
  while (dirent* e = readdir(proc)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    // atoi() gives 0 for names such as self, which drops them. The test's own process is left out
    // because stop() kills what this returns.
    if (pid <= 0 || pid == getpid()) continue;
    std::string dir = std::string("/proc/") + e->d_name;
    std::string env = read_text_file(dir + "/environ");
    bool ours = false;
    // environ holds entries separated by zero bytes. Comparing a whole entry keeps a home whose
    // path merely starts the same from matching.
    for (std::size_t pos = 0; pos < env.size();) {
      std::size_t end = env.find('\0', pos);
      if (end == std::string::npos) end = env.size();
      if (env.compare(pos, end - pos, home) == 0) ours = true;
      pos = end + 1;
    }
    if (ours) out.push_back(pid);
  }
  closedir(proc);
  return out;
}

}  // namespace ostrafen::testing
