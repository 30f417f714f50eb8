// An application handle without window or web view, recording what the
// shell asked of it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app_handle.h"

namespace ostrafen::testing {

class FakeApp : public AppHandle {
 public:
  GtkWindow* main_window() const override { return nullptr; }
  WebKitWebView* web_view() const override { return nullptr; }
  GtkMenuBar* menu_bar() const override { return nullptr; }
  bool emit_event(const std::string& name, const nlohmann::ordered_json& payload,
                  std::string* error) override {
    if (view_gone) {
      if (error) *error = "the web view is gone";
      return false;
    }
    events.emplace_back(name, payload);
    return true;
  }
  void menu_item_clicked(const std::string& id) override { clicks.push_back(id); }
  void request_exit() override { ++exit_requests; }
  void request_restart() override { ++restart_requests; }

  bool view_gone = false;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<std::string> clicks;
  int exit_requests = 0;
  int restart_requests = 0;
};

// A temporary folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/ostrafen-shell-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    int ignored = system(cmd.c_str());
    (void)ignored;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace ostrafen::testing
