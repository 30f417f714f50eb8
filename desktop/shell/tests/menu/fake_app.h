// An application handle without the shell: records what the menu asks of it.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "app_handle.h"
#include "app_menu.h"

namespace menu_test {

class FakeApp : public ostrafen::AppHandle {
 public:
  struct Click {
    std::string id;
    bool checked_when_reported;  // check mark as the hook saw it
  };

  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkMenuBar* bar = nullptr;
  std::vector<Click> clicks;
  std::vector<nlohmann::json> events;  // payloads of "ostrafen:menu-action"
  std::vector<std::string> other_events;
  int exit_requests = 0;
  bool fail_emit = false;
  std::string hook_stderr;  // what the click hook wrote

  GtkWindow* main_window() const override { return window; }
  WebKitWebView* web_view() const override { return view; }
  GtkMenuBar* menu_bar() const override { return bar; }

  bool emit_event(const std::string& name, const nlohmann::ordered_json& payload,
                  std::string* error) override {
    if (fail_emit) {
      if (error) *error = "the web view is gone";
      return false;
    }
    if (name == "ostrafen:menu-action") events.push_back(payload);
    else other_events.push_back(name);
    return true;
  }

  // Same steps as the shell's click hook.
  void menu_item_clicked(const std::string& id) override {
    bool checked = false;
    if (bar) {
      GtkMenuItem* item = ostrafen::find_menu_item(bar, id);
      if (item && GTK_IS_CHECK_MENU_ITEM(item))
        checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
    }
    clicks.push_back({id, checked});
    if (!ostrafen::is_ostrafen_menu_action(id)) return;
    if (auto e = ostrafen::emit_menu_action(*this, id))
      hook_stderr += "[hostkit] Failed to emit menu action " + id + ": " + *e + "\n";
  }

  void request_exit() override { ++exit_requests; }
  void request_restart() override {}
};

}  // namespace menu_test
