// The real postwarden binary: identity, start-up refusals, the stdin
// command, end of input, closed descriptors and signals.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "db/store.h"
#include "support/service_process.h"

namespace fs = std::filesystem;
using postwarden::testing::ServiceOptions;
using postwarden::testing::ServiceProcess;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

namespace {

// Anchored at the start and open after persisted_sessions=, so it matches whatever list follows.
// The source goes into the pattern unescaped; "atexit" and "signal:15" hold no characters special
// to a regex.
std::regex shutdown_line(const std::string& source) {
  return std::regex("^WARNING:main:Sidecar shutdown source=" + source + " pid=[0-9]+ persisted_sessions=");
}

// Index of the first stderr line that matches, or npos.
size_t line_index(const std::string& text, const std::regex& pattern) {
  // getline drops the newline, so ^ and $ in a pattern bound a single log line instead of the
  // whole text.
  std::istringstream lines(text);
  std::string line;
  for (size_t i = 0; std::getline(lines, line); ++i)
    if (std::regex_search(line, pattern)) return i;
  return std::string::npos;
}

// A stop through a signal: one line for the signal, then one for the exit
// hook, and status 0.
void expect_signal_stop(ServiceProcess& svc, int sig) {
  // The exit is awaited before the log is counted, because the atexit line is only written while
  // the process is ending. A failed ASSERT leaves just this function, which is why callers wrap it
  // in ASSERT_NO_FATAL_FAILURE.
  auto status = svc.wait_exit(10s);
  ASSERT_TRUE(status) << "still running\n" << svc.stderr_text();
  EXPECT_EQ(*status, 0) << svc.stderr_text();
  const std::regex signal_line = shutdown_line("signal:" + std::to_string(sig));
  const std::regex atexit_line = shutdown_line("atexit");
  EXPECT_EQ(svc.count_log(signal_line), 1u) << svc.stderr_text();
  EXPECT_EQ(svc.count_log(atexit_line), 1u) << svc.stderr_text();
  EXPECT_LT(line_index(svc.stderr_text(), signal_line), line_index(svc.stderr_text(), atexit_line));
}

TEST(Service, IdentifiesItself) {
  // The second case also checks normalisation: the quoted value "  Production " has to be reported
  // as "production", trimmed and in lower case.
  const struct {
    const char* name;
    const char* env_file;  // written to the working folder's .env; nullptr for none
    const char* runtime_env;
    bool bridge;
  } cases[] = {
      {"defaults", nullptr, "development", false},
      {"from the working folder's .env", "OSTRAFEN_ENV=\"  Production \"\nMAIL_OAUTH_BRIDGE_TOKEN=tok-7f3a9c\n",
       "production", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceOptions options;
    if (c.env_file) {
      // The temporary stream is closed at the end of the statement, so the file is complete on
      // disk when the callback returns.
      options.prepare = [&](const fs::path& temp) { std::ofstream(temp / "work" / ".env") << c.env_file; };
    }
    ServiceProcess svc(options);
    auto id = svc.get("/api/sidecar-id");
    ASSERT_EQ(id.status, 200);
    EXPECT_EQ(id.header("X-Ostrafen-Service"), "sidecar");
    const auto& j = id.json;
    EXPECT_EQ(j["service"], "ostrafen-sidecar");
    EXPECT_EQ(j["marker"], "2026-03-28-prod-bootstrap-fix-v2");
    // Port and pid are compared with what the test harness knows of its child, which proves that
    // the reply comes from this process and not from another one on the machine.
    EXPECT_EQ(j["port"], svc.port());
    EXPECT_EQ(j["pid"], svc.pid());
    EXPECT_EQ(j["packaged"], false);
    EXPECT_EQ(j["runtime_env"], c.runtime_env);
    EXPECT_THAT(j["admin_backend_url"].get<std::string>(), ::testing::StartsWith("http://127.0.0.1:"));
    EXPECT_EQ(j["mail_oauth_bridge_configured"], c.bridge);
    std::vector<std::string> sources;
    // The list has to name exactly the .env that was read, and stay empty when there was none.
    if (c.env_file) sources.push_back((svc.temp_dir() / "work" / ".env").string());
    EXPECT_EQ(j["env_sources"], sources);

    const std::string err = svc.stderr_text();
    const size_t boot = line_index(err, std::regex("^INFO:main:Ostrafen postwarden booting \\(build marker: "
                                                   "2026-03-28-prod-bootstrap-fix-v2, pid=" +
                                                   std::to_string(svc.pid()) + ", cwd=" +
                                                   (svc.temp_dir() / "work").string() + "\\)$"));
    // Only lengths are logged for the OAuth client, both 0 here as none is configured. The
    // redirect port is matched as any number.
    const size_t oauth = line_index(err, std::regex("^INFO:main:OAuth env summary: configured=False client_id_len=0 "
                                                    "client_secret_len=0 redirect=http://127.0.0.1:[0-9]+/api/auth/callback$"));
    const size_t ready = line_index(err, std::regex("^INFO:db:Database ready at .* with 0 persisted auth sessions: \\[\\]$"));
    ASSERT_NE(boot, std::string::npos) << err;
    EXPECT_LT(boot, oauth) << err;
    EXPECT_LT(oauth, ready) << err;
    // The bridge token from the second case may show up only as the true flag in the identity
    // reply, never as text in the log.
    EXPECT_THAT(err, Not(HasSubstr("tok-7f3a9c")));
    // Written before the log is set up: a bare line.
    if (!c.env_file) {
      EXPECT_THAT(err, ::testing::StartsWith(".env file not found in checked paths. "));
    }
    // The store lies at this fixed place below the data root; the tests that seed or block the
    // store further down build the same path.
    EXPECT_TRUE(fs::is_regular_file(svc.data_root() / "data" / "db" / "email_client.db"));
  }
}

TEST(Service, StdinCommand) {
  // Blanks, tabs and a carriage return are stripped from both ends, then the text must match
  // exactly. So "\tsidecar shutdown \r" stops the service, while other case, a doubled inner blank
  // or an extra word does not.
  const struct {
    const char* sent;
    bool stops;
    const char* logged;  // the logged, stripped text; nullptr when nothing is logged
  } cases[] = {
      {"sidecar shutdown", true, "sidecar shutdown"},
      {"   sidecar shutdown  ", true, "sidecar shutdown"},
      {"sidecar shutdown\r", true, "sidecar shutdown"},
      {"\tsidecar shutdown \r", true, "sidecar shutdown"},
      {"Sidecar shutdown", false, "Sidecar shutdown"},
      {"SIDECAR SHUTDOWN", false, "SIDECAR SHUTDOWN"},
      {"sidecar  shutdown", false, "sidecar  shutdown"},
      {"sidecar shutdown now", false, "sidecar shutdown now"},
      {"", false, nullptr},
      {"  \r", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("line '") + c.sent + "'");
    // Every row gets a process of its own, since each one ends with the service stopped.
    ServiceProcess svc;
    svc.send_stdin(c.sent);
    if (c.stops) {
      // The command is expected to end the service the way an interrupt does, so the shutdown line
      // names SIGINT as its source although the test sent no signal.
      ASSERT_NO_FATAL_FAILURE(expect_signal_stop(svc, SIGINT));
      EXPECT_EQ(svc.count_log(std::regex("^WARNING:main:Sidecar shutting down via stdin command$")), 1u);
    } else {
      // A later line proves the reader has handled this one and reads on.
      svc.send_stdin("probe");
      ASSERT_TRUE(svc.wait_for_log(std::regex("Sidecar stdin command received: probe pid="), 10s)) << svc.stderr_text();
      EXPECT_EQ(svc.get("/api/health").status, 200);
      EXPECT_EQ(svc.count_log(std::regex("shutting down")), 0u);
      // The probe accounts for one logged command. A row with text adds its own, giving 2; a blank
      // row is dropped without a log line, leaving 1.
      EXPECT_EQ(svc.count_log(std::regex("Sidecar stdin command received: ")), c.logged ? 2u : 1u) << svc.stderr_text();
      svc.send_stdin("sidecar shutdown");
      ASSERT_NO_FATAL_FAILURE(expect_signal_stop(svc, SIGINT));
    }
    if (c.logged) {
      // The pid follows the text after a single blank, so this also proves the stripping: "
      // sidecar shutdown  " has to be logged as "sidecar shutdown pid=...".
      EXPECT_EQ(svc.count_log(std::regex(std::string("^INFO:main:Sidecar stdin command received: ") + c.logged +
                                         " pid=" + std::to_string(svc.pid()) + "$")),
                1u)
          << svc.stderr_text();
    }
  }
}

TEST(Service, EndOfInputOrClosedStdinKeepsServingWithoutSpinning) {
  for (bool closed_at_start : {false, true}) {
    SCOPED_TRACE(closed_at_start ? "descriptor 0 closed at start" : "input closed after start");
    ServiceOptions options;
    // Two ways to have no input: descriptor 0 missing from the start, or an open input that later
    // reaches its end. Both must lead to the same log line and a service that goes on answering.
    options.stdin_closed = closed_at_start;
    ServiceProcess svc(options);
    if (!closed_at_start) svc.close_stdin();
    // Waiting for this line first makes the measurement below start after the reader has noticed
    // the end of input, so start-up work is not counted.
    ASSERT_TRUE(svc.wait_for_log(std::regex("Sidecar stdin closed"), 10s)) << svc.stderr_text();
    EXPECT_EQ(svc.get("/api/health").status, 200);
    EXPECT_EQ(svc.get("/api/sidecar-id").status, 200);

    // An observation window, not a wait: a reader spinning on end of input
    // would burn the whole window in CPU time.
    const auto before = svc.cpu_time();
    std::this_thread::sleep_for(400ms);
    const auto used = svc.cpu_time() - before;
    // The limit is a quarter of the window: a spinning thread would use about 400 ms, while
    // ordinary idle work stays well below 100 ms.
    EXPECT_LT(used, 100ms) << "CPU time grew while idle";
    EXPECT_EQ(svc.get("/api/health").status, 200);

    svc.signal(SIGTERM);
    ASSERT_NO_FATAL_FAILURE(expect_signal_stop(svc, SIGTERM));
  }
}

TEST(Service, SignalsStopWithTwoShutdownLines) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    ServiceProcess svc;
    // A served request shows that the process is up before the signal is sent.
    EXPECT_EQ(svc.get("/api/health").status, 200);
    svc.signal(sig);
    ASSERT_NO_FATAL_FAILURE(expect_signal_stop(svc, sig));
    // With nothing stored the list is printed as empty brackets, and the newline in the expected
    // text shows that it ends the line.
    EXPECT_THAT(svc.stderr_text(), HasSubstr(" persisted_sessions=[]\n"));
  }
}

TEST(Service, ShutdownLineListsPersistedSessionsWithoutTheirData) {
  ServiceOptions options;
  options.prepare = [](const fs::path& temp) {
    // Seed the store the service will open, through the same module.
    postwarden::config::Settings settings;
    // This has to be the path the service derives from its own data root; with any other path it
    // would start with an empty store and report 0 sessions.
    settings.db_path = temp / "data-root" / "data" / "db" / "email_client.db";
    postwarden::config::set_current_for_tests(settings);
    // The settings are in place before the reset, and the reset comes before the save, so that the
    // row lands in the file named above and not in a store an earlier test used.
    postwarden::db::reset_process_state_for_tests();
    // The server name is a marker for the stored session data: it belongs to the row but must not
    // appear in a shutdown line.
    postwarden::db::save_auth_session("sid-1", "imap", "a@example.test", {{"imap_server", "marker-9d2e.example.test"}});
  };
  ServiceProcess svc(options);
  // The pattern stops where the updated_at value begins, because that time differs on every run.
  EXPECT_TRUE(svc.wait_for_log(std::regex("Database ready at .* with 1 persisted auth sessions: "
                                          "\\[\\{'session_id': 'sid-1', 'provider': 'imap', 'user_email': "
                                          "'a@example.test', 'updated_at': '"),
                               1s));
  svc.send_stdin("sidecar shutdown");
  ASSERT_NO_FATAL_FAILURE(expect_signal_stop(svc, SIGINT));
  // Here the entry closes right after user_email, so the shutdown line carries fewer fields than
  // the start-up line. Signal 2 is SIGINT, the source used for the stdin command.
  EXPECT_EQ(svc.count_log(std::regex("source=signal:2 pid=[0-9]+ persisted_sessions=\\[\\{'session_id': 'sid-1', "
                                     "'provider': 'imap', 'user_email': 'a@example.test'\\}\\]$")),
            1u)
      << svc.stderr_text();
  EXPECT_EQ(svc.count_log(std::regex("Sidecar shutdown.*marker-9d2e")), 0u);
}

TEST(Service, PortInUseFailsTheStart) {
  // Another program listens on the port already.
  const auto other = postwarden::testing::bind_loopback(4);

  ServiceOptions options;
  // The service never becomes ready in this test, so the harness must not wait for that.
  options.wait_ready = false;
  options.env["PORT_API"] = std::to_string(other.port);
  ServiceProcess svc(options);
  // The other listener is closed only after the exit, which keeps the port taken during the whole
  // start attempt.
  auto status = svc.wait_exit(10s);
  ::close(other.fd);
  ASSERT_TRUE(status) << svc.stderr_text();
  EXPECT_EQ(*status, 1) << svc.stderr_text();
  EXPECT_EQ(svc.count_log(std::regex("^ERROR:server:Could not start the HTTP server: ")), 1u) << svc.stderr_text();
  // The start fails after the exit hook is in place, so the atexit line is written even though no
  // signal arrived.
  EXPECT_EQ(svc.count_log(std::regex("^WARNING:main:Sidecar shutdown source=atexit ")), 1u) << svc.stderr_text();
}

TEST(Service, FailedStarts) {
  // The first three rows break the configuration and must fail before the boot line; the last has
  // a valid configuration and fails only when the store is opened.
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    bool db_path_is_folder;
    std::string expected;  // a line of stderr
    bool boots;            // the boot line (and so the exit hook) comes first
  } cases[] = {
      {"relative admin address", {{"OSTRAFEN_ADMIN_BACKEND_URL", "admin.example.test/api"}}, {}, false,
       "OSTRAFEN_ADMIN_BACKEND_URL must be an absolute URL with scheme and host (got 'admin.example.test/api')",
       false},
      {"missing signing key", {}, {"SECRET_KEY"}, false,
       "SECRET_KEY is not set: the service needs SECRET_KEY (in the environment or a .env file) to sign session "
       "tokens.",
       false},
      {"port not a number", {{"PORT_API", "80a"}}, {}, false, "PORT_API must be a whole number (got '80a')", false},
      {"store path is a folder", {}, {}, true, "ERROR:main:Database init failed: unable to open database file", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceOptions options;
    options.wait_ready = false;
    options.env = c.env;
    options.unset = c.unset;
    if (c.db_path_is_folder) {
      options.prepare = [](const fs::path& temp) {
        // A folder with the database file's name makes the open fail, although its parent folders
        // exist.
        fs::create_directories(temp / "data-root" / "data" / "db" / "email_client.db");
      };
    }
    ServiceProcess svc(options);
    auto status = svc.wait_exit(10s);
    ASSERT_TRUE(status) << svc.stderr_text();
    EXPECT_EQ(*status, 1) << svc.stderr_text();
    const std::string err = svc.stderr_text();
    // The expected text is literal, so its special characters get a backslash first:
    // "admin.example.test" becomes "admin\.example\.test". The added ^ and $ then demand a full
    // line.
    EXPECT_NE(line_index(err, std::regex("^" + std::regex_replace(c.expected, std::regex("[.()\\[\\]?*+]"), "\\$&") + "$")),
              std::string::npos)
        << err;
    // Compares two truth values, so a boot line in a row that should not have one fails just as a
    // missing one does.
    EXPECT_EQ(line_index(err, std::regex("postwarden booting")) != std::string::npos, c.boots) << err;
    if (c.boots) {
      // The hook needs the same store that could not be opened, so it reports that failure in
      // place of a session list and the exit still completes.
      EXPECT_EQ(svc.count_log(std::regex("^WARNING:main:Sidecar shutdown source=atexit pid=[0-9]+ could not inspect "
                                         "persisted sessions: .+")),
                1u)
          << err;
    } else {
      EXPECT_EQ(svc.count_log(std::regex("Sidecar shutdown")), 0u) << err;
    }
  }
}

}  // namespace
