/*
 * Builds the complete menu bar and compares it, read back through GTK, with a written-out tree of
 * titles, ids, labels, shortcuts and check states. Further tests walk the same widgets for rules
 * that hold over the whole tree, make chosen creation steps fail to see that the build stops and
 * leaves no windows behind, and activate items to see which ones send an event. The last test
 * opens the about window and looks for it among the GTK toplevels. Tests that need a working bar
 * hold it in a BuiltMenu, while the failure test calls the builder directly.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app_menu.h"
#include "fake_app.h"
#include "menu_tree_support.h"

using namespace menu_test;

namespace {

// Owns a bar for one scope. The destructor body runs before the members are destroyed, so the menu
// goes away while the app it reports to still exists.
struct BuiltMenu {
  FakeApp app;
  GtkMenuBar* bar = nullptr;
  explicit BuiltMenu(const ostrafen::MenuPackageInfo& package = {}) {
    std::string error;
    bar = ostrafen::build_app_menu(app, package, &error);
    // ASSERT cannot be used in a constructor, so a failed build is only recorded here and each
    // test asserts on bar before using it.
    EXPECT_NE(bar, nullptr) << error;
    if (bar) g_object_ref_sink(bar);
    app.bar = bar;
  }
  ~BuiltMenu() {
    if (bar) {
      gtk_widget_destroy(GTK_WIDGET(bar));
      g_object_unref(bar);
    }
  }
};

// Expected menus in display order, in the line format of describe_entry. The last field is the
// live accelerator, so an empty one means that nothing is bound. Predefined lines have no such
// field, which is why the Edit shortcuts get a test of their own. An id's prefix need not match
// its submenu: both tools items sit under View.
const std::vector<std::pair<std::string, std::vector<std::string>>> kExpectedTree = {
    {"Ostrafen",
     {"P|About Ostrafen", "-", "N|app.open-settings|Settings...|<Primary>comma",
      "N|app.open-accessibility-settings|Accessibility Settings...|",
      "N|app.open-appearance-settings|Appearance Settings...|", "-",
      "N|app.check-for-updates|Check for Updates...|", "-", "P|Quit Ostrafen"}},
    {"File",
     {"N|file.new-message|New Message|<Primary>n", "N|file.add-inbox|Add Inbox...|", "-",
      "N|file.save-draft|Save Draft|<Primary>s", "N|file.send-message|Send Message|<Primary>Return",
      "N|file.close-composer|Close Composer|", "-", "N|file.refresh|Refresh Mailbox|<Primary>r"}},
    {"Edit", {"P|Undo", "P|Redo", "-", "P|Cut", "P|Copy", "P|Paste", "P|Select All"}},
    {"View",
     {"N|view.folder-inbox|Inbox|<Primary>1", "N|view.folder-sent|Sent|<Primary>2",
      "N|view.folder-drafts|Drafts|<Primary>3", "N|view.folder-starred|Starred|<Primary>4",
      "N|view.folder-all-inboxes|All Inboxes|<Primary>5", "-",
      "C0|view.toggle-streamlined-mode|Streamlined Mode|",
      "C0|view.toggle-hide-sidebar-labels|Hide Sidebar Labels|",
      "C0|view.toggle-large-inbox-checkboxes|Large Inbox Checkboxes|", "-",
      "N|tools.toggle-support-recording|Start Support Recording|",
      "N|tools.take-window-screenshot|Take Window Screenshot|<Shift><Alt>s"}},
    {"Message",
     {"N|message.reply|Reply|<Primary><Shift>r",
      "N|message.reply-all|Reply All|<Primary><Shift><Alt>r",
      "N|message.forward|Forward|<Primary><Shift>f", "-", "N|message.toggle-star|Toggle Star|",
      "N|message.archive|Archive|", "N|message.mark-spam|Mark as Spam|",
      "N|message.delete|Delete Message|"}},
    {"Accessibility",
     {"C0|accessibility.toggle-solvista|Solvista|<Shift><Alt>v",
      "C0|accessibility.toggle-screen-reader-mode|Screen Reader Mode|", "-",
      "C0|accessibility.toggle-read-messages-plain-text|Read Messages in Plain Text|",
      "C0|accessibility.toggle-new-compose-plain-text|New Messages Start in Plain Text|", "-",
      "C0|accessibility.toggle-high-contrast|High Contrast|",
      "C0|accessibility.toggle-reduce-motion|Reduce Motion|",
      "C0|accessibility.toggle-readable-font|Readable Font|",
      "C0|accessibility.toggle-text-spacing|Increase Text Spacing|",
      "C0|accessibility.toggle-sound-effects|Sound Effects|", "-",
      "C0|accessibility.toggle-auto-dark-mode|Automatic Dark Mode|", "> Appearance Mode", "-",
      "C0|accessibility.toggle-larger-controls|Larger Controls|",
      "C0|accessibility.toggle-stronger-borders|Stronger Borders|",
      "C0|accessibility.toggle-reduce-transparency|Reduce Transparency|"}},
    {"Window", {"P|Minimize", "P|Maximize", "P|Toggle Full Screen", "-", "P|Close Window"}},
    {"Help",
     {"N|help.show-keyboard-shortcuts|Keyboard Shortcuts|<Primary>slash",
      "N|help.open-guide|Ostrafen Guide|"}},
};

TEST(MenuBar, HasEverySubmenuEntryLabelShortcutAndCheckState) {
  BuiltMenu m;
  ASSERT_TRUE(m.bar);
  auto top = children_of(GTK_WIDGET(m.bar));
  // Fatal, because the loop and the fixed indexes after it rely on the two lengths being equal.
  ASSERT_EQ(top.size(), kExpectedTree.size());
  for (size_t i = 0; i < top.size(); ++i) {
    EXPECT_EQ(label_of(top[i]), kExpectedTree[i].first);
    EXPECT_EQ(own_id(top[i]), nullptr);
    GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top[i]));
    ASSERT_TRUE(sub);
    std::vector<std::string> got;
    for (GtkWidget* w : children_of(sub)) got.push_back(describe_entry(w));
    EXPECT_EQ(got, kExpectedTree[i].second) << kExpectedTree[i].first;
  }
  // The nested appearance submenu, 14th entry of Accessibility.
  GtkWidget* a11y = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top[5]));
  // describe_entry gives a submenu only as its title, so the contents need this separate look. The
  // index has to move when an entry is added above this one in Accessibility.
  GtkWidget* appearance = children_of(a11y)[13];
  std::vector<std::string> got;
  for (GtkWidget* w : children_of(gtk_menu_item_get_submenu(GTK_MENU_ITEM(appearance))))
    got.push_back(describe_entry(w));
  EXPECT_EQ(got, (std::vector<std::string>{"C1|appearance.set-light|Light|",
                                           "C0|appearance.set-warm|Warm|",
                                           "C0|appearance.set-dark|Dark|"}));
  EXPECT_EQ(std::string(gtk_widget_get_name(top[6])), "window-menu");
  EXPECT_EQ(std::string(gtk_widget_get_name(top[7])), "help-menu");
}

TEST(MenuBar, OwnItemsAreUniqueEnabledAndCarryTheirGroupPrefix) {
  BuiltMenu m;
  ASSERT_TRUE(m.bar);
  std::vector<GtkWidget*> own;
  collect_own(GTK_WIDGET(m.bar), own);
  // The sum of the per-prefix counts below, 4 + 6 + 8 + 7 + 13 + 3 + 2 + 2, so a new item changes
  // both places.
  ASSERT_EQ(own.size(), 45u);
  std::set<std::string> ids;
  std::map<std::string, int> per_prefix;
  int checks = 0, with_shortcut = 0;
  for (GtkWidget* w : own) {
    std::string id = own_id(w);
    EXPECT_TRUE(ids.insert(id).second) << "duplicate " << id;
    EXPECT_TRUE(ostrafen::is_ostrafen_menu_action(id)) << id;
    // The key keeps its dot: in view.folder-inbox the dot is at 4, so the first five characters
    // are taken. With no dot, npos + 1 wraps to 0 and the id lands under an empty key, which the
    // expected map does not have.
    per_prefix[id.substr(0, id.find('.') + 1)]++;
    EXPECT_TRUE(gtk_widget_get_sensitive(w)) << id;
    if (GTK_IS_CHECK_MENU_ITEM(w)) {
      ++checks;
      EXPECT_EQ(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w)),
                id == "appearance.set-light")
          << id;
    }
    if (!bound_accelerator(w).empty()) ++with_shortcut;
    EXPECT_EQ(label_of(w).find("\u2026"), std::string::npos) << id;  // three full stops
  }
  // Three under View, thirteen under Accessibility and the three appearance choices.
  EXPECT_EQ(checks, 19);
  // One in the first menu, four in File, six in View, three in Message, and one each in
  // Accessibility and Help.
  EXPECT_EQ(with_shortcut, 16);
  EXPECT_EQ(per_prefix, (std::map<std::string, int>{{"app.", 4},
                                                     {"file.", 6},
                                                     {"view.", 8},
                                                     {"message.", 7},
                                                     {"accessibility.", 13},
                                                     {"appearance.", 3},
                                                     {"help.", 2},
                                                     {"tools.", 2}}));
}

TEST(MenuBar, EditShortcutsAreShownButLeftToTheWebView) {
  BuiltMenu m;
  ASSERT_TRUE(m.bar);
  auto top = children_of(GTK_WIDGET(m.bar));
  auto edit = children_of(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top[2])));
  // The empty pair stands for the separator and keeps both lists in step.
  const std::vector<std::pair<const char*, const char*>> expected = {
      {"Undo", "<Primary>z"}, {"Redo", "<Primary><Shift>z"}, {"", ""},
      {"Cut", "<Primary>x"},  {"Copy", "<Primary>c"},        {"Paste", "<Primary>v"},
      {"Select All", "<Primary>a"}};
  ASSERT_EQ(edit.size(), expected.size());
  for (size_t i = 0; i < edit.size(); ++i) {
    if (GTK_IS_SEPARATOR_MENU_ITEM(edit[i])) continue;
    EXPECT_EQ(label_of(edit[i]), expected[i].first);
    // The label shows the key, but no accelerator is bound to the item. With a live binding, a GTK
    // window would by default give Ctrl+C to the menu before the focused widget saw it.
    EXPECT_EQ(shown_accelerator(edit[i]), expected[i].second) << expected[i].first;
    EXPECT_EQ(bound_accelerator(edit[i]), "") << expected[i].first;
  }
}

TEST(MenuBar, NoSeparatorsMeetOrEndASubmenu) {
  BuiltMenu m;
  ASSERT_TRUE(m.bar);
  std::vector<GtkWidget*> shells{GTK_WIDGET(m.bar)};
  // Goes by index because the push_back below can reallocate the vector and invalidate iterators.
  // The size is read again each round, so nested submenus are visited too.
  for (size_t s = 0; s < shells.size(); ++s) {
    auto entries = children_of(shells[s]);
    for (size_t i = 0; i < entries.size(); ++i) {
      bool sep = GTK_IS_SEPARATOR_MENU_ITEM(entries[i]);
      if (sep) {
        EXPECT_NE(i, 0u);
        EXPECT_NE(i, entries.size() - 1);
        if (i > 0) {
          EXPECT_FALSE(GTK_IS_SEPARATOR_MENU_ITEM(entries[i - 1]));
        }
      } else if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(entries[i]))) {
        shells.push_back(sub);
      }
    }
  }
  EXPECT_EQ(shells.size(), 10u);  // the bar and its nine submenus
}

TEST(MenuBar, ToolkitFailureEndsTheBuildAndFreesEverything) {
  // "predefined" and "separator" name a kind and not one item, so the first entry of that kind to
  // be created is the one that fails.
  for (const char* point : {"item:app.open-settings", "item:help.open-guide", "predefined",
                            "separator", "submenu:Appearance Mode", "submenu:Accessibility",
                            "bar"}) {
    SCOPED_TRACE(point);
    // Lets pending GTK work finish before the count, so that it does not change the number of
    // windows during the build.
    pump();
    // A GtkMenu lives in a popup toplevel of its own, so a submenu that was not freed would raise
    // this count.
    GList* before = gtk_window_list_toplevels();
    guint windows_before = g_list_length(before);
    g_list_free(before);
    int asked_after_failure = 0;
    bool failed = false;
    // Captures locals by reference, so it has to be removed before they go out of scope. Once
    // failed is set, any further call means that the build carried on after the error.
    ostrafen::menu_testing::set_menu_fault_hook([&](std::string_view what) -> ostrafen::MenuError {
      if (failed) ++asked_after_failure;
      if (what != point) return std::nullopt;
      failed = true;
      return "toolkit refused " + std::string(what);
    });
    FakeApp app;
    std::string error;
    GtkMenuBar* bar = ostrafen::build_app_menu(app, {}, &error);
    ostrafen::menu_testing::set_menu_fault_hook(nullptr);
    EXPECT_EQ(bar, nullptr);
    EXPECT_EQ(error, "toolkit refused " + std::string(point));
    EXPECT_EQ(asked_after_failure, 0);  // nothing more was created
    pump();
    GList* after = gtk_window_list_toplevels();
    EXPECT_EQ(g_list_length(after), windows_before);  // submenus made so far are gone
    g_list_free(after);
  }
}

TEST(MenuClicks, EachOwnItemGivesOneEventWithItsIdAndPredefinedOnesNone) {
  BuiltMenu m;
  ASSERT_TRUE(m.bar);
  std::vector<GtkWidget*> own;
  collect_own(GTK_WIDGET(m.bar), own);
  for (GtkWidget* w : own) {
    std::string id = own_id(w);
    bool is_check = GTK_IS_CHECK_MENU_ITEM(w);
    bool before = is_check && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w));
    size_t events = m.app.events.size();
    gtk_menu_item_activate(GTK_MENU_ITEM(w));
    ASSERT_EQ(m.app.events.size(), events + 1) << id;
    EXPECT_EQ(m.app.events.back(), (nlohmann::json{{"action", id}}));
    if (is_check) {
      // The app has to see the mark as it is after the flip: appearance.set-light starts on, so
      // its click is reported with the mark off.
      EXPECT_EQ(m.app.clicks.back().checked_when_reported, !before) << id;
    }
  }

  // Predefined entries act natively and never reach the hook.
  m.app.clicks.clear();
  size_t events = m.app.events.size();
  auto top = children_of(GTK_WIDGET(m.bar));
  for (int menu : {2, 6}) {  // Edit and Window, with no window or web view to act on
    for (GtkWidget* w : children_of(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top[menu]))))
      if (!GTK_IS_SEPARATOR_MENU_ITEM(w)) gtk_menu_item_activate(GTK_MENU_ITEM(w));
  }
  auto app_menu = children_of(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top[0])));
  // Quit must reach the app as a request, counted below, and must not end the process that runs
  // the tests.
  gtk_menu_item_activate(GTK_MENU_ITEM(app_menu.back()));  // Quit
  for (GtkWidget* w : top) gtk_menu_item_activate(GTK_MENU_ITEM(w));  // submenu titles
  EXPECT_EQ(m.app.exit_requests, 1);
  EXPECT_TRUE(m.app.clicks.empty());
  EXPECT_EQ(m.app.events.size(), events);
}

// Gives null when no about window is open. Freeing the list leaves the windows in it alone.
GtkAboutDialog* find_about() {
  GtkAboutDialog* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next)
    if (GTK_IS_ABOUT_DIALOG(l->data)) found = GTK_ABOUT_DIALOG(l->data);
  g_list_free(tops);
  return found;
}

int count_abouts() {
  int n = 0;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) n += GTK_IS_ABOUT_DIALOG(l->data) ? 1 : 0;
  g_list_free(tops);
  return n;
}

TEST(MenuAbout, ShowsNameVersionAndOnlyConfiguredExtras) {
  struct Case {
    std::optional<std::string> publisher, copyright;
  } cases[] = {{std::nullopt, std::nullopt}, {"Ostrafen Labs", "(c) 2026 Ostrafen Labs"}};
  // The cases set both extras or neither, so the checks below can branch on publisher alone.
  for (const Case& c : cases) {
    ostrafen::MenuPackageInfo package;
    package.publisher = c.publisher;
    package.copyright = c.copyright;
    BuiltMenu m(package);
    ASSERT_TRUE(m.bar);
    auto top = children_of(GTK_WIDGET(m.bar));
    EXPECT_EQ(label_of(top[0]), "Ostrafen");
    GtkWidget* about = children_of(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top[0])))[0];
    gtk_menu_item_activate(GTK_MENU_ITEM(about));
    GtkAboutDialog* dialog = find_about();
    ASSERT_TRUE(dialog);
    gtk_menu_item_activate(GTK_MENU_ITEM(about));  // brings the same window forward
    EXPECT_EQ(count_abouts(), 1);
    EXPECT_STREQ(gtk_about_dialog_get_program_name(dialog), "Ostrafen");
    EXPECT_STREQ(gtk_about_dialog_get_version(dialog), "0.1.3");
    const gchar* const* authors = gtk_about_dialog_get_authors(dialog);
    const gchar* copyright = gtk_about_dialog_get_copyright(dialog);
    if (c.publisher) {
      ASSERT_TRUE(authors);
      EXPECT_STREQ(authors[0], c.publisher->c_str());
      EXPECT_EQ(authors[1], nullptr);
      EXPECT_STREQ(copyright, c.copyright->c_str());
    } else {
      // An empty author list can come back as null or as an array that holds just the terminator,
      // and either is accepted.
      EXPECT_TRUE(!authors || !authors[0]);
      EXPECT_EQ(copyright, nullptr);
    }
    // The toplevel list covers the whole process, so a dialog left open would be counted again in
    // the next case.
    gtk_widget_destroy(GTK_WIDGET(dialog));
    EXPECT_TRUE(m.app.events.empty());
  }
}

}  // namespace
