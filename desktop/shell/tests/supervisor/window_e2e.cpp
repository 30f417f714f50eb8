// The real program with the real service on port 8009: the service starts
// with the window, its lines reach the page with their line ends, a start
// after a shutdown brings a new copy, and closing the window stops the
// service. Runs alone (the port is fixed).
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "port_holders.h"
#include "shell_session.h"

namespace ostrafen::testing {
namespace {

using nlohmann::json;

bool wait_for_exit(pid_t pid, int seconds) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int n = poll(&p, 1, seconds * 1000);
  close(fd);
  return n == 1;
}

TEST(SupervisorWindow, ServiceLivesAndEndsWithTheWindow) {
  ASSERT_FALSE(is_local_port_occupied(8009)) << "port 8009 is taken; this test needs it";
  ShellSession session(SUPERVISOR_HOST_BIN);
  session.set_env("SECRET_KEY", "supervisor-window-test-key-0123456789abcdef");
  std::string error;
  ASSERT_TRUE(session.start(&error)) << error;

  EXPECT_EQ(session.invoke("is_sidecar_running")["value"], true);

  // Listen, shut the service down, start it again (freeing the port of the
  // stopping copy if it still holds it): the new copy's lines arrive as events.
  json result = session.run_async(R"JS(
    const done = arguments[arguments.length - 1];
    const H = window.__HOSTKIT_INTERNALS__;
    const lines = [];
    H.listen('sidecar-stderr', (e) => {
      lines.push(e.payload);
      if (String(e.payload).indexOf('Serving on') >= 0) done({ lines });
    });
    H.invoke('shutdown_sidecar')
      .then((r) => H.invoke('start_sidecar').then((s) => lines.push('start: ' + s)))
      .catch((e) => done({ error: String(e), lines }));
  )JS");
  ASSERT_FALSE(result.contains("error")) << result.dump();
  bool serving = false;
  for (const auto& l : result["lines"])
    if (l == "INFO:server:Serving on http://127.0.0.1:8009\n") serving = true;
  EXPECT_TRUE(serving) << result.dump();

  httplib::Client client("127.0.0.1", 8009);
  auto id = client.Get("/api/sidecar-id");
  ASSERT_TRUE(id) << "the service does not answer";
  EXPECT_EQ(id->status, 200);
  json body = json::parse(id->body, nullptr, false);
  EXPECT_EQ(body["service"], "ostrafen-sidecar");
  pid_t service = body["pid"].get<pid_t>();

  std::string log = session.read_log("sidecar.log");
  EXPECT_NE(log.find("] stderr INFO:server:Serving on http://127.0.0.1:8009\n"), std::string::npos) << log;

  // Closing the window sends the shutdown line; the service stops by itself.
  session.driver().execute_sync(
      "window.__HOSTKIT_INTERNALS__.invoke('plugin:window|close').catch(() => {}); return 1;");
  EXPECT_TRUE(wait_for_exit(service, 15)) << "the service kept running after the window closed";
  EXPECT_FALSE(is_local_port_occupied(8009));
  session.stop();
  std::string out = session.driver_output();
  auto at = [&](const char* s) { return out.find(s); };
  ASSERT_NE(at("[hostkit] Preserving persisted runtime state on startup."), std::string::npos) << out;
  EXPECT_LT(at("[hostkit] Preserving persisted runtime state on startup."), at("[hostkit] Creating sidecar..."));
  EXPECT_LT(at("[hostkit] Creating sidecar..."), at("[hostkit] Launching sidecar binary: postwarden"));
  EXPECT_LT(at("[hostkit] Launching sidecar binary: postwarden"), at("[hostkit] Sidecar spawned and monitoring started."));
  EXPECT_LT(at("[hostkit] Sidecar spawned and monitoring started."), at("[hostkit] Ostrafen app initialized successfully!"));
  EXPECT_NE(at("[hostkit] Sidecar closed."), std::string::npos);
}

}  // namespace
}  // namespace ostrafen::testing
