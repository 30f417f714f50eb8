#pragma once
// Session tokens: compact JSON Web Tokens signed with HMAC-SHA256 under
// SECRET_KEY, naming one persisted mailbox session and its provider. The
// same signer makes the short-lived credential of the remote refresh calls.
//
// Verification never trusts the token's own header for the algorithm: only
// HS256 is accepted, and the signature is compared in constant time.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace postwarden::session_tokens {

using Json = nlohmann::json;

inline constexpr const char* kCookieName = "session_token";

struct SessionTokenClaims {
  std::string session_id;
  std::string user_email;
  std::optional<std::string> provider;  // absent in old tokens: Gmail
  std::int64_t exp = 0;
  std::int64_t iat = 0;
};

// URL-safe Base64 without padding, and its reverse (padding optional;
// nothing for characters outside the alphabet).
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

// "<header>.<payload>.<signature>" with header {"alg":"HS256","typ":"JWT"}.
std::string sign_hs256(const Json& payload, std::string_view key);

// The payload object when the token is three Base64url segments, its header
// names HS256, the signature verifies under `key`, `exp` is a number above
// `now` and any `nbf` is not after `now`. Never throws.
std::optional<Json> verify_hs256(std::string_view token, std::string_view key, std::int64_t now);

std::int64_t unix_now();

// A token for a session, signed under config::current().secret_key, living
// SESSION_EXPIRE_MINUTES.
std::string create_token(const std::string& session_id, const std::string& user_email,
                         const std::string& provider = "gmail");
std::string create_token(const std::string& session_id, const std::string& user_email,
                         const std::string& provider, std::int64_t now);

// The claims of a valid token (also needs a non-empty text `session_id`),
// else nothing.
std::optional<SessionTokenClaims> verify_token(std::string_view token);
std::optional<SessionTokenClaims> verify_token(std::string_view token, std::int64_t now);

// Valid tokens are remembered (at most 64) so that a repeated token skips
// the signature check; expiry is still checked on every use. Tests that
// time the full check start from an empty memory.
void forget_verified_tokens();

// Set-Cookie values of the session cookie and of its removal (the
// dependencies add them to replies).
std::string session_cookie_value(const std::string& token);
std::string expired_session_cookie_value();

}  // namespace postwarden::session_tokens
