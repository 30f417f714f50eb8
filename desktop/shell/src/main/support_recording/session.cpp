/*
 * Keeps one process-wide slot for the running recording and makes the system calls on the recorder
 * child and its input pipe. Callers copy the shared slot under the registry lock and then work
 * through the slot's own locks. The exit path takes the slot, input and child locks one after
 * another, never two at once, so a slow write or wait does not block users of the others.
 */
#include "support_recording/session.h"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace ostrafen {

namespace {

std::mutex g_registry_mutex;
SharedSlot g_slot;

std::string errno_text(int err) { return std::string(strerror(err)) + " (os error " + std::to_string(err) + ")"; }

}  // namespace

// waitpid hands out an exit status once, so the first one is kept in status_ and later calls
// answer from it. While the child runs waitpid returns 0, and the caller gets an empty status with
// true.
bool RecorderChild::try_wait(std::optional<int>* status, std::string* error) {
  if (!status_) {
    int raw = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      if (error) *error = errno_text(errno);
      return false;
    }
    if (r == pid_) status_ = raw;
  }
  *status = status_;
  return true;
}

bool RecorderChild::kill(std::string* error) {
  if (status_) return true;  // reaped: the pid may belong to someone else now
  if (::kill(pid_, SIGKILL) != 0) {
    if (error) *error = errno_text(errno);
    return false;
  }
  // The signal is only sent here; the child stays unreaped until try_wait collects its status.
  return true;
}

RecorderStdin::~RecorderStdin() {
  if (fd_ >= 0) ::close(fd_);
}

bool RecorderStdin::write_all(const std::string& bytes, std::string* error) {
  // A pipe may accept only part of the bytes, so each round continues after those already written.
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL needs a socket; the pipe relies on SIGPIPE being ignored
    // (the shell ignores it at start), so a gone reader gives EPIPE.
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error) *error = errno_text(errno);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

SharedSlot support_recording_slot() {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  return g_slot;
}

void register_support_recording_slot() {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  // A second registration keeps the existing slot, and with it any session it holds.
  if (!g_slot) g_slot = std::make_shared<SupportRecordingSlot>();
}

void unregister_support_recording_slot_for_tests() {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  g_slot.reset();
}

std::uint64_t unix_millis_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string wait_status_text(int raw) {
  if (WIFEXITED(raw)) return "exit status: " + std::to_string(WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) {
    int sig = WTERMSIG(raw);
    std::string text = "signal: " + std::to_string(sig);
    // sigabbrev_np gives null for a number without a name; signal 9 reads "signal: 9 (SIGKILL)".
    if (const char* abbrev = sigabbrev_np(sig)) text += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(raw)) text += " (core dumped)";
    return text;
  }
  if (WIFSTOPPED(raw)) return "stopped (not terminated) by signal: " + std::to_string(WSTOPSIG(raw));
  return "unrecognised wait status: " + std::to_string(raw);
}

void stop_support_recording_at_exit(int grace_ms) {
  SharedSlot slot = support_recording_slot();
  if (!slot) return;
  SharedChild child;
  SharedStdin input;
  {
    PoisonMutex::Guard guard(slot->mutex);
    if (guard.poisoned() || !slot->session) return;
    child = slot->session->child;
    input = slot->session->child_stdin;
  }
  {
    PoisonMutex::Guard guard(input->mutex);
    if (!guard.poisoned() && input->value) input->value->write_all("stop\n", nullptr);
  }
  // The recorder needs a moment to finish the file it is writing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
  for (;;) {
    {
      PoisonMutex::Guard guard(child->mutex);
      if (guard.poisoned()) return;
      std::optional<int> status;
      // A failed wait also ends the loop. The kill below does nothing for a child reaped here, and
      // is still tried when the wait failed.
      if (!child->value.try_wait(&status, nullptr) || status) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  PoisonMutex::Guard guard(child->mutex);
  if (!guard.poisoned()) child->value.kill(nullptr);
}

}  // namespace ostrafen
