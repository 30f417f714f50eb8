#pragma once
// Service settings: the process environment plus a fixed, ordered set of
// .env files, loaded once at start before any thread exists and never
// changed afterwards.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace postwarden::config {

// Build marker shared by the boot line and /api/sidecar-id.
inline constexpr const char* kBuildMarker = "2026-03-28-prod-bootstrap-fix-v2";
// Used when OSTRAFEN_ADMIN_BACKEND_URL is unset or empty; deployments set it.
inline constexpr const char* kDefaultAdminBackendUrl = "https://admin.ostrafen.invalid";

struct Settings {
  // Listening address.
  int port = 8009;                          // PORT_API
  std::string bind_host = "127.0.0.1";      // SIDECAR_BIND_HOST, stripped; blank = default

  // Where the service keeps its data.
  std::filesystem::path data_root;          // OSTRAFEN_DATA_DIR, else per run kind
  std::filesystem::path db_path;            // <data_root>/data/db/email_client.db

  // How the service runs.
  bool packaged = false;                    // packaged executable vs run from source
  std::string runtime_env = "development";  // OSTRAFEN_ENV stripped, lower-cased; blank = development
  std::filesystem::path program_dir;        // folder of the service's own code
  std::filesystem::path repo_root;
  std::vector<std::string> env_sources;     // .env files loaded, in load order

  // Google OAuth client (first non-empty of the listed variables).
  std::string gmail_client_id;              // GMAIL_OAUTH_CLIENT_ID, GMAIL_CLIENT_ID, GOOGLE_CLIENT_ID
  std::string gmail_client_secret;          // GMAIL_OAUTH_CLIENT_SECRET, GMAIL_CLIENT_SECRET, GOOGLE_CLIENT_SECRET
  std::string gmail_redirect_uri;           // default http://127.0.0.1:<port>/api/auth/callback

  // Microsoft client.
  std::string microsoft_client_id;          // MICROSOFT_CLIENT_ID, AZURE_CLIENT_ID
  std::string microsoft_client_secret;      // MICROSOFT_CLIENT_SECRET, AZURE_CLIENT_SECRET
  std::string microsoft_redirect_uri;       // default: gmail_redirect_uri

  // Remote administration service.
  std::string admin_backend_url = kDefaultAdminBackendUrl;  // no trailing "/"
  bool admin_backend_allow_insecure_http = false;
  bool admin_backend_verify_tls = true;     // off only in a run from source with the skip switch

  // Secrets and limits.
  std::string secret_key;                   // SECRET_KEY, required, never empty
  long long session_expire_minutes = 52560000;
  std::string mail_oauth_bridge_token;      // stripped; only its presence is ever reported
  long long attachment_ai_timeout_seconds = 90;

  // Remote endpoints, settable so tests can point them at loopback fakes.
  // Each is https, or http to a loopback host; trailing "/" removed.
  std::string ispdb_base_url = "https://autoconfig.thunderbird.net";            // OSTRAFEN_ISPDB_BASE_URL (+ /v1.1/<domain>)
  std::string google_token_uri = "https://oauth2.googleapis.com/token";         // OSTRAFEN_GOOGLE_TOKEN_URI
  std::string google_auth_uri = "https://accounts.google.com/o/oauth2/auth";    // OSTRAFEN_GOOGLE_AUTH_URI
  std::string gmail_api_base = "https://gmail.googleapis.com";                  // OSTRAFEN_GMAIL_API_BASE (+ /gmail/v1/...)
  std::string google_calendar_api_base = "https://www.googleapis.com";          // OSTRAFEN_GOOGLE_CALENDAR_API_BASE (+ /calendar/v3/...)
  std::string google_userinfo_url = "https://www.googleapis.com/oauth2/v2/userinfo";  // OSTRAFEN_GOOGLE_USERINFO_URL
  std::string microsoft_authority = "https://login.microsoftonline.com/common"; // OSTRAFEN_MICROSOFT_AUTHORITY
  std::string graph_base = "https://graph.microsoft.com/v1.0";                  // OSTRAFEN_GRAPH_BASE
  std::string icloud_caldav_url = "https://caldav.icloud.com";                  // OSTRAFEN_ICLOUD_CALDAV_URL
};

// Everything load() looks at; the process supplies its own, tests temp trees.
struct Inputs {
  std::map<std::string, std::string> env;   // the process environment
  std::filesystem::path program_dir;        // run from source: the source folder desktop/sidecar
  std::filesystem::path working_dir;
  std::filesystem::path home;
  bool packaged = false;
};

struct LoadResult {
  std::optional<Settings> settings;         // empty when the start is refused
  std::string refusal;                      // the refusal text when settings is empty
  std::vector<std::string> warnings;        // to be written as bare lines, in order
  std::map<std::string, std::string> env;   // environment after the .env files
};

// Pure apart from reading .env files and creating the store's folder.
LoadResult load(const Inputs& inputs);

// The inputs of this process: its environment, its program folder (the
// executable's folder when packaged, else the compiled-in source folder),
// working folder and home.
Inputs process_inputs();

// Puts the loaded variables into the process environment (setenv; call
// before any thread starts) and makes settings the process-wide ones.
void install(const LoadResult& result);

// The process-wide settings. Before install() they are the defaults.
const Settings& current();

// Test seam: replace the process-wide settings (in-process tests only).
void set_current_for_tests(const Settings& settings);

// "https", or "http" to a loopback host ("localhost", "127.0.0.1", "::1").
bool is_secure_or_loopback_url(const std::string& url);

}  // namespace postwarden::config
