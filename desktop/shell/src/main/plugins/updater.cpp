/*
 * Checks update feeds, verifies minisign signatures and replaces the application folder with a
 * downloaded archive. A check asks the configured feeds in turn, parses the manifest and keeps a
 * newer update under a resource id; installing takes that id, downloads the archive, verifies it
 * in memory and only then writes to disk. Network and install work runs beside the main loop on a
 * copy of the configuration, with the mutex released. The mutex covers the configuration, the
 * found updates and the id counter.
 */
#include "updater.h"

#include <curl/curl.h>
#include <glib.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include "app_context.h"
#include "bridge.h"
#include "paths.h"
#include "shell_plugins.h"

namespace ostrafen::updater {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Whitespace is dropped, but other foreign characters are refused here because g_base64_decode
// would skip them silently. Text with nothing but whitespace gives no value.
std::optional<std::string> b64(const std::string& text) {
  std::string clean;
  for (char c : text)
    if (!g_ascii_isspace(c)) clean.push_back(c);
  if (clean.empty()) return std::nullopt;
  for (char c : clean)
    if (!(g_ascii_isalnum(c) || c == '+' || c == '/' || c == '=')) return std::nullopt;
  gsize n = 0;
  guchar* raw = g_base64_decode(clean.c_str(), &n);
  std::string out(reinterpret_cast<char*>(raw), n);
  g_free(raw);
  return out;
}

// Accepts both line endings: "a\r\nb\n" gives "a" and "b", with no empty line at the end.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// The plain HTTP prefixes include the ":" or "/" after the host, so a longer host name that merely
// begins with "localhost" does not match.
bool allowed_download_url(const std::string& url) {
  if (url.rfind("https://", 0) == 0) return true;
  // Plain HTTP only to this machine (a local feed during development).
  for (const char* p : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:", "http://localhost/"})
    if (url.rfind(p, 0) == 0) return true;
  return false;
}

// curl treats a return value other than the number of bytes offered as a write error and aborts
// the transfer.
std::size_t on_body(char* p, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

// Returns true once a transfer completes, whatever the HTTP status, so callers must check status
// themselves. It stays 0 if no response arrived. The response is appended to body, which should be
// empty on entry.
bool get(const UpdaterConfig& config, const std::string& url, std::string& body, long& status,
         std::string* error) {
  if (!allowed_download_url(url)) {
    if (error) *error = "update address must use https: " + url;
    return false;
  }
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // The first request may use HTTP to this machine, but a redirect is followed only to HTTPS.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  // Transfers run on a worker thread, where curl must not use signals for its timeouts.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, config.connect_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, config.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    if (error) {
      *error = std::string("error sending request for url (") + url + "): ";
      if (rc == CURLE_OPERATION_TIMEDOUT) *error += "operation timeout: ";
      *error += curl_easy_strerror(rc);
    }
    return false;
  }
  return true;
}

// Splits off a leading "v" and any suffix: "v1.4-beta.2" gives 1, 4, 0 with pre set to "beta.2".
// Text after "+" is dropped and leaves pre empty. Missing parts become 0, so the result has at
// least the three entries compare_versions reads.
std::vector<long> version_numbers(const std::string& v, std::string& pre) {
  std::string core = v;
  if (!core.empty() && core[0] == 'v') core.erase(0, 1);
  auto dash = core.find_first_of("-+");
  pre.clear();
  if (dash != std::string::npos) {
    if (core[dash] == '-') pre = core.substr(dash + 1);
    core = core.substr(0, dash);
  }
  std::vector<long> out;
  std::stringstream in(core);
  std::string part;
  while (std::getline(in, part, '.')) out.push_back(std::strtol(part.c_str(), nullptr, 10));
  while (out.size() < 3) out.push_back(0);
  return out;
}

}  // namespace

// Recognises hosts under the reserved "invalid" top-level domain, so that check can pass over
// them. Case and one trailing dot are ignored: "Updates.Invalid." becomes "updates.invalid" and
// matches, while "myinvalid" does not, for lack of the dot.
bool is_placeholder_endpoint(const std::string& endpoint) {
  auto scheme = endpoint.find("://");
  std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  std::size_t end = endpoint.find_first_of(":/?#", start);
  std::string host = endpoint.substr(start, end == std::string::npos ? std::string::npos : end - start);
  for (char& c : host) c = g_ascii_tolower(c);
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host == "invalid" || (host.size() > 8 && host.compare(host.size() - 8, 8, ".invalid") == 0);
}

// Each placeholder is replaced wherever it occurs: "/{{target}}/{{arch}}" becomes "/linux/x86_64".
std::string expand_endpoint(const std::string& endpoint, const std::string& current_version) {
  std::string out = endpoint;
  auto replace = [&](const std::string& from, const std::string& to) {
    for (std::size_t pos; (pos = out.find(from)) != std::string::npos;) out.replace(pos, from.size(), to);
  };
  replace("{{target}}", "linux");
  replace("{{arch}}", "x86_64");
  replace("{{current_version}}", current_version);
  return out;
}

// Returns -1, 0 or 1 for older, equal or newer. The numbers decide first, so 1.10.0 is newer than
// 1.9.0. With equal numbers a release beats its pre-release: 1.2.0-rc against 1.2.0 gives -1.
int compare_versions(const std::string& a, const std::string& b) {
  std::string pa, pb;
  auto va = version_numbers(a, pa), vb = version_numbers(b, pb);
  for (std::size_t i = 0; i < 3; ++i)
    if (va[i] != vb[i]) return va[i] < vb[i] ? -1 : 1;
  if (pa == pb) return 0;
  if (pa.empty()) return 1;
  if (pb.empty()) return -1;
  return pa < pb ? -1 : 1;
}

// Reads two layouts: the download fields at the top level, or under "platforms" by platform name.
// If "platforms" is present, top-level download fields are not used as a fallback. Text that
// failed to parse as JSON is not an object and ends in the first error.
std::optional<Update> parse_manifest(const json& m, std::string* error) {
  if (!m.is_object() || !m.contains("version") || !m["version"].is_string()) {
    if (error) *error = "the update manifest has no version";
    return std::nullopt;
  }
  Update u;
  u.version = m["version"].get<std::string>();
  if (m.contains("notes") && m["notes"].is_string()) u.body = m["notes"].get<std::string>();
  if (m.contains("pub_date") && m["pub_date"].is_string()) u.date = m["pub_date"].get<std::string>();
  // Points into m, so no copy is made; m outlives it.
  const json* entry = &m;
  if (m.contains("platforms")) {
    const json& p = m["platforms"];
    if (!p.is_object() || !p.contains("linux-x86_64")) {
      if (error) *error = "the update manifest has no entry for linux-x86_64";
      return std::nullopt;
    }
    entry = &p["linux-x86_64"];
  }
  if (!entry->is_object() || !entry->contains("url") || !(*entry)["url"].is_string()) {
    if (error) *error = "the update manifest has no download address";
    return std::nullopt;
  }
  if (!entry->contains("signature") || !(*entry)["signature"].is_string() ||
      (*entry)["signature"].get<std::string>().empty()) {
    if (error) *error = "Signature missing: the update is not signed";
    return std::nullopt;
  }
  u.url = (*entry)["url"].get<std::string>();
  u.signature = (*entry)["signature"].get<std::string>();
  return u;
}

// Both the key and the signature are Base64 around a whole minisign text, whose lines hold Base64
// again, so each is decoded twice. Two signatures must verify: one over the data, one over the
// first signature plus the trusted comment.
bool verify_signature(const std::string& data, const std::string& signature_b64,
                      const std::string& pubkey_b64, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = "Signature check failed: " + why;
    return false;
  };
  if (sodium_init() < 0) return fail("the signature library could not start");
  auto key_text = b64(pubkey_b64);
  if (!key_text) return fail("the update public key is not valid Base64");
  auto key_lines = lines_of(*key_text);
  std::optional<std::string> key;
  for (const auto& l : key_lines)
    if (l.rfind("untrusted comment:", 0) != 0 && !l.empty()) {
      key = b64(l);
      break;
    }
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the public key. The fixed
  // offsets below rely on this check.
  if (!key || key->size() != 42 || key->compare(0, 2, "Ed") != 0)
    return fail("the update public key is not a valid minisign key");
  auto sig_text = b64(signature_b64);
  if (!sig_text) return fail("the update signature is not valid Base64");
  auto sl = lines_of(*sig_text);
  if (sl.size() < 4 || sl[0].rfind("untrusted comment:", 0) != 0 ||
      sl[2].rfind("trusted comment: ", 0) != 0)
    return fail("the update signature is malformed");
  auto sig = b64(sl[1]);
  auto global = b64(sl[3]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature; the global
  // signature is 64 bytes alone. libsodium reads these lengths without checking them.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return fail("the update signature is malformed");
  const std::string alg = sig->substr(0, 2);
  if (alg != "Ed" && alg != "ED") return fail("unsupported signature algorithm");
  // Comparing the ids gives a clearer message for a wrong key; the proof is the signature check
  // that follows.
  if (sig->compare(2, 8, *key, 2, 8) != 0)
    return fail("the update was signed with another key (key ids differ)");
  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 10);
  const auto* s = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  std::string message = data;
  // "ED" signs the 64-byte BLAKE2b hash of the file, "Ed" the file itself. The hash length must be
  // exactly this maximum or valid signatures would fail.
  if (alg == "ED") {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    message.assign(reinterpret_cast<char*>(hash), sizeof hash);
  }
  if (crypto_sign_verify_detached(s, reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), pk) != 0)
    return fail("the update signature does not match the downloaded file");
  // The second signature covers the 64 signature bytes followed by the comment text. 17 is the
  // length of "trusted comment: ", which was checked to be there.
  std::string trusted = sig->substr(10, 64) + sl[2].substr(17);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(trusted.data()),
                                  trusted.size(), pk) != 0)
    return fail("the trusted comment of the update signature does not verify");
  return true;
}

// Returns true when a feed gave a usable answer; update is then set only if its version is newer.
// False means no feed could be used, and error holds the last feed's problem.
bool check(const UpdaterConfig& config, std::optional<Update>& update, std::string* error) {
  update.reset();
  std::vector<std::string> feeds;
  for (const auto& e : config.endpoints)
    if (!is_placeholder_endpoint(e)) feeds.push_back(e);
  if (feeds.empty()) {
    if (error) *error = kNoFeedText;
    return false;
  }
  std::string last_error;
  for (const auto& e : feeds) {
    std::string url = expand_endpoint(e, config.current_version);
    std::string body;
    long status = 0;
    if (!get(config, url, body, status, &last_error)) continue;
    if (status == 204) return true;  // no update
    if (status < 200 || status >= 300) {
      last_error = "the update feed answered HTTP " + std::to_string(status);
      continue;
    }
    json m = json::parse(body, nullptr, false);
    auto u = parse_manifest(m, &last_error);
    if (!u) continue;
    // Only a strictly newer version is offered; the same or an older one is not. The first usable
    // feed ends the search either way, so the order of the endpoints matters.
    if (compare_versions(u->version, config.current_version) > 0) update = std::move(u);
    return true;
  }
  if (error) *error = last_error;
  return false;
}

// Nothing touches the disk until the signature has verified. The archive is then unpacked beside
// the application folder, and two renames swap the folders. A failure before the swap leaves the
// installed folder alone and removes the working files.
bool download_and_install(const UpdaterConfig& config, const Update& update, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  std::string data;
  long status = 0;
  std::string why;
  if (!get(config, update.url, data, status, &why)) return fail(why);
  if (status < 200 || status >= 300) return fail("the update download answered HTTP " + std::to_string(status));
  if (!verify_signature(data, update.signature, config.pubkey, &why)) return fail(why);

  // The application folder is replaced whole: it and its parent must be ours to change.
  const fs::path dir = fs::path(config.install_dir).lexically_normal();
  const fs::path parent = dir.parent_path();
  // Renaming a folder changes its parent, so both need write permission. An unknown install folder
  // is refused here as well.
  if (config.install_dir.empty() || access(dir.c_str(), W_OK) != 0 || access(parent.c_str(), W_OK) != 0)
    return fail(kManagedText);

  // The archive holds the folder's contents at its top level.
  std::string staging_tmpl = dir.string() + ".update-XXXXXX";
  // mkdtemp fills in a unique name beside the application folder. Being in the same parent keeps
  // the later rename within one file system in the ordinary case.
  if (!mkdtemp(staging_tmpl.data())) return fail("could not prepare the update folder");
  fs::path staging = staging_tmpl;
  std::error_code ec;
  fs::path archive = staging.string() + ".tar.gz";
  {
    FILE* f = std::fopen(archive.c_str(), "wb");
    if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size()) {
      if (f) std::fclose(f);
      fs::remove_all(staging, ec);
      fs::remove(archive, ec);
      return fail("could not store the downloaded update");
    }
    std::fclose(f);
  }
  const gchar* argv[] = {"tar", "-xzf", archive.c_str(), "-C", staging.c_str(), "--no-same-owner", nullptr};
  gint wait_status = 0;
  GError* gerr = nullptr;
  // g_spawn_sync returning true means only that tar ran; whether it succeeded is in the wait
  // status, so both are required.
  bool unpacked = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                               nullptr, nullptr, nullptr, nullptr, &wait_status, &gerr) &&
                  g_spawn_check_wait_status(wait_status, nullptr);
  if (gerr) g_error_free(gerr);
  fs::remove(archive, ec);
  if (!unpacked) {
    fs::remove_all(staging, ec);
    return fail("the update archive could not be unpacked");
  }
  std::string old_tmpl = dir.string() + ".old-XXXXXX";
  if (!mkdtemp(old_tmpl.data())) {
    fs::remove_all(staging, ec);
    return fail("could not prepare the update folder");
  }
  fs::path old = old_tmpl;
  // The folder served to find a unique name and is removed again, so the rename below moves the
  // old version to a free path.
  fs::remove(old, ec);
  // Between this rename and the next there is no application folder at its usual path, so nothing
  // slow belongs between them.
  if (std::rename(dir.c_str(), old.c_str()) != 0) {
    fs::remove_all(staging, ec);
    return fail(kManagedText);
  }
  if (std::rename(staging.c_str(), dir.c_str()) != 0) {
    // Puts the previous version back, so that a failed swap still leaves an application in place.
    std::rename(old.c_str(), dir.c_str());
    fs::remove_all(staging, ec);
    return fail("the new version could not be put in place");
  }
  // The new version is already active, so a failure to delete the old folder is ignored and does
  // not turn the update into an error.
  fs::remove_all(old, ec);
  return true;
}

namespace {

std::mutex g_mutex;
// Updates found by check, by resource id. The page sends back only the id, so the address and
// signature used for installing come from here and not from the page. Entries are kept after
// installing.
std::map<long long, Update> g_updates;
long long g_next_rid = 1;
UpdaterConfig g_config;

CommandResult updater_command(AppHandle&, const PluginCall& call) {
  const std::string key = "plugin:updater|" + call.command;
  const std::string& c = call.command;
  ArgReader r(key, call.args);
  UpdaterConfig config;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    config = g_config;
  }
  if (c == "check") {
    std::optional<Update> update;
    std::string error;
    bool checked = false;
    // The mutex must be free here: the nested main loop may dispatch another updater command on
    // this same thread, which would then block on it forever. Capturing locals by reference works
    // because the call returns only after the work is done.
    plugin_support::run_beside_main_loop([&] { checked = check(config, update, &error); });
    if (!checked) return CommandResult::failure(error);
    if (!update) return CommandResult::success();
    std::lock_guard<std::mutex> lock(g_mutex);
    long long rid = g_next_rid++;
    // Built before the move below empties the update's strings. A missing date or text is reported
    // as null.
    json out = {{"rid", rid},
                {"currentVersion", config.current_version},
                {"version", update->version},
                {"date", update->date.empty() ? json() : json(update->date)},
                {"body", update->body.empty() ? json() : json(update->body)}};
    g_updates[rid] = std::move(*update);
    return CommandResult::success(out);
  }
  if (c == "download_and_install" || c == "download" || c == "install") {
    const json* rid = r.raw("rid", true);
    if (rid && !rid->is_number_integer()) r.fail("rid", "expected a number");
    if (r.failed()) return CommandResult::failure(r.error());
    // The separate "download" and "install" commands are always refused, after their arguments
    // have been checked.
    if (c != "download_and_install")
      return CommandResult::failure("download and install in one step with download_and_install");
    Update update;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      auto it = g_updates.find(rid->get<long long>());
      if (it == g_updates.end()) return CommandResult::failure("resource id " + rid->dump() + " is invalid");
      // Copied so that the lock can be released before the long installation, for the same reason
      // as in "check".
      update = it->second;
    }
    std::string error;
    bool installed = false;
    plugin_support::run_beside_main_loop([&] { installed = download_and_install(config, update, &error); });
    if (!installed) return CommandResult::failure(error);
    return CommandResult::success();
  }
  return CommandResult::failure(not_available_text(key));
}

}  // namespace

}  // namespace ostrafen::updater

namespace ostrafen {

void register_updater_plugin(const AppContext& context) {
  updater::UpdaterConfig config;
  if (context.plugins.contains("updater")) {
    const auto& u = context.plugins["updater"];
    if (u.contains("endpoints"))
      for (const auto& e : u["endpoints"])
        if (e.is_string()) config.endpoints.push_back(e.get<std::string>());
    config.pubkey = u.value("pubkey", "");
  }
#if !OSTRAFEN_PACKAGED
  // Builds from source may point the feed at a local server.
  if (const char* e = std::getenv("OSTRAFEN_UPDATE_ENDPOINT"); e && *e) config.endpoints = {e};
#endif
  config.current_version = context.version();
  config.install_dir = paths::resource_dir().value_or("");
  {
    // The configuration is stored before the command is registered, so the first call already
    // finds it.
    std::lock_guard<std::mutex> lock(updater::g_mutex);
    updater::g_config = config;
  }
  register_plugin("updater", updater::updater_command);
}

}  // namespace ostrafen
