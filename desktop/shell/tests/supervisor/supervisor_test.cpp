#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <fstream>
#include <sstream>

#include "commands.h"
#include "port_holders.h"
#include "test_support.h"

namespace ostrafen::testing {

// Binds to port 0, which lets the kernel pick a free port, and reads the choice back with
// getsockname. The socket is closed again without having listened, so the port can be bound at
// once, but nothing reserves it.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Starts a process with its standard output on a pipe and returns once it has printed a line or
// closed the pipe. True means just that the process was started; callers compare first_line to
// learn whether it is listening or connected.
bool FixtureProcess::start(const std::string& program, const std::string& mode, int port) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<std::string> env_strings;
  // Inherited FIXTURE_ settings, such as the mode SetUp exports for the supervised child, are left
  // out so that the two added below are not duplicates.
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "FIXTURE_", 8) != 0) env_strings.push_back(*e);
  env_strings.push_back("FIXTURE_MODE=" + mode);
  env_strings.push_back("FIXTURE_PORT=" + std::to_string(port));
  std::vector<char*> envp;
  // These pointers lead into env_strings, so they are taken after its last push_back; growing the
  // vector later could leave them dangling.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // Without closing the parent's write end, the read below would never see the end of the pipe
  // when the child exits without a line.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    pid = -1;
    return false;
  }
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') first_line.push_back(c);
  close(fds[0]);
  return true;
}

// WNOWAIT leaves an ended child unreaped for wait_exit or kill_hard. With WNOHANG, waitid also
// returns 0 when nothing has ended, and then si_pid stays 0, which is what marks the process as
// running.
bool FixtureProcess::alive() const {
  if (pid <= 0) return false;
  siginfo_t info{};
  return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// A pidfd turns readable when its process ends, so poll sleeps up to the limit but returns early.
// Where pidfd_open fails, the state is checked once without waiting. Reaping sets pid to -1, so
// that a number the kernel may reuse is not signalled later.
bool FixtureProcess::wait_exit(int seconds) {
  if (pid <= 0) return true;
  int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) {
    pollfd p{pfd, POLLIN, 0};
    poll(&p, 1, seconds * 1000);
    close(pfd);
  }
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == pid) {
    pid = -1;
    return true;
  }
  return false;
}

void FixtureProcess::kill_hard() {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string fixture_service_dir() { return FIXTURE_SERVICE_DIR; }

namespace {

class Supervisor : public PrivateHome {
 protected:
  void SetUp() override {
    PrivateHome::SetUp();
    register_sidecar_slot();
    port = free_port();
    options.port = static_cast<std::uint16_t>(port);
    options.program_dir = fixture_service_dir();
    options.resource_dir = root + "/resources";
    // The supervised stand-in keeps running until its input ends.
    setenv("FIXTURE_MODE", "stdin-copy", 1);
    setenv("FIXTURE_OUT", (root + "/stdin.txt").c_str(), 1);
    unsetenv("FIXTURE_GATE");
  }
  void TearDown() override {
    // Drop a child still held, then let its monitor finish.
    if (auto slot = sidecar_slot()) {
      std::unique_ptr<SidecarChild> child;
      {
        std::lock_guard<std::mutex> lock(slot->mutex);
        child = std::move(slot->child);
      }
      if (child) {
        child.reset();
        pump_until([&] { return exited() > exits_before_teardown; }, 10);
      }
    }
    unregister_sidecar_slot_for_tests();
    PrivateHome::TearDown();
  }

  int exited() { return count_lines("[hostkit] Sidecar process exited."); }
  bool running() {
    auto r = commands::is_sidecar_running(app);
    return r.ok && r.value == true;
  }
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    std::stringstream in(read_file(log_dir() + "/sidecar.log"));
    std::string line;
    while (std::getline(in, line)) {
      auto close = line.find("] ");
      out.push_back(close == std::string::npos ? line : line.substr(close + 2));
    }
    return out;
  }
  bool logged(const std::string& text) {
    for (const auto& l : log_lines())
      if (l == text) return true;
    return false;
  }
  std::vector<std::string> events_named(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& [n, payload] : app.events)
      if (n == name) out.push_back(payload.get<std::string>());
    return out;
  }

  FakeApp app;
  int port = 0;
  int exits_before_teardown = 0;
  SupervisorOptions options;
};

// What a start does with the port, by who holds it.
TEST_F(Supervisor, PortTable) {
  enum Holder { Free, StaleService, StaleIgnoringTerm, ForeignListener, StaleWithClient };
  struct Case {
    const char* name;
    Holder holder;
    bool starts;
  };
  const Case cases[] = {
      {"free", Free, true},
      {"stale service", StaleService, true},
      {"stale service ignoring SIGTERM", StaleIgnoringTerm, false},
      {"foreign listener", ForeignListener, false},
      {"stale service with a connected client", StaleWithClient, true},
  };
  const std::string service = fixture_service_dir() + "/postwarden";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console.clear();
    port = free_port();
    options.port = static_cast<std::uint16_t>(port);
    const std::string p = std::to_string(port);
    FixtureProcess holder, client;
    if (c.holder == StaleService || c.holder == StaleWithClient) {
      ASSERT_TRUE(holder.start(service, "listen", port));
    }
    if (c.holder == StaleIgnoringTerm) { ASSERT_TRUE(holder.start(service, "listen-ignore-term", port)); }
    if (c.holder == ForeignListener) { ASSERT_TRUE(holder.start(FIXTURE_LISTENER_BIN, "listen", port)); }
    if (holder.pid > 0) { ASSERT_EQ(holder.first_line, "listening"); }
    if (c.holder == StaleWithClient) {
      ASSERT_TRUE(client.start(service, "connect", port));
      ASSERT_EQ(client.first_line, "connected");
    }
    // A port that stays busy is waited for without real sleeps.
    int sleeps = 0;
    // The refused cases count the pauses in place of sleeping: 20 of 150 ms, which would be 3
    // seconds of real waiting. The lambda refers to this iteration's sleeps, and options.sleep is
    // set anew before the next start.
    options.sleep = c.starts ? std::function<void(int)>() : [&](int ms) {
      EXPECT_EQ(ms, 150);
      ++sleeps;
    };
    ASSERT_TRUE(holder.pid <= 0 || is_local_port_occupied(static_cast<std::uint16_t>(port)));

    auto error = spawn_and_monitor_sidecar(app, options);

    const std::string occupied = "[hostkit] Port " + p +
                                 " is still occupied after cleanup. Refusing to reuse a stale sidecar process.";
    const std::string terminated =
        "[hostkit] Terminated existing process on port " + p + ": pid=" + std::to_string(holder.pid);
    if (c.starts) {
      EXPECT_FALSE(error) << *error;
      EXPECT_TRUE(running());
      EXPECT_TRUE(has_line("[hostkit] Launching sidecar binary: postwarden"));
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(*error, occupied);
      EXPECT_TRUE(has_line(occupied));
      EXPECT_TRUE(logged(occupied));
      EXPECT_FALSE(running());
      EXPECT_FALSE(has_line("[hostkit] Launching sidecar binary: postwarden"));
      EXPECT_EQ(sleeps, 20);
    }
    switch (c.holder) {
      case Free:
        for (const auto& [e, l] : lines()) EXPECT_EQ(l.find("port " + p), std::string::npos) << l;
        break;
      case StaleService:
      case StaleWithClient:
        EXPECT_TRUE(has_line(terminated));
        EXPECT_TRUE(logged(terminated));
        EXPECT_TRUE(holder.wait_exit(5));
        break;
      case StaleIgnoringTerm:
        EXPECT_TRUE(has_line(terminated));  // signalled, and still there
        // SIGTERM was sent, as the line says, but the holder ignores it; no harder signal follows,
        // and the start gives up.
        EXPECT_TRUE(holder.alive());
        break;
      case ForeignListener: {
        const std::string left = "[hostkit] Port " + p + " is held by pid=" + std::to_string(holder.pid) +
                                 " (" + FIXTURE_LISTENER_BIN + "), which is not a stale sidecar; leaving it running.";
        EXPECT_TRUE(has_line(left));
        EXPECT_TRUE(logged(left));
        EXPECT_FALSE(has_line(terminated));
        EXPECT_TRUE(holder.alive());
        break;
      }
    }
    if (c.holder == StaleWithClient) { EXPECT_TRUE(client.alive()) << "a client was signalled"; }

    // End the started child before the next case.
    if (c.starts) {
      // The slot has to be empty and this child's exit line out before the next case clears the
      // console, or a late line would spill over into it.
      int before = exited();
      ASSERT_TRUE(commands::shutdown_sidecar(app).ok);
      ASSERT_TRUE(pump_until([&] { return exited() > before; }));
    }
  }
}

TEST_F(Supervisor, ListenersAreFoundButNotClients) {
  const std::string service = fixture_service_dir() + "/postwarden";
  FixtureProcess listener, client;
  ASSERT_TRUE(listener.start(service, "listen", port));
  ASSERT_TRUE(client.start(service, "connect", port));
  std::string error;
  auto holders = listening_processes(static_cast<std::uint16_t>(port), &error);
  ASSERT_TRUE(holders) << error;
  // The client is the same program, connected to the same port. The listening socket is what sets
  // the two apart, so exactly one holder may come back.
  ASSERT_EQ(holders->size(), 1u);
  EXPECT_EQ((*holders)[0].pid, listener.pid);
  EXPECT_EQ((*holders)[0].exe, service);
  EXPECT_TRUE(is_stale_service((*holders)[0], getuid()));
  // A copy in which one field at a time is changed: another user's process is not stale, nor is
  // one whose program name merely starts with postwarden or is empty.
  PortHolder other = (*holders)[0];
  EXPECT_FALSE(is_stale_service(other, getuid() + 1));
  // Linux adds this suffix to a process's exe link once the program file is removed, for instance
  // when it is replaced by a newer one. Such a process still counts as the service.
  other.exe = "/usr/lib/postwarden (deleted)";
  EXPECT_TRUE(is_stale_service(other, getuid()));
  other.exe = "/usr/bin/postwarden-helper";
  EXPECT_FALSE(is_stale_service(other, getuid()));
  other.exe.clear();
  EXPECT_FALSE(is_stale_service(other, getuid()));
}

// Every output line reaches the console, sidecar.log and the page, in order,
// with its line end; invalid bytes become U+FFFD.
TEST_F(Supervisor, OutputLinesReachConsoleLogAndPage) {
  setenv("FIXTURE_MODE", "lines", 1);
  ASSERT_FALSE(spawn_and_monitor_sidecar(app, options));
  ASSERT_TRUE(pump_until([&] { return exited() == 1; }));

  // The literal is split because a hex escape takes in all hex digits that follow, and the e of
  // "end" is one.
  const std::string bad = "bad\xEF\xBF\xBD\xEF\xBF\xBD" "end\n";
  const std::string big = std::string(20000, 'x') + "\n";
  const std::vector<std::string> out = {"hello\n", bad, big, "blanks \u00a0\v\u0085\n",
                                        "cr1\r", "cr2\r", "tail"};
  EXPECT_EQ(events_named("sidecar-stdout"), out);
  EXPECT_EQ(events_named("sidecar-stderr"), std::vector<std::string>{"INFO:x:y\n"});

  std::vector<std::string> console_out;
  for (const auto& [err, l] : lines())
    if (l.rfind("Sidecar stdout: ", 0) == 0) {
      EXPECT_FALSE(err);
      console_out.push_back(l.substr(16));
    }
  EXPECT_EQ(console_out, out);
  EXPECT_TRUE(has_line("Sidecar stderr: INFO:x:y\n", true));

  std::vector<std::string> logged_out;
  for (const auto& l : log_lines())
    if (l.rfind("stdout ", 0) == 0) logged_out.push_back(l.substr(7));
  const std::vector<std::string> trimmed = {"hello", bad.substr(0, bad.size() - 1),
                                            std::string(20000, 'x'), "blanks", "cr1", "cr2", "tail"};
  // "cr1\r" and "cr2\r" are one physical line each once trimmed; the log
  // drops trailing Unicode white space, the events keep the line as sent.
  EXPECT_EQ(logged_out, trimmed);
  EXPECT_TRUE(logged("stderr INFO:x:y"));
  EXPECT_EQ(log_lines().back(), "lifecycle sidecar process exited");
  EXPECT_FALSE(running());
}

TEST_F(Supervisor, ServiceEnvironment) {
  struct Case {
    const char* name;
    bool top, nested;
    const char* expected;  // file used, relative to the resource folder
  };
  // A file directly in the resource folder wins over the one nested in resources/. Without either,
  // OSTRAFEN_ENV and OSTRAFEN_ENV_FILE stay unset.
  const Case cases[] = {{"no file", false, false, nullptr},
                        {"nested only", false, true, "resources/sidecar.production.env"},
                        {"both", true, true, "sidecar.production.env"}};
  setenv("FIXTURE_MODE", "env", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir res;
    options.resource_dir = res.path();
    mkdir((res.path() + "/resources").c_str(), 0755);
    if (c.top) std::ofstream(res.path() + "/sidecar.production.env") << "A=1\n";
    if (c.nested) std::ofstream(res.path() + "/resources/sidecar.production.env") << "A=2\n";
    app.events.clear();
    console.clear();
    ASSERT_FALSE(spawn_and_monitor_sidecar(app, options));
    ASSERT_TRUE(pump_until([&] { return exited() == 1; }));
    const std::string file = c.expected ? res.path() + "/" + c.expected : "";
    std::vector<std::string> expected = {
        "OSTRAFEN_DATA_DIR=" + root + "/data/com.ostrafen.desktop/sidecar-runtime\n",
        std::string("OSTRAFEN_ENV=") + (c.expected ? "production" : "<unset>") + "\n",
        "OSTRAFEN_ENV_FILE=" + (c.expected ? file : std::string("<unset>")) + "\n"};
    EXPECT_EQ(events_named("sidecar-stdout"), expected);
    EXPECT_EQ(has_line("[hostkit] Using bundled production sidecar env: " + file), c.expected != nullptr);
  }
}

TEST_F(Supervisor, SlotCases) {
  // Start, start again, shut down twice.
  ASSERT_FALSE(spawn_and_monitor_sidecar(app, options));
  ASSERT_TRUE(running());
  // A second start while a child is held is not an error: it reports and returns, and the count of
  // 1 below shows that no other process was launched.
  ASSERT_FALSE(spawn_and_monitor_sidecar(app, options));
  EXPECT_TRUE(has_line("[hostkit] Sidecar is already running. Skipping spawn."));
  EXPECT_EQ(count_lines("[hostkit] Launching sidecar binary: postwarden"), 1);

  auto first = commands::shutdown_sidecar(app);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.value, "'sidecar shutdown' command sent.");
  // The slot is already empty here, without waiting for the process to end, so a second shutdown
  // finds nothing to write to.
  EXPECT_FALSE(running());
  auto second = commands::shutdown_sidecar(app);
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.error, "No active sidecar process to shutdown.");
  EXPECT_TRUE(has_line("[hostkit] No active sidecar process to shutdown."));
  ASSERT_TRUE(pump_until([&] { return exited() == 1; }));
  EXPECT_EQ(read_file(root + "/stdin.txt"), "sidecar shutdown\n");

  // A crash empties the slot after the last lines.
  console.clear();
  setenv("FIXTURE_MODE", "crash", 1);
  ASSERT_FALSE(spawn_and_monitor_sidecar(app, options));
  ASSERT_TRUE(pump_until([&] { return exited() == 1; }));
  EXPECT_FALSE(running());
  // Console and log both have to show the child's last output ahead of the exit line, so the
  // output must be drained before the end is reported.
  auto all = lines();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2].second, "Sidecar stderr: about to crash\n");
  EXPECT_EQ(all.back().second, "[hostkit] Sidecar process exited.");
  auto log = log_lines();
  EXPECT_EQ(log[log.size() - 2], "stderr about to crash");
  EXPECT_EQ(log.back(), "lifecycle sidecar process exited");
}

// A is held at a FIFO after it got the shutdown line, so that B can fill the slot while A is still
// alive. The end of A must then leave the slot alone, which needs a check that the child in it is
// the one that ended.
TEST_F(Supervisor, AnOldChildsEndLeavesTheNewerOne) {
  const std::string gate = root + "/gate";
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  setenv("FIXTURE_GATE", gate.c_str(), 1);
  ASSERT_FALSE(spawn_and_monitor_sidecar(app, options));  // A
  ASSERT_TRUE(commands::shutdown_sidecar(app).ok);        // A waits at its gate
  unsetenv("FIXTURE_GATE");
  setenv("FIXTURE_OUT", (root + "/b.txt").c_str(), 1);
  ASSERT_FALSE(spawn_and_monitor_sidecar(app, options));  // B
  ASSERT_TRUE(running());
  // Opening a FIFO for writing blocks until a reader has it open, so this returns once A has
  // reached the gate.
  int fd = open(gate.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "x", 1), 1);
  close(fd);
  ASSERT_TRUE(pump_until([&] { return exited() == 1; }));
  EXPECT_TRUE(running()) << "the end of the old child took the new one out of the slot";
  // A's exit is already counted. TearDown must wait for a second line, which is B's, where the
  // default 0 would let it go on at once.
  exits_before_teardown = 1;
}

TEST_F(Supervisor, ExitRequestWritesTheShutdownLineOnly) {
  write_shutdown_line_at_exit();  // empty slot: nothing
  EXPECT_FALSE(has_line("[hostkit] Sidecar closed."));

  ASSERT_FALSE(spawn_and_monitor_sidecar(app, options));
  write_shutdown_line_at_exit();
  EXPECT_TRUE(has_line("[hostkit] Sidecar closed."));
  EXPECT_TRUE(running()) << "the child stays in the slot";
  {
    auto slot = sidecar_slot();
    std::lock_guard<std::mutex> lock(slot->mutex);
    slot->child.reset();  // closes its input
  }
  ASSERT_TRUE(pump_until([&] { return exited() == 1; }));
  EXPECT_EQ(read_file(root + "/stdin.txt"), "sidecar shutdown\n");
  // 7 + 1 + 8 characters and the line feed make 17, so the line was written once.
  EXPECT_EQ(read_file(root + "/stdin.txt").size(), 17u);
}

TEST_F(Supervisor, WritingToAnEndedChildFailsWithoutSigpipe) {
  const gchar* argv[] = {"true", nullptr};
  GSubprocess* p = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDIN_PIPE, nullptr);
  ASSERT_TRUE(p);
  // Waiting first makes sure the read end of the pipe is closed, so the write fails with a broken
  // pipe. If the signal that comes with it kept its default action, it would end the whole test
  // program.
  ASSERT_TRUE(g_subprocess_wait(p, nullptr, nullptr));
  {
    auto slot = sidecar_slot();
    std::lock_guard<std::mutex> lock(slot->mutex);
    slot->child = std::make_unique<SidecarChild>(p);
  }
  g_object_unref(p);
  auto r = commands::shutdown_sidecar(app);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("Failed to write to sidecar stdin: ", 0), 0u) << r.error;
  EXPECT_NE(r.error.find("Broken pipe"), std::string::npos) << r.error;
  EXPECT_TRUE(running()) << "the handle goes back into the slot";
  auto slot = sidecar_slot();
  std::lock_guard<std::mutex> lock(slot->mutex);
  // Nothing monitors this process, so TearDown would wait its full limit for an exit line that
  // does not come. The slot is emptied here for that reason.
  slot->child.reset();
}

TEST_F(Supervisor, UnregisteredSlotAndMissingProgram) {
  options.program_dir = root + "/nowhere";
  auto missing = spawn_and_monitor_sidecar(app, options);
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->find("No such file or directory"), std::string::npos) << *missing;
  EXPECT_FALSE(logged(*missing));

  unregister_sidecar_slot_for_tests();
  EXPECT_EQ(commands::is_sidecar_running(app).error, "Failed to access app state");
  EXPECT_EQ(commands::shutdown_sidecar(app).error, "Sidecar process state not found.");
}

TEST_F(Supervisor, LineSplitterKeepsLineEnds) {
  struct Case {
    std::vector<std::string> reads;
    std::vector<std::string> lines;
  };
  // In the first case the b left over from the first read is kept and joined with the c and line
  // feed of the second, giving one line.
  const Case cases[] = {
      {{"a\nb", "c\n"}, {"a\n", "bc\n"}},
      {{"a\rb\n"}, {"a\rb\n"}},            // a line feed wins over a carriage return
      {{"a\rb"}, {"a\r", "b"}},            // no line feed: split at the carriage return
      {{"a\r\n"}, {"a\r\n"}},
      {{"", "x"}, {"x"}},
  };
  for (const auto& c : cases) {
    LineSplitter s;
    std::vector<std::string> got;
    for (const auto& r : c.reads) s.feed(r.data(), r.size(), [&](std::string l) { got.push_back(l); });
    // finish hands out what is left without a line end, such as the b that follows the carriage
    // return in the third case.
    s.finish([&](std::string l) { got.push_back(l); });
    EXPECT_EQ(got, c.lines);
  }
}

}  // namespace
}  // namespace ostrafen::testing
