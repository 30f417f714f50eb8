/*
 * Exercises the shell's plugin commands from the page's side: a command must pass check_grant for
 * the main window before call_plugin runs it with the scopes of that grant, so a refusal can come
 * from either layer. The store and HTTP tests keep the rid returned by one call and pass it to the
 * later ones. Plugins other than SQL are registered once per process, while the tests' files live
 * under the home directory set up for the running test. The HTTP tests serve from a second thread,
 * which has to be running before the first request and joined before their locals go away.
 */
#include <chrono>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "grants.h"
#include "plugins.h"
#include "plugins/shell_plugins.h"
#include "test_support.h"

namespace ostrafen::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class Plugins : public PrivateHome {
 protected:
  void SetUp() override {
    PrivateHome::SetUp();
    // The lambda runs in the first test's SetUp and its result is kept for the whole process, so
    // registration happens once. If it fails, later SetUps fail at the assertion too.
    static bool registered = [] {
      AppContext c = inner(nullptr);
      c.plugins.erase("sql");  // no databases here
      std::string e;
      return init_shell_plugins(c, &e);
    }();
    ASSERT_TRUE(registered);
  }
  // A page call through the grant check, as the bridge makes it.
  CommandResult call(const std::string& key, const json& args) {
    GrantDecision d = check_grant(main_window_grants(), key, true, "main");
    // This text is made here, before any plugin runs. A test that expects a different message
    // thereby shows that the call got through to the plugin.
    if (!d.allowed) return CommandResult::failure("not allowed");
    return call_plugin(app, key, args, d.scopes);
  }
  FakeApp app;
};

TEST_F(Plugins, StoreFileIsPrivateAndReplacedWhole) {
  auto rid = call("plugin:store|load", {{"path", "ostrafen_account_state.json"}, {"options", json::object()}});
  ASSERT_TRUE(rid.ok) << rid.error;
  ASSERT_TRUE(call("plugin:store|set", {{"rid", rid.value}, {"key", "token"}, {"value", {{"bearer", "s3cret"}}}}).ok);
  ASSERT_TRUE(call("plugin:store|save", {{"rid", rid.value}}).ok);
  const std::string dir = root + "/data/com.ostrafen.desktop";
  const std::string file = dir + "/ostrafen_account_state.json";
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(json::parse(read_file(file)), json({{"token", {{"bearer", "s3cret"}}}}));
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename(), "ostrafen_account_state.json") << "a temporary file stayed";

  // Loading the same file again gives the same store; get answers [value, found].
  EXPECT_EQ(json(call("plugin:store|load", {{"path", "ostrafen_account_state.json"}}).value), json(rid.value));
  EXPECT_EQ(json(call("plugin:store|get", {{"rid", rid.value}, {"key", "token"}}).value),
            json::array({{{"bearer", "s3cret"}}, true}));
  EXPECT_EQ(json(call("plugin:store|get", {{"rid", rid.value}, {"key", "none"}}).value), json::array({nullptr, false}));
  EXPECT_EQ(call("plugin:store|delete", {{"rid", rid.value}, {"key", "token"}}).value, true);
  // No save call comes between the delete and this read, so the removal has to be on disk by now,
  // leaving an empty object where the token was.
  EXPECT_EQ(json::parse(read_file(file)), json::object());

  // Four ways to miss the store folder: climbing out, an absolute path, a climb hidden behind a
  // first folder, and no name at all. In a/../../x.json one step goes down and two go up, which
  // ends one level above.
  for (const char* bad : {"../outside.json", "/tmp/x.json", "a/../../x.json", ""}) {
    auto r = call("plugin:store|load", {{"path", bad}});
    EXPECT_FALSE(r.ok) << bad;
  }
  EXPECT_FALSE(fs::exists(root + "/data/outside.json"));
  EXPECT_FALSE(call("plugin:store|get", {{"rid", 999}, {"key", "k"}}).ok);
}

TEST_F(Plugins, FileAccessWithinScopes) {
  const std::string file = root + "/saved.bin";
  ASSERT_TRUE(call("plugin:fs|write_file", {{"path", file}, {"data", {0, 1, 255}}}).ok);
  auto back = call("plugin:fs|read_file", {{"path", root + "/./saved.bin"}});
  ASSERT_TRUE(back.ok) << back.error;
  EXPECT_EQ(json(back.value), json::array({0, 1, 255}));
  struct Case {
    const char* key;
    json args;
  };
  const Case refused[] = {
      {"plugin:fs|write_file", {{"path", "relative.bin"}, {"data", {1}}}},
      {"plugin:fs|exists", {{"path", file}}},  // no path scope of its own
      {"plugin:fs|remove", {{"path", file}}},  // not granted
      {"plugin:fs|write_file", {{"path", file}, {"data", {1, 256}}}},
  };
  for (const auto& c : refused) EXPECT_FALSE(call(c.key, c.args).ok) << c.key << " " << c.args.dump();
  EXPECT_FALSE(fs::exists(root + "/relative.bin"));
  // The refused write of {1, 256} must leave the earlier content whole. The length 3 is needed
  // because the text starts with a zero byte, where a plain C string would end.
  EXPECT_EQ(read_file(file), std::string("\x00\x01\xff", 3));
  EXPECT_TRUE(plugin_support::path_glob_match("**", "/any/where"));
  EXPECT_TRUE(plugin_support::path_glob_match("/a/*", "/a/b"));
  EXPECT_FALSE(plugin_support::path_glob_match("/a/*", "/a/b/c"));
}

TEST_F(Plugins, HttpChecksEveryAddressBeforeConnecting) {
  httplib::Server server;
  std::atomic<int> hits{0};
  server.Get("/ok", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_header("X-Test", "1");
    res.set_content("hi", "text/plain");
  });
  server.Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_redirect("http://192.0.2.1/next");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  // stop() before the listener runs is lost and join() would wait forever.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // One exchange takes three calls on one rid: fetch hands it out, fetch_send returns status, url
  // and headers, and fetch_read_body returns the body as an array of byte values, here 104 and
  // 105.
  auto rid = call("plugin:http|fetch", {{"clientConfig", {{"method", "GET"}, {"url", base + "/ok"}, {"headers", json::array()}}}});
  ASSERT_TRUE(rid.ok) << rid.error;
  auto sent = call("plugin:http|fetch_send", {{"rid", rid.value}});
  ASSERT_TRUE(sent.ok) << sent.error;
  EXPECT_EQ(sent.value["status"], 200);
  EXPECT_EQ(sent.value["url"], base + "/ok");
  bool header = false;
  for (const auto& h : sent.value["headers"]) header |= h[0] == "X-Test" && h[1] == "1";
  EXPECT_TRUE(header);
  EXPECT_EQ(json(call("plugin:http|fetch_read_body", {{"rid", rid.value}}).value), json::array({'h', 'i'}));

  // Each of these fails at fetch, before there is a rid to send. In the second one the loopback
  // address is merely user info, as the host starts after the @; the last one lacks the port
  // number that the allowed base address carries.
  for (const char* url : {"http://192.0.2.1/", "http://127.0.0.1:1@192.0.2.1/", "ftp://127.0.0.1:21/",
                          "http://127.0.0.1/no-port"}) {
    auto r = call("plugin:http|fetch", {{"clientConfig", {{"url", url}}}});
    EXPECT_FALSE(r.ok) << url;
  }
  // The first address is allowed, so fetch succeeds and the server is asked once. The redirect
  // target has to be checked as well when fetch_send meets it, hence one more hit and an error in
  // place of a response.
  int before = hits;
  auto away = call("plugin:http|fetch", {{"clientConfig", {{"url", base + "/away"}}}});
  ASSERT_TRUE(away.ok);
  auto refused = call("plugin:http|fetch_send", {{"rid", away.value}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error.find("url not allowed"), std::string::npos) << refused.error;
  EXPECT_EQ(hits, before + 1);
  server.stop();
  t.join();
}

// A request in flight leaves the main loop serving the window: the server
// answers only after the loop ran a job queued before the request.
TEST_F(Plugins, HttpKeepsTheMainLoopServing) {
  std::mutex m;
  std::condition_variable cv;
  bool loop_ran = false;
  httplib::Server server;
  server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(m);
    // The predicate covers a job that ran before the wait began, and the limit of 10 seconds turns
    // a stuck main loop into the answer "blocked" in place of a hang.
    bool seen = cv.wait_for(lock, std::chrono::seconds(10), [&] { return loop_ran; });
    res.set_content(seen ? "served" : "blocked", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  // stop() before the listener runs is lost and join() would wait forever.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Makes this thread the owner of the default main context, as a thread running the main loop
  // would be, until the release after fetch_send.
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
  struct Flag {
    std::mutex* m;
    std::condition_variable* cv;
    bool* ran;
  } flag{&m, &cv, &loop_ran};
  // A lambda without captures converts to the C callback GLib wants, so the locals travel through
  // the pointer to flag. Returning G_SOURCE_REMOVE makes it run once, so GLib does not use flag
  // after that.
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* f = static_cast<Flag*>(p);
        std::lock_guard<std::mutex> lock(*f->m);
        *f->ran = true;
        f->cv->notify_all();
        return G_SOURCE_REMOVE;
      },
      &flag);
  auto rid = call("plugin:http|fetch", {{"clientConfig", {{"url", "http://127.0.0.1:" + std::to_string(port) + "/slow"}}}});
  ASSERT_TRUE(rid.ok);
  // The call returns its answer synchronously, yet the server holds the reply until the idle job
  // has run. It therefore has to keep the main context turning while it waits.
  auto sent = call("plugin:http|fetch_send", {{"rid", rid.value}});
  g_main_context_release(g_main_context_default());
  ASSERT_TRUE(sent.ok) << sent.error;
  EXPECT_EQ(json(call("plugin:http|fetch_read_body", {{"rid", rid.value}}).value),
            plugin_support::bytes_json("served"));
  server.stop();
  t.join();
}

TEST_F(Plugins, OpenerAndShellRefuseOtherAddresses) {
  setenv("PATH", (root + "/empty").c_str(), 1);  // nothing could be started anyway
  // The exact text differs from the one call() makes, so this address was refused by the plugin
  // itself.
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}).error,
            "Not allowed to open url file:///etc/passwd");
  // Allowed addresses get as far as starting xdg-open.
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "mailto:a@example.org"}}).error, "No such file or directory");
  EXPECT_FALSE(call("plugin:shell|open", {{"path", "file:///etc/passwd"}}).ok);
  auto exec = call("plugin:shell|execute", {{"program", "sh"}, {"args", {"-c", "true"}}, {"options", {{"sidecar", true}}}});
  EXPECT_FALSE(exec.ok);
  EXPECT_NE(exec.error.find("not allowed"), std::string::npos);
}

TEST_F(Plugins, NotificationPermissionIsGrantedAndAMissingServiceIsAnError) {
  EXPECT_EQ(call("plugin:notification|is_permission_granted", json::object()).value, true);
  EXPECT_EQ(call("plugin:notification|request_permission", json::object()).value, "granted");
  EXPECT_FALSE(call("plugin:notification|notify", {{"options", "x"}}).ok);
  // No session bus, so no notification service: the call fails with its reason.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + root + "/no-bus").c_str(), 1);
  auto shown = call("plugin:notification|notify", {{"options", {{"title", "New mail"}, {"body", "1 message"}}}});
  EXPECT_FALSE(shown.ok);
  EXPECT_FALSE(shown.error.empty());
}

TEST_F(Plugins, SqlBindsValuesAndKeepsItsFolder) {
  AppContext c = inner(nullptr);
  c.plugins["sql"]["preload"] = json::array();
  std::string error;
  ASSERT_TRUE(register_sql_plugin(c, &error)) << error;
  const json db = "sqlite:image_data.db";
  ASSERT_EQ(json(call("plugin:sql|load", {{"db", db}}).value), db);
  ASSERT_TRUE(call("plugin:sql|execute", {{"db", db}, {"query", "CREATE TABLE t (v TEXT, n INTEGER)"}}).ok);
  // Pasted into the statement, this text would close the string and drop the table. Bound to a
  // placeholder it is plain data, and the select below must return it unchanged.
  const std::string hostile = "x'); DROP TABLE t; --";
  auto ins = call("plugin:sql|execute", {{"db", db}, {"query", "INSERT INTO t VALUES (?, ?)"}, {"values", {hostile, 7}}});
  ASSERT_TRUE(ins.ok) << ins.error;
  EXPECT_EQ(json(ins.value), json::array({1, 1}));
  auto rows = call("plugin:sql|select", {{"db", db}, {"query", "SELECT v, n FROM t WHERE n = ?"}, {"values", {7}}});
  ASSERT_TRUE(rows.ok) << rows.error;
  EXPECT_EQ(json(rows.value), json::array({{{"v", hostile}, {"n", 7}}}));
  EXPECT_TRUE(fs::exists(root + "/config/com.ostrafen.desktop/image_data.db"));
  EXPECT_FALSE(call("plugin:sql|load", {{"db", "sqlite:../escape.db"}}).ok);
  EXPECT_FALSE(fs::exists(root + "/config/escape.db"));
  EXPECT_FALSE(call("plugin:sql|select", {{"db", "sqlite:never_loaded.db"}, {"query", "SELECT 1"}}).ok);
  EXPECT_EQ(call("plugin:sql|close", {{"db", db}}).value, true);
}

}  // namespace
}  // namespace ostrafen::testing

namespace ostrafen::testing {
namespace {

// Answers the next dialog that opens, from inside its modal loop.
struct DialogAnswer {
  std::function<void(GtkWindow*)> act;
  bool seen = false;
};

// Timer callback that runs inside the dialog's own loop while the plugin call is blocked in it. It
// looks through GTK's top-level windows for the first visible dialog and hands it to act; ticks
// that find none do nothing.
gboolean answer_dialog(gpointer p) {
  auto* a = static_cast<DialogAnswer*>(p);
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      a->seen = true;
      a->act(GTK_WINDOW(l->data));
      // Stop after one, because the list holds no references to its windows and the answer may
      // close them.
      break;
    }
  }
  g_list_free(tops);
  // Keep answering: a file chooser drops a response that arrives while it is
  // still loading its folder.
  return G_SOURCE_CONTINUE;
}

TEST_F(Plugins, DialogsAnswerWhatTheUserChose) {
  setenv("GSETTINGS_BACKEND", "memory", 1);  // the file chooser keeps no settings
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  // With portals on, GTK can leave file choosing to another process, whose window answer_dialog
  // would not find.
  unsetenv("GTK_USE_PORTAL");
  struct Case {
    const char* key;
    json args;
    std::function<void(GtkWindow*)> act;
    json expected;
  };
  const std::string chosen = root + "/attachment.pdf";
  const Case cases[] = {
      {"plugin:dialog|ask", {{"message", "Delete?"}, {"title", "Confirm"}},
       [](GtkWindow* w) { gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_YES); }, true},
      {"plugin:dialog|confirm", {{"message", "Send?"}},
       [](GtkWindow* w) { gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL); }, false},
      {"plugin:dialog|message", {{"message", "Done"}},
       [](GtkWindow* w) { gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK); }, nullptr},
      {"plugin:dialog|save", {{"options", {{"defaultPath", chosen}}}},
       [](GtkWindow* w) { gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT); }, chosen},
      {"plugin:dialog|open", {{"options", {{"directory", true}}}},
       [](GtkWindow* w) { gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    DialogAnswer answer{c.act};
    guint source = g_timeout_add(50, answer_dialog, &answer);
    auto r = call(c.key, c.args);
    g_source_remove(source);
    ASSERT_TRUE(answer.seen);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(json(r.value), c.expected);
  }
  // No timer is running here, so the call has to fail without opening a dialog that nobody would
  // answer.
  EXPECT_FALSE(call("plugin:dialog|ask", {{"title", "no message"}}).ok);
}

}  // namespace
}  // namespace ostrafen::testing
