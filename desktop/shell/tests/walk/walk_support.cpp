/*
 * Walks through the program as its user does: keys and clicks come from xdotool, announcements and
 * focus from a screen reader listener, and page state over WebDriver. SetUp() starts the name
 * server and the listener. start_mail(), where mail is needed, comes before the first start_app(),
 * which writes the program's settings, starts it and attaches the listener. step() then checks
 * speech, focus and axe findings, takes a picture and moves since_ on, so that the next step
 * counts just the events after it. Child runs the helper processes and talks to them in lines over
 * pipes.
 */
#include "walk_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gdk/gdk.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace walk {

namespace fs = std::filesystem;
using ostrafen::testing::read_text_file;
using ostrafen::testing::ShellSession;

// Waits for the command and returns its output. With `status` the caller judges the exit code: -1
// means it could not be run, which also fails the test, and a command ended by a signal gives 128
// plus its number, so SIGKILL gives 137. Without `status`, a non-zero code is a test failure, yet
// the output is still returned.
std::string run(const std::vector<std::string>& argv, int* status) {
  std::vector<char*> cargv;
  std::vector<std::string> copy = argv;
  for (auto& a : copy) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint wait_status = 0;
  GError* error = nullptr;
  bool ok = g_spawn_sync(nullptr, cargv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err,
                         &wait_status, &error);
  std::string text = out ? out : "";
  std::string err_text = err ? err : "";
  g_free(out);
  g_free(err);
  if (!ok) {
    ADD_FAILURE() << argv[0] << ": " << (error ? error->message : "could not run");
    if (error) g_error_free(error);
    if (status) *status = -1;
    return text;
  }
  int code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  if (status) {
    *status = code;
  } else if (code != 0) {
    ADD_FAILURE() << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << " exited " << code << ": " << err_text;
  }
  return text;
}

namespace {

std::string random_hex(std::size_t bytes) {
  std::random_device device;
  std::string out;
  const char* digits = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes; ++i) {
    unsigned value = device() & 0xff;
    out += digits[value >> 4];
    out += digits[value & 15];
  }
  return out;
}

bool wait_exit(pid_t pid, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || r < 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Remote seams of the service that must never leave the machine.
const char* const kClosedSeams[] = {
    "OSTRAFEN_GOOGLE_TOKEN_URI",   "OSTRAFEN_GOOGLE_AUTH_URI",          "OSTRAFEN_GMAIL_API_BASE",
    "OSTRAFEN_GOOGLE_CALENDAR_API_BASE", "OSTRAFEN_GOOGLE_USERINFO_URL", "OSTRAFEN_MICROSOFT_AUTHORITY",
    "OSTRAFEN_GRAPH_BASE",         "OSTRAFEN_ICLOUD_CALDAV_URL",
};

}  // namespace

// ---------------------------------------------------------------- Child

bool Child::start(const std::vector<std::string>& argv, std::string* error) {
  // in carries the child's input, out its output; its error output stays the test's. O_CLOEXEC
  // keeps children started later from inheriting these ends: one holding the write end of in would
  // hide the end of input that stop() relies on. dup2() leaves the flag off 0 and 1, so those two
  // outlive the exec.
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return false;
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    std::vector<char*> cargv;
    std::vector<std::string> copy = argv;
    for (auto& a : copy) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  // The parent drops the child's ends. Keeping out[1] open here would leave read_line() waiting
  // for its timeout after the child had ended, since the pipe would still have a writer.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
  if (pid_ < 0) {
    *error = "fork failed";
    return false;
  }
  return true;
}

bool Child::write_line(const std::string& line) {
  std::string data = line + "\n";
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(in_, data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One read may bring part of a line or several lines. buffer_ keeps what follows the first newline
// for the next call: if ab, a newline and cd arrive, ab is returned and cd waits.
std::optional<std::string> Child::read_line(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::size_t lf = buffer_.find('\n');
    if (lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll() goes back to the deadline check above, which decides
    // whether to give up.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Closing the input is the request to finish. The child gets 10 s for that, 5 s more after
// SIGTERM, and then SIGKILL. Its output stays open until then, so it can still write while closing
// down. The fields go back to -1, so a second call does nothing.
void Child::stop() {
  if (in_ >= 0) close(in_);
  in_ = -1;
  if (pid_ > 0) {
    if (!wait_exit(pid_, 10000)) {
      kill(pid_, SIGTERM);
      if (!wait_exit(pid_, 5000)) {
        kill(pid_, SIGKILL);
        wait_exit(pid_, 5000);
      }
    }
  }
  pid_ = -1;
  if (out_ >= 0) close(out_);
  out_ = -1;
}

// ---------------------------------------------------------------- mail servers

bool MailServers::start(const std::vector<std::string>& users, const std::string& seed, std::string* error) {
  std::string list;
  for (const auto& u : users) list += (list.empty() ? "" : ",") + u;
  if (!process.start({WALK_MAIL_FIXTURE_HOST, "--users", list, "--seed", seed}, error)) return false;
  auto line = process.read_line(60000);
  if (!line) {
    *error = "mail_fixture_host gave no ports within 60 s";
    return false;
  }
  info = json::parse(*line, nullptr, false);
  if (info.is_discarded() || !info.contains("ispdb_url")) {
    *error = "mail_fixture_host said: " + *line;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- screen reader

bool ScreenReader::start(std::string* error) {
  if (!process_.start({"/usr/bin/python3", WALK_SCREEN_READER}, error)) return false;
  auto line = process_.read_line(20000);
  if (!line || line->find("\"ready\"") == std::string::npos) {
    *error = "the screen reader listener did not start";
    return false;
  }
  return true;
}

// Requests and answers are paired by order alone, one line each. timeout_ms must therefore outlast
// any wait named in the request, or the late answer would be taken for the next one's.
json ScreenReader::ask(const json& request, int timeout_ms) {
  if (!process_.write_line(request.dump())) return {{"ok", false}, {"error", "listener gone"}};
  auto line = process_.read_line(timeout_ms);
  if (!line) return {{"ok", false}, {"error", "listener gave no answer"}};
  return json::parse(*line, nullptr, false);
}

// ---------------------------------------------------------------- the walk

void Walk::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  artefacts_ = std::string(WALK_ARTEFACTS_DIR) + "/" + info->test_suite_name() + "." + info->name();
  std::error_code ignored;
  fs::remove_all(artefacts_, ignored);
  fs::create_directories(artefacts_ + "/run");
  bundle_ = artefacts_ + "/run";
  ASSERT_NE(getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "the walk needs its session (walk_session.sh)";
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "the walk needs its X server (walk_session.sh)";
  // screenshot() reads the screen through GDK in this process, so the test needs a display
  // connection of its own.
  gdk_init(nullptr, nullptr);
  std::string error;
  lookups_ = artefacts_ + "/name-lookups.txt";
  // Started before any program, so the file at lookups_ covers name lookups from the first one on.
  // Its line saying ready is awaited, because a program started earlier could ask before the
  // server listens.
  ASSERT_TRUE(resolver_.start({"/usr/bin/python3", WALK_RESOLVER, lookups_}, &error)) << error;
  auto listening = resolver_.read_line(20000);
  ASSERT_TRUE(listening && *listening == "ready") << "the walk's name server did not start";
  ASSERT_TRUE(reader_.start(&error)) << error;
  reader_started_ = true;
}

// The logs are copied before shell_.reset(), because that removes the session's folder with them.
// The program also ends before the servers it talks to are stopped.
void Walk::TearDown() {
  if (shell_) {
    std::string out = shell_->driver_output();
    std::ofstream(artefacts_ + "/program-output.txt") << out;
    std::ofstream(artefacts_ + "/sidecar.log") << shell_->read_log("sidecar.log");
    shell_.reset();
  }
  mail_.process.stop();
  account_service_.stop();
  resolver_.stop();
}

std::vector<std::string> Walk::account_host_lookups() {
  std::vector<std::string> found;
  std::istringstream lines(read_text_file(lookups_));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(kPlaceholderAccountHost + " ", 0) == 0) found.push_back(line);
  return found;
}

void Walk::start_mail(const std::vector<std::string>& users, const std::string& seed) {
  users_ = users;
  std::string error;
  ASSERT_TRUE(mail_.start(users, seed, &error)) << error;
}

// Goes from the welcome to the inbox by keyboard alone, with the first of the users given to
// start_mail(). The program must be running and show its welcome. With check_steps each screen
// gets a full step(); without it, the same keys are sent and only the focus is awaited.
void Walk::sign_in_first_mailbox(bool check_steps) {
  ASSERT_FALSE(users_.empty()) << "no mail servers started";
  const std::string& address = users_[0];
  // Unchecked, a step only waits for the focus its next key needs.
  const auto at = [&](const std::string& name, const Expect& expect, const std::string& focused) {
    if (check_steps) return step(name, expect);
    json reached = wait_page("(() => { const el = document.activeElement; return Boolean(el && (" + focused + ")); })()", 30);
    ASSERT_EQ(reached, true) << name << ": the focus is on " << active_element().dump();
  };
  const auto labelled = [](const std::string& label) { return "el.getAttribute('aria-label') === '" + label + "'"; };
  at("welcome", {.announce = held_account_.empty() ? kWelcomeWithoutAccountService : kWelcome,
                 .focus = "Connect an inbox on this device"},
     labelled("Connect an inbox on this device"));
  press("Return");
  at("providers", {.announce = kProviders, .focus = "Sign in with Gmail"}, labelled("Sign in with Gmail"));
  press("End");
  at("other-chosen", {.focus = "Sign in with Other"}, labelled("Sign in with Other"));
  press("Return");
  at("sign-in-form", {.announce = "Login with Other. Enter your email and password.", .focus = "Email address"},
     "el.id === 'userEmail'");
  type(address);
  press("Tab");
  ASSERT_EQ(wait_page("document.querySelector('#imapHost')?.value === '127.0.0.1'"), true);
  EXPECT_EQ(page("return document.querySelector('#imapPort').value"),
            std::to_string(mail_.info["imaps_port"].get<int>()));
  at("servers-found", {.announce = "Mail server settings were filled in automatically.", .focus = "Password"},
     "el.id === 'userPassword'");
  type(mail_.password(0));
  press("Return");
  ASSERT_EQ(wait_page("document.querySelectorAll('" + kRows + "').length === 25", 30), true)
      << page("return document.body.innerText.slice(0, 800)").dump();
  if (!check_steps) return;
  expect_announced("Successfully signed in as " + address);
  step("inbox", {.announce = "25 messages shown in Inbox."});
}

void Walk::quit(bool by_click) {
  pid_t service = service_pid();
  pid_t program = program_pid();
  ASSERT_GT(service, 0);
  if (by_click) {
    click_menu({"Ostrafen", "Quit Ostrafen"});
  } else {
    // press() would wait for a key release that a closing page may never report, so the key is
    // sent directly.
    run({"xdotool", "key", "--clearmodifiers", "ctrl+q"});
  }
  // Signal 0 sends nothing and only tells whether the process exists. 300 rounds of 50 ms allow 15
  // s for both to go.
  for (int i = 0; i < 300 && (kill(program, 0) == 0 || kill(service, 0) == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(kill(program, 0), 0) << "the program kept running";
  EXPECT_NE(kill(service, 0), 0) << "the service kept running";
  EXPECT_NE(shell_->driver_output().find("[hostkit] Sidecar closed."), std::string::npos);
}

// Runs at each start_app(): the two binaries are replaced every time, but the settings file is
// written once, so a restarted program finds the same keys. Because of that, mail servers started
// after the first start_app() are not in the settings.
void Walk::write_bundle() {
  const std::string program = held_account_.empty() ? WALK_PROGRAM : WALK_PROGRAM_WITH_ACCOUNT_SERVICE;
  for (auto [from, to] : {std::pair<std::string, std::string>{program, "Ostrafen"},
                          std::pair<std::string, std::string>{WALK_SERVICE, "postwarden"}}) {
    std::error_code code;
    fs::path target = fs::path(bundle_) / to;
    // The old name is removed first, since create_hard_link() fails on an existing one. A hard
    // link runs under its own path, so the process shows as postwarden for service_pid(); a
    // symlink would show the source's name. Across file systems no hard link is possible, and the
    // file is copied.
    fs::remove(target, code);
    fs::create_hard_link(from, target, code);
    if (code) fs::copy_file(from, target, fs::copy_options::overwrite_existing);
  }
  const std::string env_file = bundle_ + "/sidecar.production.env";
  if (fs::exists(env_file)) return;
  // Production settings; the servers it may reach are this walk's fixtures.
  const std::string closed = "http://127.0.0.1:" + std::to_string(ostrafen::testing::free_loopback_port());
  std::ostringstream env;
  env << "SECRET_KEY=" << random_hex(32) << "\n"
      << "MAIL_OAUTH_BRIDGE_TOKEN=" << random_hex(32) << "\n"
      << "OSTRAFEN_ADMIN_BACKEND_URL=https://admin.ostrafen.invalid\n"
      << "OSTRAFEN_ISPDB_BASE_URL=" << mail_.info.value("ispdb_url", closed) << "\n";
  if (mail_.info.contains("ca_file")) env << "OSTRAFEN_MAIL_CA_FILE=" << mail_.info["ca_file"].get<std::string>() << "\n";
  // `closed` names a loopback port that was free a moment ago, so while nothing listens there a
  // call to one of these services is refused on this machine.
  for (const char* seam : kClosedSeams) env << seam << "=" << closed << "\n";
  {
    std::ofstream out(env_file);
    out << env.str();
  }
  chmod(env_file.c_str(), 0600);
}

namespace {

// What the page wrote into its live regions, to tell on a failure whether a
// text missing at the screen reader was written at all.
const char* kWrittenRecorder =
    "if (window.__walkWritten === undefined) {"
    "  window.__walkWritten = [];"
    "  const start = performance.now();"
    "  window.__walkNow = () => Math.round(performance.now() - start);"
    "  new MutationObserver((records) => { for (const r of records) for (const n of r.addedNodes)"
    "    window.__walkWritten.push([Math.round(performance.now() - start), r.target.id, n.textContent]); })"
    "  .observe(document.body, {childList: true, subtree: true});"
    "}"
    "return true;";

}  // namespace

// The first call makes the session; a later one stops the program and starts it again in the same
// home, so what it saved is still there. On success the program's window has the keyboard focus
// and its page records what it announces.
void Walk::start_app() {
  write_bundle();
  if (!shell_) {
    shell_ = std::make_unique<ShellSession>(bundle_ + "/Ostrafen");
    // enter_home() removes the bus address, and this puts it back, so the program is on the same
    // bus as the screen reader listener.
    shell_->set_env("DBUS_SESSION_BUS_ADDRESS", getenv("DBUS_SESSION_BUS_ADDRESS"));
    if (!held_account_.empty()) {
      // The Ostrafen account this device signed in to before, and its
      // service: the welcome offers to connect an inbox.
      // One service for the walk: a program started with a home of its own
      // holds the same account session.
      if (account_service_.pid() <= 0) {
        // The token goes both to the service and into the state file below, so the two agree on
        // the session. It is made once and kept with the running service.
        account_token_ = "walk-" + random_hex(16);
        const char* cert = getenv("OSTRAFEN_WALK_TLS_CERT");
        const char* key = getenv("OSTRAFEN_WALK_TLS_KEY");
        ASSERT_TRUE(cert && key) << "the walk's certificate is missing (walk_session.sh)";
        std::string error;
        ASSERT_TRUE(account_service_.start(
            {"/usr/bin/python3", WALK_ACCOUNT_SERVICE, cert, key, "443", held_account_, account_token_}, &error))
            << error;
        auto ready = account_service_.read_line(20000);
        ASSERT_TRUE(ready && *ready == "ready") << "the account service did not start";
      }
      const std::string& token = account_token_;
      // Written only when the session is new, so a restart does not overwrite what the program has
      // saved since. The file must be there before the program's first start.
      const std::string dir = shell_->home() + "/data/com.ostrafen.desktop";
      fs::create_directories(dir);
      json state = {{"session",
                     {{"token", token},
                      {"sessionId", "earlier-visit"},
                      {"expiresAt", nullptr},
                      {"account", {{"email", held_account_}}}}},
                    {"locked", false},
                    {"required", false}};
      std::ofstream(dir + "/ostrafen_account_state.json") << state.dump(2);
    }
  } else {
    shell_->stop();
  }
  // Marked before the start, so that what is announced while the page loads counts for the first
  // step.
  since_ = reader_.mark();
  std::string error;
  ASSERT_TRUE(shell_->start(&error)) << error;
  pid_t pid = program_pid();
  ASSERT_GT(pid, 0) << "the program is not running";
  json attached = reader_.ask({{"op", "attach"}, {"pid", pid}}, 60000);
  ASSERT_EQ(attached.value("ok", false), true) << attached.dump();
  std::string found = run({"xdotool", "search", "--sync", "--onlyvisible", "--pid", std::to_string(pid)});
  window_ = found.substr(0, found.find('\n'));
  ASSERT_FALSE(window_.empty()) << "no window of the program";
  run({"xdotool", "windowfocus", "--sync", window_});
  page(kWrittenRecorder);
}

pid_t Walk::program_pid() {
  auto pids = shell_->program_pids();
  return pids.empty() ? -1 : pids.front();
}

pid_t Walk::service_pid() {
  for (pid_t pid : shell_->session_pids()) {
    std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string();
    if (fs::path(exe).filename() == "postwarden") return pid;
  }
  return -1;
}

namespace {

// Counts the key releases the page saw (modifiers aside): a press is done
// when its release reached the page, so what the page does next is checked
// after the page did it.
const char* kKeyCounter =
    "if (window.__walkKeys === undefined) {"
    "  window.__walkKeys = 0;"
    "  window.addEventListener('keyup', (e) => {"
    "    if (!['Control', 'Shift', 'Alt', 'Meta'].includes(e.key)) window.__walkKeys += 1; }, true);"
    "}"
    "return window.__walkKeys;";


}  // namespace

void Walk::press(const std::string& keys, int times) {
  // Reading the count also installs the counter, so it must come before the keys are sent. With 7
  // releases seen and 3 presses to make, the wait is for 10; shift+Tab counts as one, as modifiers
  // are left out.
  int before = page(kKeyCounter).get<int>();
  std::vector<std::string> argv = {"xdotool", "key", "--clearmodifiers"};
  for (int i = 0; i < times; ++i) argv.push_back(keys);
  run(argv);
  json seen = wait_page("window.__walkKeys >= " + std::to_string(before + times), 20);
  ASSERT_EQ(seen, true) << "the page never saw " << keys;
}

void Walk::type(const std::string& text) {
  int before = page(kKeyCounter).get<int>();
  run({"xdotool", "type", "--delay", "15", text});
  // size() counts bytes and each character gives one counted release, so the text has to be ASCII:
  // a@b waits for 3.
  json seen = wait_page("window.__walkKeys >= " + std::to_string(before + static_cast<int>(text.size())), 25);
  ASSERT_EQ(seen, true) << "the page never saw all of " << text;
}

json Walk::active_element() {
  return page(
      "const el = document.activeElement;"
      "return el ? {tag: el.tagName, id: el.id, role: el.getAttribute('role') || '',"
      " label: el.getAttribute('aria-label') || '', text: (el.textContent || '').trim().slice(0, 80)} : null;");
}

// `condition` is a JavaScript expression about el, the focused element. It is checked before each
// press, so no key is sent when the focus is there already.
void Walk::move_until(const std::string& condition, const std::string& keys, int limit) {
  const std::string check = "const el = document.activeElement; return Boolean(el && (" + condition + "));";
  for (int i = 0; i <= limit; ++i) {
    if (page(check) == true) return;
    press(keys);
    // A fatal failure inside press() returns only from press(), so the loop has to ask whether one
    // happened.
    if (::testing::Test::HasFatalFailure()) return;
  }
  FAIL() << "focus never reached (" << condition << ") with " << keys << "; it is on " << active_element().dump();
}

json Walk::menu_item(const std::vector<std::string>& path) {
  return reader_.ask({{"op", "menu_item"}, {"path", path}});
}

void Walk::click_menu(const std::vector<std::string>& path) {
  // Open each level with a click, as a person with a pointer does.
  for (std::size_t i = 1; i <= path.size(); ++i) {
    std::vector<std::string> part(path.begin(), path.begin() + static_cast<long>(i));
    json item;
    for (int attempt = 0; attempt < 50; ++attempt) {
      item = menu_item(part);
      // An item in a menu that is still opening may have no size yet, and its centre would be
      // wrong; 50 looks 50 ms apart give it at least 2.5 s.
      if (item.value("ok", false) && item.value("showing", false) && item["width"].get<int>() > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(item.value("ok", false) && item.value("showing", false)) << item.dump();
    int x = item["x"].get<int>() + item["width"].get<int>() / 2;
    int y = item["y"].get<int>() + item["height"].get<int>() / 2;
    run({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
  }
}

// `body` is a function body and needs its own return, unlike the bare expression wait_page()
// takes. A script that fails is recorded as a test failure, and the test goes on with the error
// object as its value.
json Walk::page(const std::string& body, const json& args) {
  json r = shell_->run_sync(body, args);
  if (r.is_object() && r.contains("webdriver_error")) ADD_FAILURE() << "page script failed: " << r.dump();
  return r;
}

// Returns the first truthy value of the expression, or false when time runs out. Callers that
// compare with true need an expression that gives a boolean. One that throws counts as not ready,
// so it may touch elements that do not exist yet.
json Walk::wait_page(const std::string& expression, double timeout_s) {
  // Polled inside the page: one round trip, no sleeping in the test.
  const std::string script =
      "const [limit, done] = arguments; const until = Date.now() + limit;"
      "const check = () => { let v; try { v = (" + expression + "); } catch (e) { v = undefined; }"
      "  if (v) done(v); else if (Date.now() > until) done(false); else setTimeout(check, 25); };"
      "check();";
  json r = shell_->run_async(script, json::array({static_cast<int>(timeout_s * 1000)}));
  if (r.is_object() && r.contains("webdriver_error")) return false;
  return r;
}

void Walk::mark() { since_ = reader_.mark(); }

// The text must be heard exactly once since since_, so a repeated announcement fails like a
// missing one. The answer is awaited for twice the listener's own timeout plus 5 s, so a timeout
// of 10 s gives 25 s.
void Walk::expect_announced(const std::string& text, const std::string& region, double timeout) {
  json r = reader_.ask({{"op", "announced"}, {"text", text}, {"since", since_}, {"timeout", timeout}},
                       static_cast<int>(timeout * 2000) + 5000);
  json regions = r.value("regions", json::array());
  EXPECT_EQ(regions.size(), 1u)
      << "\"" << text << "\" was heard " << regions.size()
      << " times; heard since the step began: " << r.value("heard", json()).dump() << "; the page wrote (ms, region, text): "
      << page("return (window.__walkWritten || []).filter((w) => w[1].startsWith('sr-announcements')).slice(-8);").dump()
      << " " << page("return navigator.userAgent;").dump();
  if (regions.size() >= 1) {
    EXPECT_EQ(regions[0], "sr-announcements-" + region) << text;
  }
}

// Judges the last focus event since since_, so the focus may pass over other elements on its way.
// With `part` the listener is given no name, and the name only has to occur in that last one.
void Walk::expect_focus(const std::string& name, bool part) {
  json r = reader_.ask({{"op", "focus"}, {"since", since_}, {"name", part ? "" : name}, {"timeout", 10}});
  json names = r.value("names", json::array());
  ASSERT_FALSE(names.empty()) << "no focus event reached the screen reader; expected \"" << name << "\"";
  std::string last = names.back();
  if (part) {
    EXPECT_NE(last.find(name), std::string::npos) << "focus is on \"" << last << "\"; all: " << names.dump();
  } else {
    EXPECT_EQ(last, name) << "focus events: " << names.dump();
  }
}

void Walk::expect_no_serious_axe(const std::string& name) {
  // axe stays in the page once loaded, so it is sent again only after a new page load. Its source
  // runs as the start of a function body, with a return added behind it.
  json present = page("return typeof window.axe !== 'undefined';");
  if (present != true) {
    std::string source = read_text_file(WALK_AXE_SCRIPT);
    ASSERT_FALSE(source.empty()) << "axe-core is missing at " << WALK_AXE_SCRIPT;
    page(source + "\n;return typeof window.axe;");
  }
  // Colours and sizes fade for a moment after a change, and a loaded machine
  // draws slowly: axe judges only the settled look, or not at all.
  // Each look lasts under the driver's 30-s script limit; up to 90 s in all.
  const std::string settle = R"JS(
    const [limit, done] = arguments;
    const until = Date.now() + limit;
    const moving = () => document.getAnimations()
      .filter((a) => (a.playState === 'running' || a.pending) &&
                     a.effect?.getComputedTiming().iterations !== Infinity)
      .map((a) => {
        const t = a.effect?.target;
        const where = t ? t.tagName.toLowerCase() + (t.id ? '#' + t.id : '') +
          (typeof t.className === 'string' && t.className ? '.' + t.className.trim().split(/\s+/).join('.') : '') : '?';
        return where + ' ' + (a.transitionProperty || a.animationName || 'animation');
      });
    // A layer between its enter/leave classes has not reached its look yet.
    const entering = () => [...document.querySelectorAll('[class*="-enter-"], [class*="-leave-"]')]
      .filter((el) => [...el.classList].some((c) => /-(enter|leave)-(from|active|to)$/.test(c)))
      .map((el) => el.tagName.toLowerCase() + '.' + [...el.classList].join('.'));
    // The live layer: the newest modal one not held below another, else the page.
    const live = () => {
      const open = [...document.querySelectorAll('[aria-modal="true"]')]
        .filter((el) => !el.closest('[inert], [aria-hidden="true"]') && el.getClientRects().length > 0);
      return open.length ? open[open.length - 1] : document.body;
    };
    const faded = () => {
      const found = [];
      for (let el = live(); el && el.nodeType === 1; el = el.parentElement) {
        const cs = getComputedStyle(el);
        if (cs.opacity !== '1' || cs.visibility !== 'visible')
          found.push(el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') + ' opacity ' + cs.opacity +
                     ' visibility ' + cs.visibility);
      }
      return found;
    };
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    let calm = 0;
    const check = async () => {
      const state = { animations: moving(), transitions: entering(), faded: faded() };
      const quiet = !state.animations.length && !state.transitions.length && !state.faded.length;
      // Quiet over a few frames: a fade started by a later tick is caught too.
      calm = quiet ? calm + 1 : 0;
      if (calm >= 3) return done(true);
      if (Date.now() > until) return done(state);
      await frame();
      setTimeout(check, 30);
    };
    check();
  )JS";
  json settled;
  // A look that runs out of time returns what was still moving instead of true, and the loop looks
  // again. Four looks of 22 s make 88 s, and the last result goes into the message.
  for (int look = 0; look < 4 && settled != true; ++look) settled = shell_->run_async(settle, json::array({22000}));
  ASSERT_EQ(settled, true) << name << ": the look did not settle within 90 s, so axe was not run on it: "
                           << settled.dump();
  // A failing run of axe comes back as an object with error; as that is not an array, the check
  // below fails on it too. Contrast is not judged in solvista-mode.
  json found = shell_->run_async(R"JS(
    const done = arguments[arguments.length - 1];
    const solvista = document.documentElement.classList.contains('solvista-mode');
    window.axe.run(document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] },
      rules: solvista ? { 'color-contrast': { enabled: false } } : {},
      resultTypes: ['violations'],
    }).then((r) => done(r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .map((v) => ({ rule: v.id, impact: v.impact,
          nodes: v.nodes.map((n) => n.target.join(' ') + ': ' + (n.failureSummary || '').replace(/\s+/g, ' ')) }))),
      (e) => done({ error: String(e) }));
  )JS");
  EXPECT_TRUE(found.is_array() && found.empty()) << name << ": serious or critical axe findings: " << found.dump(1);
}

// The counter puts the pictures in the order they were taken: the third, named inbox, is
// 03-inbox.png.
void Walk::screenshot(const std::string& name) {
  ++shots_;
  char number[16];
  std::snprintf(number, sizeof number, "%02d", shots_);
  const std::string path = artefacts_ + "/" + number + "-" + name + ".png";
  // The screen under the window: open menus and dialogs are in the picture too.
  std::string geometry = run({"xdotool", "getwindowgeometry", "--shell", window_});
  int x = 0, y = 0, width = 0, height = 0;
  std::istringstream lines(geometry);
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("X=", 0) == 0) x = std::stoi(l.substr(2));
    if (l.rfind("Y=", 0) == 0) y = std::stoi(l.substr(2));
    if (l.rfind("WIDTH=", 0) == 0) width = std::stoi(l.substr(6));
    if (l.rfind("HEIGHT=", 0) == 0) height = std::stoi(l.substr(7));
  }
  ASSERT_GT(width, 0) << geometry;
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* picture = gdk_pixbuf_get_from_window(root, x, y, width, height);
  ASSERT_NE(picture, nullptr) << "no picture of the window";
  GError* error = nullptr;
  bool saved = gdk_pixbuf_save(picture, path.c_str(), "png", &error, nullptr);
  g_object_unref(picture);
  EXPECT_TRUE(saved) << (error ? error->message : path);
  if (error) g_error_free(error);
}

// The title is matched as a whole pattern, so characters special in a regular expression act as
// such. Keys go out through run(), not press(), because the dialog gets them and the page would
// not see their release. False means that no such dialog appeared in 100 looks, at least 10 s.
bool Walk::answer_file_chooser(const std::string& title, const std::string& path) {
  std::string id;
  for (int i = 0; i < 100 && id.empty(); ++i) {
    int status = 0;
    // Passing a status keeps run() from reporting a failure when the search finds nothing yet.
    std::istringstream found(run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, &status));
    std::getline(found, id);
    if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (id.empty()) return false;
  // No window manager here: the dialog gets the keyboard as the user's click would give it.
  run({"xdotool", "windowfocus", "--sync", id});
  // Selects what is in the field, so the typed path replaces it.
  run({"xdotool", "key", "--clearmodifiers", "ctrl+a"});
  run({"xdotool", "type", "--delay", "15", path});
  screenshot("file-dialog");
  run({"xdotool", "key", "--clearmodifiers", "Return"});
  return true;
}

// Speech and focus are judged on the events since the last mark, then axe and the picture take the
// settled look. mark() comes last, so the action that leads to the next step belongs after this
// call; what it caused earlier would not be counted.
void Walk::step(const std::string& name, const Expect& expect) {
  if (!expect.announce.empty()) expect_announced(expect.announce, expect.region, expect.announce_timeout);
  if (!expect.focus.empty()) expect_focus(expect.focus, expect.focus_in);
  expect_no_serious_axe(name);
  screenshot(name);
  mark();
}

}  // namespace walk
