#pragma once
// Google OAuth credentials of one Gmail account: the record, its JSON form
// and the Google scopes.
//
// The JSON form's secret fields (tokens and client secret) are kept in the
// system credential store and never in the database row.

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace postwarden::gmail {

using Json = nlohmann::json;
using TimePoint = std::chrono::system_clock::time_point;

// Full Google scope identifiers ("openid" stays as it is).
std::string full_scope(std::string_view short_name);
// One trailing "/" removed: the form scopes are compared and merged in.
std::string normalize_scope(std::string_view scope);
bool has_scope(const std::vector<std::string>& scopes, std::string_view scope);
// `base` followed by the scopes of `extra` it lacks, in their order.
std::vector<std::string> merge_scopes(const std::vector<std::string>& base, const std::vector<std::string>& extra);

const std::vector<std::string>& gmail_signin_scopes();
const std::vector<std::string>& google_calendar_addon_scopes();
const std::vector<std::string>& recognised_calendar_scopes();

// The client that issued the tokens: the process-wide Google client settings.
struct OAuthClient {
  std::string client_id;
  std::string client_secret;
};

struct GoogleCredentials {
  std::optional<std::string> token;
  std::optional<std::string> refresh_token;
  std::string token_uri;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::vector<std::string> scopes;
  std::optional<TimePoint> expiry;  // UTC
  std::optional<std::string> id_token;
  std::optional<std::string> rapt_token;
  std::optional<std::string> universe_domain;
  std::string account;

  bool has_token() const { return token && !token->empty(); }
  bool has_refresh_token() const { return refresh_token && !refresh_token->empty(); }
  // Expired once the expiry is reached; no expiry never expires.
  bool expired(TimePoint now) const { return expiry && now >= *expiry; }
};

inline constexpr std::array<const char*, 5> kSecretFields = {"token", "refresh_token", "client_secret", "id_token",
                                                            "rapt_token"};

// The JSON form: each value from the live credentials when not empty, else
// from `stored` (the form already stored for the session), else from the
// client settings (token_uri, client_id, client_secret, scopes). Null values
// are left out.
Json serialize_credentials(const GoogleCredentials& live, const Json& stored, const OAuthClient& client);

// Credentials from a JSON form, or nothing (with its warning) when the
// object is empty or has neither token.
std::optional<GoogleCredentials> deserialize_credentials(const Json& form, const OAuthClient& client);

// {non-secret part, secret part} of a JSON form.
std::pair<Json, Json> split_secrets(const Json& form);

// ISO 8601: no offset = UTC, "Z" = UTC, offsets converted.
std::optional<TimePoint> parse_iso8601_utc(std::string_view text);
// UTC time as ISO 8601 without an offset ("2026-01-02T03:04:05.123456").
std::string format_iso8601_utc(TimePoint time);
// Local time as ISO 8601 without an offset, and its reverse (a trailing "Z"
// or an offset is honoured when present).
std::string format_local_iso(TimePoint time);
std::optional<TimePoint> parse_local_iso(std::string_view text);

// For logs: presence of the tokens, expiry and scope count; never a value.
std::string credentials_summary(const GoogleCredentials& credentials, TimePoint now);

}  // namespace postwarden::gmail
