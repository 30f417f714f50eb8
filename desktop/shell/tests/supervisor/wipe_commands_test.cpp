/*
 * Checks how persisted state is cleared at start, how SQL migrations are recorded, and what the
 * small commands answer. The fixtures build on PrivateHome, so folders and variables are temporary
 * and console lines can be compared. Two tests also start the host program with an environment
 * built by hand: they prepare files first, let the program wipe or check them, and judge it by its
 * output or the databases it leaves.
 */
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "commands.h"
#include "plugins/sql.h"
#include "runtime_wipe.h"
#include "test_support.h"

namespace ostrafen::testing {
namespace {

namespace fs = std::filesystem;

using WipeSwitch = PrivateHome;

// The match is exact: neither spaces nor mixed case are forgiven, so "True" and "1 " leave the
// state alone, as do an empty and an unset variable.
TEST_F(WipeSwitch, OnlyExactValuesWipe) {
  const std::pair<const char*, bool> cases[] = {
      {"1", true},     {"true", true},  {"TRUE", true}, {"yes", true}, {"YES", true},
      {"True", false}, {" 1", false},   {"1 ", false},  {"on", false}, {"Yes", false},
      {"", false},     {"0", false}};
  for (const auto& [value, wipes] : cases) {
    setenv("OSTRAFEN_WIPE_RUNTIME_STATE_ON_BOOT", value, 1);
    EXPECT_EQ(should_wipe_packaged_runtime_state(), wipes) << "'" << value << "'";
  }
  unsetenv("OSTRAFEN_WIPE_RUNTIME_STATE_ON_BOOT");
  EXPECT_FALSE(should_wipe_packaged_runtime_state());
}

class Wipe : public PrivateHome {
 protected:
  std::string data() { return root + "/data/com.ostrafen.desktop"; }
  std::string cache() { return root + "/cache/com.ostrafen.desktop"; }
  std::string config() { return root + "/config/com.ostrafen.desktop"; }
  std::string fallback() { return root + "/data/Ostrafen"; }
  void fill() {
    for (const auto& d : {data() + "/sidecar-runtime/data/db", cache(), config(), fallback(), log_dir()}) {
      fs::create_directories(d);
      std::ofstream(d + "/file") << "x";
    }
    // A link inside is removed, its target kept.
    fs::create_directories(root + "/outside");
    std::ofstream(root + "/outside/keep") << "x";
    fs::create_directory_symlink(root + "/outside", cache() + "/link");
  }
};

TEST_F(Wipe, RemovesTheListInOrderAndKeepsLogs) {
  fill();
  // Five paths are listed but four lines are expected: the data folder goes first and takes
  // sidecar-runtime inside it along, so the fourth entry finds nothing and prints nothing.
  EXPECT_EQ(runtime_wipe_list(),
            (std::vector<std::string>{data(), cache(), config(), data() + "/sidecar-runtime", fallback()}));
  EXPECT_EQ(sidecar_runtime_data_dir(), data() + "/sidecar-runtime");
  wipe_packaged_runtime_state();
  std::vector<std::string> expected;
  for (const auto& d : {data(), cache(), config(), fallback()})
    expected.push_back("[hostkit] Wiped persisted runtime state at " + d);
  std::vector<std::string> got;
  for (const auto& [err, l] : lines()) {
    EXPECT_FALSE(err) << l;
    got.push_back(l);
  }
  EXPECT_EQ(got, expected);  // the runtime folder went with the data folder, silently
  for (const auto& d : {data(), cache(), config(), fallback()}) EXPECT_FALSE(fs::exists(d)) << d;
  EXPECT_TRUE(fs::exists(log_dir() + "/file"));
  EXPECT_TRUE(fs::exists(root + "/outside/keep"));
  // Asking for the path does not create the folder; otherwise the second wipe below would find it
  // and print a line.
  EXPECT_EQ(sidecar_runtime_data_dir(), data() + "/sidecar-runtime");

  console.clear();
  wipe_packaged_runtime_state();  // nothing left: nothing printed
  EXPECT_TRUE(lines().empty());
}

TEST_F(Wipe, ListRules) {
  // The same folder twice (extra separators) is listed once.
  setenv("XDG_CONFIG_HOME", (root + "//data/").c_str(), 1);
  // The config folder is now the data folder in another spelling, so five entries shrink to four
  // and the first one keeps its place.
  EXPECT_EQ(runtime_wipe_list(),
            (std::vector<std::string>{data(), cache(), data() + "/sidecar-runtime", fallback()}));
  EXPECT_TRUE(same_path("/a//b/", "/a/b"));
  // Extra separators are ignored but ".." is not resolved, so two spellings of one folder can
  // count as different.
  EXPECT_FALSE(same_path("/a/b/..", "/a"));
  // Without HOME the service's fallback folder is unknown.
  unsetenv("HOME");
  auto list = runtime_wipe_list();
  EXPECT_EQ(std::find(list.begin(), list.end(), fallback()), list.end());
  // Data, cache and sidecar-runtime remain, with config still merged into data. XDG_DATA_HOME is
  // set all along, so the fallback entry hangs on HOME and not on that variable.
  EXPECT_EQ(list.size(), 3u);
}

TEST_F(Wipe, AFailedRemovalIsReportedAndTheRestGoes) {
  fill();
  // The function passed in takes the place of the real removal and reports through `ec`. It fails
  // for the second path of the list alone, so the folders after it show that the wipe goes on.
  wipe_packaged_runtime_state([&](const std::string& path, std::error_code& ec) {
    if (path == cache()) {
      ec = std::make_error_code(std::errc::permission_denied);
      return;
    }
    fs::remove_all(path, ec);
  });
  EXPECT_TRUE(has_line("[hostkit] Failed to wipe persisted runtime state " + cache() + ": Permission denied", true));
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_FALSE(fs::exists(fallback()));
  EXPECT_TRUE(fs::exists(cache()));
}

// The program wipes before its plugins open their databases: the database
// of this run is a file that stays.
TEST_F(Wipe, ProgramWipesBeforeOpeningItsDatabases) {
  fill();
  std::string envs[] = {"HOME=" + root, "XDG_DATA_HOME=" + root + "/data",
                        "XDG_CONFIG_HOME=" + root + "/config", "XDG_CACHE_HOME=" + root + "/cache",
                        "XDG_STATE_HOME=" + root + "/state",
                        "OSTRAFEN_WIPE_RUNTIME_STATE_ON_BOOT=1", "PATH=/usr/bin:/bin"};
  std::vector<gchar*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);  // no DISPLAY: the program stops after its plugins started
  const gchar* argv[] = {SHELL_TEST_HOST_BIN, nullptr};
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  // Waits for the program to end, so the databases read below are in their final state.
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), envp.data(), G_SPAWN_DEFAULT, nullptr,
                           nullptr, &out, &err, &status, nullptr));
  std::string o = out, e = err;
  g_free(out);
  g_free(err);
  auto at = [&](const std::string& s) { return o.find(s); };
  ASSERT_NE(at("[hostkit] OSTRAFEN_WIPE_RUNTIME_STATE_ON_BOOT is set; wiping persisted runtime state."), std::string::npos) << o;
  EXPECT_LT(at("wiping persisted runtime state."), at("[hostkit] Wiped persisted runtime state at " + config()));
  sqlite3* db = nullptr;
  // Opened read-only, SQLite does not create a missing file. fill() put no database here, so
  // success proves that the program made it after the wipe.
  ASSERT_EQ(sqlite3_open_v2((config() + "/work_timer.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << e;
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM _hostkit_migrations", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 3);
  sqlite3_finalize(st);
  sqlite3_close(db);
  EXPECT_TRUE(fs::exists(config() + "/image_data.db"));
}

class Migrations : public PrivateHome {
 protected:
  void TearDown() override {
    sql_plugin::close_all_for_tests();
    PrivateHome::TearDown();
  }
};

TEST_F(Migrations, RecordedOnceAndChecked) {
  std::string error;
  const std::string file = *sql_plugin::database_path("sqlite:work_timer.db", &error);  // creates the folder
  EXPECT_EQ(file, root + "/config/com.ostrafen.desktop/work_timer.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // The result is the number of migrations this call ran: 3 on a new database, then 0. The row
  // inserted in between would be lost if the second call built the table anew.
  EXPECT_EQ(sql_plugin::apply_migrations(db, work_timer_migrations(), &error), 3) << error;
  sqlite3_exec(db, "INSERT INTO app_state VALUES ('k', 'v')", nullptr, nullptr, nullptr);
  // A second start runs none and keeps the rows.
  EXPECT_EQ(sql_plugin::apply_migrations(db, work_timer_migrations(), &error), 0) << error;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT version, description, checksum, success FROM _hostkit_migrations ORDER BY version",
                     -1, &st, nullptr);
  // Lengths in bytes of the three SQL texts, indexed by version minus one. Editing a text changes
  // its checksum, and a database migrated earlier is then refused, as the end of this test shows;
  // a changed length gives such an edit away.
  const std::size_t sizes[] = {314, 441, 117};
  for (const auto& m : work_timer_migrations()) {
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), m.version);
    EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), m.description);
    EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 2)), sql_plugin::migration_checksum(m.sql));
    EXPECT_EQ(sqlite3_column_int(st, 3), 1);
    EXPECT_EQ(m.sql.size(), sizes[m.version - 1]);
  }
  sqlite3_finalize(st);
  EXPECT_EQ(sql_plugin::migration_checksum(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  sqlite3_prepare_v2(db, "SELECT value FROM app_state WHERE key='k'", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  sqlite3_finalize(st);

  // A changed statement text stops the program from starting.
  sqlite3_exec(db, "UPDATE _hostkit_migrations SET checksum='00' WHERE version=2", nullptr, nullptr, nullptr);
  // Altering the recorded checksum works like altering the SQL in the program: the two no longer
  // agree for version 2. The connection closes before the program opens the same file.
  sqlite3_close(db);
  std::string envs[] = {"HOME=" + root, "XDG_CONFIG_HOME=" + root + "/config",
                        "XDG_DATA_HOME=" + root + "/data", "XDG_STATE_HOME=" + root + "/state"};
  std::vector<gchar*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  const gchar* argv[] = {SHELL_TEST_HOST_BIN, nullptr};
  gchar* err = nullptr;
  gint status = 0;
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), envp.data(), G_SPAWN_STDOUT_TO_DEV_NULL,
                           nullptr, nullptr, nullptr, &err, &status, nullptr));
  std::string e = err;
  g_free(err);
  EXPECT_NE(e.find("Error while running hostkit application: migration 2 was previously applied but has been modified"),
            std::string::npos) << e;
  // This is false for a non-zero exit status or death by a signal: the program must not report
  // success after refusing the database.
  EXPECT_FALSE(g_spawn_check_wait_status(status, nullptr));
}

TEST_F(Migrations, ConnectionNamesStayInTheConfigFolder) {
  std::string error;
  EXPECT_TRUE(sql_plugin::database_path("sqlite:work_timer.db", &error));
  // Tries a parent folder, an absolute path, an empty name, another scheme and a subfolder; the
  // name accepted above is a bare file name after "sqlite:".
  for (const char* bad : {"sqlite:../x.db", "sqlite:/etc/x.db", "sqlite:", "postgres:x", "sqlite:a/b.db"}) {
    EXPECT_FALSE(sql_plugin::database_path(bad, &error)) << bad;
  }
}

// The small commands.
using SmallCommands = PrivateHome;

TEST_F(SmallCommands, GetUsername) {
  struct Case {
    const char* user;
    const char* username;
    bool ok;
    const char* answer;
  };
  // USER wins over USERNAME whenever it is set, even when empty: the third case answers "" and not
  // "bob".
  const Case cases[] = {{"ana", "bob", true, "ana"},
                        {nullptr, "bob", true, "bob"},
                        {"", "bob", true, ""},
                        {nullptr, nullptr, false, "Could not get username"}};
  for (const auto& c : cases) {
    c.user ? setenv("USER", c.user, 1) : unsetenv("USER");
    c.username ? setenv("USERNAME", c.username, 1) : unsetenv("USERNAME");
    auto r = commands::get_username();
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.ok ? r.value.get<std::string>() : r.error, c.answer);
  }
}

TEST_F(SmallCommands, OpenExternalUrl) {
  // A stand-in xdg-open first on PATH writes its arguments into a fifo.
  const std::string bin = root + "/bin", fifo = root + "/opened";
  fs::create_directories(bin);
  // Opening a fifo blocks until the other end is open too, so the read below waits for the
  // launched script without a sleep. The script in turn hangs until the test reads, so the command
  // has to return without waiting for it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    std::ofstream s(bin + "/xdg-open");
    s << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" << fifo << "'\n";
  }
  chmod((bin + "/xdg-open").c_str(), 0755);
  setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  struct Case {
    const char* url;
    const char* error;   // nullptr: opened
    const char* opened;  // what xdg-open received
  };
  const Case cases[] = {
      {"  https://example.org/a b \t", nullptr, "1|https://example.org/a b|"},
      {"http://", nullptr, "1|http://|"},
      {"mailto:a@example.org", "Only http and https URLs are supported", nullptr},
      {"HTTPS://EXAMPLE.ORG", "Only http and https URLs are supported", nullptr},
      {"https:example.org", "Only http and https URLs are supported", nullptr},
      {" \n ", "Missing URL", nullptr},
      {"\v\u0085\u3000https://example.org\u0085\v", nullptr, "1|https://example.org|"},
      {"\v\u0085", "Missing URL", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = commands::open_external_url(c.url);
    if (c.error) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, c.error);
      // A refused URL starts no script, so opening the fifo would wait for ever.
      continue;
    }
    ASSERT_TRUE(r.ok) << r.error;
    int fd = open(fifo.c_str(), O_RDONLY);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    close(fd);
    EXPECT_EQ(got, c.opened);
  }
  setenv("PATH", (root + "/empty").c_str(), 1);
  auto r = commands::open_external_url("https://example.org");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "No such file or directory");
}

TEST_F(SmallCommands, LogMessageLines) {
  using O = std::optional<std::string>;
  struct Case {
    const char* message;
    O level, source, context;
    const char* line;
  };
  // An absent level or source becomes "info" or "frontend", but an empty one stays empty, as in
  // "[][s] m". The parts are trimmed, Unicode blanks included. A context with nothing left adds no
  // trailing space; otherwise it follows the message after one space. A line break inside the
  // message stays.
  const Case cases[] = {
      {"  padded  ", std::nullopt, std::nullopt, std::nullopt, "[info][frontend] padded"},
      {"Service not ready", O("warn"), O("startup"), std::nullopt, "[warn][startup] Service not ready"},
      {"m", O(""), O("s"), O("   "), "[][s] m"},
      {"m", O(" error "), O(""), O(" {\"a\":1} "), "[error][] m {\"a\":1}"},
      {"multi\nline", std::nullopt, std::nullopt, O("\u00a0ctx\u2003"), "[info][frontend] multi\nline ctx"},
      {"\vm\u0085", O("\u0085warn\v"), O("\vs\u0085"), O("\v\u0085"), "[warn][s] m"},
  };
  FakeApp app;
  std::string expected_file;
  for (const auto& c : cases) {
    EXPECT_EQ(commands::frontend_log_line(c.message, c.level, c.source, c.context), c.line);
    EXPECT_TRUE(commands::log_message(app, c.message, c.level, c.source, c.context).ok);
    expected_file += c.line;
    expected_file += "\n";
  }
  // Each line with its time prefix, in call order.
  std::string file = read_file(log_dir() + "/frontend.log"), stripped;
  std::stringstream in(file);
  for (std::string l; std::getline(in, l);) {
    // The time prefix starts with "[" and a digit, which tells it from "[info]". The message with
    // a line break fills two lines of the file: the first loses its prefix, the second, "line
    // ctx", has none and is kept whole.
    auto close = l.find("] ");
    stripped += (l.rfind("[", 0) == 0 && close != std::string::npos && isdigit(l[1]) ? l.substr(close + 2) : l) + "\n";
  }
  EXPECT_EQ(stripped, expected_file);
}

TEST_F(SmallCommands, FixedAnswers) {
  auto prefs = commands::open_system_preferences();
  EXPECT_FALSE(prefs.ok);
  EXPECT_EQ(prefs.error,
            "Failed to open System Preferences: there are no privacy settings for Ostrafen on this system");
  FakeApp app;
  auto perms = commands::request_dialog_permissions(app);
  EXPECT_EQ(perms.value, "Permissions requested");
}

TEST_F(SmallCommands, ToggleFullscreenFollowsTheWindowState) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Realizing creates the GdkWindow; before that gtk_widget_get_window() gives null.
  gtk_widget_realize(w);  // not mapped: the state changes at once
  GdkWindow* gw = gtk_widget_get_window(w);
  // The same call goes both ways: the first one sets the fullscreen state and the second one
  // clears it.
  EXPECT_TRUE(commands::toggle_fullscreen(GTK_WINDOW(w)).ok);
  EXPECT_TRUE(gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN);
  EXPECT_TRUE(commands::toggle_fullscreen(GTK_WINDOW(w)).ok);
  EXPECT_FALSE(gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN);
  gtk_widget_destroy(w);
}

}  // namespace
}  // namespace ostrafen::testing
