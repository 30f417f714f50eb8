// Cost of resolving a request's session once its account is in memory:
// token verification, the in-memory lookup and activation without a refresh
// (target: at most 20 us per request). The keyring is replaced by an
// in-memory store: its reads and writes happen only at restore and refresh.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "config/config.h"
#include "credential_store/credential_store.h"
#include "db/store.h"
#include "gmail_api_service/sessions.h"
#include "http/frame.h"
#include "logging/logging.h"
#include "memory_store.h"
#include "routers/dependencies.h"
#include "session_tokens.h"

namespace {

using namespace postwarden;

template <class F>
double us_per_op(int iterations, F&& body) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) body();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / iterations;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/bench-session-resolve-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::filesystem::path root = pattern;
  config::Settings settings;
  settings.data_root = root;
  settings.db_path = root / "data" / "db" / "email_client.db";
  settings.secret_key = "bench-secret-key";
  config::set_current_for_tests(settings);
  credential_store::set_system_for_tests(std::make_shared<bench::MemoryStore>());
  log::setup();
  log::set_sink([](std::string_view) {});  // formatting stays in the measurement, the write does not

  gmail::GoogleCredentials credentials;
  credentials.token = "bench-access-token";
  credentials.refresh_token = "bench-refresh-token";
  credentials.token_uri = settings.google_token_uri;
  credentials.scopes = gmail::gmail_signin_scopes();
  credentials.expiry = std::chrono::system_clock::now() + std::chrono::hours(1);
  auto& service = gmail::get_gmail_service();
  const std::string sid = service.create_user_session("bench@example.com", credentials);
  const std::string token = session_tokens::create_token(sid, "bench@example.com", "gmail");

  http::Request request;
  request.method = "GET";
  request.path = request.raw_path = request.target = "/api/sidecar/mailbox/messages";
  request.headers.emplace("Authorization", "Bearer " + token);

  const int n = 50000;
  int failures = 0;
  // Warm up.
  for (int i = 0; i < 1000; ++i) routers::require_auth(request);
  // A token seen for the first time takes the whole signature check; a
  // repeated one is remembered.
  const double first_verify = us_per_op(n, [&] {
    session_tokens::forget_verified_tokens();
    if (!session_tokens::verify_token(token)) ++failures;
  });
  const double verify = us_per_op(n, [&] {
    if (!session_tokens::verify_token(token)) ++failures;
  });
  const double resolve = us_per_op(n, [&] {
    auto resolved = routers::require_auth(request);
    if (!resolved.gmail || resolved.gmail->user_email != "bench@example.com") ++failures;
  });

  log::set_sink({});
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::printf(
      "session resolve: verify %.2f us/op first seen, %.2f us/op remembered, verify + lookup + activation %.2f us/op "
      "(target <= 20)\n",
      first_verify, verify, resolve);
  if (failures) {
    std::printf("FAIL: %d resolutions did not find the session\n", failures);
    return 1;
  }
  if (resolve > 20.0) {
    std::printf("FAIL: %.2f us/op is over 20\n", resolve);
    return 1;
  }
  return 0;
}
