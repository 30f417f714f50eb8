/*
 * Registers the service's status and identity routes under /api and gathers the facts they report.
 * Settings are reduced to a ServiceInfo once, at registration, and the identity handler keeps its
 * own copy. Port, process id and time are read again for each request. Handlers run on worker
 * threads, so they only read what they captured.
 */
#include "http/service_endpoints.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "config/config.h"

namespace postwarden::http::inline server {

// An unset value and one of only blanks both give "development"; otherwise the text is trimmed and
// lowercased, so " Production " becomes "production". The casts to unsigned char matter because
// the character functions are undefined for negative values.
std::string runtime_env_from(const std::optional<std::string>& value) {
  if (!value) return "development";
  std::string_view text = *value;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return "development";
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Local time without a zone offset. The fraction has six digits and is left out when it is exactly
// zero, so readers must accept both forms.
std::string local_iso_timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  long fraction = static_cast<long>(micros % 1000000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1
  // microsecond gives 0 seconds and -1, corrected here to -1 second and 999999.
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  std::tm local{};
  // The variant with a caller-owned buffer is needed because several workers may format a time at
  // once.
  localtime_r(&seconds, &local);
  char text[48];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  if (fraction != 0) std::snprintf(text + n, sizeof text - n, ".%06ld", fraction);
  return text;
}

void add_service_endpoints(Frame& frame, ServiceInfo info) {
  auto api = frame.router().group("/api");
  api.get("/health", [](const Request&) {
    return Response::json(Json{{"status", "healthy"}, {"timestamp", local_iso_timestamp()}});
  });
  // The frame is captured by reference because its port can change after registration: a
  // configured port of 0 is replaced once the socket is bound. The handler is stored in that same
  // frame's router.
  api.get("/connect", [&frame](const Request&) {
    const int port = frame.port();
    return Response::json(Json{
        {"message", "Ostrafen Email API on port " + std::to_string(port)},
        {"data",
         {{"port", port},
          {"pid", static_cast<long long>(::getpid())},
          {"host", "http://localhost:" + std::to_string(port)},
          {"version", std::string(kApiVersion)}}}});
  });
  // The info is moved into the handler, which outlives this call; later changes to the settings do
  // not show up in the answer.
  api.get("/sidecar-id", [&frame, info = std::move(info)](const Request&) {
    return Response::json(Json{
        {"service", std::string(kServiceName)},
        {"marker", std::string(kBuildMarker)},
        {"port", frame.port()},
        {"pid", static_cast<long long>(::getpid())},
        {"packaged", info.packaged},
        {"runtime_env", info.runtime_env},
        {"admin_backend_url", info.admin_backend_url},
        {"mail_oauth_bridge_configured", info.mail_oauth_bridge_configured},
        {"env_sources", info.env_sources}});
  });
}

ServiceInfo service_info_from(const config::Settings& settings) {
  ServiceInfo info;
  info.packaged = settings.packaged;
  info.runtime_env = settings.runtime_env;
  info.admin_backend_url = settings.admin_backend_url;
  // Only whether a token is set goes into the info, never the token itself, since the identity
  // route sends this field out.
  info.mail_oauth_bridge_configured = !settings.mail_oauth_bridge_token.empty();
  info.env_sources = settings.env_sources;
  return info;
}

void add_service_endpoints(Frame& frame, const config::Settings& settings) {
  add_service_endpoints(frame, service_info_from(settings));
}

}  // namespace postwarden::http::inline server
