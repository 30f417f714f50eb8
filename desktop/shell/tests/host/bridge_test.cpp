/*
 * Tests the path of a page message through the bridge: the origin and token check, the command
 * lookup, the arguments, the grants for plugin commands, and the bodies that run at the end. The
 * helpers send JSON text to handle_page_message and collect the answer, while FakeApp records the
 * effects, such as restarts and events. Most checks therefore look at both the answer and what
 * happened, or did not happen, in the application. Tests that write logs or resolve folders change
 * environment variables of the whole process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "bridge.h"
#include "commands.h"
#include "fake_app.h"
#include "grants.h"
#include "plugins.h"

using namespace ostrafen;
using ostrafen::testing::FakeApp;
using ostrafen::testing::TempDir;
using nlohmann::json;

namespace {

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr const char* kPage = "ostrafen://localhost/index.html";

// Counts the callbacks as well as keeping the last result, so a test can tell a missing or
// repeated answer from a wrong one.
struct Answer {
  int calls = 0;
  CommandResult result;
};

Answer send(FakeApp& app, const json& message, const std::string& uri = kPage,
            const std::string& dev_url = "") {
  Answer a;
  // The callback refers to the local answer, so the commands tested here must reply before
  // handle_page_message returns.
  handle_page_message(app, message.dump(), uri, dev_url, kToken, [&](const CommandResult& r) {
    ++a.calls;
    a.result = r;
  });
  return a;
}

// Sends from the accepted page with the right token, so a failure comes from the command, its
// arguments or its grant and not from the origin check.
Answer invoke(FakeApp& app, const std::string& cmd, const json& args = json::object()) {
  return send(app, json{{"cmd", cmd}, {"args", args}, {"token", kToken}});
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Points the log folder at a temporary state home for one test.
class LogFolder {
 public:
  // dir_ is built before this body runs and removed after the destructor body, so the variable
  // never names a folder that is already gone. Create the object before the first command that
  // logs.
  LogFolder() { setenv("XDG_STATE_HOME", dir_.path().c_str(), 1); }
  ~LogFolder() { unsetenv("XDG_STATE_HOME"); }
  std::string frontend_log() const {
    return read_file(dir_.path() + "/com.ostrafen.desktop/logs/frontend.log");
  }

 private:
  TempDir dir_;
};

}  // namespace

TEST(Bridge, OnlyTheApplicationsTopFrameIsAnswered) {
  FakeApp app;
  struct Case {
    const char* name;
    json message;
    std::string uri;
    std::string dev_url;
    bool accepted;
  };
  // A restart serves as the probe because FakeApp counts it, which makes a command that ran by
  // mistake visible.
  const json restart = {{"cmd", "restart_app"}, {"args", json::object()}};
  // Takes the message by value, so the shared restart message stays without a token for the case
  // that needs it missing. The token is JSON so that a number can be passed too.
  auto with_token = [&](json m, json token) {
    m["token"] = token;
    return m;
  };
  // Token and address must both fit: the right token from another page fails, and so does the
  // right page without the token. The development address counts only when one is given, and a
  // different port is a different origin.
  const Case cases[] = {
      {"own page, right token", with_token(restart, kToken), kPage, "", true},
      {"own page at its root", with_token(restart, kToken), "ostrafen://localhost/", "", true},
      {"missing token (a frame posting directly)", restart, kPage, "", false},
      {"wrong token", with_token(restart, "00000000000000000000000000000000"), kPage, "", false},
      {"token of the wrong type", with_token(restart, 42), kPage, "", false},
      {"navigated-away page", with_token(restart, kToken), "http://127.0.0.1:8000/", "", false},
      {"look-alike host", with_token(restart, kToken), "ostrafen://localhost.evil/", "", false},
      {"about:blank", with_token(restart, kToken), "about:blank", "", false},
      {"development address in a development build", with_token(restart, kToken),
       "http://127.0.0.1:3140/?hostkit-dev=1", "http://127.0.0.1:3140/?hostkit-dev=1", true},
      {"other port than the development address", with_token(restart, kToken),
       "http://127.0.0.1:3141/", "http://127.0.0.1:3140/", false},
  };
  for (const auto& c : cases) {
    // All cases share one app, so the restarts are measured as a difference.
    int before = app.restart_requests;
    Answer a = send(app, c.message, c.uri, c.dev_url);
    // A refused message is still answered, exactly once, so the caller is not left waiting.
    ASSERT_EQ(a.calls, 1) << c.name;
    EXPECT_EQ(a.result.ok, c.accepted) << c.name;
    EXPECT_EQ(app.restart_requests - before, c.accepted ? 1 : 0) << c.name;
    if (!c.accepted) {
      // Every refusal in the table gives the same error, whichever check failed.
      EXPECT_EQ(a.result.error, kNotMainFrame) << c.name;
    }
  }
  Answer garbage;
  // Text that is not JSON takes the same way out as a refused frame: one answer with the same
  // error, and no exception.
  handle_page_message(app, "not json", kPage, "", kToken, [&](const CommandResult& r) {
    ++garbage.calls;
    garbage.result = r;
  });
  EXPECT_EQ(garbage.calls, 1);
  EXPECT_EQ(garbage.result.error, kNotMainFrame);
}

TEST(Bridge, NamesArgumentsAndGrants) {
  // Needed before the accepted log_message cases, which would otherwise write to the log folder of
  // the user running the tests.
  LogFolder logs;
  FakeApp app;
  struct Case {
    const char* name;
    std::string cmd;
    json args;
    bool ok;
    json value;         // expected value when ok
    std::string error;  // expected error otherwise
  };
  // Names must match exactly, and the error repeats them as sent, hence the two blanks after
  // "restart_app ". A required key tells missing from null, while optional keys accept null.
  // Plugin commands without a grant get the "not allowed" text whether or not the plugin exists.
  // An empty error in a failing case means that its text is not compared.
  const Case cases[] = {
      {"restart", "restart_app", json::object(), true, "Restart requested", ""},
      {"capital letter", "Restart_app", json::object(), false, nullptr,
       "Command Restart_app not found"},
      {"trailing blank", "restart_app ", json::object(), false, nullptr,
       "Command restart_app  not found"},
      {"log_message without message", "log_message", json{{"level", "warn"}}, false, nullptr,
       "invalid args `message` for command `log_message`: command log_message missing required "
       "key message"},
      {"log_message with null message", "log_message", json{{"message", nullptr}}, false, nullptr,
       "invalid args `message` for command `log_message`: expected a string, got null"},
      {"level given as a number", "log_message", json{{"message", "m"}, {"level", 3}}, false,
       nullptr, "invalid args `level` for command `log_message`: expected a string, got a number"},
      {"null optionals", "log_message",
       json{{"message", "m"}, {"level", nullptr}, {"source", nullptr}, {"context", nullptr}}, true,
       nullptr, ""},
      {"extra keys ignored", "log_message", json{{"message", "m"}, {"unknown", {1, 2}}}, true,
       nullptr, ""},
      {"arguments ignored by a command without any", "restart_app", json{{"x", 1}}, true,
       "Restart requested", ""},
      {"url as a number", "open_external_url", json{{"url", 5}}, false, nullptr,
       "invalid args `url` for command `open_external_url`: expected a string, got a number"},
      {"menu state of the wrong shape", "sync_desktop_app_menu", json{{"state", "light"}}, false,
       nullptr, ""},
      {"granted plugin:app|version", "plugin:app|version", json::object(), true, "0.1.3", ""},
      {"plugin:app|name is not granted", "plugin:app|name", json::object(), false, nullptr,
       "plugin:app|name not allowed on window \"main\""},
      {"plugin:fs|remove is not granted", "plugin:fs|remove", json{{"path", "/etc/passwd"}}, false,
       nullptr, "plugin:fs|remove not allowed on window \"main\""},
      {"unknown plugin", "plugin:tray|new", json::object(), false, nullptr,
       "plugin:tray|new not allowed on window \"main\""},
      {"granted plugin not built yet", "plugin:fs|read_file", json{{"path", "/tmp/x"}}, false,
       nullptr, not_available_text("plugin:fs|read_file")},
      {"command with its body elsewhere", "open_system_preferences", json::object(), false,
       nullptr,
       "Failed to open System Preferences: there are no privacy settings for Ostrafen on this "
       "system"},
  };
  for (const auto& c : cases) {
    Answer a = invoke(app, c.cmd, c.args);
    ASSERT_EQ(a.calls, 1) << c.name;
    EXPECT_EQ(a.result.ok, c.ok) << c.name << ": " << a.result.error;
    if (c.ok) {
      // Converts the answer to the JSON type of the expected value before comparing.
      EXPECT_EQ(json(a.result.value), c.value) << c.name;
    } else if (!c.error.empty()) {
      EXPECT_EQ(a.result.error, c.error) << c.name;
    }
  }
  // The menu-state error names the key and the command.
  Answer menu = invoke(app, "sync_desktop_app_menu", json{{"state", "light"}});
  // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
  // parser's own wording after it open.
  EXPECT_EQ(menu.result.error.rfind("invalid args `state` for command `sync_desktop_app_menu`: ", 0),
            0u)
      << menu.result.error;
  // Rejected calls run no body: only the two accepted restarts counted.
  EXPECT_EQ(app.restart_requests, 2);
}

TEST(Bridge, LogMessageWritesTheTrimmedLine) {
  struct Case {
    const char* name;
    std::string message;
    std::optional<std::string> level, source, context;
    std::string line;
  };
  // Missing values give "info" and "frontend", but a level that is present and empty stays empty,
  // giving "[]". Each part is trimmed by itself, and a context that is blank after trimming adds
  // neither text nor a blank to the line.
  const Case cases[] = {
      {"defaults, padded message", "  Service not ready \t", {}, {}, {}, "[info][frontend] Service not ready"},
      {"level, source", "Service not ready", "warn", "startup", {}, "[warn][startup] Service not ready"},
      {"blank context", "m", {}, {}, "   ", "[info][frontend] m"},
      {"json context", "m", "error", "startup", " {\"a\":1} ", "[error][startup] m {\"a\":1}"},
      {"empty level stays empty", "m", "", {}, {}, "[][frontend] m"},
      {"unicode blanks trimmed", "\xE3\x80\x80" "m\xC2\xA0", {}, {}, {}, "[info][frontend] m"},
      {"U+000B and U+0085 trimmed", "\vm\xC2\x85", "\xC2\x85warn\v", "\vs", "\xC2\x85\v",
       "[warn][s] m"},
      {"inner line feeds kept", "a\nb", {}, {}, {}, "[info][frontend] a\nb"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(commands::frontend_log_line(c.message, c.level, c.source, c.context), c.line)
        << c.name;

  LogFolder logs;
  FakeApp app;
  Answer a = invoke(app, "log_message",
                    json{{"message", " hello "}, {"level", "warn"}, {"source", "startup"}});
  ASSERT_TRUE(a.result.ok);
  // Success carries null, as the command has nothing to return.
  EXPECT_EQ(a.result.value, nullptr);
  std::string text = logs.frontend_log();
  ASSERT_FALSE(text.empty());
  // Skips the varying text up to the first closing bracket and compares the rest exactly, line
  // feed included. Without a bracket, npos + 1 wraps to 0 and the whole text is compared, which
  // then fails.
  EXPECT_EQ(text.substr(text.find(']') + 1), " [warn][startup] hello\n");
}

TEST(Grants, MainWindowTable) {
  const GrantTable& t = main_window_grants();
  struct Case {
    const char* key;
    const char* window;
    bool allowed;
    std::size_t scopes;
  };
  // The last column counts the scopes returned with the decision. Version and start_dragging are
  // allowed with none, so an empty list does not mean refusal; the refused rows must return none
  // as well.
  const Case cases[] = {
      {"plugin:app|version", "main", true, 0},
      {"plugin:app|name", "main", false, 0},
      {"plugin:app|identifier", "main", false, 0},
      {"plugin:fs|write_file", "main", true, 2},  // scope 10 and the fs plugin-wide scope
      {"plugin:fs|read_file", "main", true, 2},
      {"plugin:fs|remove", "main", false, 0},
      {"plugin:fs|write_text_file", "main", false, 0},
      {"plugin:fs|copy_file", "main", false, 0},
      {"plugin:http|fetch", "main", true, 2},  // scopes 1 and 5
      {"plugin:opener|open_url", "main", true, 1},
      {"plugin:shell|execute", "main", true, 1},
      {"plugin:window|start_dragging", "main", true, 0},
      {"plugin:window|set_title", "main", false, 0},
      {"plugin:resources|close", "main", false, 0},
      {"plugin:menu|new", "main", false, 0},
      {"plugin:app|version", "settings", false, 0},  // no other window is granted anything
      {"plugin:event|listen", "mainx", false, 0},
  };
  for (const auto& c : cases) {
    // The third argument tells whether the call comes from a local origin. It is true for the
    // whole table, and the check after the loop shows that false refuses even a granted command.
    GrantDecision d = check_grant(t, c.key, true, c.window);
    EXPECT_EQ(d.allowed, c.allowed) << c.key << " in " << c.window;
    EXPECT_EQ(d.scopes.size(), c.scopes) << c.key;
  }
  EXPECT_FALSE(check_grant(t, "plugin:app|version", false, "main").allowed);  // remote origin
  GrantDecision fetch = check_grant(t, "plugin:http|fetch", true, "main");
  // Stops the test before the indexing below if the scopes are not there.
  ASSERT_EQ(fetch.scopes.size(), 2u);
  EXPECT_EQ(fetch.scopes[0].allow.front(), json({{"url", "https://*"}}));
  GrantDecision exec = check_grant(t, "plugin:shell|execute", true, "main");
  EXPECT_EQ(exec.scopes[0].allow.front()["name"], "postwarden");

  struct Glob {
    const char* pattern;
    const char* text;
    bool match;
  };
  // The pattern must cover the whole text, so "main" does not match "main2". "*" also matches
  // nothing at all, while "?" stands for one character.
  const Glob globs[] = {{"main", "main", true},  {"main", "main2", false}, {"ma*", "main", true},
                        {"*", "", true},         {"m?in", "main", true},   {"*n", "main", true},
                        {"*x*", "main", false}};
  for (const auto& g : globs) EXPECT_EQ(glob_match(g.pattern, g.text), g.match) << g.pattern;
}

TEST(Plugins, EventsReachThePageAndPathsResolve) {
  FakeApp app;
  Answer emit = invoke(app, "plugin:event|emit", json{{"event", "ostrafen:menu-action"},
                                                      {"payload", {{"action", "file.refresh"}}}});
  ASSERT_TRUE(emit.result.ok) << emit.result.error;
  // Exactly one event must have reached the page, with name and payload unchanged.
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_EQ(app.events[0].first, "ostrafen:menu-action");
  EXPECT_EQ(app.events[0].second, json({{"action", "file.refresh"}}));

  // A name with a blank and an exclamation mark is refused, while the colon and hyphens used above
  // are accepted.
  EXPECT_FALSE(invoke(app, "plugin:event|emit", json{{"event", "bad name!"}}).result.ok);
  EXPECT_TRUE(invoke(app, "plugin:event|listen", json{{"event", "sidecar-stdout"}}).result.value
                  .is_number());
  // From here on the fake page refuses events, and the emit command must pass that error on
  // instead of reporting success.
  app.view_gone = true;
  Answer gone = invoke(app, "plugin:event|emit", json{{"event", "x"}});
  EXPECT_FALSE(gone.result.ok);
  EXPECT_EQ(gone.result.error, "the web view is gone");

  struct PathCase {
    const char* cmd;
    json args;
    json value;
  };
  // Paths are worked out as text. Joining "/a", "b", "../c" and "./d" drops "b" and gives
  // "/a/c/d", and a later absolute part replaces what came before it. Leading ".." parts stay, so
  // "../x/.." becomes "..". extname gives only the last extension, without its dot.
  const PathCase cases[] = {
      {"plugin:path|join", json{{"paths", {"/a", "b", "../c", "./d"}}}, "/a/c/d"},
      {"plugin:path|join", json{{"paths", {"a", "/b"}}}, "/b"},
      {"plugin:path|normalize", json{{"path", "/a//b/./../c/"}}, "/a/c"},
      {"plugin:path|normalize", json{{"path", "../x/.."}}, ".."},
      {"plugin:path|dirname", json{{"path", "/a/b/c.txt"}}, "/a/b"},
      {"plugin:path|dirname", json{{"path", "/a"}}, "/"},
      {"plugin:path|basename", json{{"path", "/a/b/c.txt"}}, "c.txt"},
      {"plugin:path|basename", json{{"path", "/a/b/c.txt"}, {"ext", ".txt"}}, "c"},
      {"plugin:path|extname", json{{"path", "/a/b.tar.gz"}}, "gz"},
      {"plugin:path|is_absolute", json{{"path", "rel/x"}}, false},
      {"plugin:path|is_absolute", json{{"path", "/x"}}, true},
  };
  for (const auto& c : cases) {
    Answer a = invoke(app, c.cmd, c.args);
    ASSERT_TRUE(a.result.ok) << c.cmd << " " << c.args << ": " << a.result.error;
    EXPECT_EQ(json(a.result.value), c.value) << c.cmd << " " << c.args;
  }
  // A name without an extension is an error, not an empty string.
  EXPECT_FALSE(invoke(app, "plugin:path|extname", json{{"path", "/a/b"}}).result.ok);
  EXPECT_FALSE(invoke(app, "plugin:path|resolve_directory", json{{"directory", "nowhere"}}).result.ok);

  TempDir home;
  // An empty temporary home makes the expected folders independent of the user's own settings.
  // XDG_CONFIG_HOME is cleared for the same reason.
  setenv("HOME", home.path().c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  Answer dl = invoke(app, "plugin:path|resolve_directory", json{{"directory", "download"}});
  EXPECT_EQ(json(dl.result.value), home.path() + "/Downloads");
  // The added path is normalized as well: "x/../frontend.log" ends up directly in the log folder.
  Answer log = invoke(app, "plugin:path|resolve_directory",
                      json{{"directory", "appLog"}, {"path", "x/../frontend.log"}});
  EXPECT_EQ(json(log.result.value), home.path() + "/.local/state/com.ostrafen.desktop/logs/frontend.log");
  // Plain joining would let the absolute "/etc" replace the home folder, so the command must
  // refuse it.
  EXPECT_FALSE(invoke(app, "plugin:path|resolve_directory",
                      json{{"directory", "home"}, {"path", "/etc"}})
                   .result.ok);
}

TEST(Bridge, TokensAreFreshRandom128BitValues) {
  std::string token = make_bridge_token();
  // 32 hexadecimal digits of four bits each make the 128 bits.
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two tokens in a row must differ; with 128 random bits an equal pair by chance is practically
  // impossible.
  EXPECT_NE(token, make_bridge_token());
}
