// postwarden: the local mail API service of Ostrafen.
//
// Start-up runs on the main thread in a fixed order (configuration, log,
// store, routes, server). SIGINT and SIGTERM are blocked in every thread and
// taken by one signal thread, which stops the server gracefully; the main
// thread then writes the shutdown line and exits 0. Standard input carries
// the "sidecar shutdown" command.

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/lifecycle.h"
#include "app/route_groups.h"
#include "config/config.h"
#include "db/store.h"
#include "feature_flags.h"
#include "http/frame.h"
#include "http/service_endpoints.h"
#include "logging/logging.h"

namespace {

using namespace postwarden;

constexpr const char* kLogger = "main";
constexpr size_t kMaxStdinLine = 4096;

// A closed descriptor 0-2 would be handed to the store or a socket, and the
// stdin reader would then read from it.
void guard_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Shared between the main thread and the signal thread.
enum class Phase { Starting, Serving, Stopped };
std::mutex g_phase_mutex;
Phase g_phase = Phase::Starting;
http::Frame* g_frame = nullptr;
int g_stop_signal = 0;

void exit_hook() { app::log_shutdown("atexit"); }

void signal_thread() {
  sigset_t set = stop_signals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    http::Frame* frame = nullptr;
    {
      std::lock_guard lock(g_phase_mutex);
      if (g_stop_signal != 0 || g_phase == Phase::Stopped) continue;  // already stopping
      g_stop_signal = sig;
      if (g_phase == Phase::Serving) frame = g_frame;
    }
    if (frame) {
      // The main thread writes the line and exits once the server has stopped.
      frame->stop();
      continue;
    }
    // Before the server runs: the line and the exit follow at once. The main
    // thread is still starting, so end without running its static teardown.
    app::log_shutdown("signal:" + std::to_string(sig));
    exit_hook();
    std::_Exit(0);
  }
}

void stdin_loop() {
  std::string line;
  bool overlong = false;
  char buffer[1024];
  auto finish_line = [&] {
    std::string stripped;
    app::StdinCommand command = app::classify_stdin_line(line, &stripped);
    if (command != app::StdinCommand::Empty) {
      log::info(kLogger, "Sidecar stdin command received: " + stripped + " pid=" + std::to_string(::getpid()));
    }
    if (command == app::StdinCommand::Shutdown && !overlong) {
      log::warning(kLogger, "Sidecar shutting down via stdin command");
      ::kill(::getpid(), SIGINT);
    }
    line.clear();
    overlong = false;
  };
  for (;;) {
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n') {
        finish_line();
      } else if (line.size() < kMaxStdinLine) {
        line.push_back(buffer[i]);
      } else {
        overlong = true;  // the rest of this line is dropped
      }
    }
  }
  if (!line.empty()) finish_line();
  // The writer has gone; the service keeps serving until a signal.
  log::info(kLogger, "Sidecar stdin closed pid=" + std::to_string(::getpid()) + "; still serving");
}

}  // namespace

int main() {
#if defined(__GLIBC__)
  // One heap for every thread. With a heap per worker thread, each keeps the
  // most its thread ever held: resident memory rose by about a kilobyte per
  // sign-in for hundreds of them, with nothing live behind it. The service
  // serves one desktop; the threads' own caches keep allocation fast.
  ::mallopt(M_ARENA_MAX, 1);
#endif
  guard_standard_descriptors();
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t blocked = stop_signals();
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

  // Configuration: warnings are bare lines; a refusal ends the start.
  config::LoadResult loaded = config::load(config::process_inputs());
  for (const std::string& warning : loaded.warnings) log::warning("config", warning);
  if (!loaded.settings) {
    std::string text = loaded.refusal + "\n";
    (void)!::write(2, text.data(), text.size());
    return 1;
  }
  config::install(loaded);
  const config::Settings& settings = config::current();

  log::setup();
  std::error_code cwd_error;
  const std::string cwd = std::filesystem::current_path(cwd_error).string();
  log::info(kLogger, std::string("Ostrafen postwarden booting (build marker: ") + config::kBuildMarker +
                         ", pid=" + std::to_string(::getpid()) + ", cwd=" + cwd + ")");

  std::thread(signal_thread).detach();
  std::atexit(exit_hook);

  try {
    log::info(kLogger, app::oauth_summary_line());
  } catch (const std::exception& e) {
    log::warning(kLogger, std::string("OAuth env summary failed: ") + e.what());
  }

  try {
    db::init();
  } catch (const std::exception& e) {
    log::error(kLogger, std::string("Database init failed: ") + e.what());
    std::exit(1);
  }

  http::FrameOptions options;
  options.bind_host = settings.bind_host;
  options.port = settings.port;
  if (app::ScopeRecognizerFunction recognizer = app::scope_recognizer_hook()) {
    options.scope_error_recognizer = recognizer;
  }
  http::Frame frame(options);

  if (!app::mount_route_groups(frame.router())) std::exit(1);

  if (app::StartFunction start_push = app::operational_push_hook()) {
    try {
      start_push();
    } catch (...) {
      log::exception(kLogger, "Operational push to admin backend failed to start");
    }
  }

  http::ServiceInfo info;
  info.packaged = settings.packaged;
  info.runtime_env = settings.runtime_env;
  info.admin_backend_url = settings.admin_backend_url;
  info.mail_oauth_bridge_configured = !settings.mail_oauth_bridge_token.empty();
  info.env_sources = settings.env_sources;
  http::add_service_endpoints(frame, info);
  features::add_features_endpoint(frame);

  std::thread(stdin_loop).detach();

  std::string bind_error;
  if (!frame.bind(&bind_error)) {
    log::error("server", "Could not start the HTTP server: " + bind_error);
    std::exit(1);
  }
  {
    std::lock_guard lock(g_phase_mutex);
    if (g_stop_signal == 0) {
      g_phase = Phase::Serving;
      g_frame = &frame;
    }
  }
  log::info("server", "Serving on http://" + settings.bind_host + ":" + std::to_string(frame.port()));
  bool served = true;
  {
    bool stopping;
    {
      std::lock_guard lock(g_phase_mutex);
      stopping = g_stop_signal != 0;
    }
    if (!stopping) served = frame.run();
  }
  int sig;
  {
    std::lock_guard lock(g_phase_mutex);
    g_phase = Phase::Stopped;
    sig = g_stop_signal;
  }
  log::info("server", "Server stopped");
  if (sig != 0) {
    app::log_shutdown("signal:" + std::to_string(sig));
    std::exit(0);
  }
  std::exit(served ? 0 : 1);
}
