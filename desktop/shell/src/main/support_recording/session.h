// The shared slot of the one running support recording, its session, and
// the locks around the recorder child and its standard input.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ostrafen {

// A mutex that stays poisoned once a holder left it through an exception:
// later users learn that the guarded value may be half-changed.
class PoisonMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonMutex& m) : m_(m), lock_(m.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) m_.poisoned_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool poisoned() const { return m_.poisoned_; }

   private:
    PoisonMutex& m_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };


 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // read and written under mutex_ only
};

// The recorder process. Reaping keeps its wait status; dropping the handle
// neither kills nor waits for the process.
class RecorderChild {
 public:
  explicit RecorderChild(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }

  // Without waiting: the raw wait status once the child has exited,
  // nothing while it runs; false with the system's error text on failure.
  bool try_wait(std::optional<int>* status, std::string* error);
  // Ends the process with SIGKILL unless it was reaped already.
  bool kill(std::string* error);

 private:
  pid_t pid_;
  std::optional<int> status_;
};

// The write end of the recorder's standard input; closed when dropped.
class RecorderStdin {
 public:
  explicit RecorderStdin(int fd) : fd_(fd) {}
  ~RecorderStdin();
  RecorderStdin(const RecorderStdin&) = delete;
  RecorderStdin& operator=(const RecorderStdin&) = delete;

  // Writes all bytes; false with the system's error text (a reader that has
  // gone gives the broken-pipe text, never the signal).
  bool write_all(const std::string& bytes, std::string* error);

 private:
  int fd_;
};

template <typename T>
struct Locked {
  PoisonMutex mutex;
  T value;
  explicit Locked(T v) : value(std::move(v)) {}
};

using SharedChild = std::shared_ptr<Locked<RecorderChild>>;
using SharedStdin = std::shared_ptr<Locked<std::unique_ptr<RecorderStdin>>>;

struct SupportRecordingSession {
  std::uint64_t started_at_ms = 0;  // the session's identity
  std::string output_path;
  SharedChild child;
  SharedStdin child_stdin;
};

struct SupportRecordingSlot {
  PoisonMutex mutex;
  std::optional<SupportRecordingSession> session;
};

using SharedSlot = std::shared_ptr<SupportRecordingSlot>;

// The slot registered by setup for the life of the application; null until
// then. Tests register and clear it themselves.
SharedSlot support_recording_slot();
void register_support_recording_slot();
void unregister_support_recording_slot_for_tests();

// Milliseconds since 1970 of the system clock; 0 before 1970.
std::uint64_t unix_millis_now();

// "exit status: N", "signal: N (NAME)" and " (core dumped)": the standard
// description of a raw wait status.
std::string wait_status_text(int raw_status);

// The exit request while a recording runs: writes "stop", lets the recorder
// finish its file for up to `grace_ms`, then ends it. The session stays.
void stop_support_recording_at_exit(int grace_ms = 5000);

}  // namespace ostrafen
