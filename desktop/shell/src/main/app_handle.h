// The application handle: what the shell's parts (commands, menu, log
// files, supervisor) may reach of the running application. An interface so
// that unit tests can hand in a fake without a window or a web view.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>
#include <string>

namespace ostrafen {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The window "main"; null before it exists and after it was destroyed.
  virtual GtkWindow* main_window() const = 0;
  // The web view inside "main"; null under the same conditions.
  virtual WebKitWebView* web_view() const = 0;

  // The installed application menu bar, or null while none is installed.
  virtual GtkMenuBar* menu_bar() const = 0;

  // Sends the event `name` with `payload` to every listener of the page,
  // keys in the payload's own order. Safe from any thread (other threads hop
  // to the main loop). Returns true on success; on failure fills `error`
  // with one sentence.
  virtual bool emit_event(const std::string& name, const nlohmann::ordered_json& payload,
                          std::string* error = nullptr) = 0;

  // Runs the menu-click hook for an item id (main thread). Menu items that
  // carry an application id call this on activation.
  virtual void menu_item_clicked(const std::string& id) = 0;

  // Raises the exit request; the main loop ends after the exit hook ran.
  virtual void request_exit() = 0;
  // Raises the exit request and starts the program again once the loop ended.
  virtual void request_restart() = 0;
};

}  // namespace ostrafen
