/*
 * Relays the interface's client-sync calls to the admin backend. Profile and activity bodies are
 * read into declared fields, checked for length and matched to a caller before they are sent on;
 * the access and support routes only require that a credential header is present. All routes share
 * forward(), which makes the outbound call, and answer(), which turns the backend's reply into
 * ours. A backend that cannot be reached becomes a 502, while its own error statuses are passed
 * through.
 */
#include "routers/client_sync.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/route_groups.h"
#include "config/config.h"
#include "http/validation.h"
#include "logging/logging.h"
#include "routers/correspondent_filter.h"
#include "session_tokens.h"
// After every header that names the frame's Request and Response.
#include "http_client/http_client.h"

namespace postwarden::routers {
namespace {

using http::HttpError;
using http::server::Request;
using http::server::Response;
using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

constexpr const char* kLogger = "routers.client_sync";
constexpr const char* kUnreachable =
    "Admin backend unreachable. Set OSTRAFEN_ADMIN_BACKEND_URL and ensure it is running.";
constexpr std::size_t kDetailLimit = 800;

// Guards g_token_override, which set_client_sync_token_for_tests() may change while a request
// reads it.
std::mutex g_token_mutex;
std::optional<std::string> g_token_override;

// The lambda takes an unsigned char because std::isspace is undefined for negative values, which
// bytes above 127 are where char is signed.
std::string strip(std::string_view text) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// An override wins even when it is empty, so a test can switch the sync token off although the
// environment sets one. An unset variable and a blank one both give an empty string, which
// resolve_actor_email() treats as "no sync token".
std::string configured_sync_token() {
  {
    std::lock_guard lock(g_token_mutex);
    if (g_token_override) return strip(*g_token_override);
  }
  const char* value = std::getenv("CLIENT_SYNC_TOKEN");
  return value ? strip(value) : std::string();
}

// CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must match first. Its
// running time does not depend on where the contents differ.
bool equal_in_constant_time(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. "é" is C3 A9: C3 is counted,
  // A9 is not, which makes one character.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Cuts only in front of a byte that starts a character, so no UTF-8 sequence is split. With limit
// 2, "aéb" counts "a" and "é", then finds n equal to 2 at "b" and returns the first three bytes.
// Text within the limit comes back whole.
std::string first_code_points(std::string_view text, std::size_t limit) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && n++ == limit) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

// --- Records ------------------------------------------------------------------------

void check_length(http::ObjectReader& r, std::string_view key, const std::optional<std::string>& value,
                  std::size_t min_len, std::size_t max_len) {
  if (!value) return;
  const std::size_t n = code_points(*value);
  if (n < min_len) {
    r.issues().add("string_too_short", r.loc(key),
                   "String should have at least " + std::to_string(min_len) +
                       (min_len == 1 ? " character" : " characters"),
                   *value);
  } else if (n > max_len) {
    r.issues().add("string_too_long", r.loc(key), "String should have at most " + std::to_string(max_len) + " characters",
                   *value);
  }
}

// An absent object is sent as {} rather than null, so these keys hold an object either way.
Ordered object_or_empty(const std::optional<Json>& value) {
  return value ? Ordered(*value) : Ordered::object();
}

Ordered text_or_null(const std::optional<std::string>& value) { return value ? Ordered(*value) : Ordered(nullptr); }

// One activity event, held as the exact JSON that will be forwarded. Fields not read here are not
// passed on.
struct ActivityItem {
  Ordered record;
  static ActivityItem read(http::ObjectReader& r) {
    std::string event_type = r.text("eventType");
    // The length check runs only on a real string. Otherwise a missing or wrongly typed eventType
    // would also be reported as too short.
    if (r.object().contains("eventType") && r.object()["eventType"].is_string())
      check_length(r, "eventType", event_type, 1, 128);
    ActivityItem item;
    item.record["eventType"] = event_type;
    item.record["payload"] = object_or_empty(r.opt_object("payload"));
    return item;
  }
};

// user_email is kept beside the record because the caller check needs it separately from the JSON
// that goes out.
struct ActivityPayload {
  std::optional<std::string> user_email;
  Ordered record;
  static ActivityPayload read(http::ObjectReader& r) {
    ActivityPayload p;
    p.user_email = r.opt_text("userEmail");
    const std::optional<std::string> platform = r.opt_text("platform");
    // A missing list is forwarded as an empty array, not left out.
    const std::vector<ActivityItem> events = r.opt_list<ActivityItem>("events").value_or(std::vector<ActivityItem>{});
    p.record["userEmail"] = text_or_null(p.user_email);
    p.record["platform"] = text_or_null(platform);
    p.record["events"] = Ordered::array();
    for (const ActivityItem& e : events) p.record["events"].push_back(e.record);
    return p;
  }
};

// The forwarded profile has a fixed shape: absent texts become null, absent objects become {}, and
// platform falls back to "desktop". A minimum length of 0 lets empty strings through, so only the
// upper limits apply.
struct ProfilePayload {
  std::optional<std::string> user_email;
  Ordered record;
  static ProfilePayload read(http::ObjectReader& r) {
    ProfilePayload p;
    p.user_email = r.opt_text("userEmail");
    const std::string platform = r.text_or("platform", "desktop");
    check_length(r, "platform", platform, 0, 32);
    const std::optional<std::string> provider = r.opt_text("provider");
    check_length(r, "provider", provider, 0, 64);
    const std::optional<std::string> app_version = r.opt_text("appVersion");
    check_length(r, "appVersion", app_version, 0, 64);
    p.record["userEmail"] = text_or_null(p.user_email);
    p.record["platform"] = platform;
    p.record["provider"] = text_or_null(provider);
    p.record["appVersion"] = text_or_null(app_version);
    for (const char* key : {"demographics", "location", "client", "mail", "settings", "extra"})
      p.record[key] = object_or_empty(r.opt_object(key));
    return p;
  }
};

// --- Caller checks --------------------------------------------------------------------

// Whose record this is: the session token's address, else the body's address
// with the shared sync token. The result only decides whether to forward.
std::string resolve_actor_email(const Request& req, const std::optional<std::string>& body_email) {
  // Trimmed and lowercased exactly like the session's address below, so case or stray blanks
  // cannot cause a mismatch.
  const std::string claimed = lower_text(strip(body_email.value_or("")));
  const std::string authorization = req.header("Authorization");
  static constexpr std::string_view kBearer = "Bearer ";
  // The prefix match is case-sensitive and includes the space. A header shorter than the prefix
  // simply compares unequal.
  if (authorization.compare(0, kBearer.size(), kBearer) == 0) {
    const std::string token = strip(std::string_view(authorization).substr(kBearer.size()));
    // A token that does not verify, or that names no address, is not an error yet: control drops
    // to the sync token check, and the 401 comes only if that fails as well.
    if (auto claims = session_tokens::verify_token(token)) {
      const std::string session_email = lower_text(strip(claims->user_email));
      if (!session_email.empty()) {
        // The body may leave the address out, but if it gives one it has to be the session's own.
        if (!claimed.empty() && claimed != session_email) throw HttpError(403, "Email does not match session.");
        return session_email;
      }
    }
  }
  const std::string sync_token = configured_sync_token();
  // The empty test comes first: without it, an unset token would compare equal to an empty header.
  if (!sync_token.empty() && req.has_header("X-Client-Sync-Token") &&
      equal_in_constant_time(strip(req.header("X-Client-Sync-Token")), sync_token)) {
    // The shared token says nothing about who is calling, so the address has to come from the
    // body.
    if (claimed.empty()) throw HttpError(400, "userEmail required when using sync token.");
    return claimed;
  }
  throw HttpError(401, "Provide Authorization: Bearer <JWT> or X-Client-Sync-Token with CLIENT_SYNC_TOKEN configured.");
}

// Looks only at whether either header has a value. Its content is not examined here; forward()
// hands it on to the backend.
void require_header_present(const Request& req) {
  if (req.header("Authorization").empty() && req.header("X-Client-Sync-Token").empty())
    throw HttpError(401, "Authorization required.");
}

// --- Forwarding ---------------------------------------------------------------------------

struct Forwarded {
  bool reached = false;
  std::string error;
  long status = 0;
  std::string body;
};

Forwarded forward(const Request& req, const std::string& method, const std::string& path,
                  const std::optional<std::string>& body) {
  http::outbound::Request out;
  out.method = method;
  std::string base = strip(config::current().admin_backend_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  out.url = base + path;
  out.timeout_s = 30;
  // Redirects are not followed, so the caller's credential headers go to the configured backend
  // only.
  out.follow_redirects = false;
  out.tls = http::outbound::TlsCheck::AdminSetting;
  out.headers.emplace_back("Content-Type", "application/json");
  // Of the caller's headers only these two are copied, and each only if it was sent.
  if (req.has_header("Authorization")) out.headers.emplace_back("Authorization", req.header("Authorization"));
  if (req.has_header("X-Client-Sync-Token"))
    out.headers.emplace_back("X-Client-Sync-Token", req.header("X-Client-Sync-Token"));
  if (body) out.body = *body;
  http::outbound::Result result = http::outbound::perform(out);
  Forwarded f;
  if (!result.ok()) {
    f.error = result.error;
    return f;
  }
  f.reached = true;
  f.status = result.response.status;
  f.body = std::move(result.response.body);
  return f;
}

Response answer(const Forwarded& f, const Json& non_json_reply) {
  // Backend errors keep their status, and the start of their body becomes the error detail, at
  // most 800 characters.
  if (f.status >= 400) throw HttpError(static_cast<int>(f.status), first_code_points(f.body, kDetailLimit));
  // With exceptions turned off, bad JSON gives a discarded value. An empty body counts as bad JSON
  // too, so it also ends in the caller's substitute reply.
  Json parsed = Json::parse(f.body, nullptr, false);
  if (parsed.is_discarded()) return Response::json(non_json_reply);
  return Response::json(parsed);
}

// The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw and lose
// the whole record over one bad byte.
std::string dump(const Ordered& record) { return record.dump(-1, ' ', false, Ordered::error_handler_t::replace); }

Response post_record(const Request& req, const char* path, const Ordered& record, const char* failure_line,
                     const Json& non_json_reply) {
  Forwarded f = forward(req, "POST", path, dump(record));
  if (!f.reached) {
    // The transport error goes to the log only. The client gets the fixed text that tells the user
    // which setting to check.
    log::warning(kLogger, std::string(failure_line) + f.error);
    throw HttpError(502, kUnreachable);
  }
  return answer(f, non_json_reply);
}

Response forward_admin_request(const Request& req, const std::string& method, const std::string& path,
                               const std::optional<std::string>& body) {
  Forwarded f = forward(req, method, path, body);
  if (!f.reached) {
    log::warning(kLogger, "client-sync forward failed for " + method + " " + path + ": " + f.error);
    throw HttpError(502, kUnreachable);
  }
  return answer(f, Json{{"ok", true}});
}

void mount(http::RouteGroup& api) {
  http::RouteGroup g = api.group("/client-sync");

  g.post("/profile", [](const Request& req) {
    auto body = http::read_body<ProfilePayload>(req);
    // Called for its exceptions alone: a caller without a matching identity is stopped here,
    // before anything is forwarded.
    resolve_actor_email(req, body.user_email);
    // Forwarded as the interface sent it, reduced to the declared fields.
    return post_record(req, "/api/client-sync/profile", body.record, "client-sync profile forward failed: ",
                       Json{{"ok", true}});
  });

  g.post("/activity", [](const Request& req) {
    auto body = http::read_body<ActivityPayload>(req);
    resolve_actor_email(req, body.user_email);
    return post_record(req, "/api/client-sync/activity", body.record, "client-sync activity forward failed: ",
                       Json{{"ok", true}, {"inserted", 0}});
  });

  g.get("/access", [](const Request& req) {
    require_header_present(req);
    return forward_admin_request(req, "GET", "/api/client-sync/access", std::nullopt);
  });

  g.get("/support/features", [](const Request& req) {
    require_header_present(req);
    return forward_admin_request(req, "GET", "/api/client-sync/support/features", std::nullopt);
  });

  g.post("/support/features", [](const Request& req) {
    Json body = http::json_body(req);
    require_header_present(req);
    return forward_admin_request(req, "POST", "/api/client-sync/support/features", http::dump_json(body));
  });

  g.post("/support/features/{feature_id}/vote", [](const Request& req) {
    http::Params path = http::Params::path(req);
    // The id is parsed and then written out again as a number, so the outgoing path contains an
    // integer and not raw text from the URL.
    const std::int64_t feature_id = path.required_integer("feature_id");
    path.finish();
    Json body = http::json_body(req);
    require_header_present(req);
    return forward_admin_request(req, "POST", "/api/client-sync/support/features/" + std::to_string(feature_id) + "/vote",
                                 http::dump_json(body));
  });
}

}  // namespace

void mount_client_sync_routes(http::RouteGroup& api) { mount(api); }

// Passing std::nullopt removes the override, and configured_sync_token() goes back to the
// environment variable.
void set_client_sync_token_for_tests(std::optional<std::string> token) {
  std::lock_guard lock(g_token_mutex);
  g_token_override = std::move(token);
}

}  // namespace postwarden::routers

POSTWARDEN_ROUTE_GROUP(ClientSync, postwarden::routers::mount_client_sync_routes);
