// The real program on this process's own X server: menu shortcuts pressed
// with xdotool reach the page as "ostrafen:menu-action", and the page's
// sync_desktop_app_menu calls reach the menu.
#include <glib.h>
#include <gtest/gtest.h>

#include "private_display.h"
#include "shell_session.h"

using nlohmann::json;
using ostrafen::testing::ShellSession;

namespace {

// Runs a program without a shell, so each element reaches it as one argument and needs no quoting.
// argv is taken by value because g_spawn_sync wants mutable char pointers, and these point into
// the strings held here. A failed spawn or a non-zero exit is recorded with EXPECT, so the caller
// still gets whatever text came, possibly none.
std::string run(std::vector<std::string> argv) {
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  bool ok = g_spawn_sync(nullptr, cargv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                         &out, nullptr, &status, &error);
  std::string text = out ? out : "";
  g_free(out);
  EXPECT_TRUE(ok) << (error ? error->message : "");
  if (error) g_error_free(error);
  // The failure message reads argv[1], so callers pass a program and at least one argument.
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << argv[0] << " " << argv[1];
  return text;
}

// Builds a full state: sixteen flags that share one value, then the appearance mode and the two
// screenshot shortcut fields.
json state_object(bool on, const char* shortcut) {
  json s = json::object();
  for (const char* key :
       {"solVista", "screenReaderMode", "alwaysPreferPlainText", "defaultComposePlainText",
        "autoDarkMode", "highContrast", "reduceMotion", "readableFont", "textSpacing",
        "soundEnabled", "largerControls", "strongerBorders", "reduceTransparency",
        "streamlinedMode", "hideSidebarLabels", "largeInboxCheckboxes"})
    s[key] = on;
  s["appearanceMode"] = "dark";
  s["windowScreenshotShortcutEnabled"] = true;
  s["windowScreenshotShortcut"] = shortcut;
  return s;
}

class MenuPage : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(shell_.start(&error)) << error;
    // Collect menu actions on the page; a waiter resolves when enough arrived.
    json ok = shell_.run_sync(
        "window.__menu = []; window.__menuWait = null;"
        "window.__HOSTKIT_INTERNALS__.listen('ostrafen:menu-action', (e) => {"
        "  window.__menu.push(e.payload); if (window.__menuWait) window.__menuWait(); });"
        "return true;");
    ASSERT_EQ(ok, true);
    // --sync blocks until a visible window with exactly this title exists, so no retry loop is
    // needed.
    std::string found = run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Ostrafen$"});
    // xdotool prints one id per line; only the first is kept.
    xid_ = found.substr(0, found.find('\n'));
    ASSERT_FALSE(xid_.empty());
    // Key presses name no window and go to whichever has the focus, so this must come before the
    // first press().
    run({"xdotool", "windowfocus", "--sync", xid_});
  }
  void TearDown() override { shell_.stop(); }

  void press(const char* keys) { run({"xdotool", "key", "--clearmodifiers", keys}); }

  // Waits on the page until `n` actions have arrived; returns all of them.
  json actions(size_t n) {
    // check runs once at once, for actions that have already come, and then after each new one
    // through __menuWait. The list is not emptied between calls, so `n` counts from SetUp on.
    return shell_.run_async(
        "const [n, done] = arguments;"
        "const check = () => { if (window.__menu.length >= n) {"
        "  window.__menuWait = null; done(window.__menu.map((p) => p.action)); } };"
        "window.__menuWait = check; check();",
        json::array({n}));
  }

  ShellSession shell_;
  std::string xid_;
};

TEST_F(MenuPage, ShortcutsReachThePageOnceAndSyncsSendNothing) {
  press("ctrl+n");
  press("ctrl+comma");
  press("alt+shift+v");
  press("ctrl+Return");
  EXPECT_EQ(actions(4), json::array({"file.new-message", "app.open-settings",
                                     "accessibility.toggle-solvista", "file.send-message"}));

  json r = shell_.invoke("sync_desktop_app_menu", {{"state", state_object(true, "Alt + Shift + X")}});
  EXPECT_EQ(r, json({{"ok", true}, {"value", nullptr}}));
  // The same state as a bare array, in the order state_object() sets its fields: sixteen flags,
  // the mode, the enabled flag and the shortcut. The shortcut has spaces around it, yet
  // alt+shift+x must still work below.
  json as_array = json::array({false, false, false, false, false, false, false, false, false,
                               false, false, false, false, false, false, false, "light", true,
                               " Alt+Shift+X "});
  r = shell_.invoke("sync_desktop_app_menu", {{"state", as_array}});
  EXPECT_EQ(r, json({{"ok", true}, {"value", nullptr}}));
  r = shell_.invoke("sync_desktop_app_menu", {{"state", json::object()}});
  EXPECT_EQ(r, json({{"ok", false},
                     {"error",
                      "invalid args `state` for command `sync_desktop_app_menu`: missing field "
                      "`solVista`"}}));
  r = shell_.invoke("sync_desktop_app_menu", {{"state", "dark"}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_NE(r["error"].get<std::string>().find("expected struct DesktopMenuState"),
            std::string::npos);

  press("alt+shift+s");  // the built-in screenshot shortcut was replaced
  press("alt+shift+x");
  press("ctrl+1");
  // Three presses add only two actions to the earlier four. Had alt+shift+s still been bound, its
  // action would stand fifth and push the inbox action out of sixth place.
  EXPECT_EQ(actions(6), json::array({"file.new-message", "app.open-settings",
                                     "accessibility.toggle-solvista", "file.send-message",
                                     "tools.take-window-screenshot", "view.folder-inbox"}));
}

}  // namespace
