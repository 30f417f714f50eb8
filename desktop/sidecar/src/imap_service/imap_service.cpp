// Sessions and connections of the IMAP client.
#include "imap_service/imap_service.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "credential_store/credential_store.h"
#include "db/store.h"
#include "logging/logging.h"
#include "mail_provider/folder_maps.h"
#include "mail_provider/presets.h"

namespace postwarden {

namespace {

constexpr const char* kLogger = "imap_service";

using Json = nlohmann::json;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

// Gmail with an app password is stored as "gmail_imap" (a "gmail" row belongs
// to the Gmail client) but uses Gmail's servers and folder names.
std::string table_provider(const std::string& provider) { return provider == "gmail_imap" ? "gmail" : provider; }

// A response code that says nothing against the credentials: the text
// after it; none when the code is about them (or only asks to show the
// text, which servers also do for wrong passwords) or there is no code.
std::optional<std::string> other_cause(const std::string& server_text) {
  if (server_text.empty() || server_text[0] != '[') return std::nullopt;
  const std::size_t close = server_text.find(']');
  if (close == std::string::npos) return std::nullopt;
  std::string code = server_text.substr(1, close - 1);
  code = imap::upper(code.substr(0, code.find(' ')));
  if (code == "AUTHENTICATIONFAILED" || code == "AUTHORIZATIONFAILED" || code == "ALERT" || code == "WEBALERT")
    return std::nullopt;
  std::string text = server_text.substr(close + 1);
  const std::size_t b = text.find_first_not_of(" \t");
  text = b == std::string::npos ? std::string() : text.substr(b);
  return text.empty() ? server_text : text;
}

LoginRefusal login_refusal_impl(const std::string& provider, const std::string& server_text) {
  const std::string text = lower(server_text);
  if (text.find("application-specific password required") != std::string::npos ||
      text.find("app password") != std::string::npos)
    return {"Google requires an app password for this sign-in method. Go to "
            "https://myaccount.google.com/apppasswords to generate one, then use that instead of your regular "
            "password."};
  if (text.find("web login required") != std::string::npos || text.find("welogin") != std::string::npos)
    return {"Your provider requires you to allow IMAP access first. Sign in to your email in a browser and enable "
            "IMAP/third-party app access, then try again."};
  if (std::optional<std::string> cause = other_cause(server_text))
    return {"The mail server refused the connection: " + *cause, false};
  std::string page;
  if (provider == "gmail") page = "https://myaccount.google.com/apppasswords";
  else if (provider == "outlook") page = "https://account.live.com/proofs/AppPassword";
  else if (provider == "yahoo") page = "https://login.yahoo.com/account/security/app-passwords";
  else if (provider == "icloud" || provider == "apple_mail")
    page = "https://appleid.apple.com \u2014 Sign In & Security \u2192 App-Specific Passwords";
  std::string out = "Invalid email or password.";
  if (!page.empty()) out += " If you have 2-step verification enabled, generate an app password at " + page;
  return {out};
}

// Stored numbers and numeric text both read as ports.
int read_port(const Json& data, const char* key, int fallback) {
  auto it = data.find(key);
  if (it == data.end()) return fallback;
  if (it->is_number_integer()) return it->get<int>();
  if (it->is_number()) return static_cast<int>(it->get<double>());
  if (it->is_string()) {
    std::string text = it->get<std::string>();
    auto b = text.find_first_not_of(" \t");
    auto e = text.find_last_not_of(" \t");
    if (b == std::string::npos) return fallback;
    text = text.substr(b, e - b + 1);
    if (text.empty() || text.size() > 9) return fallback;
    for (char c : text)
      if (!std::isdigit(static_cast<unsigned char>(c))) return fallback;
    return std::stoi(text);
  }
  return fallback;
}

std::string read_text(const Json& data, const char* key) {
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

LoginRefusal login_refusal(const std::string& provider, const std::string& server_text) {
  return login_refusal_impl(provider, server_text);
}

std::string login_failure_text(const std::string& provider, const std::string& server_text) {
  return login_refusal_impl(provider, server_text).text;
}

// --- Times -------------------------------------------------------------------

std::string local_iso_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto micros = duration_cast<microseconds>(since - secs).count();
  if (micros < 0) {
    micros += 1000000;
    secs -= seconds(1);
  }
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  if (micros != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
    out += frac;
  }
  return out;
}

std::optional<std::chrono::system_clock::time_point> parse_local_iso_time(const std::string& text) {
  int y, mo, d, h, mi, s, consumed = 0;
  char sep;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &s, &consumed) != 7)
    return std::nullopt;
  if (sep != 'T' && sep != ' ') return std::nullopt;
  long long micros = 0;
  std::size_t p = static_cast<std::size_t>(consumed);
  if (p < text.size() && text[p] == '.') {
    int digits = 0;
    ++p;
    while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p]))) {
      if (digits < 6) {
        micros = micros * 10 + (text[p] - '0');
        ++digits;
      }
      ++p;
    }
    if (digits == 0) return std::nullopt;
    while (digits++ < 6) micros *= 10;
  }
  if (p != text.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  std::time_t tt = std::mktime(&tm);
  if (tt == static_cast<std::time_t>(-1) || mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
  return std::chrono::system_clock::from_time_t(tt) + std::chrono::microseconds(micros);
}

// --- Service -----------------------------------------------------------------

ImapService::ImapService(ImapServiceOptions options) : options_(std::move(options)) {}

ImapService::~ImapService() {
  std::unordered_map<std::string, std::shared_ptr<ConnState>> open;
  {
    std::lock_guard lock(mu_);
    open.swap(connections_);
  }
  // Nothing is sent at exit: dropping the socket is enough.
}

thread_local std::optional<std::chrono::steady_clock::time_point> ImapService::io_deadline_;

imap::Limits ImapService::effective_limits() const {
  imap::Limits limits = options_.limits;
  if (!io_deadline_) return limits;
  auto left = std::chrono::duration_cast<imap::Millis>(*io_deadline_ - std::chrono::steady_clock::now());
  left = std::max(left, imap::Millis{1});
  limits.connect = std::min(limits.connect, left);
  limits.tls = std::min(limits.tls, left);
  limits.reply = std::min(limits.reply, left);
  limits.noop = std::min(limits.noop, left);
  return limits;
}

ImapService::TimePoint ImapService::now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

std::string ImapService::folder_name(const std::string& provider, const std::string& key) const {
  return mail_provider::folder_name(table_provider(provider), key);
}

bool ImapService::test_connection(const std::string& email, const std::string& password, const std::string& provider,
                                  const std::optional<std::string>& imap_server, std::optional<int> imap_port) {
  const mail_provider::ProviderPreset preset = mail_provider::get_provider_config(table_provider(provider));
  const std::string host = given(imap_server) ? *imap_server : preset.imap_host;
  const int port = imap_port && *imap_port != 0 ? *imap_port : (preset.imap_port != 0 ? preset.imap_port : 993);
  if (host.empty())
    throw ImapClientError("IMAP server not configured for '" + provider +
                          "'. Please provide the IMAP server address.");
  try {
    imap::Connection conn(host, port, options_.limits);
    try {
      conn.login(email, password);
    } catch (const imap::CommandError& e) {
      log::warning(kLogger, "IMAP auth failed for " + email + ": " + e.text());
      LoginRefusal refusal = login_refusal(provider, e.text());
      if (!refusal.credentials) throw ImapServerRefusedError(refusal.text);
      throw ImapClientError(refusal.text);
    } catch (const imap::StreamError& e) {
      log::warning(kLogger, "IMAP auth failed for " + email + ": " + e.what());
      throw ImapClientError(login_failure_text(provider, e.what()));
    }
    conn.logout();
    return true;
  } catch (const ImapClientError&) {
    throw;
  } catch (const imap::ConnectError& e) {
    log::error(kLogger, std::string("IMAP connection error: ") + e.what());
    if (provider == "proton")
      throw ImapClientError(
          "Could not connect to ProtonMail Bridge. Make sure ProtonMail Bridge is running on your computer.");
    throw ImapClientError("Could not connect to " + host + ":" + std::to_string(port) +
                          " \u2014 check your network connection");
  } catch (const std::exception& e) {
    log::error(kLogger, std::string("IMAP error: ") + e.what());
    throw ImapClientError(std::string("Connection failed: ") + e.what());
  }
}

std::string ImapService::create_session(const std::string& email, const std::string& password,
                                        const std::string& provider, const std::optional<std::string>& imap_server,
                                        const std::optional<std::string>& smtp_server, std::optional<int> imap_port,
                                        std::optional<int> smtp_port, std::optional<bool> smtp_starttls) {
  const mail_provider::ProviderPreset preset = mail_provider::get_provider_config(table_provider(provider));
  ImapSession session;
  session.user_email = email;
  session.password = password;
  session.provider = provider;
  session.smtp_starttls = smtp_starttls ? *smtp_starttls : (preset.empty() ? true : preset.smtp_starttls);
  session.imap_host = given(imap_server) ? *imap_server : preset.imap_host;
  session.smtp_host = given(smtp_server) ? *smtp_server : preset.smtp_host;
  session.imap_port = imap_port && *imap_port != 0 ? *imap_port : (preset.imap_port ? preset.imap_port : 993);
  session.smtp_port = smtp_port && *smtp_port != 0 ? *smtp_port : (preset.smtp_port ? preset.smtp_port : 587);
  session.created_at = session.last_accessed = now();

  const std::string session_id = new_uuid4();
  {
    std::lock_guard lock(mu_);
    registry_[session_id] = session;
  }
  Json data = {{"imap_host", session.imap_host},
               {"imap_port", session.imap_port},
               {"smtp_host", session.smtp_host},
               {"smtp_port", session.smtp_port},
               {"smtp_starttls", session.smtp_starttls},
               {"created_at", local_iso_time(session.created_at)},
               {"last_accessed", local_iso_time(session.last_accessed)}};
  // The password lives only in the credential store.
  Json secrets = {{"password", password}};
  db::save_auth_session(session_id, provider, email, data, &secrets);

  std::vector<std::string> older;
  {
    std::lock_guard lock(mu_);
    for (const auto& [sid, s] : registry_)
      if (sid != session_id && lower(s.user_email) == lower(email) && s.imap_host == session.imap_host &&
          s.imap_port == session.imap_port)
        older.push_back(sid);
  }
  for (const std::string& sid : older) retire_session(sid);
  return session_id;
}

void ImapService::retire_session(const std::string& session_id) {
  auto held = session_lock(session_id);
  std::lock_guard guard(*held);  // never under a running operation of that session
  const bool had_connection = has_connection(session_id);
  close_connection(session_id);
  invalidate_session_cache(session_id, std::nullopt);
  // Only a record the store can give back leaves memory: an old token
  // restores it on its next use. ("gmail" rows are not read back.)
  std::optional<db::PersistedSession> row = db::get_auth_session(session_id);
  const bool restorable = row && row->provider != "gmail";
  {
    std::lock_guard lock(mu_);
    const std::string prefix = session_id + ":";
    std::erase_if(uid_validity_, [&](const auto& e) { return e.first.compare(0, prefix.size(), prefix) == 0; });
    if (restorable) registry_.erase(session_id);
  }
  if (had_connection)
    log::info(kLogger,
              "Closed the IMAP connection of session " + session_id + " after a new sign-in of the same account");
}

std::optional<ImapSession> ImapService::get_session(const std::string& session_id) {
  {
    std::lock_guard lock(mu_);
    if (auto it = registry_.find(session_id); it != registry_.end()) {
      it->second.last_accessed = now();
      return it->second;
    }
  }
  std::optional<db::PersistedSession> row = db::get_auth_session(session_id);
  if (!row || row->provider == "gmail") return std::nullopt;

  std::string password;
  std::string unavailable;
  credential_store::Lookup found = credential_store::system().get(session_id);
  if (found.found()) {
    Json secret = Json::parse(found.secret, nullptr, false);
    if (secret.is_object()) password = read_text(secret, "password");
  } else if (found.status == credential_store::Lookup::Status::Unavailable) {
    unavailable = found.error;
  }
  const Json& data = row->session_data.is_object() ? row->session_data : Json::object();
  if (password.empty()) password = read_text(data, "password");  // rows from before the credential store
  if (password.empty()) {
    // A locked store is not a missing password: the session must not be dropped for it.
    if (!unavailable.empty()) throw std::runtime_error(unavailable);
    return std::nullopt;
  }

  ImapSession session;
  session.user_email = row->user_email;
  session.password = password;
  session.provider = row->provider;
  session.imap_host = read_text(data, "imap_host");
  session.smtp_host = read_text(data, "smtp_host");
  session.imap_port = read_port(data, "imap_port", 993);
  session.smtp_port = read_port(data, "smtp_port", 587);
  auto starttls = data.find("smtp_starttls");
  session.smtp_starttls = starttls != data.end() && starttls->is_boolean() ? starttls->get<bool>() : true;
  const TimePoint t = now();
  session.created_at = parse_local_iso_time(read_text(data, "created_at")).value_or(t);
  session.last_accessed = t;

  std::lock_guard lock(mu_);
  auto [it, inserted] = registry_.emplace(session_id, session);
  it->second.last_accessed = t;
  return it->second;
}

std::string ImapService::session_provider(const std::string& session_id) {
  {
    std::lock_guard lock(mu_);
    if (auto it = registry_.find(session_id); it != registry_.end()) {
      it->second.last_accessed = now();
      return it->second.provider;
    }
  }
  std::optional<ImapSession> session = get_session(session_id);
  if (!session) throw ImapClientError("Session not found");
  return session->provider;
}

void ImapService::remove_session(const std::string& session_id) {
  auto lock = session_lock(session_id);
  std::lock_guard guard(*lock);
  close_connection(session_id);
  invalidate_session_cache(session_id, std::nullopt);
  {
    std::lock_guard table(mu_);
    registry_.erase(session_id);
    const std::string prefix = session_id + ":";
    std::erase_if(uid_validity_, [&](const auto& e) { return e.first.compare(0, prefix.size(), prefix) == 0; });
  }
  db::delete_auth_session(session_id);
}

std::shared_ptr<std::recursive_mutex> ImapService::session_lock(const std::string& session_id) {
  std::lock_guard lock(mu_);
  // Forget the locks nobody holds whenever the table has doubled since.
  if (locks_.size() >= 2 * locks_kept_ + 16) {
    std::erase_if(locks_, [](const auto& e) { return e.second.expired(); });
    locks_kept_ = locks_.size();
  }
  std::weak_ptr<std::recursive_mutex>& slot = locks_[session_id];
  std::shared_ptr<std::recursive_mutex> held = slot.lock();
  if (!held) {
    held = std::make_shared<std::recursive_mutex>();
    slot = held;
  }
  return held;
}

void ImapService::close_connection(const std::string& session_id) {
  std::shared_ptr<ConnState> state;
  {
    std::lock_guard lock(mu_);
    auto it = connections_.find(session_id);
    if (it == connections_.end()) return;
    state = std::move(it->second);
    connections_.erase(it);
  }
  if (!state) return;
  settle_view(session_id, state->view);
  if (state->conn) state->conn->logout();
}

bool ImapService::has_connection(const std::string& session_id) {
  std::lock_guard lock(mu_);
  return connections_.count(session_id) > 0;
}

bool ImapService::connection_still_valid(const std::string& session_id, ConnState& state) {
  if (!state.conn || state.conn->broken()) return false;
  const TimePoint t = now();
  if (t - state.last_used > options_.idle_limit) return false;
  if (t - state.last_checked <= options_.probe_interval) return true;
  try {
    imap::Response r = state.conn->command("NOOP", {}, effective_limits().noop);
    if (!r.ok()) return false;
    state.last_checked = state.last_used = now();
    return true;
  } catch (const std::exception& e) {
    log::info(kLogger, "IMAP connection check failed for " + session_id + ": " + e.what());
    return false;
  }
}

void ImapService::with_connection(const std::string& session_id, const std::function<void(Scope&)>& op) {
  auto lock = session_lock(session_id);
  std::lock_guard guard(*lock);
  std::optional<ImapSession> session = get_session(session_id);
  if (!session) throw ImapClientError("Session not found or expired");

  std::shared_ptr<ConnState> state;
  {
    std::lock_guard table(mu_);
    if (auto it = connections_.find(session_id); it != connections_.end()) state = it->second;
  }
  if (!state || !connection_still_valid(session_id, *state)) {
    if (state) close_connection(session_id);
    auto fresh = std::make_shared<ConnState>();
    fresh->conn = std::make_unique<imap::Connection>(session->imap_host, session->imap_port, effective_limits());
    fresh->conn->set_observer([this, raw = fresh.get()](const imap::Untagged& u) { note_untagged(*raw, u); });
    fresh->conn->login(session->user_email, session->password);
    fresh->last_checked = fresh->last_used = now();
    {
      std::lock_guard table(mu_);
      connections_[session_id] = fresh;
    }
    state = fresh;
  }
  state->last_used = now();
  Scope scope{*state->conn, *state, *session, session_id};
  struct ReplyLimit {
    imap::Connection& conn;
    imap::Millis normal;
    ~ReplyLimit() { conn.set_reply_limit(normal); }
  } reply_limit{*state->conn, options_.limits.reply};
  state->conn->set_reply_limit(effective_limits().reply);
  try {
    op(scope);
  } catch (const imap::StreamError&) {
    // A stream that failed once is never trusted again.
    settle_view(session_id, state->view);
    std::lock_guard table(mu_);
    if (auto it = connections_.find(session_id); it != connections_.end() && it->second == state)
      connections_.erase(it);
    throw;
  }
  if (state->conn->broken()) {
    settle_view(session_id, state->view);
    std::lock_guard table(mu_);
    if (auto it = connections_.find(session_id); it != connections_.end() && it->second == state)
      connections_.erase(it);
  }
}

void ImapService::forget_selection(Scope& scope) {
  settle_view(scope.session_id, scope.state.view);
  scope.state.selected_folder.reset();
  scope.state.readonly.reset();
  scope.state.view = View{};
}

std::string ImapService::select_folder(Scope& scope, const std::string& mailbox, bool readonly) {
  ConnState& state = scope.state;
  // Reading fetches with BODY.PEEK only, so a read-write selection serves
  // it as well: a change followed by a page selects nothing again. A folder
  // changed before is opened read-write for reading too: on a big folder
  // the server's reopening costs far more than the change itself.
  if (readonly && state.changed_folders.count(mailbox)) readonly = false;
  if (state.selected_folder && *state.selected_folder == mailbox && state.readonly &&
      (*state.readonly == readonly || readonly))
    return "OK";
  // The reply's EXISTS opens the new view.
  settle_view(scope.session_id, state.view);
  state.view = View{};
  state.view.id = new_view_id();
  imap::Response r = scope.conn.command(readonly ? "EXAMINE" : "SELECT", {imap::Arg::string(mailbox)});
  if (!r.ok()) {
    forget_selection(scope);
    return r.status;
  }
  state.selected_folder = mailbox;
  state.readonly = readonly;
  state.last_checked = now();
  for (const imap::Untagged& u : r.untagged) {
    long long validity = imap::response_code_number(u.line, "UIDVALIDITY");
    if (validity < 0) continue;
    bool changed = false;
    {
      std::lock_guard lock(mu_);
      auto& known = uid_validity_[scope.session_id + ":" + mailbox];
      changed = known != 0 && known != validity;
      known = validity;
    }
    // The same UID now names another message: nothing cached for this mailbox holds.
    if (changed) drop_mailbox_entries(scope.session_id, mailbox);
  }
  return r.status;
}

ImapService::Holdings ImapService::holdings() {
  std::lock_guard lock(mu_);
  Holdings h;
  h.sessions = registry_.size();
  h.connections = connections_.size();
  h.locks = locks_.size();
  h.uid_validities = uid_validity_.size();
  h.list_entries = list_cache_.size();
  h.search_entries = search_cache_.size();
  h.preview_entries = preview_cache_.size();
  h.message_entries = message_cache_.size();
  return h;
}

void ImapService::clear_caches() {
  std::lock_guard lock(mu_);
  list_cache_.clear();
  search_cache_.clear();
  preview_cache_.clear();
  message_cache_.clear();
}

ImapService& get_imap_service() {
  static ImapService service;
  return service;
}

}  // namespace postwarden
