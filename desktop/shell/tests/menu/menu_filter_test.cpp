/*
 * Checks which menu ids are passed on to the page, how an id becomes an event, and how shortcut
 * text turns into a GTK key. The filter and the parser are fed tables of inputs. The emitter works
 * on a fake application that records events and can be told to fail, so no window or page is
 * needed.
 */
#include <gtest/gtest.h>

#include "accelerator.h"
#include "app_menu.h"
#include "fake_app.h"

namespace {

// An id passes when it starts with a known lowercase prefix including its dot: "app." alone is
// enough, while "app", "apps.x" and "App.open-settings" are not.
TEST(MenuActionFilter, ForwardsExactlyTheApplicationPrefixes) {
  struct Case {
    const char* id;
    bool forwarded;
  } cases[] = {
      {"file.new-message", true},
      {"appearance.set-dark", true},
      {"accessibility.toggle-high-contrast", true},
      {"tools.take-window-screenshot", true},
      {"app.", true},
      {"help.", true},
      {"", false},
      {"app", false},
      {"help", false},
      {"tools", false},
      {"App.open-settings", false},
      {"FILE.refresh", false},
      {"apps.x", false},
      {"tool.x", false},
      {"messages.reply", false},
      {"appearances.set-dark", false},
      {" file.refresh", false},
      {"file-refresh", false},
      {"42", false},
      {"window-menu", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ostrafen::is_ostrafen_menu_action(c.id), c.forwarded) << '"' << c.id << '"';
}

TEST(MenuActionEmitter, SendsOneMemberPayloadAndPassesFailuresUp) {
  menu_test::FakeApp app;
  EXPECT_EQ(ostrafen::emit_menu_action(app, "file.new-message"), std::nullopt);
  // The quote and the backslash must come out escaped, so the id has to be stored as a JSON value
  // and not pasted into text.
  EXPECT_EQ(ostrafen::emit_menu_action(app, "a\"b\\c"), std::nullopt);
  ASSERT_EQ(app.events.size(), 2u);
  EXPECT_EQ(app.events[0].dump(), R"({"action":"file.new-message"})");
  EXPECT_EQ(app.events[1].dump(), R"({"action":"a\"b\\c"})");

  app.fail_emit = true;
  EXPECT_EQ(ostrafen::emit_menu_action(app, "file.refresh"), "the web view is gone");
  // The same failure through the click hook, which has no caller to return it to and writes it out
  // instead.
  app.menu_item_clicked("file.refresh");
  EXPECT_EQ(app.hook_stderr,
            "[hostkit] Failed to emit menu action file.refresh: the web view is gone\n");
  app.fail_emit = false;
  app.menu_item_clicked("file.refresh");  // the next click goes through again
  // Two events from the start plus this one: the two failed attempts recorded nothing.
  ASSERT_EQ(app.events.size(), 3u);
  EXPECT_EQ(app.events[2]["action"], "file.refresh");
}

TEST(Accelerator, ReadsTheMenuFormAndThePagesForm) {
  // GTK writes the modifiers in its own order, so "Alt+Shift+S" is expected as "<Shift><Alt>s".
  struct Case {
    const char* text;
    const char* gtk;  // gtk_accelerator_name of the result; "" for none
  } cases[] = {
      {"CmdOrCtrl+N", "<Primary>n"},
      {"CmdOrCtrl+,", "<Primary>comma"},
      {"CmdOrCtrl+/", "<Primary>slash"},
      {"CmdOrCtrl+Enter", "<Primary>Return"},
      {"CmdOrCtrl+1", "<Primary>1"},
      {"CmdOrCtrl+Alt+Shift+R", "<Primary><Shift><Alt>r"},
      {"Alt+Shift+S", "<Shift><Alt>s"},
      {"Alt + Shift + S", "<Shift><Alt>s"},
      {"Ctrl + Alt + F12", "<Primary><Alt>F12"},
      {"shift+alt+x", "<Shift><Alt>x"},
      {"Alt + Space", "<Alt>space"},
      {"F5", "F5"},
      // unreadable: no shortcut, never an error
      {"", ""},
      {"Alt+", ""},
      {"+S", ""},
      {"Alt++", ""},
      {"Hyper+S", ""},
      {"Alt+S+X", ""},
      {"Alt+NoSuchKey", ""},
      {"S", ""},        // would swallow typing
      {"Shift+S", ""},  // likewise
      {"Alt+F99", ""},
  };
  for (const Case& c : cases) {
    ostrafen::Accelerator acc = ostrafen::parse_accelerator(c.text);
    // Stays empty when the result is unset, which is what the rows with "" expect.
    std::string got;
    if (acc) {
      // GTK returns a newly allocated string, so it is copied and then freed.
      gchar* name = gtk_accelerator_name(acc.key, acc.mods);
      got = name;
      g_free(name);
    }
    EXPECT_EQ(got, c.gtk) << '"' << c.text << '"';
  }
}

}  // namespace
