/*
 * Drives a real GTK menu bar through the functions that change it after it is built, and reads the
 * result back from the widgets. The fixture builds a fresh bar for each test, which then hands a
 * state to sync_desktop_app_menu or calls a single-item setter and looks at check marks,
 * sensitivity, labels and accelerators. FakeApp supplies the bar to the sync and records clicks
 * and events, so a sync that passes for a user's click shows up there. Later tests cover a refused
 * GTK step and label changes made from a second thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app_menu.h"
#include "fake_app.h"
#include "menu_tree_support.h"

using namespace menu_test;
using ostrafen::DesktopMenuState;

namespace {

// Check items expected to follow the booleans that state() sets, sixteen on either side. With the
// 24 ids in kEnabledBySync and the five in kNeverTouched they make up the 45 own items that
// menu_tree_test.cpp counts.
const char* const kToggleIds[] = {
    "view.toggle-streamlined-mode",         "view.toggle-hide-sidebar-labels",
    "view.toggle-large-inbox-checkboxes",   "accessibility.toggle-solvista",
    "accessibility.toggle-screen-reader-mode", "accessibility.toggle-read-messages-plain-text",
    "accessibility.toggle-new-compose-plain-text", "accessibility.toggle-high-contrast",
    "accessibility.toggle-reduce-motion",   "accessibility.toggle-readable-font",
    "accessibility.toggle-text-spacing",    "accessibility.toggle-sound-effects",
    "accessibility.toggle-auto-dark-mode",  "accessibility.toggle-larger-controls",
    "accessibility.toggle-stronger-borders", "accessibility.toggle-reduce-transparency"};

const char* const kEnabledBySync[] = {
    "app.open-settings", "app.open-accessibility-settings", "app.open-appearance-settings",
    "file.new-message", "file.save-draft", "file.send-message", "file.close-composer",
    "file.refresh", "view.folder-inbox", "view.folder-sent", "view.folder-drafts",
    "view.folder-starred", "view.folder-all-inboxes", "message.reply", "message.reply-all",
    "message.forward", "message.toggle-star", "message.archive", "message.mark-spam",
    "message.delete", "help.open-guide", "appearance.set-light", "appearance.set-warm",
    "appearance.set-dark"};

// Only the sensitivity of these is left alone. The sync does rewrite the label and shortcut of
// tools.take-window-screenshot, as later tests show.
const char* const kNeverTouched[] = {"app.check-for-updates", "file.add-inbox",
                                     "help.show-keyboard-shortcuts",
                                     "tools.toggle-support-recording",
                                     "tools.take-window-screenshot"};

// The defaults match what a newly built menu shows, light mode and Alt+Shift+S, so a test that
// passes only `all` moves no other check mark or shortcut.
DesktopMenuState state(bool all, std::string mode = "light", bool shortcut_on = true,
                       std::string shortcut = "Alt+Shift+S") {
  DesktopMenuState s;
  for (bool* b : {&s.solVista, &s.screenReaderMode, &s.alwaysPreferPlainText,
                  &s.defaultComposePlainText, &s.autoDarkMode, &s.highContrast, &s.reduceMotion,
                  &s.readableFont, &s.textSpacing, &s.soundEnabled, &s.largerControls,
                  &s.strongerBorders, &s.reduceTransparency, &s.streamlinedMode,
                  &s.hideSidebarLabels, &s.largeInboxCheckboxes})
    *b = all;
  s.appearanceMode = std::move(mode);
  s.windowScreenshotShortcutEnabled = shortcut_on;
  s.windowScreenshotShortcut = std::move(shortcut);
  return s;
}

class MenuSync : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    bar = ostrafen::build_app_menu(app, {}, &error);
    ASSERT_TRUE(bar) << error;
    // A new GTK widget starts with a floating reference. Sinking it gives the fixture a reference
    // of its own, so the pointer stays valid until the unref in TearDown, even once the widget is
    // destroyed.
    g_object_ref_sink(bar);
    app.bar = bar;
  }
  // Runs even when the fatal assertion in SetUp failed, hence the null check. The fault hook does
  // not belong to the fixture, so one left in place would also act on the next test's build.
  void TearDown() override {
    ostrafen::menu_testing::set_menu_fault_hook(nullptr);
    if (bar) {
      gtk_widget_destroy(GTK_WIDGET(bar));
      g_object_unref(bar);
    }
  }
  GtkWidget* item(const char* id) {
    GtkMenuItem* i = ostrafen::find_menu_item(bar, id);
    EXPECT_TRUE(i) << id;
    return GTK_WIDGET(i);
  }
  bool checked(const char* id) {
    return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item(id)));
  }
  std::string shortcut() { return bound_accelerator(item("tools.take-window-screenshot")); }

  FakeApp app;
  GtkMenuBar* bar = nullptr;
};

TEST_F(MenuSync, SetsEveryToggleEnablesTheActionItemsAndSendsNoEvents) {
  // A built menu starts with its items enabled, so both groups are disabled first: one must come
  // back, the other must stay off.
  for (const char* id : kEnabledBySync) gtk_widget_set_sensitive(item(id), FALSE);
  for (const char* id : kNeverTouched) gtk_widget_set_sensitive(item(id), FALSE);
  // The toggles start off, so on, off, on makes each pass a real change and covers both
  // directions.
  for (bool all : {true, false, true}) {
    SCOPED_TRACE(all);
    ASSERT_EQ(ostrafen::sync_desktop_app_menu(app, state(all)), std::nullopt);
    for (const char* id : kToggleIds) EXPECT_EQ(checked(id), all) << id;
    for (const char* id : kEnabledBySync) EXPECT_TRUE(gtk_widget_get_sensitive(item(id))) << id;
    for (const char* id : kNeverTouched) EXPECT_FALSE(gtk_widget_get_sensitive(item(id))) << id;
  }
  // GTK emits activate when a check mark is changed from code, the same signal a click gives, so
  // the sync has to keep its own changes from being reported.
  EXPECT_TRUE(app.clicks.empty());
  EXPECT_TRUE(app.events.empty());
}

TEST_F(MenuSync, ChecksOnlyTheExactlyMatchingAppearance) {
  struct Case {
    const char* mode;
    bool light, warm, dark;
  } cases[] = {{"dark", false, false, true},  {"warm", false, true, false},
               {"light", true, false, false}, {"Dark", false, false, false},
               {" dark", false, false, false}, {"", false, false, false},
               {"dark ", false, false, false}};
  // The order matters: "Dark" follows "light", so the mark left by one case must be cleared when
  // the next mode matches nothing. Blanks and case count here, while the shortcut text in the next
  // test is trimmed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(ostrafen::sync_desktop_app_menu(app, state(false, c.mode)), std::nullopt);
    EXPECT_EQ(checked("appearance.set-light"), c.light);
    EXPECT_EQ(checked("appearance.set-warm"), c.warm);
    EXPECT_EQ(checked("appearance.set-dark"), c.dark);
    for (const char* id : {"appearance.set-light", "appearance.set-warm", "appearance.set-dark"})
      EXPECT_TRUE(gtk_widget_get_sensitive(item(id)));
  }
  EXPECT_TRUE(app.events.empty());
}

TEST_F(MenuSync, SetsOrRemovesTheScreenshotShortcut) {
  struct Case {
    bool enabled;
    const char* text;
    const char* bound;
  } cases[] = {
      {true, "Alt+Shift+X", "<Shift><Alt>x"},
      {false, "Alt+Shift+X", ""},
      {true, "Ctrl + Alt + P", "<Primary><Alt>p"},  // the page's own form
      {true, "   ", ""},
      {true, "", ""},
      {true, " \t\v Alt+Shift+K\u00a0\u0085\u3000\n", "<Shift><Alt>k"},  // trimmed, Unicode blanks too
      {true, "Alt+Shift+", ""},                                // unreadable: removed, no error
      {true, "Hyper+Q", ""},
      {true, "CmdOrCtrl+Alt+Shift+S", "<Primary><Shift><Alt>s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Start every case from a different live shortcut, so removal is visible.
    ASSERT_EQ(ostrafen::set_menu_item_accelerator(bar, "Alt+Shift+J"), std::nullopt);
    ASSERT_EQ(ostrafen::sync_desktop_app_menu(app, state(false, "light", c.enabled, c.text)),
              std::nullopt);
    EXPECT_EQ(shortcut(), c.bound);
    // Losing its shortcut must not disable the item, which can still be clicked.
    EXPECT_TRUE(gtk_widget_get_sensitive(item("tools.take-window-screenshot")));
  }
}

TEST_F(MenuSync, OldShortcutIsUnboundWhenANewOneIsSet) {
  GtkAccelGroup* group = nullptr;
  {
    GList* closures = gtk_widget_list_accel_closures(item("tools.take-window-screenshot"));
    ASSERT_TRUE(closures);
    // The group is borrowed and only the list is freed. The queries below keep using this group,
    // so the test also needs a new shortcut to be bound in it and not in another one.
    group = gtk_accel_group_from_accel_closure(static_cast<GClosure*>(closures->data));
    g_list_free(closures);
  }
  // Counts the bindings for one key and modifier set. The array the query returns belongs to the
  // group and must not be freed.
  auto bound_to = [&](guint key, GdkModifierType mods) {
    guint n = 0;
    gtk_accel_group_query(group, key, mods, &n);
    return n;
  };
  auto alt_shift = GdkModifierType(GDK_MOD1_MASK | GDK_SHIFT_MASK);
  EXPECT_EQ(bound_to(GDK_KEY_s, alt_shift), 1u);
  // Two changes in a row: the first replaces the shortcut from the build, the second replaces one
  // that the sync itself set.
  ASSERT_EQ(ostrafen::sync_desktop_app_menu(app, state(false, "light", true, "Alt+Shift+Y")),
            std::nullopt);
  ASSERT_EQ(ostrafen::sync_desktop_app_menu(app, state(false, "light", true, "Alt+Shift+Z")),
            std::nullopt);
  EXPECT_EQ(bound_to(GDK_KEY_s, alt_shift), 0u);
  EXPECT_EQ(bound_to(GDK_KEY_y, alt_shift), 0u);
  EXPECT_EQ(bound_to(GDK_KEY_z, alt_shift), 1u);
}

TEST_F(MenuSync, ResetsTheScreenshotLabelEveryTime) {
  ASSERT_EQ(ostrafen::set_menu_item_text(bar, "tools.take-window-screenshot", "Something else"),
            std::nullopt);
  ASSERT_EQ(ostrafen::sync_desktop_app_menu(app, state(true)), std::nullopt);
  EXPECT_EQ(label_of(item("tools.take-window-screenshot")), "Take Window Screenshot");
}

TEST_F(MenuSync, WithoutAMenuFailsAndRecordingLabelIsNoError) {
  // Only the app loses its bar. The fixture still points to the menu, so the checks below can show
  // that nothing changed.
  app.bar = nullptr;
  EXPECT_EQ(ostrafen::sync_desktop_app_menu(app, state(true)), "App menu is not available.");
  EXPECT_EQ(ostrafen::update_support_recording_menu_item(app, true), std::nullopt);
  EXPECT_FALSE(checked("accessibility.toggle-high-contrast"));
  EXPECT_EQ(label_of(item("tools.toggle-support-recording")), "Start Support Recording");
}

TEST_F(MenuSync, ToolkitErrorStopsTheSyncWhereItHappened) {
  // Installed after SetUp, so the build is not affected. Returning text makes the named step fail,
  // and the sync must hand that same text back.
  ostrafen::menu_testing::set_menu_fault_hook([](std::string_view what) -> ostrafen::MenuError {
    if (what == "check:accessibility.toggle-high-contrast") return "check mark refused";
    return std::nullopt;
  });
  EXPECT_EQ(ostrafen::sync_desktop_app_menu(app, state(true, "dark")), "check mark refused");
  EXPECT_TRUE(checked("view.toggle-streamlined-mode"));        // before the failing step
  EXPECT_TRUE(checked("accessibility.toggle-new-compose-plain-text"));
  EXPECT_FALSE(checked("accessibility.toggle-high-contrast"));  // the failing step
  EXPECT_FALSE(checked("accessibility.toggle-reduce-motion"));  // after it: old state
  // Nothing is rolled back: light keeps its mark from the build because the sync ended before it
  // reached the appearance items.
  EXPECT_TRUE(checked("appearance.set-light"));
  EXPECT_FALSE(checked("appearance.set-dark"));
}

TEST_F(MenuSync, SettersIgnoreUnknownIdsAndKindsTheyDoNotActOn) {
  // In the setters nullopt means no error, not that an item was found or changed.
  EXPECT_EQ(ostrafen::set_menu_item_enabled(bar, "file.no-such-item"), std::nullopt);
  EXPECT_EQ(ostrafen::set_menu_item_checked(bar, "FILE.refresh", true), std::nullopt);
  // A normal item has no check mark to set.
  EXPECT_EQ(ostrafen::set_menu_item_checked(bar, "file.refresh", true), std::nullopt);
  EXPECT_FALSE(GTK_IS_CHECK_MENU_ITEM(item("file.refresh")));
  // Submenu titles and predefined items carry no id, so nothing finds them.
  EXPECT_EQ(ostrafen::find_menu_item(bar, "File"), nullptr);
  EXPECT_EQ(ostrafen::find_menu_item(bar, "Undo"), nullptr);
  EXPECT_EQ(ostrafen::set_menu_item_text(bar, "Edit", "x"), std::nullopt);
  EXPECT_TRUE(app.events.empty());
}

TEST_F(MenuSync, RecordingLabelFromAWorkerThreadIsAppliedOnTheMainThread) {
  GtkWidget* rec = item("tools.toggle-support-recording");
  gtk_widget_set_sensitive(rec, FALSE);
  struct Change {
    GThread* thread;
    std::string label;
  };
  std::vector<Change> changes;  // written only by the main thread
  // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can cast. The
  // handler runs on the thread that sets the label, so the recorded thread shows where the change
  // was made.
  g_signal_connect(rec, "notify::label",
                   G_CALLBACK(+[](GObject* obj, GParamSpec*, gpointer data) {
                     static_cast<std::vector<Change>*>(data)->push_back(
                         {g_thread_self(), label_of(GTK_WIDGET(obj))});
                   }),
                   &changes);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  ostrafen::MenuError results[2];
  std::thread worker([&] {
    results[0] = ostrafen::update_support_recording_menu_item(app, true);
    results[1] = ostrafen::update_support_recording_menu_item(app, false);
    // Queued only after both updates have returned, so the loop keeps running for as long as the
    // worker needs it.
    g_idle_add(
        +[](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
  });
  // Joining first would block the thread that has to apply the changes. Once the worker is joined,
  // results can be read without a race.
  g_main_loop_run(loop);
  worker.join();
  g_main_loop_unref(loop);
  EXPECT_EQ(results[0], std::nullopt);
  EXPECT_EQ(results[1], std::nullopt);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].label, "Stop Support Recording");
  EXPECT_EQ(changes[1].label, "Start Support Recording");
  for (const Change& c : changes) EXPECT_EQ(c.thread, g_thread_self());
  EXPECT_TRUE(gtk_widget_get_sensitive(rec));
  EXPECT_TRUE(app.events.empty());
}

TEST_F(MenuSync, RecordingLabelFromAWorkerReturnsWhenNoMainLoopRuns) {
  // As when the recorder exits after the application's loop has ended.
  ostrafen::MenuError result = std::string("not called");
  std::thread worker([&] { result = ostrafen::update_support_recording_menu_item(app, true); });
  // The main thread sits in join and can run no callback for the worker, so a call that waited for
  // one would hang here.
  worker.join();
  EXPECT_EQ(result, std::nullopt);
  pump();  // the dropped change is not applied later either
  EXPECT_EQ(label_of(item("tools.toggle-support-recording")), "Start Support Recording");
}

TEST_F(MenuSync, RecordingLabelOnTheMainThreadIsImmediate) {
  GtkWidget* rec = item("tools.toggle-support-recording");
  gtk_widget_set_sensitive(rec, FALSE);
  // No loop or pump runs between the call and the checks, so the change has to be complete when
  // the call returns.
  for (bool recording : {true, false, true}) {
    EXPECT_EQ(ostrafen::update_support_recording_menu_item(app, recording), std::nullopt);
    EXPECT_EQ(label_of(rec), recording ? "Stop Support Recording" : "Start Support Recording");
    EXPECT_TRUE(gtk_widget_get_sensitive(rec));
  }
}

}  // namespace
