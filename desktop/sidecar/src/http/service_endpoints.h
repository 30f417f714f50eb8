// The endpoints that need no session: /api/health, /api/connect and
// /api/sidecar-id (the desktop program and web interface identify the
// service by the last one).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/frame.h"

namespace postwarden::config {
struct Settings;
}

namespace postwarden::http::inline server {

inline constexpr std::string_view kServiceName = "ostrafen-sidecar";
inline constexpr std::string_view kBuildMarker = "2026-03-28-prod-bootstrap-fix-v2";
inline constexpr std::string_view kApiVersion = "2.0.0";

// What /api/sidecar-id reports besides port and pid (taken from the settings).
struct ServiceInfo {
  bool packaged = false;
  std::string runtime_env = "development";  // see runtime_env_from()
  std::string admin_backend_url;
  bool mail_oauth_bridge_configured = false;
  std::vector<std::string> env_sources;
};

// OSTRAFEN_ENV stripped and lower-cased; "development" when unset or blank.
std::string runtime_env_from(const std::optional<std::string>& value);

// Local time as "YYYY-MM-DDTHH:MM:SS[.ffffff]" (fraction left out when zero).
std::string local_iso_timestamp();

// Registers the three endpoints under /api. The port reported is the frame's
// bound port at request time.
void add_service_endpoints(Frame& frame, ServiceInfo info);

// The same values from the loaded settings.
ServiceInfo service_info_from(const config::Settings& settings);
void add_service_endpoints(Frame& frame, const config::Settings& settings);

}  // namespace postwarden::http::inline server
