/*
 * Runs one background thread that builds a metrics export as JSON and posts it with libcurl to the
 * configured administration service. start() reads the settings and launches run(), which
 * alternates wait() with push_once() until it is told to stop. push_once() reads the token, asks
 * the builder for the export and hands the text to post_export(). The atomic stopping_ links the
 * threads: it ends a wait through wake_ and a running transfer through curl's progress callback.
 * mutex_ guards thread_ and makes setting the flag and waiting on it safe against a lost wake-up.
 */
#include "operational_push.h"

#include <curl/curl.h>
#include <pthread.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "config/config.h"
#include "http/validation.h"
#include "logging/logging.h"

namespace postwarden::operational_push {
namespace {

constexpr const char* kLogger = "operational_push";
constexpr std::int64_t kDefaultInterval = 86400;

std::string strip(std::string_view text) {
  // std::isspace is undefined for negative values, so bytes above 127 must arrive as unsigned
  // char.
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string base_url() {
  std::string base = strip(config::current().admin_backend_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Keeps at most 4096 bytes of the reply but still reports the full count, because libcurl fails a
// transfer when its write callback returns less than it was given. With 4000 bytes stored and 200
// arriving, 96 are appended and 200 is returned.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * count;
  if (body->size() < 4096) body->append(data, std::min(n, 4096 - body->size()));
  return n;
}

// A non-zero return makes curl_easy_perform give up with an error, which is how stop() reaches a
// transfer in progress. The flag stays set after stop(), so transfers are aborted until start()
// clears it.
int abort_when_stopping(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
}

struct PostResult {
  long status = 0;
  std::string body;
  std::string error;  // empty when a reply came
};

// Not the shared HTTP client: a stop must be able to cut the transfer short.
PostResult post_export(const std::string& url, const std::string& body, const std::string& token, double timeout_s,
                       std::atomic<bool>* stopping) {
  // curl_global_init has to finish before the first handle is made; call_once holds back a second
  // thread that pushes at the same moment.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  PostResult result;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    result.error = "HTTP client could not start";
    return result;
  }
  CURL* h = curl.get();
  char error_buffer[CURL_ERROR_SIZE] = {0};
  const bool verify = config::current().admin_backend_verify_tls;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which does not work reliably in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  // The limit covers the whole transfer, connecting included: the default 60 becomes 60000 ms.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_s * 1000.0));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // libcurl keeps this pointer without copying, so body must outlive curl_easy_perform. The
  // explicit size above spares libcurl from looking for a terminating null.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &result.body);
  // libcurl calls the progress callback only while NOPROGRESS is 0; without this line a stop could
  // not interrupt the transfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, abort_when_stopping);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, stopping);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, ("X-Sidecar-Sync-Token: " + token).c_str());
  // The handle refers to this list rather than copying it, so the owner must live until the
  // transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  const CURLcode code = curl_easy_perform(h);
  // Only transport failures end here. A reply such as HTTP 500 is still CURLE_OK and is left for
  // push_once() to judge by status.
  if (code != CURLE_OK) {
    result.error = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    return result;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  return result;
}

// One decimal, for the log only: 86400 gives "24.0" and 5400 gives "1.5".
std::string hours_text(std::int64_t seconds) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(seconds) / 3600.0);
  return buffer;
}

}  // namespace

PackagedExportBuilder::PackagedExportBuilder(std::filesystem::path program_dir) : program_dir_(std::move(program_dir)) {}

// Returns nothing on both paths; the folder check only selects the message. For a program folder
// /a/b/c/d the folder looked for is /a/backend.
std::optional<Json> PackagedExportBuilder::build(const std::filesystem::path& /*db_path*/) {
  const std::filesystem::path backend =
      program_dir_.parent_path().parent_path().parent_path() / "backend";
  // With an error code the check does not throw, and a folder that cannot be examined counts as
  // not found.
  std::error_code ec;
  if (!std::filesystem::is_directory(backend, ec)) {
    log::warning(kLogger, "Operational dashboard export skipped: admin metrics component folder " + backend.string() +
                              " not found; the packaged sidecar lacks the metrics component, so the admin backend "
                              "must read the metrics itself");
    return std::nullopt;
  }
  // Code found on disk is never loaded into this process.
  log::warning(kLogger, "Operational dashboard export failed: the metrics component in " + backend.string() +
                            " cannot be loaded by this service");
  return std::nullopt;
}

// The default builder takes the program folder from the configuration at construction, so later
// configuration changes do not reach it.
OperationalPush::OperationalPush(PushOptions options) : options_(std::move(options)) {
  if (!options_.builder) options_.builder = std::make_shared<PackagedExportBuilder>(config::current().program_dir);
}

OperationalPush::~OperationalPush() { stop(); }

// An injected lookup replaces the process environment completely: a name it does not know is
// unset, with no fallback. The name is copied to a string because getenv needs a terminating null,
// which a string_view does not promise.
std::optional<std::string> OperationalPush::env(std::string_view name) const {
  if (options_.env) return options_.env(name);
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

// The interval is checked before the token, so a malformed interval throws even when no token is
// set.
void OperationalPush::start() {
  const std::optional<std::string> raw = env("SIDECAR_OPERATIONAL_SYNC_INTERVAL_SECONDS");
  std::int64_t interval = kDefaultInterval;
  // Unset and empty both keep the default of 86400 seconds.
  if (raw && !raw->empty()) {
    std::optional<std::int64_t> parsed = http::parse_integer_text(*raw);
    if (!parsed)
      throw std::invalid_argument("SIDECAR_OPERATIONAL_SYNC_INTERVAL_SECONDS is not a whole number: " + log::repr(*raw));
    interval = *parsed;
  }
  if (interval <= 0) {
    log::info(kLogger, "SIDECAR_OPERATIONAL_SYNC_INTERVAL_SECONDS=" + std::to_string(interval) +
                           " \xE2\x80\x94 operational push disabled");
    return;
  }
  if (strip(env("SIDECAR_SYNC_TOKEN").value_or("")).empty()) {
    log::info(kLogger, "SIDECAR_SYNC_TOKEN unset \xE2\x80\x94 operational push to admin backend disabled");
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // A second start is a no-op while a thread is held. A thread whose loop has ended is still
    // joinable, so stop() must come before a restart.
    if (thread_.joinable()) return;
    // Must be cleared before the thread exists, or after an earlier stop() its first wait would
    // return at once and end the loop.
    stopping_.store(false);
    const std::chrono::milliseconds wait_between =
        options_.interval_wait.value_or(std::chrono::milliseconds(std::chrono::seconds(interval)));
    thread_ = std::thread([this, wait_between] { run(wait_between); });
    // The kernel keeps at most 15 bytes of a thread name.
    pthread_setname_np(thread_.native_handle(), "ostrafen-admin-");
  }
  log::info(kLogger, "Operational push to admin backend started (interval " + std::to_string(interval) +
                         "s \xE2\x89\x88 " + hours_text(interval) + " h)");
}

// The predicate handles spurious wake-ups and a stop that came before the wait began. True means
// the full time passed and the loop may go on.
bool OperationalPush::wait(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, duration, [this] { return stopping_.load(); });
  return !stopping_.load();
}

// The interval is counted from the end of a push, so its duration is added to the period. The
// result of push_once() is ignored: a failed push is not repeated before the next round.
void OperationalPush::run(std::chrono::milliseconds interval) {
  try {
    if (!wait(options_.first_wait)) return;
    for (;;) {
      push_once();
      if (!wait(interval)) return;
    }
  } catch (...) {
    // Nothing may escape the thread; the service keeps running without pushes.
    try {
      log::exception(kLogger, "Operational push loop stopped");
    } catch (...) {
    }
  }
}

bool OperationalPush::push_once() {
  try {
    // Read again for each push, so a token that has become blank makes the push return false
    // without a log line.
    const std::string token = strip(env("SIDECAR_SYNC_TOKEN").value_or(""));
    if (token.empty()) return false;

    std::shared_ptr<ExportBuilder> builder = options_.builder;
    const std::filesystem::path db_path = config::current().db_path;
    // The build runs on its own thread, but get() waits for it at once. Its exceptions become an
    // empty result there, which keeps export failures apart in the log from the sync failures
    // caught below. stop() cannot interrupt a build, so its join waits for one to finish.
    std::optional<Json> exported = std::async(std::launch::async, [builder, db_path]() -> std::optional<Json> {
                                     try {
                                       return builder->build(db_path);
                                     } catch (const std::exception& e) {
                                       log::warning(kLogger, std::string("Operational dashboard export failed: ") + e.what());
                                     } catch (...) {
                                       log::warning(kLogger, "Operational dashboard export failed: unknown failure");
                                     }
                                     return std::nullopt;
                                   }).get();
    // Null, {} and [] count as nothing to send; a scalar such as 0 would still be posted.
    if (!exported || exported->is_null() || (exported->is_structured() && exported->empty())) return false;

    const std::string base = base_url();
    // The replace handler turns invalid UTF-8 into U+FFFD, where the default would throw and lose
    // the whole export. The temporary URL and body last until post_export() returns, as libcurl
    // needs.
    PostResult result = post_export(base + "/api/sync/sidecar", exported->dump(-1, ' ', false, Json::error_handler_t::replace),
                                    token, options_.post_timeout_s, &stopping_);
    // A transfer cut short by stop() also ends here and is logged as a failure.
    if (!result.error.empty()) {
      log::warning(kLogger, "Operational sync to admin backend failed: " + result.error);
      return false;
    }
    // Redirects are not followed, so a 301 is a failure like a 404 or 500.
    if (result.status < 200 || result.status >= 300) {
      log::warning(kLogger, "Operational sync to admin backend failed: HTTP " + std::to_string(result.status) + ": " +
                                strip(result.body.substr(0, 500)));
      return false;
    }
    log::info(kLogger, "Synced operational dashboard to admin backend at " + base);
    return true;
  } catch (const std::exception& e) {
    log::warning(kLogger, std::string("Operational sync to admin backend failed: ") + e.what());
  } catch (...) {
    log::warning(kLogger, "Operational sync to admin backend failed: unknown failure");
  }
  return false;
}

// Can be called repeatedly: a later call finds no thread to join. It must not run on the push
// thread, which cannot join itself.
void OperationalPush::stop() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true);
    // The thread is moved out under the lock and joined after its release, because wait() needs
    // mutex_ to return; joining while holding it would deadlock.
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
}

// Tells whether a thread is held, so it stays true after the loop has ended until stop() takes the
// thread.
bool OperationalPush::running() const {
  std::lock_guard lock(mutex_);
  return thread_.joinable();
}

namespace {
// The object is built on the first call from either function below, so a single push works without
// the loop having been started.
OperationalPush& process_push() {
  // Destroyed at exit, before the logger: stops and joins the thread.
  static OperationalPush push;
  return push;
}
}  // namespace

void start_operational_push_loop() { process_push().start(); }
bool push_operational_dashboard_once() { return process_push().push_once(); }

}  // namespace postwarden::operational_push
