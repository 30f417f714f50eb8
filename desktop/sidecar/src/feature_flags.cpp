/*
 * Builds the JSON reply of the features endpoint from two sources: flags held in this process and
 * a status object fetched afresh for each request. The sign-in entries combine both, so either
 * side can turn them off. A fetch that yields nothing or throws still produces a full reply.
 */
#include "feature_flags.h"

#include "admin_backend_client.h"
#include "app/route_groups.h"
#include "http/service_endpoints.h"
#include "microsoft_graph_mail_service/client.h"

namespace postwarden::features {
namespace {

// A missing key, a non-object status and a non-boolean value all count as false; so does the
// string "true".
bool is_true(const std::optional<Json>& status, const char* key) {
  if (!status || !status->is_object()) return false;
  auto it = status->find(key);
  return it != status->end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// With Gmail present and a status of {"bridge_configured": true}, gmail_integration is true but
// gmail_oauth_configured stays false until the status also has "gmail": true.
Json feature_flags(const std::optional<Json>& status) {
  const app::RouteGroupFlags& flags = app::route_group_flags();
  const bool gmail = flags.gmail.load();
  const bool graph_available = graph::MicrosoftGraphMailService::is_available();
  const bool bridge = is_true(status, "bridge_configured");
  return Json{
      {"email_integration", true},
      {"gmail_integration", gmail},
      {"gmail_oauth_configured", gmail && bridge && is_true(status, "gmail")},
      {"microsoft_graph_integration", graph_available},
      {"outlook_oauth_configured", graph_available && bridge && is_true(status, "microsoft")},
      {"attachments_integration", flags.attachments.load()},
      {"contacts_integration", flags.contacts.load()},
      {"imap_integration", true},
      {"supported_providers", {"gmail", "outlook", "yahoo", "apple_mail", "icloud", "proton", "other"}},
      {"version", std::string(http::kApiVersion)},
  };
}

void add_features_endpoint(http::Frame& frame, StatusFetcher fetch) {
  if (!fetch) fetch = [] { return admin_backend::client().fetch_mail_oauth_status(); };
  frame.router().group("/api").get("/features", [fetch](const http::server::Request&) {
    std::optional<Json> status;
    try {
      status = fetch();
    } catch (...) {
      status.reset();  // the probe never throws; a stand-in might
    }
    return http::server::Response::json(feature_flags(status));
  });
}

}  // namespace postwarden::features
