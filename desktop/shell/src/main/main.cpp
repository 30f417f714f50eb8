// Entry of the desktop program Ostrafen.
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "app_context.h"
#include "embedded_files.h"
#include "plugins/shell_plugins.h"
#include "runtime_wipe.h"
#include "shell_app.h"

namespace {

struct ContextJob {
  const ostrafen::EmbeddedFiles* files;
  std::optional<ostrafen::AppContext> context;
  std::string error;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = ostrafen::inner(job->files);
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown error";
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // A child that went away must not end the shell on its next write.
  signal(SIGPIPE, SIG_IGN);

  bool automation = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;

  static const ostrafen::EmbeddedFiles files(ostrafen::embedded_web_table());

  // The context is built on a thread of its own with an 8 MiB stack.
  ContextJob job{&files, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8388608);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::cerr << "[hostkit] failed to start the context thread: " << std::strerror(rc) << std::endl;
    return 1;
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::cerr << "[hostkit] application context failed during creation: " << job.error
              << std::endl;
    return 101;
  }

  // The wipe runs before the plugins open their databases, so that this
  // run's writes land in files that stay.
  if (ostrafen::should_wipe_packaged_runtime_state()) {
    std::cout << "[hostkit] OSTRAFEN_WIPE_RUNTIME_STATE_ON_BOOT is set; wiping persisted runtime state."
              << std::endl;
    ostrafen::wipe_packaged_runtime_state();
  } else {
    std::cout << "[hostkit] Preserving persisted runtime state on startup." << std::endl;
  }
  // The window's icons are made while the plugins and GTK start.
  std::optional<ostrafen::ShellApp> app;
  app.emplace(*job.context, ostrafen::ShellApp::Options{automation});
  app->prepare_main_window();
  {
    std::string error;
    if (!ostrafen::init_shell_plugins(*job.context, &error)) {
      std::cerr << "Error while running hostkit application: " << error << std::endl;
      return 1;
    }
  }

  // The service starts while GTK and the window do.
  app->start_service();

  // Wayland sessions run through XWayland: window numbers are X11 ids.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "Error while running hostkit application: cannot open the display" << std::endl;
    app->stop_service();
    return 1;
  }

  bool restart = false;
  {
    app->create_main_window();
    std::string error;
    if (!app->setup(&error)) {
      std::cerr << "Error while running hostkit application: " << error << std::endl;
      app->stop_service();
      return 1;
    }
    restart = app->run();
    app.reset();
  }

  if (restart) {
    std::cout.flush();
    execv("/proc/self/exe", argv);
    std::cerr << "[hostkit] restart failed: " << std::strerror(errno) << std::endl;
    return 1;
  }
  return 0;
}
