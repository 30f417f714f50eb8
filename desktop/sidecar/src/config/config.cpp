/*
 * Turns the process environment and the .env files around the service into one Settings value, or
 * into a refusal text saying what is wrong. process_inputs gathers the surroundings, load works
 * from those inputs and the disk, and install publishes the outcome to the environment and to the
 * settings that current returns, so they run in that order. Inside load, the .env files are merged
 * into one map first, and the settings are then read from that map. load also creates the data
 * folder, as its last step before success.
 */
#include "config/config.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <set>
#include <system_error>
#include <unistd.h>

#include "config/dotenv.h"
#include "logging/logging.h"

extern char** environ;

namespace postwarden::config {
namespace fs = std::filesystem;

namespace {

// Holds default settings until install or the test setter replaces them. No lock guards it, and
// current hands out a reference to it, so a replacement changes what earlier callers see.
Settings g_current;

constexpr int kChainDepth = 6;  // the working folder and this many ancestors

std::string strip(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_switch_on(const std::map<std::string, std::string>& env, const std::string& name) {
  auto it = env.find(name);
  if (it == env.end()) return false;
  std::string v = lower(strip(it->second));
  return v == "1" || v == "true" || v == "yes";
}

const std::string* find(const std::map<std::string, std::string>& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? nullptr : &it->second;
}

// First non-empty of several names; a single name counts when set, even empty.
std::optional<std::string> first_of(const std::map<std::string, std::string>& env,
                                     std::initializer_list<const char*> names) {
  // Values are not stripped here. With several names an empty one falls through:
  // GMAIL_OAUTH_CLIENT_ID set empty and GOOGLE_CLIENT_ID=abc give abc.
  if (names.size() == 1) {
    if (const std::string* v = find(env, *names.begin())) return *v;
    return std::nullopt;
  }
  for (const char* name : names) {
    if (const std::string* v = find(env, name); v && !v->empty()) return *v;
  }
  return std::nullopt;
}

fs::path expand_home(const std::string& text, const fs::path& home) {
  if (text == "~") return home;
  if (text.rfind("~/", 0) == 0) return home / text.substr(2);
  return fs::path(text);
}

// Two paths are the same file when they resolve to the same absolute path;
// one that cannot be resolved is compared as written.
std::string identity(const fs::path& p) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(p, ec);
  if (ec) return p.string();
  return resolved.string();
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool has_entry(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// limit is how many ancestors to add, so 6 gives up to seven folders; a negative limit goes up to
// the root. The walk stops where a path is its own parent, as / is, or has none.
std::vector<fs::path> ancestors_and_self(const fs::path& start, int limit) {
  std::vector<fs::path> out;
  fs::path p = start;
  for (int i = 0; limit < 0 || i <= limit; ++i) {
    out.push_back(p);
    fs::path parent = p.parent_path();
    if (parent.empty() || parent == p) break;
    p = parent;
  }
  return out;
}

// The digits are checked first because strtoll alone would accept 80abc as 80. " +8000 " gives
// 8000, while an empty text, 80.5 and numbers beyond long long give nothing. errno is cleared
// beforehand because strtoll leaves it alone on success.
std::optional<long long> parse_whole_number(const std::string& raw) {
  std::string s = strip(raw);
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') i = 1;
  if (i == s.size()) return std::nullopt;
  for (size_t j = i; j < s.size(); ++j)
    if (!std::isdigit(static_cast<unsigned char>(s[j]))) return std::nullopt;
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

struct UrlParts {
  std::string scheme;  // lower-case
  std::string host;    // lower-case, without IPv6 brackets
};

std::optional<UrlParts> split_url(const std::string& url) {
  size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return std::nullopt;
  std::string scheme = url.substr(0, sep);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string rest = url.substr(sep + 3);
  // The authority is cut off before the search for @, so an @ in the path or query cannot pass for
  // the end of the user part. From "[::1]:8000" comes ::1, whose colons are why brackets are
  // handled first; from "LOCALHOST:8000" comes localhost.
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return UrlParts{lower(scheme), lower(host)};
}

bool is_loopback_host(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// candidates are the folders that may hold the service. Files in list_a fill in names not yet set,
// and files in list_b replace values, so the order within each list decides which value wins.
struct Discovery {
  fs::path repo_root;
  std::vector<fs::path> candidates;
  std::vector<fs::path> list_a;
  std::vector<fs::path> list_b;
};

Discovery discover(const Inputs& in) {
  Discovery d;
  const fs::path& program = in.program_dir;
  // A packaged service starts in whatever folder it inherits; files found
  // around that folder are not the deployment's and take no part.
  std::vector<fs::path> chain;
  if (!in.packaged && !in.working_dir.empty()) chain = ancestors_and_self(in.working_dir, kChainDepth);

  // The program's own ancestors come before the working folder's, so the .git nearest the program
  // decides the root.
  std::vector<fs::path> roots = ancestors_and_self(program, -1);
  roots.insert(roots.end(), chain.begin(), chain.end());
  for (const fs::path& p : roots) {
    if (has_entry(p / ".git")) {
      d.repo_root = p;
      break;
    }
  }
  // Without a .git the layout decides: a program in x/desktop/sidecar has root x, and one in
  // x/sidecar also has root x.
  if (d.repo_root.empty()) {
    fs::path parent = program.parent_path();
    d.repo_root = parent.filename() == "desktop" ? parent.parent_path() : parent;
  }

  std::set<std::string> seen_candidates;
  auto add_candidate = [&](const fs::path& p) {
    if (seen_candidates.insert(identity(p)).second) d.candidates.push_back(p);
  };
  add_candidate(program);
  add_candidate(d.repo_root / "desktop" / "sidecar");
  add_candidate(d.repo_root / "sidecar");
  add_candidate(program / "sidecar");
  add_candidate(program.parent_path() / "sidecar");
  for (const fs::path& p : chain) {
    add_candidate(p / "desktop" / "sidecar");
    add_candidate(p / "sidecar");
  }

  // Shared by both lists: a path already in list_a is not added to list_b. The program folder's
  // .env therefore just fills gaps, although the program folder is a candidate as well.
  std::set<std::string> named;
  auto add = [&](std::vector<fs::path>& list, const fs::path& p) {
    if (named.insert(identity(p)).second) list.push_back(p);
  };
  add(d.list_a, program / ".env");
  add(d.list_a, program.parent_path() / ".env");
  add(d.list_a, d.repo_root / ".env");
  add(d.list_a, d.repo_root / "desktop" / ".env");
  add(d.list_a, d.repo_root / "backend" / ".env");
  add(d.list_a, d.repo_root / "server" / ".env");
  for (const fs::path& c : d.candidates) add(d.list_a, c.parent_path() / ".env");
  for (const fs::path& p : chain) add(d.list_a, p / ".env");

  for (const fs::path& c : d.candidates) add(d.list_b, c / ".env");
  for (const fs::path& p : chain) {
    add(d.list_b, p / "desktop" / "sidecar" / ".env");
    add(d.list_b, p / "sidecar" / ".env");
    add(d.list_b, p / "server" / ".env");
  }
  // Read from the inputs, not the merged map, because no .env file has been read yet. A file it
  // names goes last in list_b and so overrides the others, unless its path is already listed.
  if (const std::string* named_file = find(in.env, "OSTRAFEN_ENV_FILE")) {
    std::string value = strip(*named_file);
    if (!value.empty()) {
      fs::path p = expand_home(value, in.home);
      if (p.is_relative() && !in.working_dir.empty()) p = in.working_dir / p;
      add(d.list_b, p);
    }
  }
  return d;
}

void apply_file(const fs::path& file, bool replace, std::map<std::string, std::string>& env) {
  for (auto& [name, value] : dotenv::read_file(file)) {
    // An empty value counts as set. Without replace, the first file to name a variable wins; with
    // replace the last one does, over the process environment too.
    if (replace || !env.count(name)) env[name] = value;
  }
}

std::string refuse_url(const char* name, const std::string& value) {
  return std::string(name) + " must be an https:// URL, or http:// to a loopback address (got '" + value + "')";
}

}  // namespace

bool is_secure_or_loopback_url(const std::string& url) {
  auto parts = split_url(url);
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  return parts->scheme == "http" && is_loopback_host(parts->host);
}

// Later sources win in steps. With PORT_API=9000 in the process environment, 8100 in a list_a
// file, 8200 in a list_b file and 8300 in .env.production, the port is 9000 after list_a, 8200
// after list_b and 8300 if the mode is production.
LoadResult load(const Inputs& in) {
  LoadResult result;
  result.env = in.env;
  auto& env = result.env;
  Settings s;
  s.packaged = in.packaged;
  s.program_dir = in.program_dir;

  // .env discovery and loading.
  Discovery d = discover(in);
  s.repo_root = d.repo_root;
  std::vector<std::string> tried;
  for (const fs::path& p : d.list_a) {
    tried.push_back(p.string());
    if (is_file(p)) {
      apply_file(p, false, env);
      s.env_sources.push_back(p.string());
    }
  }
  for (const fs::path& p : d.list_b) {
    tried.push_back(p.string());
    if (is_file(p)) {
      apply_file(p, true, env);
      s.env_sources.push_back(p.string());
    }
  }
  // Read after both lists, so a .env file can choose the mode whose files are loaded next. Those
  // files replace values, with the repository root's coming last.
  std::string mode;
  if (const std::string* v = find(env, "OSTRAFEN_ENV")) mode = lower(strip(*v));
  if (mode == "production" || mode == "development") {
    const std::string name = ".env." + mode;
    std::vector<fs::path> mode_files;
    for (const fs::path& c : d.candidates) mode_files.push_back(c / name);
    mode_files.push_back(d.repo_root / name);
    std::set<std::string> seen;
    for (const fs::path& p : mode_files) {
      if (!seen.insert(identity(p)).second) continue;
      tried.push_back(p.string());
      if (is_file(p)) {
        apply_file(p, true, env);
        s.env_sources.push_back(p.string());
      }
    }
  }
  if (s.env_sources.empty()) {
    result.warnings.push_back(
        ".env file not found in checked paths. Using system environment variables or defaults. Checked paths: " +
        log::repr_list(tried));
  }

  // Google fallback: a service folder's .env still supplies the Google client
  // when no deployment file is named.
  const std::string* env_file = find(env, "OSTRAFEN_ENV_FILE");
  // apply_file without replace leaves an empty value alone, so this pass fills Google names that
  // are still empty. The first candidate that has a .env is the one consulted, and the loop stops
  // there even if that file does not name them.
  if (!env_file || strip(*env_file).empty()) {
    for (const fs::path& c : d.candidates) {
      if (!is_file(c / ".env")) continue;
      auto values = dotenv::read_file(c / ".env");
      for (const char* name : {"GMAIL_OAUTH_CLIENT_ID", "GMAIL_OAUTH_CLIENT_SECRET", "GMAIL_OAUTH_REDIRECT_URI"}) {
        const std::string* current = find(env, name);
        if (current && !current->empty()) continue;
        for (auto& [k, v] : values)
          if (k == name && !v.empty()) env[name] = v;
      }
      break;
    }
  }

  // Returns a copy with the merged environment and the warnings so far, while settings is still
  // unset.
  auto refuse = [&](std::string text) {
    result.refusal = std::move(text);
    return result;
  };

  // Numbers.
  struct NumberSetting {
    const char* name;
    long long* target;
  };
  long long port = s.port;
  for (NumberSetting n : {NumberSetting{"PORT_API", &port},
                          NumberSetting{"SESSION_EXPIRE_MINUTES", &s.session_expire_minutes},
                          NumberSetting{"ATTACHMENT_AI_TIMEOUT_SECONDS", &s.attachment_ai_timeout_seconds}}) {
    const std::string* v = find(env, n.name);
    if (!v) continue;
    // A variable set to an empty text does not parse and is refused; leaving it unset keeps the
    // default.
    auto parsed = parse_whole_number(*v);
    if (!parsed) return refuse(std::string(n.name) + " must be a whole number (got '" + *v + "')");
    *n.target = *parsed;
  }
  // Checked while still a long long, before the narrowing to int, so 70000 is refused and not
  // truncated.
  if (port < 1 || port > 65535) return refuse("PORT_API must be a port number from 1 to 65535 (got '" + std::to_string(port) + "')");
  s.port = static_cast<int>(port);

  if (const std::string* v = find(env, "SIDECAR_BIND_HOST")) {
    std::string host = strip(*v);
    if (!host.empty()) s.bind_host = host;
  }

  // Remote administration service.
  const std::string* admin_raw = find(env, "OSTRAFEN_ADMIN_BACKEND_URL");
  // An empty value keeps the default, but one of blanks alone strips to nothing and is refused by
  // the split_url test below.
  if (admin_raw && !admin_raw->empty()) s.admin_backend_url = strip_trailing_slashes(strip(*admin_raw));
  s.admin_backend_allow_insecure_http = is_switch_on(env, "OSTRAFEN_ADMIN_BACKEND_ALLOW_INSECURE_HTTP");
  const bool skip_tls = is_switch_on(env, "OSTRAFEN_ADMIN_BACKEND_INSECURE_SKIP_TLS_VERIFY");
  s.admin_backend_verify_tls = !skip_tls;
  auto admin = split_url(s.admin_backend_url);
  if (!admin) {
    return refuse("OSTRAFEN_ADMIN_BACKEND_URL must be an absolute URL with scheme and host (got '" +
                  s.admin_backend_url + "')");
  }
  if (in.packaged && admin->scheme == "http" && !is_loopback_host(admin->host)) {
    if (!s.admin_backend_allow_insecure_http) {
      return refuse(
          "Packaged Ostrafen sidecar requires OSTRAFEN_ADMIN_BACKEND_URL to use https:// for remote backends. "
          "For a local admin API use http://127.0.0.1:<port>, or set OSTRAFEN_ADMIN_BACKEND_ALLOW_INSECURE_HTTP=1 "
          "(insecure on untrusted networks).");
    }
    result.warnings.push_back(
        "OSTRAFEN_ADMIN_BACKEND_ALLOW_INSECURE_HTTP: packaged sidecar is using HTTP to a non-loopback admin host — "
        "not encrypted in transit.");
  }
  if (skip_tls) {
    if (in.packaged) {
      return refuse(
          "Packaged Ostrafen sidecar does not allow OSTRAFEN_ADMIN_BACKEND_INSECURE_SKIP_TLS_VERIFY — use a valid "
          "TLS certificate on the backend.");
    }
    result.warnings.push_back(
        "OSTRAFEN_ADMIN_BACKEND_INSECURE_SKIP_TLS_VERIFY is set — TLS verification to the admin backend is disabled "
        "(local debugging only).");
  }

  // Signing key.
  const std::string* key = find(env, "SECRET_KEY");
  if (!key || key->empty()) {
    return refuse("SECRET_KEY is not set: the service needs SECRET_KEY (in the environment or a .env file) "
                  "to sign session tokens.");
  }
  // Taken unstripped: blanks around the key are part of it, so trimming would change the
  // signatures.
  s.secret_key = *key;

  // OAuth clients.
  s.gmail_client_id = first_of(env, {"GMAIL_OAUTH_CLIENT_ID", "GMAIL_CLIENT_ID", "GOOGLE_CLIENT_ID"}).value_or("");
  s.gmail_client_secret =
      first_of(env, {"GMAIL_OAUTH_CLIENT_SECRET", "GMAIL_CLIENT_SECRET", "GOOGLE_CLIENT_SECRET"}).value_or("");
  // The default redirect contains the port, and the Microsoft one falls back to this value, so the
  // port, Gmail and Microsoft steps must keep this order.
  s.gmail_redirect_uri =
      first_of(env, {"GMAIL_OAUTH_REDIRECT_URI", "GMAIL_REDIRECT_URI", "OSTRAFEN_OAUTH_REDIRECT_URI"})
          .value_or("http://127.0.0.1:" + std::to_string(s.port) + "/api/auth/callback");
  s.microsoft_client_id = first_of(env, {"MICROSOFT_CLIENT_ID", "AZURE_CLIENT_ID"}).value_or("");
  s.microsoft_client_secret = first_of(env, {"MICROSOFT_CLIENT_SECRET", "AZURE_CLIENT_SECRET"}).value_or("");
  s.microsoft_redirect_uri =
      first_of(env, {"MICROSOFT_REDIRECT_URI", "MICROSOFT_OAUTH_REDIRECT_URI"}).value_or(s.gmail_redirect_uri);
  if (const std::string* v = find(env, "MAIL_OAUTH_BRIDGE_TOKEN")) s.mail_oauth_bridge_token = strip(*v);

  // Remote endpoints that tests may point at loopback fakes.
  struct Endpoint {
    const char* name;
    std::string* target;
  };
  for (Endpoint e : {Endpoint{"OSTRAFEN_ISPDB_BASE_URL", &s.ispdb_base_url},
                     Endpoint{"OSTRAFEN_GOOGLE_TOKEN_URI", &s.google_token_uri},
                     Endpoint{"OSTRAFEN_GOOGLE_AUTH_URI", &s.google_auth_uri},
                     Endpoint{"OSTRAFEN_GMAIL_API_BASE", &s.gmail_api_base},
                     Endpoint{"OSTRAFEN_GOOGLE_CALENDAR_API_BASE", &s.google_calendar_api_base},
                     Endpoint{"OSTRAFEN_GOOGLE_USERINFO_URL", &s.google_userinfo_url},
                     Endpoint{"OSTRAFEN_MICROSOFT_AUTHORITY", &s.microsoft_authority},
                     Endpoint{"OSTRAFEN_GRAPH_BASE", &s.graph_base},
                     Endpoint{"OSTRAFEN_ICLOUD_CALDAV_URL", &s.icloud_caldav_url}}) {
    const std::string* v = find(env, e.name);
    // Blank values keep the default address; others lose trailing slashes and must pass the
    // https-or-loopback test, packaged or not.
    if (!v || strip(*v).empty()) continue;
    std::string url = strip_trailing_slashes(strip(*v));
    if (!is_secure_or_loopback_url(url)) return refuse(refuse_url(e.name, url));
    *e.target = url;
  }

  // Read again because a mode file may have changed it; any non-blank word is kept, though only
  // production and development load files.
  if (const std::string* v = find(env, "OSTRAFEN_ENV")) {
    std::string m = lower(strip(*v));
    if (!m.empty()) s.runtime_env = m;
  }

  if (in.packaged && (s.bind_host == "0.0.0.0" || s.bind_host == "::" || s.bind_host == "[::]")) {
    result.warnings.push_back("SIDECAR_BIND_HOST=" + s.bind_host +
                              " — sidecar is reachable on all network interfaces. Use 127.0.0.1 for default secure "
                              "desktop deployments.");
  }

  // Data root.
  std::string data_dir;
  if (const std::string* v = find(env, "OSTRAFEN_DATA_DIR")) data_dir = strip(*v);
  // A named folder wins, then the per-user place for a packaged build, then the program folder.
  // XDG_DATA_HOME=/x gives /x/Ostrafen.
  if (!data_dir.empty()) {
    s.data_root = expand_home(data_dir, in.home);
  } else if (in.packaged) {
#ifdef __APPLE__
    s.data_root = in.home / "Library" / "Application Support" / "Ostrafen";
#else
    std::string xdg;
    if (const std::string* v = find(env, "XDG_DATA_HOME")) xdg = strip(*v);
    s.data_root = xdg.empty() ? in.home / ".local" / "share" / "Ostrafen" : expand_home(xdg, in.home) / "Ostrafen";
#endif
  } else {
    s.data_root = in.program_dir;
  }
  // Anchored to the working folder, so a later change of folder does not move the database.
  if (s.data_root.is_relative() && !in.working_dir.empty()) s.data_root = in.working_dir / s.data_root;
  s.db_path = s.data_root / "data" / "db" / "email_client.db";
  std::error_code ec;
  // Refusals above this point leave no folder behind. The is_directory test also covers a path
  // taken by something else when no error was reported.
  fs::create_directories(s.db_path.parent_path(), ec);
  if (ec || !fs::is_directory(s.db_path.parent_path())) {
    return refuse("Could not create the data folder " + s.db_path.parent_path().string() + ": " +
                  (ec ? ec.message() : std::string("not a folder")));
  }

  result.settings = std::move(s);
  return result;
}

Inputs process_inputs() {
  Inputs in;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    // Splits at the first =, so A=b=c gives A the value b=c; an entry without = is skipped.
    if (eq == std::string_view::npos) continue;
    in.env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  in.packaged = OSTRAFEN_PACKAGED;
  if (in.packaged) {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    in.program_dir = ec ? fs::current_path(ec) : exe.parent_path();
  } else {
    in.program_dir = POSTWARDEN_SOURCE_DIR;
  }
  std::error_code ec;
  in.working_dir = fs::current_path(ec);
  // An empty working folder makes discover and load skip the steps that depend on it.
  if (ec) in.working_dir.clear();
  if (const char* home = std::getenv("HOME"); home && *home) {
    in.home = home;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    in.home = pw->pw_dir;
  }
  return in;
}

// Exports the merged values so that later getenv calls see what the .env files set. Run it before
// other threads start, since setenv must not run beside a concurrent getenv. After a refusal the
// variables are still written, but current keeps its old settings.
void install(const LoadResult& result) {
  for (const auto& [name, value] : result.env) {
    const char* now = std::getenv(name.c_str());
    if (!now || value != now) ::setenv(name.c_str(), value.c_str(), 1);
  }
  if (result.settings) g_current = *result.settings;
}

const Settings& current() { return g_current; }
void set_current_for_tests(const Settings& settings) { g_current = settings; }

}  // namespace postwarden::config
