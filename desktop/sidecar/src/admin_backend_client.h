#pragma once
// Client of the remote administration service: the mail sign-in status
// probe, the start and pickup of desktop sign-ins, attachment analysis and
// token refreshes for Google and Microsoft accounts without a local client
// secret. The last status probe and the last pickup leave diagnostics for
// the operators' messages.

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>


namespace postwarden::admin_backend {

using Json = nlohmann::json;

// How the last status probe or pickup went. Fields are present only where
// the attempt set them.
struct MailOAuthDiagnostics {
  std::string kind;                        // "" until the first attempt
  std::optional<std::string> url;          // null when no address was tried
  bool has_url = false;                    // whether `url` is part of the record
  std::optional<bool> bridge_header_present;
  std::optional<long> status_code;
  std::optional<std::string> body;
  std::optional<std::string> error;
  std::optional<bool> used_fallback;

  Json to_json() const;
};

// A failed call. `status` is the answer's status, 0 when none came.
class AdminBackendError : public std::runtime_error {
 public:
  AdminBackendError(const std::string& text, long status = 0, std::string body = {});
  long status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  long status_;
  std::string body_;
};

// Outbound HTTP, replaceable by tests (admin_backend_transport.h); kept
// opaque here so that route files can include this header beside the frame.
struct Transport;

// The base with blanks and trailing "/" removed, then, for an https base
// whose host begins with "api.", the same address without that prefix.
std::vector<std::string> admin_base_candidates(const std::string& base);

// "dns_error", "tls_error", "connection_refused", "timeout" or
// "network_error", by the failure's text.
std::string classify_backend_error_kind(std::string_view error);
bool looks_like_dns_error(std::string_view error);

// The first `limit` code points of a UTF-8 text.
std::string first_code_points(std::string_view text, std::size_t limit = 500);

// Each byte outside A-Z a-z 0-9 - . _ ~ as %XX.
std::string percent_encode_all(std::string_view text);

// "Bearer " + an HS256 token {user_email: trimmed, lower-cased; iat; exp:
// iat + 300} under SECRET_KEY. Throws std::invalid_argument for an empty
// address.
std::string mail_jwt_authorization_header(const std::string& user_email);

struct Timeouts {
  double status_s = 5;
  double start_s = 30;
  double pickup_s = 30;
  std::optional<double> analyze_s;  // default: max(30, ATTACHMENT_AI_TIMEOUT_SECONDS + 10)
  double refresh_s = 30;
};

class AdminBackendClient {
 public:
  explicit AdminBackendClient(std::shared_ptr<const Transport> transport = nullptr, Timeouts timeouts = {});

  // The parsed status object, or nothing on any failure (see the
  // diagnostics). Never throws.
  std::optional<Json> fetch_mail_oauth_status();
  // The consent address. Throws AdminBackendError.
  std::string start_desktop_mail_oauth(const std::string& pending_token, const std::string& provider);
  // The finished sign-in. Throws AdminBackendError.
  Json pickup_mail_oauth_exchange(const std::string& exchange_id);
  // The analysis object. Throws AdminBackendError (with the answer's status
  // and body for a status outside 200..299).
  Json analyze_attachment_via_admin(const std::string& bearer_token, const std::string& file_name,
                                    const std::string& mime_type, const std::string& content);
  // Blocking refreshes. Throw AdminBackendError.
  Json refresh_google_tokens_via_admin(const std::string& refresh_token, const std::string& user_email);
  Json refresh_microsoft_tokens_via_admin(const std::string& refresh_token, const std::string& user_email);

  MailOAuthDiagnostics get_mail_oauth_status_diagnostics() const;
  MailOAuthDiagnostics get_mail_oauth_pickup_diagnostics() const;

  const Timeouts& timeouts() const { return timeouts_; }

 private:
  Json refresh(const char* path, const char* label, const std::string& refresh_token,
               const std::string& user_email);
  void set_status_diagnostics(MailOAuthDiagnostics d);
  void set_pickup_diagnostics(MailOAuthDiagnostics d);

  std::shared_ptr<const Transport> transport_;
  Timeouts timeouts_;
  mutable std::mutex diagnostics_mutex_;
  MailOAuthDiagnostics status_diagnostics_;
  MailOAuthDiagnostics pickup_diagnostics_;
};

// The process-wide client (its diagnostics are process-wide).
AdminBackendClient& client();

// Test seam: replace the process-wide client's transport (nullptr = real HTTP).
void set_transport_for_tests(std::shared_ptr<const Transport> transport);

// "http://127.0.0.1:<PORT>", where the remote service sends the browser back.
std::string sidecar_origin();

}  // namespace postwarden::admin_backend
