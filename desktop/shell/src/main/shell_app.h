// The running application: the window "main" with its web view, the exit
// request and restart, and the hooks of start-up.
#pragma once

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "app_context.h"
#include "app_handle.h"

namespace ostrafen {

enum class RunEvent { Ready, ExitRequested, Exit };

// Acts on the exit request only: stops what the shell started.
void handle_run_event(AppHandle& app, RunEvent event);

// Menu clicks: application ids become "ostrafen:menu-action" events.
void handle_menu_event(AppHandle& app, const std::string& id);

// Opens an http(s) address with the desktop's handler (xdg-open found
// through PATH, one argument, no shell). False with `error` when it could
// not be started.
bool open_with_system(const std::string& url, std::string* error);

// The window icons made from a PNG image: the sizes a desktop shows (16 to
// 256 pixels, never larger than the image), each a new reference. Empty when
// the bytes are not an image.
std::vector<GdkPixbuf*> window_icons_from_png(const std::string& png);

class ShellApp final : public AppHandle {
 public:
  struct Options {
    bool automation = false;  // driven by a WebDriver session
  };

  ShellApp(const AppContext& context, Options options);
  ~ShellApp() override;
  ShellApp(const ShellApp&) = delete;
  ShellApp& operator=(const ShellApp&) = delete;

  // Starts making what the window needs that can be made before GTK runs
  // (its icons), on a thread of its own.
  void prepare_main_window();
  // Starts the mail service, before the window: it is then ready when the
  // page first asks for it.
  void start_service();
  // Stops a service started here when the program ends before its window
  // ran (the service outlives a closed standard input).
  void stop_service();
  // Creates the window "main" and starts loading the page.
  void create_main_window();
  // The setup hook: menu, slots, service start. False with `error` is fatal.
  bool setup(std::string* error);
  // Runs the main loop until the exit; true when a restart was asked for.
  bool run();

  const AppContext& context() const { return context_; }
  const std::string& token() const { return token_; }

  // AppHandle
  GtkWindow* main_window() const override;
  WebKitWebView* web_view() const override;
  GtkMenuBar* menu_bar() const override;
  bool emit_event(const std::string& name, const nlohmann::ordered_json& payload,
                  std::string* error = nullptr) override;
  void menu_item_clicked(const std::string& id) override;
  void request_exit() override;
  void request_restart() override;

 private:
  friend struct ShellAppSignals;
  void raise_exit_request();
  void on_window_destroyed();
  static gboolean leave_for_restart(gpointer self);

  const AppContext& context_;
  Options options_;
  std::string token_;
  std::string page_url_;
  std::string dev_url_;
  std::future<std::vector<GdkPixbuf*>> icons_;
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkMenuBar* menu_bar_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::atomic<bool> view_alive_{false};
  std::atomic<bool> view_gone_{false};
  bool service_started_ = false;
  std::atomic<bool> exit_requested_{false};
  std::atomic<bool> restart_{false};
  bool loop_running_ = false;
  bool restart_leaving_ = false;
};

}  // namespace ostrafen
