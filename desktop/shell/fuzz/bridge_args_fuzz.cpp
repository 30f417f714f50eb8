// Page messages and command arguments as a page may post them: the message
// reader, the argument readers of the commands and the menu-state reader.
// Only commands that cannot act without a window are dispatched, so nothing
// outside the process is touched.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "app_handle.h"
#include "bridge.h"
#include "menu_state.h"

namespace {

using nlohmann::json;

class NoWindowApp : public ostrafen::AppHandle {
 public:
  GtkWindow* main_window() const override { return nullptr; }
  WebKitWebView* web_view() const override { return nullptr; }
  GtkMenuBar* menu_bar() const override { return nullptr; }
  bool emit_event(const std::string&, const nlohmann::ordered_json&, std::string*) override { return true; }
  void menu_item_clicked(const std::string&) override {}
  void request_exit() override { std::abort(); }
  void request_restart() override { std::abort(); }
};

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// Answered exactly once, and a failure always has a text.
struct Answers {
  int count = 0;
  void check(const ostrafen::CommandResult& r) {
    ++count;
    if (!r.ok && r.error.empty()) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static NoWindowApp app;
  const std::string text(reinterpret_cast<const char*>(data), size);

  // The message as posted, from the app's page but with a wrong token (and
  // without one) and from a foreign page: always refused, never dispatched.
  json value = json::parse(text, nullptr, false);
  const bool right_token = value.is_object() && value.contains("token") && value["token"] == kToken;
  for (const char* uri : {"ostrafen://localhost/", "https://elsewhere.example/"}) {
    // A message with the right token would run its command for real.
    if (right_token && uri[0] == 'o') continue;
    Answers answers;
    ostrafen::handle_page_message(app, text, uri, "", kToken, [&](const ostrafen::CommandResult& r) {
      answers.check(r);
      if (r.ok || r.error != ostrafen::kNotMainFrame) std::abort();
    });
    if (answers.count != 1) std::abort();
  }

  if (value.is_discarded()) return 0;

  // The menu state, as the value itself and as the "state" argument.
  ostrafen::DesktopMenuState state;
  std::string why;
  if (!ostrafen::read_desktop_menu_state(value, state, why) && why.empty()) std::abort();

  // The argument readers over the value as an argument object.
  ostrafen::ArgReader reader("log_message", value);
  (void)reader.required_string("message");
  (void)reader.optional_string("level");
  (void)reader.optional_string("source");
  (void)reader.raw("state", true);
  if (reader.failed() && reader.error().empty()) std::abort();

  // Commands that stop for want of a window, and names that are no command.
  const std::string name = value.is_object() && value.contains("cmd") && value["cmd"].is_string()
                               ? value["cmd"].get<std::string>()
                               : std::string("no_such_command");
  for (const std::string& cmd : {std::string("toggle_fullscreen"), std::string("capture_window_screenshot"),
                                 std::string("start_support_screen_recording"), name}) {
    if (cmd != "toggle_fullscreen" && cmd != "capture_window_screenshot" &&
        cmd != "start_support_screen_recording" && cmd != "no_such_command" &&
        cmd.rfind("zz_", 0) != 0)
      continue;
    Answers answers;
    json args = value.is_object() && value.contains("args") ? value["args"] : value;
    bool known = ostrafen::dispatch_command(
        app, ostrafen::Invocation{cmd, args, [&](const ostrafen::CommandResult& r) { answers.check(r); }});
    if (known != (answers.count == 1)) std::abort();
  }
  return 0;
}
