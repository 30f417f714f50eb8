// The command bridge: the page invokes named commands with JSON arguments
// and gets one answer, a JSON value or an error text.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace ostrafen {

class AppHandle;

struct CommandResult {
  bool ok = true;
  // Null when the command has no result. Ordered: records reach the page
  // with their keys in the order they were written.
  nlohmann::ordered_json value;
  std::string error;

  static CommandResult success(nlohmann::ordered_json v = nullptr) { return {true, std::move(v), {}}; }
  static CommandResult failure(std::string e) { return {false, nullptr, std::move(e)}; }
};

// Settles the page's pending call; called exactly once, on the main thread.
using Responder = std::function<void(const CommandResult&)>;

struct Invocation {
  std::string command;
  nlohmann::json args;  // the argument object as sent
  Responder respond;
};

// Refusal of a message that does not come from the application's own top frame.
inline constexpr const char* kNotMainFrame =
    "commands are only accepted from the application's main frame";

std::string command_not_found_text(const std::string& command);
std::string invalid_args_text(const std::string& command, const std::string& key,
                              const std::string& reason);
std::string not_allowed_text(const std::string& command);
std::string not_available_text(const std::string& command);

// Argument reading: the first argument that cannot be read sets `error`
// (the invalid-arguments text); later reads then do nothing.
class ArgReader {
 public:
  ArgReader(std::string command, const nlohmann::json& args);

  // A key that must hold a string.
  std::string required_string(const char* key);
  // An absent key or null gives no value; any other non-string is an error.
  std::optional<std::string> optional_string(const char* key);
  // A value read by a custom reader that returns false with a reason.
  const nlohmann::json* raw(const char* key, bool required);
  void fail(const char* key, const std::string& reason);

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::string command_;
  const nlohmann::json& args_;
  std::string error_;
};

// The fifteen application commands. Returns false (and leaves the answer
// alone) when the name is not one of them, compared byte for byte.
bool dispatch_command(AppHandle& app, Invocation inv);

// Whether `uri` is a page of the application itself (the embedded files,
// or in development builds the configured development address).
bool is_app_page_uri(const std::string& uri, const std::string& dev_url);

// One message posted by a page: {"cmd", "args", "token"} as JSON text. The
// call is answered through `respond` (possibly later, from the main loop).
void handle_page_message(AppHandle& app, const std::string& message, const std::string& page_uri,
                         const std::string& dev_url, const std::string& token,
                         Responder respond);

// The script that runs at document start in the top frame and defines the
// page's frozen window.__HOSTKIT_INTERNALS__ around the per-start token.
std::string bridge_page_script(const std::string& token);

// 128 random bits as 32 hex digits.
std::string make_bridge_token();

}  // namespace ostrafen
