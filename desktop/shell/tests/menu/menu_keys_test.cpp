// Real key presses (xdotool on this process's own X server) against a window
// holding the menu bar above a focused web view.
#include <gtest/gtest.h>

#include "app_menu.h"
#include "fake_app.h"
#include "menu_tree_support.h"

// Last: the X headers define macros that clash with the test framework.
#include <gdk/gdkx.h>

using namespace menu_test;

namespace {

// Runs the main loop until `done` holds or `seconds` pass.
template <typename Pred>
bool run_until(Pred done, int seconds = 20) {
  // The loop below blocks until something happens, so the timer is also what wakes it when nothing
  // else does.
  bool timed_out = false;
  guint timer = g_timeout_add_seconds(
      seconds, +[](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  while (!done() && !timed_out) g_main_context_iteration(nullptr, TRUE);
  // A timer that fired has already removed itself, and its id is no longer valid. One that has not
  // fired must go now, because it points at a local variable.
  if (!timed_out) g_source_remove(timer);
  return done();
}

// Blocks until xdotool has exited. The main loop does not turn meanwhile, so the keys are handled
// only when a caller runs it. A failed ASSERT leaves this helper alone, not the test that called
// it.
void xdotool(std::initializer_list<std::string> args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args);
  // These pointers refer into the strings of `argv`, which must not change from here on. The
  // closing null marks the end of the list.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  gint status = 0;
  GError* error = nullptr;
  gboolean ok = g_spawn_sync(nullptr, cargv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                             nullptr, nullptr, nullptr, &status, &error);
  ASSERT_TRUE(ok) << (error ? error->message : "");
  ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr)) << argv[1];
}

// Each test gets a real window with the menu above a loaded page. SetUp leaves the keyboard focus
// in the page's text area, so a shortcut has to work from there.
class MenuKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_default_size(window, 800, 600);
    view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    std::string error;
    // The menu is built before `app` knows its window, view or bar. They are filled in right
    // after, in time for the first click.
    bar = ostrafen::build_app_menu(app, {}, &error);
    ASSERT_TRUE(bar) << error;
    app.window = window;
    app.view = view;
    app.bar = bar;
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(bar), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);

    // The handler is connected before the load starts, so the finish cannot be missed. It writes
    // to this local variable and is therefore disconnected by that address before SetUp returns.
    bool loaded = false;
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer flag) {
                       if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
                     }),
                     &loaded);
    webkit_web_view_load_html(view, "<textarea id=t></textarea>", "about:blank");
    gtk_widget_show_all(GTK_WIDGET(window));
    ASSERT_TRUE(run_until([&] { return loaded && gtk_widget_get_mapped(GTK_WIDGET(window)); }, 30));
    g_signal_handlers_disconnect_matched(view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &loaded);
    gtk_widget_grab_focus(GTK_WIDGET(view));
    // Focus is needed twice: on the widget within the window and on the text area within the page.
    // The script's last expression is its result, so "ok" confirms that it ran.
    ASSERT_EQ(js("document.getElementById('t').focus(); 'ok'"), "ok");
    // The X window exists only once the widget is realized, which the wait for mapping ensures.
    xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window)));
    // xdotool sends its keys to whichever window has the focus, so --sync waits until this one
    // does.
    xdotool({"windowfocus", "--sync", std::to_string(xid)});
  }

  void TearDown() override {
    if (window) gtk_widget_destroy(GTK_WIDGET(window));
    pump();
  }

  // Turns the asynchronous call into a blocking one by running the main loop until the callback
  // has stored its text. A script error comes back as "error: ..." and so shows up in the caller's
  // comparison.
  std::string js(const std::string& script) {
    struct Result {
      bool done = false;
      std::string text;
    } r;
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer data) {
          auto* out = static_cast<Result*>(data);
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &error);
          if (v) {
            gchar* s = jsc_value_to_string(v);
            out->text = s;
            g_free(s);
            g_object_unref(v);
          } else {
            out->text = std::string("error: ") + error->message;
            g_error_free(error);
          }
          out->done = true;
        },
        &r);
    run_until([&] { return r.done; }, 20);
    return r.text;
  }

  // Presses `keys` and waits for `more` further menu events.
  void press(const std::string& keys, size_t more = 1) {
    // Counted before the key goes out, so earlier events do not satisfy the wait. With `more` at 0
    // nothing is awaited, and the caller needs settle() before it may conclude that nothing came.
    size_t want = app.events.size() + more;
    xdotool({"key", "--clearmodifiers", keys});
    if (more) {
      EXPECT_TRUE(run_until([&] { return app.events.size() >= want; })) << keys;
    }
  }

  // A changed accelerator reaches the window's table of keys from an idle
  // callback; a person's next key comes long after, a test's at once.
  void sync(const ostrafen::DesktopMenuState& s) {
    ASSERT_EQ(ostrafen::sync_desktop_app_menu(app, s), std::nullopt);
    // A low-priority callback runs after more urgent ones that are ready, so once it has run, the
    // pending update of the key table is done.
    bool idle = false;
    g_idle_add_full(
        G_PRIORITY_LOW,
        +[](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &idle, nullptr);
    ASSERT_TRUE(run_until([&] { return idle; }));
  }

  // Presses a known shortcut and waits for it: X delivers in order, so any
  // event a press before it caused has arrived by then.
  void settle() {
    press("ctrl+n");
    // back() on an empty vector is undefined, so a missing event has to stop here.
    ASSERT_FALSE(app.events.empty());
    EXPECT_EQ(app.events.back()["action"], "file.new-message");
    // Its own event and click are taken out again, leaving just what the test caused.
    app.events.pop_back();
    app.clicks.pop_back();
  }

  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (auto& e : app.events) out.push_back(e["action"]);
    return out;
  }

  FakeApp app;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkMenuBar* bar = nullptr;
  unsigned long xid = 0;
};

TEST_F(MenuKeys, EachOwnShortcutGivesExactlyOneEventWithItsId) {
  const std::pair<const char*, const char*> kShortcuts[] = {
      {"ctrl+comma", "app.open-settings"},
      {"ctrl+n", "file.new-message"},
      {"ctrl+s", "file.save-draft"},
      {"ctrl+Return", "file.send-message"},
      {"ctrl+r", "file.refresh"},
      {"ctrl+1", "view.folder-inbox"},
      {"ctrl+2", "view.folder-sent"},
      {"ctrl+3", "view.folder-drafts"},
      {"ctrl+4", "view.folder-starred"},
      {"ctrl+5", "view.folder-all-inboxes"},
      {"alt+shift+s", "tools.take-window-screenshot"},
      {"ctrl+shift+r", "message.reply"},
      {"ctrl+alt+shift+r", "message.reply-all"},
      {"ctrl+shift+f", "message.forward"},
      {"alt+shift+v", "accessibility.toggle-solvista"},
      {"ctrl+slash", "help.show-keyboard-shortcuts"},
  };
  std::vector<std::string> expected;
  for (const auto& [keys, id] : kShortcuts) {
    // Waits for one event per key. A shortcut that fired twice would add an entry and break the
    // comparison of the whole list below.
    press(keys);
    expected.push_back(id);
  }
  settle();
  EXPECT_EQ(actions(), expected);
  // The item starts unchecked and its shortcut was pressed once; a second toggle would have
  // cleared the mark again.
  EXPECT_TRUE(gtk_check_menu_item_get_active(
      GTK_CHECK_MENU_ITEM(ostrafen::find_menu_item(bar, "accessibility.toggle-solvista"))));
}

TEST_F(MenuKeys, SyncSendsNothingAndMovesTheScreenshotShortcut) {
  ostrafen::DesktopMenuState s;
  // GTK emits the same signals when code changes a check mark as when a user does, so turning on
  // these marks would report clicks if the sync did not hold them back.
  s.solVista = s.highContrast = s.streamlinedMode = s.reduceMotion = true;
  s.appearanceMode = "dark";
  s.windowScreenshotShortcutEnabled = true;
  s.windowScreenshotShortcut = " Alt + Shift + X ";
  sync(s);
  // The ASSERT inside sync() ends only that helper, so the test has to stop itself.
  if (HasFatalFailure()) return;
  press("alt+shift+s", 0);  // the old shortcut no longer fires
  settle();
  EXPECT_TRUE(app.events.empty());
  EXPECT_TRUE(app.clicks.empty());

  press("alt+shift+x");
  EXPECT_EQ(actions(), std::vector<std::string>{"tools.take-window-screenshot"});
  app.events.clear();

  // The text stays set while the switch is off, so neither the chosen shortcut nor the former one
  // may fire.
  s.windowScreenshotShortcutEnabled = false;
  sync(s);
  if (HasFatalFailure()) return;
  press("alt+shift+x", 0);
  press("alt+shift+s", 0);
  settle();
  EXPECT_TRUE(app.events.empty());
}

TEST_F(MenuKeys, KeyboardNavigationThroughTheBarReachesACheckItem) {
  // F10 opens the bar; the sixth menu is Accessibility, its fifth item High Contrast.
  for (const char* k : {"F10", "Right", "Right", "Right", "Right", "Right", "Down", "Down",
                        "Down", "Down", "Down", "Return"})
    xdotool({"key", k});
  ASSERT_TRUE(run_until([&] { return !app.events.empty(); }));
  EXPECT_EQ(actions(), std::vector<std::string>{"accessibility.toggle-high-contrast"});
  // The mark must have changed along with the event, just as for a mouse click.
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(
      ostrafen::find_menu_item(bar, "accessibility.toggle-high-contrast"))));
}

TEST_F(MenuKeys, EditingKeysStillReachTheWebView) {
  xdotool({"type", "--delay", "20", "abc"});
  // The condition runs the main loop itself through js(), which is what lets the typed keys reach
  // the page between two looks.
  ASSERT_TRUE(run_until([&] { return js("document.getElementById('t').value") == "abc"; }));
  xdotool({"key", "--clearmodifiers", "ctrl+a"});  // Select All shows the key but leaves it here
  xdotool({"type", "z"});
  // "z" alone proves that Ctrl+A selected the text in the page; without it the value would be
  // "abcz".
  EXPECT_TRUE(run_until([&] { return js("document.getElementById('t').value") == "z"; }))
      << js("document.getElementById('t').value");
  settle();
  EXPECT_TRUE(app.events.empty());
}

}  // namespace
