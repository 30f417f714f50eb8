// ostrafen_screen_recorder <output.mp4> <window-id>
// Records one X11 window until a line (or the end of input, or SIGTERM)
// arrives on standard input, reporting progress as JSON lines on stdout.

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <future>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "capture_pipeline.h"
#include "recorder_entry.h"
#include "recording_session.h"
#include "status_event.h"

using namespace recorder;

namespace {

// Exits without running destructors: the capture threads may still be busy
// and must not see their objects torn down under them.
[[noreturn]] void endProcess(int code) { ::_exit(code); }

[[noreturn]] void endWithFailure(OstrafenScreenRecorder& recorder, const OutputLocation& output,
                                 const RecorderFailure& failure) {
  if (recorder.claimTerminalEvent()) {
    emitEvent(SupportRecordingEvent{"error", output.path, output.fileName, failure.description()});
  }
  endProcess(1);
}

// Blocks until the first line or the end of standard input, or SIGTERM.
void waitForStopRequest(int signalFd) {
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signalFd, POLLIN, 0}};
  char buffer[256];
  for (;;) {
    int ready = ::poll(fds, signalFd >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (signalFd >= 0 && (fds[1].revents & POLLIN)) return;
    if (fds[0].revents & POLLNVAL) return;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // end of input or an unreadable input: stop
      for (ssize_t i = 0; i < n; ++i)
        if (buffer[i] == '\n') return;
    }
  }
}

template <typename Operation>
std::optional<RecorderFailure> awaitOffMainThread(Operation operation) {
  return std::async(std::launch::async, operation).get();
}

}  // namespace

int main(int argc, char** argv) {
  // SIGTERM counts as the stop line; it is blocked in every thread and taken
  // by the main thread only once the recording has started.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A reader that has gone must not kill the recording half-written.
  std::signal(SIGPIPE, SIG_IGN);
  initXlibThreads();
  installNonFatalXErrorHandler();

  std::vector<std::string> args(argv, argv + argc);
  std::error_code cwdError;
  std::string workingFolder = std::filesystem::current_path(cwdError).string();

  auto checked = checkCommandLine(args, workingFolder, x11DisplayOpens);
  if (auto* event = std::get_if<SupportRecordingEvent>(&checked)) {
    emitEvent(*event);
    endProcess(1);
  }
  const RecordingRequest request = std::get<RecordingRequest>(std::move(checked));

  ensureGstInitialized();
  OstrafenScreenRecorder recorder(request.windowID, request.output.path, request.output.fileName);

  if (auto failure = awaitOffMainThread([&] { return recorder.start(); })) {
    endWithFailure(recorder, request.output, *failure);
  }

  const int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
  waitForStopRequest(signalFd);

  if (auto failure = awaitOffMainThread([&] { return recorder.stop(); })) {
    endWithFailure(recorder, request.output, *failure);
  }
  endProcess(0);
}
