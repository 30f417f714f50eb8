// The real program in a real window (Xvfb), driven through WebKitWebDriver.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

#include "shell_session.h"

using ostrafen::testing::ShellSession;
using nlohmann::json;

namespace {

// Compared whole with the rejection a subframe gets, so any rewording in the program fails the
// frame test.
constexpr const char* kNotMainFrame =
    "commands are only accepted from the application's main frame";

// Every test gets its own started program, so log lines, opened addresses and process counts begin
// anew for each one.
class ShellWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // A fatal failure here skips the test body, but TearDown still runs, so stop() is also called
    // on a session whose start failed.
    ASSERT_TRUE(shell_.start(&error)) << error;
  }
  void TearDown() override {
    // HasFailure() also covers EXPECT failures and a failed SetUp, so the output is shown for
    // those too.
    if (HasFailure()) std::cerr << "program and driver output:\n" << shell_.driver_output();
    shell_.stop();
  }

  // Waits (bounded) until `pred` holds; the program works on its own time.
  template <class Pred>
  bool eventually(Pred pred, int seconds = 20) {
    // The steady clock keeps the bound right even if the system time is changed during the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last try after the deadline, so a condition that became true during the final sleep
    // still counts. The predicate therefore runs at least once and must bear being called
    // repeatedly.
    return pred();
  }

  // The search resumes one character after each hit, so overlapping matches count as well: "aa" is
  // found twice in "aaa".
  static int count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
      ++n;
    return n;
  }

  ShellSession shell_;
};

// All 19 keys in the object form of the state. Returned by value, so a test can erase a key from
// its own copy.
json menu_state_object() {
  return json{{"solVista", false},           {"screenReaderMode", true},
              {"alwaysPreferPlainText", false}, {"defaultComposePlainText", false},
              {"autoDarkMode", false},       {"highContrast", true},
              {"reduceMotion", false},       {"readableFont", false},
              {"textSpacing", false},        {"soundEnabled", true},
              {"largerControls", false},     {"strongerBorders", false},
              {"reduceTransparency", false}, {"streamlinedMode", false},
              {"hideSidebarLabels", false},  {"largeInboxCheckboxes", false},
              {"appearanceMode", "dark"},    {"windowScreenshotShortcutEnabled", true},
              {"windowScreenshotShortcut", "Ctrl+Shift+S"}};
}

// The same 19 fields by position, without names: index 16 is the appearance mode, 17 the shortcut
// switch and 18 the shortcut text.
json menu_state_array() {
  return json::array({false, true, false, false, false, true, false, false, false, true, false,
                      false, false, false, false, false, "light", false, ""});
}

// All steps share one running program, and the log checks further down rely on the line written by
// the "null optionals" row of the table.
TEST_F(ShellWindow, CommandsThroughTheBridge) {
  struct Case {
    const char* name;
    const char* cmd;
    json args;
    json expected;  // {"ok": ..., "value"/"error": ...}
  };
  // Names must match exactly. The error repeats the name as sent, which is why the trailing blank
  // case expects two spaces before "not found".
  const Case cases[] = {
      {"capital letter", "Restart_app", json::object(),
       {{"ok", false}, {"error", "Command Restart_app not found"}}},
      {"trailing blank", "restart_app ", json::object(),
       {{"ok", false}, {"error", "Command restart_app  not found"}}},
      {"log_message without message", "log_message", json{{"level", "warn"}},
       {{"ok", false},
        {"error",
         "invalid args `message` for command `log_message`: command log_message missing "
         "required key message"}}},
      {"open_external_url with a number", "open_external_url", json{{"url", 42}},
       {{"ok", false},
        {"error",
         "invalid args `url` for command `open_external_url`: expected a string, got a number"}}},
      {"null optionals and extra keys", "log_message",
       json{{"message", "  bridge works "}, {"level", nullptr}, {"context", nullptr},
            {"extra", {{"nested", true}}}},
       {{"ok", true}, {"value", nullptr}}},
      {"granted plugin:app|version", "plugin:app|version", json::object(),
       {{"ok", true}, {"value", "0.1.3"}}},
      {"refused plugin:app|name", "plugin:app|name", json::object(),
       {{"ok", false}, {"error", "plugin:app|name not allowed on window \"main\""}}},
      {"refused plugin:fs|remove", "plugin:fs|remove", json{{"path", "/tmp"}},
       {{"ok", false}, {"error", "plugin:fs|remove not allowed on window \"main\""}}},
      {"window title", "plugin:window|title", json::object(), {{"ok", true}, {"value", "Ostrafen"}}},
      {"menu state as an object", "sync_desktop_app_menu", json{{"state", menu_state_object()}},
       {{"ok", true}, {"value", nullptr}}},
      {"menu state as an array", "sync_desktop_app_menu", json{{"state", menu_state_array()}},
       {{"ok", true}, {"value", nullptr}}},
  };
  // The whole reply is compared, and EXPECT lets the remaining rows run after a mismatch; the
  // row's name tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(shell_.invoke(c.cmd, c.args), c.expected) << c.name;
  // One key less leaves 18 of 19, which must refuse the whole call instead of falling back to a
  // default.
  json partial = menu_state_object();
  partial.erase("appearanceMode");
  json refused = shell_.invoke("sync_desktop_app_menu", json{{"state", partial}});
  EXPECT_EQ(refused["ok"], false);
  // rfind with start 0 can match only at the very beginning, so a result of 0 means "starts with".
  // The text after the prefix is left open here.
  EXPECT_EQ(refused["error"].get<std::string>().rfind(
                "invalid args `state` for command `sync_desktop_app_menu`: ", 0),
            0u)
      << refused;

  // The line reached the console and frontend.log, trimmed, with defaults.
  EXPECT_NE(shell_.read_log("frontend.log").find("] [info][frontend] bridge works\n"),
            std::string::npos)
      << shell_.read_log("frontend.log");
  EXPECT_NE(shell_.driver_output().find("[info][frontend] bridge works\n"), std::string::npos);

  // A refusal reaches page code as a plain string; the page globals are frozen.
  json shape = shell_.run_async(
      "const done = arguments[0];"
      "const k = window.__HOSTKIT_INTERNALS__;"
      "let replaced = false; try { k.invoke = null; replaced = k.invoke === null; } catch (e) {}"
      "k.invoke('no_such_command').catch((e) => done({type: typeof e, replaced,"
      "  frozen: Object.isFrozen(k), platform: k.metadata.platform,"
      "  nativeMenu: k.metadata.nativeMenu}));");
  // Writing to a property of a frozen object is ignored in sloppy script and throws in strict
  // script; `replaced` stays false either way. A type of "string" shows that the promise was
  // rejected with plain text and not with an Error object.
  EXPECT_EQ(shape, json({{"type", "string"},
                         {"replaced", false},
                         {"frozen", true},
                         {"platform", "linux"},
                         {"nativeMenu", true}}));

  // Events from the shell reach the page's listeners, and stop when asked.
  json events = shell_.run_async(
      "const done = arguments[0];"
      "const k = window.__HOSTKIT_INTERNALS__;"
      "const got = [];"
      "const stop = k.listen('test-ping', (e) => got.push(e.payload));"
      "k.invoke('plugin:event|emit', {event: 'test-ping', payload: {n: 1}})"
      " .then(() => new Promise((r) => setTimeout(r, 200)))"
      " .then(() => { stop(); return k.invoke('plugin:event|emit', {event: 'test-ping', payload: {n: 2}}); })"
      " .then(() => new Promise((r) => setTimeout(r, 200)))"
      " .then(() => done(got), (e) => done('failed: ' + e));");
  // Only the first payload may be here, since the second is sent after stop(). The pause after
  // each emit gives an event time to arrive, so one delivered in spite of stop() would show up as
  // a second element.
  EXPECT_EQ(events, json::array({json{{"n", 1}}}));
}

// A local HTTP server plays the service, to show which origin the page sends and that the web view
// applies the CORS rules to it.
TEST_F(ShellWindow, PageOriginAndCorsToALoopbackService) {
  httplib::Server fake;
  std::mutex m;
  std::vector<std::string> origins;
  // Handlers run on the server's own threads while the vector belongs to the test body, hence the
  // lock.
  auto record = [&](const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(m);
    origins.push_back(req.get_header_value("Origin"));
  };
  fake.Get("/allowed", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    // The grant is given only for the exact origin. With any other value the header is absent and
    // the page's fetch would be refused.
    if (req.get_header_value("Origin") == "ostrafen://localhost")
      res.set_header("Access-Control-Allow-Origin", "ostrafen://localhost");
    res.set_content("service answer", "text/plain");
  });
  // This grant names another origin, so the request is served and recorded, but the web view
  // withholds the answer from the page.
  fake.Get("/foreign", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_header("Access-Control-Allow-Origin", "http://foreign.example");
    res.set_content("not for this page", "text/plain");
  });
  // Binding before the thread starts makes the port known here and leaves only the accept loop to
  // the thread.
  int port = fake.bind_to_any_port("127.0.0.1");
  std::thread server([&] { fake.listen_after_bind(); });
  // stop() before the listener runs is lost and join() would wait forever.
  while (!fake.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  json page = shell_.run_sync(
      "return {origin: location.origin, href: location.href, secure: window.isSecureContext};");
  EXPECT_EQ(page["origin"], "ostrafen://localhost");
  EXPECT_EQ(page["href"], "ostrafen://localhost/index.html");
  EXPECT_EQ(page["secure"], true);

  std::string base = "http://127.0.0.1:" + std::to_string(port);
  // The driver appends its callback after the given arguments, so `done` comes second here and is
  // arguments[0] in calls without any.
  json result = shell_.run_async(
      "const [base, done] = arguments;"
      "const get = (p) => fetch(base + p).then((r) => r.text(), (e) => 'refused');"
      "Promise.all([get('/allowed'), get('/foreign')]).then(done);",
      json::array({base}));
  // Promise.all keeps the order of the requests, whichever answer arrives first. "refused" stands
  // for a rejected fetch.
  EXPECT_EQ(result, json::array({"service answer", "refused"}));
  // The checks since the thread started are all EXPECT: an ASSERT would return early and destroy a
  // thread that is still joinable, which ends the whole process.
  fake.stop();
  server.join();
  std::lock_guard<std::mutex> lock(m);
  // Without this the loop below would pass on an empty list, having checked nothing.
  ASSERT_FALSE(origins.empty());
  for (const auto& o : origins) EXPECT_EQ(o, "ostrafen://localhost");
}

// The frame is sandboxed without allow-same-origin, so it has an opaque origin and can report to
// the page only through postMessage.
TEST_F(ShellWindow, FramesAndForeignPagesGetNoAnswers) {
  // A sandboxed mail-content frame posts straight to the message handler.
  json frame = shell_.run_async(
      "const done = arguments[0];"
      "window.addEventListener('message', (e) => done(e.data));"
      "const f = document.createElement('iframe');"
      "f.setAttribute('sandbox', 'allow-scripts');"
      "f.srcdoc = `<script>"
      "  let stolen = 'no access';"
      "  try { stolen = typeof parent.__HOSTKIT_INTERNALS__.invoke; } catch (e) {}"
      "  const h = window.webkit && window.webkit.messageHandlers.hostkit;"
      "  if (!h) parent.postMessage({error: 'no handler', stolen}, '*');"
      "  else h.postMessage(JSON.stringify({cmd: 'log_message', args: {message: 'from the frame'},"
      "      token: 'guess'}))"
      "    .then(() => parent.postMessage({error: 'answered', stolen}, '*'),"
      "          (e) => parent.postMessage({error: e.message, stolen}, '*'));"
      "<\\/script>`;"
      "document.body.appendChild(f);");
  // This exact error also proves that the frame found the handler and was turned down by it;
  // otherwise it would say "no handler" or "answered". "no access" remains when reading the
  // parent's globals throws.
  EXPECT_EQ(frame, json({{"error", kNotMainFrame}, {"stolen", "no access"}}));
  // The refusal must come before the command runs, so its message may not be in the log either.
  EXPECT_EQ(shell_.read_log("frontend.log").find("from the frame"), std::string::npos);

  // The page itself still works.
  EXPECT_EQ(shell_.invoke("plugin:app|version"), json({{"ok", true}, {"value", "0.1.3"}}));

  // A script navigation away from the application is refused and opens nothing.
  shell_.run_sync("location.href = 'http://127.0.0.1:65500/by-script'; return null;");
  // A link the user follows opens in the desktop's browser instead.
  ASSERT_TRUE(shell_.driver().click("#external-link").ok());
  // The link is handed to another program, which takes its own time to record the address.
  ASSERT_TRUE(eventually([&] { return !shell_.opened_urls().empty(); }));
  // Comparing the complete list also covers the script navigation: had it been passed on,
  // "/by-script" would be listed as well.
  EXPECT_EQ(shell_.opened_urls(), std::vector<std::string>{"http://127.0.0.1:65500/outside"});
  // Neither the refused navigation nor the followed link may have replaced the application's page.
  EXPECT_EQ(shell_.run_sync("return location.href;"), "ostrafen://localhost/index.html");
  EXPECT_EQ(shell_.invoke("plugin:app|version"), json({{"ok", true}, {"value", "0.1.3"}}));
}

TEST_F(ShellWindow, RestartStartsTheProgramAgain) {
  const std::string ready = "[hostkit] Ostrafen app initialized successfully!";
  // Waiting for the first paint gives a known starting count of 1, so that a count of 2 below can
  // only come from the restarted program.
  ASSERT_TRUE(eventually([&] { return count(shell_.read_log("frontend.log"), "first-paint") == 1; }));
  // The answer has to reach the page before the program is replaced.
  EXPECT_EQ(shell_.invoke("restart_app"), json({{"ok", true}, {"value", "Restart requested"}}));
  // The new program image sets up again and its page paints again.
  EXPECT_TRUE(eventually([&] {
    // Output and log both keep the lines of the first run, so each count goes from 1 to 2. The
    // bound is 40 seconds, as a full start is included.
    return count(shell_.driver_output(), ready) == 2 &&
           count(shell_.read_log("frontend.log"), "first-paint") == 2;
  }, 40)) << shell_.driver_output();
  // The restart must not leave the old process running beside the new one.
  EXPECT_EQ(shell_.program_pids().size(), 1u);
}

TEST_F(ShellWindow, ClosingTheWindowEndsTheProgram) {
  // Proves that the process is found while it runs; otherwise the empty list awaited below would
  // mean nothing.
  ASSERT_EQ(shell_.program_pids().size(), 1u);
  // The reply is not checked, since the window may be gone before one arrives.
  shell_.invoke("plugin:window|close");
  EXPECT_TRUE(eventually([&] { return shell_.program_pids().empty(); }));
}


// Without a driver: the program as a desktop session starts it, ended by the
// signals a session manager or terminal sends.
TEST(ShellExit, SignalsEndTheProgramCleanly) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // mkdtemp writes the final name over the X characters, so it needs a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/ostrafen-shell-exit-XXXXXX";
    std::string home = mkdtemp(tmpl);
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open((home + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Both streams go to one file, which the parent quotes if the program ends too early.
      dup2(fd, 1);
      dup2(fd, 2);
      setenv("HOME", home.c_str(), 1);
      // With these unset the program falls back to directories below HOME, where the parent looks
      // for the log. An inherited XDG_STATE_HOME would send it elsewhere.
      for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        unsetenv(v);
      execl(OSTRAFEN_TEST_HOST_BIN, "Ostrafen", static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit skips the exit handlers and buffered output that the
      // child copied from the test process.
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    const std::string log = home + "/.local/state/com.ostrafen.desktop/logs/frontend.log";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline &&
           ostrafen::testing::read_text_file(log).find("first-paint") == std::string::npos) {
      // With WNOHANG the call gives 0 while the child runs and its pid once it has ended. That
      // also reaps the child, so the result is remembered in `exited`.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(exited) << "ended before its page painted: "
                         << ostrafen::testing::read_text_file(home + "/out.txt");
    // The page has painted by now, so the signal meets a running program and not one still
    // starting.
    kill(pid, sig);
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!exited && std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid, &status, WNOHANG) == pid) exited = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // SIGKILL cannot be caught, so the blocking wait returns, no process is left behind, and
    // `status` then also fails the check for a normal exit.
    if (!exited) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(exited) << "signal " << sig;
    // True only if the program ended by itself. A signal left to its default action would kill it
    // and make this false, so the program has to handle each of the three.
    EXPECT_TRUE(WIFEXITED(status)) << "signal " << sig << " ended it uncleanly";
    // The exit code has a meaning only after a normal exit.
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "signal " << sig;
    }
    std::string rm = "rm -rf '" + home + "'";
    EXPECT_EQ(system(rm.c_str()), 0);
  }
}

}  // namespace
