/*
 * Runs a program with pipes on its standard streams, and builds a test window and a temporary
 * folder for tests around it. Output passes through buffered_, which readLine fills and empties
 * line by line and readRest drains. The first wait stores the exit result in status_, which later
 * calls and the destructor rely on. FixtureWindow starts its program through Child and takes the
 * window id from the first line printed, so the window's process ends with the object.
 */
#include "support/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace rectest {

Child::Child(const std::vector<std::string>& argv, const std::string& workingFolder) {
  // A child that has gone must fail the write, not kill the test.
  std::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // Close-on-exec keeps the child from inheriting the write end of its own stdin, which would hide
  // the end of input from it. The dup2 copies on 0, 1 and 2 do not carry the flag.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The folder changes in the child alone, before the exec, so a relative argv[0] containing a
  // slash is resolved from there.
  if (!workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
  std::vector<char*> raw;
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  // The child starts with default signal handling, whatever this test ignores.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // An ignored signal stays ignored across exec, so SIGPIPE has to be reset by name; the empty
  // mask unblocks every signal.
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  int rc = posix_spawn(&pid_, raw[0], &actions, &attributes, raw.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) throw std::runtime_error("posix_spawn " + argv[0]);
}

Child::~Child() {
  if (in_ >= 0) ::close(in_);
  // Once reaped, the pid may belong to another process, so kill only without a stored status.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

std::optional<std::string> Child::readLine(std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Buffered lines go out first, even past the deadline: after one read of "a\nb\nc", two calls
    // return a and b, and c stays buffered.
    auto lf = buffered_.find('\n');
    if (lf != std::string::npos) {
      std::string line = buffered_.substr(0, lf);
      buffered_.erase(0, lf + 1);
      return line;
    }
    if (outEnded_) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the time left is worked out anew from
    // the fixed end.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      outEnded_ = true;
      continue;
    }
    buffered_.append(buffer, static_cast<size_t>(n));
  }
}

std::string Child::readRest(std::chrono::milliseconds deadline) {
  // The deadline applies to each line, not the whole. An unfinished last line, which readLine
  // never returns, is added afterwards without a line feed.
  std::string rest;
  while (auto line = readLine(deadline)) rest += *line + "\n";
  rest += buffered_;
  buffered_.clear();
  return rest;
}

std::string Child::readStderr() {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(err_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

void Child::write(const std::string& text) {
  // A partial write counts as a failure too.
  if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("write to child");
}

void Child::closeStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Child::closeStdout() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
  // Stops readLine from polling the closed descriptor; lines already buffered can still be read.
  outEnded_ = true;
}

void Child::signal(int signal) { ::kill(pid_, signal); }

int Child::wait() {
  // A child can be reaped only once, so repeated calls return the stored value: 3 for exit code 3,
  // -9 for SIGKILL.
  if (status_) return *status_;
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
  return *status_;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so pattern then holds the
  // real path.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/recorder-test-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

namespace {
// Arguments are positional after the optional flag: 640 by 480, resized to 800 by 600 and
// unmapped, gives --unmapped 640 480 800 600.
std::vector<std::string> fixtureArgs(unsigned width, unsigned height,
                                     std::optional<std::pair<unsigned, unsigned>> resizeTo, bool unmapped) {
  std::vector<std::string> args{RECORDER_TEST_WINDOW_BIN};
  if (unmapped) args.push_back("--unmapped");
  args.push_back(std::to_string(width));
  args.push_back(std::to_string(height));
  if (resizeTo) {
    args.push_back(std::to_string(resizeTo->first));
    args.push_back(std::to_string(resizeTo->second));
  }
  return args;
}
}  // namespace

FixtureWindow::FixtureWindow(unsigned width, unsigned height, std::optional<std::pair<unsigned, unsigned>> resizeTo,
                             bool unmapped)
    : child_(fixtureArgs(width, height, resizeTo, unmapped)) {
  auto line = child_.readLine(std::chrono::seconds(30));
  if (!line) throw std::runtime_error("fixture window did not start: " + child_.readStderr());
  id_ = std::stoul(*line);
}

}  // namespace rectest
