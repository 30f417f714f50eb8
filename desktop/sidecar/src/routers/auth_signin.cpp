// Sign-in: password login, the desktop OAuth bridge (start, landing page,
// poll), readiness status and the start-up bootstrap. Also registers the
// whole sign-in route group.
#include <algorithm>

#include "admin_backend_client.h"
#include "app/route_groups.h"
#include "auth_pages.h"
#include "config/config.h"
#include "gmail_api_service/sessions.h"
#include "imap_service/imap_service.h"
#include "logging/logging.h"
#include "microsoft_graph_mail_service/client.h"
#include "models/records.h"
#include "oauth_pending.h"
#include "persisted_sessions.h"
#include "routers/auth_common.h"
#include "session_tokens.h"

namespace postwarden::routers::auth {
namespace {

using http::Request;
using http::Response;
using Json = nlohmann::json;
namespace ps = persisted_sessions;
constexpr const char* kLogger = "auth";


Response html(const std::string& body, int status) {
  return Response::bytes(body, "text/html; charset=utf-8", status);
}

// Separates with a comma only once something is in the output: {"a", "b"} gives "a, b", and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// Opens a browser sign-in without waiting for it. The reply carries the address to open and the
// pending token, which the client then hands to poll() until oauth_complete() has stored a result
// under it. bridge_provider is the name used towards the bridge, reply_provider the one the client
// sees: for Outlook these are "microsoft" and graph::kProvider.
Response oauth_start(const std::string& bridge_provider, const std::string& label, const std::string& message,
                     const std::string& reply_provider) {
  signin::PendingSignins& pending = signin::pending_signins();
  // The token has to exist before the flow starts, because the flow is started with it and the
  // pickup later names it.
  const std::string token = pending.create();
  std::string auth_url;
  try {
    auth_url = signin::start_desktop_oauth_with_warmup(token, bridge_provider, label);
  } catch (...) {
    // No result can arrive for a flow that did not start, so the entry is taken out before the
    // error goes on to the caller.
    pending.remove(token);
    throw;
  }
  models::AuthResponse reply;
  reply.success = true;
  reply.message = message;
  reply.auth_url = auth_url;
  reply.pending_token = token;
  reply.provider = reply_provider;
  return Response::json(reply.to_json());
}

// Splits into two paths. Gmail or Outlook without a password goes to oauth_start() and returns at
// once with a pending token. Everything else is a password login: the credentials are tried
// against the server first, and only then are the session, its signed-in token and the first
// mailbox made, in that order, since each needs the one before.
Response login(const Request& req) {
  auto body = http::read_body<models::LoginRequest>(req);
  const bool has_password = body.password && !body.password->empty();
  // Never the password, never the pending tokens themselves.
  log::info(kLogger, "Login request provider=" + body.provider + " password_present=" + log::boolean(has_password) +
                         " env_sources=[" + joined(config::current().env_sources) +
                         "] pending_signins=" + std::to_string(signin::pending_signins().pending_count()));

  if (body.provider == "gmail" && !has_password) {
    // Checked while compiling, so there is no run-time branch for a build without the Google
    // client.
    static_assert(gmail::GmailService::is_available(), "the Google API facilities are built in");
    return oauth_start("gmail", "Google", "Open in browser to sign in with Google", "gmail");
  }
  if (body.provider == "outlook" && !has_password) {
    static_assert(graph::MicrosoftGraphMailService::is_available(), "the Microsoft client is built in");
    return oauth_start("microsoft", "Microsoft", "Open in browser to sign in with Microsoft", graph::kProvider);
  }

  if (!body.email || body.email->empty()) throw http::HttpError(400, "Email address is required");
  if (!has_password) throw http::HttpError(400, "Password is required");
  // The OAuth checks above compare the provider as it was sent. From here on it is trimmed, and a
  // blank one counts as "gmail".
  std::string provider = trim_blanks(body.provider);
  if (provider.empty()) provider = "gmail";
  if (provider == "outlook")
    throw http::HttpError(400, "Outlook password sign-in is no longer supported. Use Microsoft sign-in instead.");
  // Gmail with an app password is an IMAP mailbox with Gmail's servers.
  const std::string session_provider = provider == "gmail" ? mail_dispatch::kGmailAppPasswordProvider : provider;

  // A port that was left out stays absent rather than turning into 0, so the IMAP service can tell
  // the two apart.
  const auto imap_port = body.imap_port ? std::optional<int>(static_cast<int>(*body.imap_port)) : std::nullopt;
  const auto smtp_port = body.smtp_port ? std::optional<int>(static_cast<int>(*body.smtp_port)) : std::nullopt;
  ImapService& imap = get_imap_service();
  try {
    // Nothing has been stored yet, so a refused login leaves no session behind.
    imap.test_connection(*body.email, *body.password, provider, body.imap_server, imap_port);
  } catch (const ImapServerRefusedError& e) {
    // Full or busy: the password may well be right.
    throw http::HttpError(503, e.what());
  } catch (const ImapClientError& e) {
    // Other IMAP client errors count as a failed login and reach the user with the service's own
    // text.
    throw http::HttpError(401, e.what());
  }
  const std::string session_id = imap.create_session(*body.email, *body.password, session_provider,
                                                     body.imap_server, body.smtp_server, imap_port, smtp_port,
                                                     body.smtp_starttls);
  const std::string token = session_tokens::create_token(session_id, *body.email, session_provider);

  mail_dispatch::SessionHandle handle;
  handle.session_id = session_id;
  handle.user_email = *body.email;
  handle.provider = session_provider;
  mail_dispatch::InitialMailboxRequest first;
  // The session was created in the IMAP service a few lines up, so the first load is told to go
  // there.
  first.force_imap = true;
  first.include_profile = true;
  first.include_labels = true;
  first.include_folder_previews = true;
  Json mailbox = mail_dispatch::load_initial_mailbox(handle, first);

  // Reached only after the first mailbox has loaded; if that load throws, the flag keeps its
  // earlier value.
  ps::set_auto_restore_blocked(false);
  models::AuthResponse reply;
  reply.success = true;
  reply.message = "Authentication successful";
  reply.session_id = session_id;
  reply.user_email = *body.email;
  reply.token = token;
  reply.provider = session_provider;
  reply.mailbox = std::move(mailbox);
  Response response = Response::json(reply.to_json());
  // The cookie carries the same token as the JSON body and is put on the finished response, so
  // this has to follow Response::json().
  set_session_cookie(response, token);
  return response;
}

// Keeps scheme, host and port and replaces the rest with /health: a base ending in ":8443/api/x"
// becomes one ending in ":8443/health". With no path, find_first_of gives npos and substr keeps
// the whole string. Text without a scheme, or with an empty host, comes back unchanged.
std::string health_url_of(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const std::size_t host_end = url.find_first_of("/?#", scheme + 3);
  if (host_end == scheme + 3) return url;
  return url.substr(0, host_end) + "/health";
}

// Picks an explanation from the admin client's diagnostics for the pickup. Five of the six kinds
// quote the backend's URL and are used only when one is known; "missing_config" needs none.
// Anything else, such as a "timeout" without a URL, falls through to the caller's own text, which
// also stands in when the diagnostics hold no error.
std::string pickup_failure_text(const std::string& own_text) {
  const admin_backend::MailOAuthDiagnostics d = admin_backend::client().get_mail_oauth_pickup_diagnostics();
  const bool has_url = d.url.has_value() && !d.url->empty();
  const std::string url = d.url.value_or("");
  const std::string health = health_url_of(url);
  const std::string error = d.error.value_or(own_text);
  const std::string status = d.status_code ? std::to_string(*d.status_code) : "None";
  if (d.kind == "dns_error" && has_url)
    return "Ostrafen could not finish sign-in because the sidecar could not resolve the admin backend host for " + url +
           ". Check OSTRAFEN_ADMIN_BACKEND_URL in the sidecar env and make sure that host resolves from this "
           "machine. Underlying error: " + error + ".";
  if (d.kind == "tls_error" && has_url)
    return "Ostrafen reached " + url +
           " but TLS/SSL validation failed. Check the certificate chain served by the admin backend and confirm "
           "the hostname matches. Underlying error: " + error + ".";
  if (d.kind == "connection_refused" && has_url)
    return "Ostrafen resolved " + url + " but the connection was refused. Check that the admin backend is running "
           "and that " + health + " is reachable from this machine.";
  if (d.kind == "timeout" && has_url)
    return "Ostrafen timed out while contacting " + url + ". Check reverse proxy reachability, firewall rules, and "
           "whether " + health + " is slow or unavailable from this machine.";
  if (d.kind == "http_status" && has_url)
    return "Ostrafen reached " + url + ", but the admin backend responded with HTTP " + status +
           ". That usually means /api is routed to the wrong upstream or the backend is running the wrong "
           "service/version.";
  if (d.kind == "missing_config")
    return "Ostrafen could not finish sign-in because the sidecar is missing OSTRAFEN_ADMIN_BACKEND_URL or "
           "MAIL_OAUTH_BRIDGE_TOKEN.";
  return own_text;
}

// A missing key, a null and a value of another type all become an empty string, so callers can
// take the result as std::string without a type error.
Json text_field(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? *it : Json("");
}

// Landing point of the browser after the provider's page. It trades the exchange id for the
// provider's result, creates the mail session and leaves the outcome under the pending token,
// where poll() finds it. The browser itself gets only an HTML page. Failures before the pending
// token is known appear on that page alone; later ones are also stored, so the waiting client
// hears of them.
Response oauth_complete(const Request& req) {
  http::Params q = http::Params::query(req);
  const std::string exchange_id = q.required_text("exchange_id", 8, 300);
  q.finish();

  Json pickup;
  try {
    pickup = admin_backend::client().pickup_mail_oauth_exchange(exchange_id);
  } catch (const std::exception& e) {
    log::warning(kLogger, std::string("OAuth pickup failed: ") + e.what());
    return html(signin::message_page("Sign-in could not be completed: " + pickup_failure_text(e.what())), 400);
  }
  // Any reply that is not an object is treated as an empty one. It then has no pending token and
  // ends in the "expired" page below.
  if (!pickup.is_object()) pickup = Json::object();
  const std::string pending_token = text_field(pickup, "pending_token").get<std::string>();
  signin::PendingSignins& pending = signin::pending_signins();
  // Checked before any session is created, so a result that nobody is waiting for does not open a
  // mailbox.
  if (pending_token.empty() || !pending.contains(pending_token)) {
    log::warning(kLogger, "OAuth pickup names no live sign-in");
    return html(signin::message_page("Sign-in session expired. Close this tab and try again from Ostrafen."), 400);
  }

  try {
    const std::string provider = text_field(pickup, "provider").get<std::string>();
    const std::string email = trim_blanks(text_field(pickup, "user_email").get<std::string>());
    std::string session_id;
    std::string session_provider;
    if (provider == "gmail") {
      gmail::GmailService& service = gmail::get_gmail_service();
      auto form = pickup.find("credentials");
      std::optional<gmail::GoogleCredentials> credentials;
      if (form != pickup.end() && form->is_object())
        credentials = gmail::deserialize_credentials(*form, service.oauth_client());
      // Covers both a missing or non-object "credentials" entry and a deserialisation that gave
      // nothing.
      if (!credentials) throw std::runtime_error("Invalid credentials from OAuth pickup");
      if (email.empty()) throw std::runtime_error("Missing user email");
      session_id = service.create_user_session(email, *credentials);
      session_provider = "gmail";
    } else if (provider == "microsoft") {
      auto token_result = pickup.find("token_result");
      // The order of these tests matters: operator[] on a non-const JSON object would insert a
      // missing key and throws on most other types, so the object and contains() checks must come
      // first. An empty token string counts as no access.
      const bool has_access = token_result != pickup.end() && token_result->is_object() &&
                              token_result->contains("access_token") && (*token_result)["access_token"].is_string() &&
                              !(*token_result)["access_token"].get<std::string>().empty();
      if (email.empty() || !has_access) throw std::runtime_error("Invalid Microsoft token payload");
      session_id = graph::get_microsoft_graph_mail_service().create_user_session(email, *token_result);
      session_provider = graph::kProvider;
    } else {
      throw std::runtime_error("Unknown provider '" + provider + "'");
    }
    const std::string token = session_tokens::create_token(session_id, email, session_provider);
    ps::set_auto_restore_blocked(false);
    // The mailbox stays null here, unlike in login(), which loads it before replying. These keys
    // are the ones poll() copies out on success.
    Json result = {{"success", true},     {"token", token},           {"user_email", email},
                   {"provider", session_provider}, {"session_id", session_id}, {"mailbox", nullptr}};
    if (!pending.store_result(pending_token, std::move(result)))
      log::warning(kLogger, "OAuth sign-in finished for a pending sign-in that is gone");
    log::info(kLogger, "OAuth sign-in completed provider=" + session_provider + " sid=" + session_id);
    return html(signin::signin_success_page(), 200);
  } catch (const std::exception& e) {
    const std::string text = e.what();
    log::warning(kLogger, "OAuth completion failed: " + text);
    // poll() reads success=false as a failed sign-in and answers 401 with this text.
    pending.store_result(pending_token, {{"success", false}, {"error", text}});
    return html(signin::message_page("Sign-in failed: " + text), 500);
  }
}

// Reports one pending sign-in to the client. An unknown token gives 404 and an unfinished one a
// normal reply with pending=true, so the client can tell "ask again" from "give up". A stored
// failure becomes a 401, with a general text if its error is missing, empty or not a string.
Response poll(const Request& req) {
  signin::PendingSignins::Poll result = signin::pending_signins().take(req.path_param("pending_token"));
  using State = signin::PendingSignins::PollState;
  if (result.state == State::Unknown) throw http::HttpError(404, "Unknown pending token");
  if (result.state == State::Pending) return Response::json({{"authenticated", false}, {"pending", true}});
  const Json& r = result.result;
  if (!r.value("success", false)) {
    auto error = r.find("error");
    throw http::HttpError(401, error != r.end() && error->is_string() && !error->get<std::string>().empty()
                                   ? error->get<std::string>()
                                   : std::string("Authentication failed"));
  }
  // Calendar connections share the pending list with mail sign-ins. They produce no mail session,
  // so the reply says authenticated=false and sets calendar_connected instead. Results stored by
  // oauth_complete() have no flow_kind and pass on to the reply below.
  if (r.value("flow_kind", "") == signin::kCalendarFlowKind)
    return Response::json({{"authenticated", false}, {"pending", false}, {"calendar_connected", true}});
  // A field that is absent from the stored result is sent as null, so the reply has the same keys
  // every time.
  return Response::json({{"authenticated", true},
                         {"token", r.value("token", Json())},
                         {"user_email", r.value("user_email", Json())},
                         {"provider", r.value("provider", Json())},
                         {"session_id", r.value("session_id", Json())},
                         {"mailbox", r.value("mailbox", Json())}});
}

Response status(const Request& req) {
  // Logs only whether a header and a cookie came along, not their values.
  log::info(kLogger, std::string("Auth status request auth_header_present=") +
                         log::boolean(req.has_header("Authorization")) +
                         " session_cookie_present=" + log::boolean(req.cookie(session_tokens::kCookieName).has_value()));
  const bool gmail_ready = signin::gmail_oauth_ready();
  const bool microsoft_ready = signin::microsoft_oauth_ready();
  // Having no session is a normal answer here, not an error: the reply then has
  // authenticated=false and null for the address, id and provider.
  auto caller = get_current_session(req);
  return Response::json({{"gmail_configured", gmail_ready},
                         {"outlook_oauth_configured", microsoft_ready},
                         {"authenticated", caller.has_value()},
                         {"user_email", caller ? Json(caller->user_email) : Json()},
                         {"session_id", caller ? Json(caller->session_id) : Json()},
                         {"provider", caller ? Json(caller->provider) : Json()}});
}

// Start-up call that answers who is signed in and, on request, loads the first mailbox. A session
// that came with the request wins; only without one is a persisted session restored. If neither
// exists the reply is still a success, with authenticated=false and the two readiness flags.
Response bootstrap(const Request& req) {
  http::Params q = http::Params::query(req);
  const bool include_mailbox = q.flag("include_mailbox", false);
  // Read even when include_mailbox is off, so that finish() comes after every known parameter. By
  // default a start-up load brings folder previews but no profile or labels.
  mail_dispatch::InitialMailboxRequest mailbox = initial_mailbox_params(q, false, false, true);
  q.finish();

  bool gmail_ready = false;
  bool microsoft_ready = false;
  try {
    gmail_ready = signin::gmail_oauth_ready();
    microsoft_ready = signin::microsoft_oauth_ready();
  } catch (const std::exception& e) {
    throw http::HttpError(500, std::string("Readiness check failed: ") + e.what());
  }
  // Every key is set up front, so all three ways out of this function return the same shape and
  // only fill in what they know.
  Json out = {{"gmail_configured", gmail_ready}, {"outlook_oauth_configured", microsoft_ready},
              {"authenticated", false},          {"user_email", nullptr},
              {"session_id", nullptr},           {"provider", nullptr},
              {"token", nullptr},                {"mailbox", nullptr}};

  if (auto caller = get_current_session(req)) {
    out["authenticated"] = true;
    out["user_email"] = caller->user_email;
    out["session_id"] = caller->session_id;
    out["provider"] = caller->provider;
    // The token stays null on this path and no cookie is set, as the caller has already presented
    // a session of its own.
    if (include_mailbox) out["mailbox"] = mail_dispatch::load_initial_mailbox(handle_of(*caller), mailbox);
    return Response::json(out);
  }

  std::optional<ps::RestoredSession> restored;
  try {
    restored = ps::restore_persisted_session();
  } catch (const std::exception& e) {
    throw http::HttpError(500, std::string("Persisted restore failed: ") + e.what());
  }
  // Nothing to restore leaves the signed-out reply as it was built.
  if (!restored) return Response::json(out);
  // The client holds no token for a restored session, so a new one is made and sent both in the
  // body and as the cookie.
  const std::string token = session_tokens::create_token(restored->session_id, restored->user_email,
                                                         restored->provider);
  out["authenticated"] = true;
  out["user_email"] = restored->user_email;
  out["session_id"] = restored->session_id;
  out["provider"] = restored->provider;
  out["token"] = token;
  if (include_mailbox) {
    mail_dispatch::SessionHandle handle;
    handle.session_id = restored->session_id;
    handle.user_email = restored->user_email;
    handle.provider = restored->provider;
    out["mailbox"] = mail_dispatch::load_initial_mailbox(handle, mailbox);
  }
  Response response = Response::json(out);
  set_session_cookie(response, token);
  return response;
}

}  // namespace

void mount_signin_routes(http::RouteGroup& api) {
  api.post("/auth/login", login);
  api.get("/auth/oauth-complete", oauth_complete);
  api.get("/auth/poll/{pending_token}", poll);
  api.get("/auth/status", status);
  api.post("/auth/bootstrap", bootstrap);
}

void mount_auth(http::RouteGroup& api) {
  mount_signin_routes(api);
  mount_account_routes(api);
  mount_mailbox_routes(api);
  mount_calendar_routes(api);
}

}  // namespace postwarden::routers::auth

// Stands outside the namespace, hence the full name of the mount function.
POSTWARDEN_ROUTE_GROUP(Auth, postwarden::routers::auth::mount_auth);
