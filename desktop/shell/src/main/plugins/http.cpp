// HTTP requests of the page within the URL scopes of its grants. Each
// address, redirects included, is checked in its parsed form (scheme, host,
// port, path) before any connection is made.
#include <curl/curl.h>

#include <map>
#include <mutex>

#include "bridge.h"
#include "shell_plugins.h"

namespace ostrafen {

using nlohmann::json;

namespace {

// One request from "fetch" to "fetch_read_body". The first fields come from the page, the later
// ones are filled by perform(). The whole response body is kept in memory until it is read or the
// request is cancelled.
struct Request {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool has_body = false;
  // Zero or less means not set; perform() then uses 30000 ms.
  long connect_timeout_ms = 0;
  long max_redirects = 20;
  // After fetch_send:
  bool sent = false;
  long status = 0;
  // The address that gave the final answer, which differs from url after a redirect.
  std::string final_url;
  std::vector<std::pair<std::string, std::string>> response_headers;
  std::string response_body;
};

// Guards g_requests and g_next_rid. It is not held during a transfer, so other requests can be
// made, read or cancelled meanwhile.
std::mutex g_mutex;
std::map<long long, Request> g_requests;
long long g_next_rid = 1;

// scheme://host[:port]/path?query of a URL, without user information;
// nothing when the text is not an absolute http(s) URL.
std::optional<std::string> canonical_url(const std::string& url) {
  CURLU* u = curl_url();
  std::optional<std::string> out;
  // With flags 0 libcurl does not guess a scheme, so text without one is refused here.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr, *path = nullptr, *query = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PORT, &port, 0);
    curl_url_get(u, CURLUPART_PATH, &path, 0);
    curl_url_get(u, CURLUPART_QUERY, &query, 0);
    std::string s = scheme ? scheme : "";
    if ((s == "http" || s == "https") && host) {
      std::string c = s + "://" + host;
      // The port appears only if the URL spells it out, since flags 0 adds no default: an https
      // address without a port stays without ":443". Scope patterns are compared with this form.
      // User information and fragment are not fetched and so drop out.
      if (port) c += std::string(":") + port;
      c += path ? path : "/";
      if (query) c += std::string("?") + query;
      out = c;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_free(path);
    curl_free(query);
  }
  curl_url_cleanup(u);
  return out;
}

// libcurl calls this repeatedly with pieces of the body. Returning anything but the size received
// would abort the transfer.
std::size_t on_body(char* p, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

// Called once for each header line, status lines and the closing blank line included. It collects
// name and value pairs in order; a repeated name such as Set-Cookie stays as separate entries.
std::size_t on_header(char* p, std::size_t size, std::size_t n, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string line(p, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();  // a new response (after a redirect or 100-continue)
    return size * n;
  }
  auto colon = line.find(':');
  // Skips the blank line that ends the headers.
  if (colon == std::string::npos) return size * n;
  std::string name = line.substr(0, colon);
  // Only the first colon separates, so "X: 10:30" gives the value "10:30".
  std::string value = line.substr(colon + 1);
  auto trim = [](std::string& s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    s.erase(0, i);
  };
  trim(name);
  trim(value);
  headers->emplace_back(name, value);
  return size * n;
}

// Sends the request and follows redirects itself, with a new handle and a new scope check for each
// hop. On success the answer is in req; on false, error holds the text for the page. It blocks
// until done, so http_command runs it beside the main loop.
bool perform(Request& req, const std::vector<GrantScope>& scopes, std::string& error) {
  std::string url = req.url;
  // A redirect may change the address, the method and whether a body is sent, so these are working
  // copies and req keeps what the page asked for.
  std::string method = req.method;
  bool has_body = req.has_body;
  // hop counts the redirects followed so far. With max_redirects at 20, hops 0 to 19 may go on and
  // the answer at hop 20 is returned as it is, even if it is another redirect. With 0, the first
  // redirect response goes back to the page.
  for (long hop = 0;; ++hop) {
    auto canon = canonical_url(url);
    if (!canon || !plugin_support::scope_allows(scopes, "url", *canon, false)) {
      error = "url not allowed on the configured scope: " + url;
      return false;
    }
    CURL* curl = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& [k, v] : req.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
    // Clears what an earlier hop left behind, because the callbacks only append.
    req.response_body.clear();
    req.response_headers.clear();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // If libcurl followed redirects by itself, it would connect to the next address before the
    // scopes were asked.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for timeouts, which do not mix with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // CURLOPT_CUSTOMREQUEST changes only the method word; without NOBODY libcurl would wait for a
    // body that a HEAD answer does not have.
    if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    if (has_body) {
      // libcurl keeps only the pointer, so req.body must stay unchanged until the transfer ends.
      // The explicit size lets the body contain zero bytes.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, req.connect_timeout_ms > 0 ? req.connect_timeout_ms : 30000L);
    // Two minutes for each hop, not for the whole chain.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 120000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &req.response_body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &req.response_headers);
    CURLcode rc = curl_easy_perform(curl);
    char* redirect = nullptr;
    long status = 0;
    if (rc == CURLE_OK) {
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect);
    }
    // The redirect text belongs to the handle, so it is copied before curl_easy_cleanup frees it.
    // libcurl has already made it absolute.
    std::string next = redirect ? redirect : "";
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) {
      error = std::string("error sending request for url (") + url + "): " + curl_easy_strerror(rc);
      return false;
    }
    // A 3xx answer without a target, such as 304, is a final answer.
    if (status >= 300 && status < 400 && !next.empty() && hop < req.max_redirects) {
      // 303 always turns into a GET without body, 301 and 302 only for a POST. Other codes, such
      // as 307 and 308, repeat the method and body.
      if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
        method = "GET";
        has_body = false;
      }
      url = next;
      continue;
    }
    req.status = status;
    req.final_url = url;
    return true;
  }
}

// Chosen from the number, because on_header discards the server's own status line. Other codes
// give an empty text, while the page still receives the number.
std::string reason_phrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

// The page calls "fetch" to store a request and get its id, "fetch_send" to perform it and get
// status and headers, then "fetch_read_body" for the body. "fetch_cancel" can drop the request at
// any point between.
CommandResult http_command(AppHandle&, const PluginCall& call) {
  const std::string key = "plugin:http|" + call.command;
  const std::string& c = call.command;
  ArgReader r(key, call.args);
  if (c == "fetch") {
    const json* cfg = r.raw("clientConfig", true);
    if (cfg && (!cfg->is_object() || !cfg->contains("url") || !(*cfg)["url"].is_string()))
      r.fail("clientConfig", "expected an object with a url");
    if (r.failed()) return CommandResult::failure(r.error());
    Request req;
    req.url = (*cfg)["url"].get<std::string>();
    req.method = cfg->value("method", "GET");
    auto canon = canonical_url(req.url);
    // Refused here, before a request exists.
    if (!canon || !plugin_support::scope_allows(call.scopes, "url", *canon, false))
      return CommandResult::failure("url not allowed on the configured scope: " + req.url);
    // Pairs that are not two strings are skipped without an error.
    if (auto h = cfg->find("headers"); h != cfg->end() && h->is_array())
      for (const auto& pair : *h)
        if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
          req.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    if (auto d = cfg->find("data"); d != cfg->end() && !d->is_null()) {
      if (!plugin_support::json_bytes(*d, req.body))
        return CommandResult::failure(invalid_args_text(key, "clientConfig", "data must be bytes"));
      // Kept apart from body so that an empty body is still sent as a body.
      req.has_body = true;
    }
    if (auto t = cfg->find("connectTimeout"); t != cfg->end() && t->is_number())
      req.connect_timeout_ms = t->get<long>();
    if (auto m = cfg->find("maxRedirections"); m != cfg->end() && m->is_number())
      req.max_redirects = m->get<long>();
    std::lock_guard<std::mutex> lock(g_mutex);
    long long rid = g_next_rid++;
    g_requests[rid] = std::move(req);
    return CommandResult::success(rid);
  }
  const json* rid_value = r.raw("rid", true);
  if (rid_value && !rid_value->is_number_integer() && !rid_value->is_number_unsigned())
    r.fail("rid", "expected a number");
  if (r.failed()) return CommandResult::failure(r.error());
  long long rid = rid_value->get<long long>();
  Request req;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_requests.find(rid);
    if (it == g_requests.end()) {
      // The request may already be read or cancelled, so cancelling it again counts as success.
      if (c == "fetch_cancel") return CommandResult::success();
      return CommandResult::failure("resource id " + std::to_string(rid) + " is invalid");
    }
    if (c == "fetch_cancel") {
      g_requests.erase(it);
      return CommandResult::success();
    }
    // Works on a copy, so the lock can be released before the transfer.
    req = it->second;
    // The body can be read once: the entry goes away here, and a second read finds an invalid id.
    if (c == "fetch_read_body") g_requests.erase(it);
  }
  if (c == "fetch_send") {
    std::string error;
    bool sent_ok = false;
    // The lambda refers to local variables and its results are used on the next line, so this call
    // must not return before perform() has finished.
    plugin_support::run_beside_main_loop([&] { sent_ok = perform(req, call.scopes, error); });
    if (!sent_ok) {
      std::lock_guard<std::mutex> lock(g_mutex);
      // A failed send ends the request, and its id is no longer valid.
      g_requests.erase(rid);
      return CommandResult::failure(error);
    }
    json headers = json::array();
    for (const auto& [k, v] : req.response_headers) headers.push_back(json::array({k, v}));
    json out = {{"status", req.status},
                {"statusText", reason_phrase(req.status)},
                {"url", req.final_url},
                {"headers", headers},
                {"rid", rid}};
    req.sent = true;
    std::lock_guard<std::mutex> lock(g_mutex);
    // The page may have cancelled during the transfer. Storing without this test would bring the
    // entry back, with its body in memory.
    if (g_requests.count(rid)) g_requests[rid] = std::move(req);
    return CommandResult::success(out);
  }
  if (c == "fetch_read_body") {
    if (!req.sent) return CommandResult::failure("the request was not sent");
    return CommandResult::success(plugin_support::bytes_json(req.response_body));
  }
  return CommandResult::failure(not_available_text(key));
}

}  // namespace

void register_http_plugin(const AppContext&) {
  // libcurl's global setup has to come before its other calls, so it is done at registration,
  // ahead of the first request.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  register_plugin("http", http_command);
}

}  // namespace ostrafen
