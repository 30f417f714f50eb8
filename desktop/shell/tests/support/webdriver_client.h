// A small W3C WebDriver client over libcurl, for driving the real program
// through WebKitWebDriver.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace ostrafen::testing {

struct WebDriverReply {
  long status = 0;  // HTTP status; 0 when the driver could not be reached
  nlohmann::json body;
  std::string transport_error;
  bool ok() const { return status >= 200 && status < 300; }
  // The "value" member of the reply body (null when absent).
  nlohmann::json value() const;
};

class WebDriverClient {
 public:
  explicit WebDriverClient(std::string base_url);  // http://127.0.0.1:<port>

  WebDriverReply request(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr, long timeout_ms = 60000) const;

  // Creates a session; false with `error` set on failure.
  bool new_session(const nlohmann::json& capabilities, std::string* error);
  // Ends the session; a 404 (the window closed already) counts as success.
  bool delete_session();

  WebDriverReply execute_sync(const std::string& script,
                              const nlohmann::json& args = nlohmann::json::array()) const;
  WebDriverReply execute_async(const std::string& script,
                               const nlohmann::json& args = nlohmann::json::array()) const;

  // Finds one element by CSS selector and clicks it.
  WebDriverReply click(const std::string& css) const;

  const std::string& session_id() const { return session_; }
  bool has_session() const { return !session_.empty(); }

 private:
  std::string base_;
  std::string session_;
};

}  // namespace ostrafen::testing
