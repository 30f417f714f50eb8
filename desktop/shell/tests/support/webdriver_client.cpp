/*
 * Sends each WebDriver command as one HTTP request through libcurl and turns the answer into a
 * WebDriverReply. request() does the transport for the other methods. new_session() stores the id
 * that the script and click calls put in their paths, so it must succeed before them, and
 * delete_session() clears it. Each request has its own curl handle, so no connection state passes
 * from one to the next.
 */
#include "webdriver_client.h"

#include <curl/curl.h>

#include <mutex>

namespace ostrafen::testing {

using nlohmann::json;

namespace {

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// curl_global_init() must run before the first handle is made; call_once lets several clients be
// constructed without running it twice.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

json WebDriverReply::value() const {
  if (body.is_object() && body.contains("value")) return body["value"];
  return nullptr;
}

WebDriverClient::WebDriverClient(std::string base_url) : base_(std::move(base_url)) {
  init_curl_once();
}

WebDriverReply WebDriverClient::request(const std::string& method, const std::string& path,
                                        const json& body, long timeout_ms) const {
  WebDriverReply reply;
  CURL* curl = curl_easy_init();
  if (!curl) {
    reply.transport_error = "curl_easy_init failed";
    return reply;
  }
  std::string url = base_ + path;
  std::string payload = body.is_null() ? std::string() : body.dump();
  std::string response;
  struct curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Keeps requests to the loopback driver from going through a proxy named in the environment.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  if (method == "POST") {
    // A null body still sends an object, {}, on POST. curl keeps only the pointer, so payload must
    // outlive the call to curl_easy_perform().
    if (payload.empty()) payload = "{}";
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    reply.transport_error = curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    // Parses without throwing; an answer that is not JSON is kept as a string, so error texts can
    // show it.
    reply.body = json::parse(response, nullptr, false);
    if (reply.body.is_discarded()) reply.body = response;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

bool WebDriverClient::new_session(const json& capabilities, std::string* error) {
  WebDriverReply r =
      request("POST", "/session", json{{"capabilities", {{"alwaysMatch", capabilities}}}}, 60000);
  if (!r.ok()) {
    if (error)
      *error = r.transport_error.empty() ? r.body.dump() : r.transport_error;
    return false;
  }
  json v = r.value();
  if (!v.is_object() || !v.contains("sessionId")) {
    if (error) *error = "no session id in " + r.body.dump();
    return false;
  }
  session_ = v["sessionId"].get<std::string>();
  return true;
}

// The id is forgotten even when the request fails, so a second call does nothing and returns true.
bool WebDriverClient::delete_session() {
  if (session_.empty()) return true;
  WebDriverReply r = request("DELETE", "/session/" + session_, nullptr, 15000);
  session_.clear();
  return r.ok() || r.status == 404;
}

WebDriverReply WebDriverClient::execute_sync(const std::string& script, const json& args) const {
  return request("POST", "/session/" + session_ + "/execute/sync",
                 json{{"script", script}, {"args", args}});
}

WebDriverReply WebDriverClient::execute_async(const std::string& script, const json& args) const {
  return request("POST", "/session/" + session_ + "/execute/async",
                 json{{"script", script}, {"args", args}});
}

WebDriverReply WebDriverClient::click(const std::string& css) const {
  WebDriverReply found = request("POST", "/session/" + session_ + "/element",
                                 json{{"using", "css selector"}, {"value", css}});
  if (!found.ok()) return found;
  json v = found.value();
  if (!v.is_object() || v.empty()) return found;
  // The reply's value is an object whose one member maps a fixed WebDriver key to the element id,
  // so the first member is taken without naming the key.
  std::string id = v.begin().value().get<std::string>();
  return request("POST", "/session/" + session_ + "/element/" + id + "/click", json::object());
}

}  // namespace ostrafen::testing
