// The main tasks, walked by keyboard in the program users run. Each test is a
// task of its own, with its own mail servers, service, program and buses.
#include "walk_support.h"

namespace walk {
namespace {

const std::string A = "a@example.test";
const std::string WELCOME =
    "Welcome to Ostrafen. Sign up to choose your email provider and create a new account, or login if you "
    "already signed up and made a Ostrafen account.";
const std::string PROVIDERS =
    "Choose your email provider. Use arrow keys to move between providers, Enter or Space to select one.";
const std::string ROWS = "#message-list-region [role=\"row\"]";

class DesktopWalk : public Walk {
 protected:
  // From the welcome to the inbox of the first mailbox, by keyboard: "Other",
  // the servers looked up at the settings database, the password.
  void sign_in_first_mailbox() {
    step("welcome", {.announce = WELCOME, .focus = "Connect an inbox on this device"});
    press("Return");
    step("providers", {.announce = PROVIDERS, .focus = "Sign in with Gmail"});
    press("End");
    step("other-chosen", {.focus = "Sign in with Other"});
    press("Return");
    step("sign-in-form", {.announce = "Login with Other. Enter your email and password.", .focus = "Email address"});
    type(A);
    press("Tab");
    ASSERT_EQ(wait_page("document.querySelector('#imapHost')?.value === '127.0.0.1'"), true);
    EXPECT_EQ(page("return document.querySelector('#imapPort').value"),
              std::to_string(mail_.info["imaps_port"].get<int>()));
    step("servers-found", {.announce = "Mail server settings were filled in automatically.", .focus = "Password"});
    type(mail_.password(0));
    press("Return");
    ASSERT_EQ(wait_page("document.querySelectorAll('" + ROWS + "').length === 25", 30), true)
        << page("return document.body.innerText.slice(0, 800)").dump();
    expect_announced("Successfully signed in as " + A);
    step("inbox", {.announce = "25 messages shown in Inbox."});

  }
};

TEST_F(DesktopWalk, SettingsAndTheMenu) {
  start_mail({A});
  held_account_ = A;
  start_app();
  sign_in_first_mailbox();
  if (HasFatalFailure()) return;
  // A pointer click on the menu bar's item.
  click_menu({"Accessibility", "High Contrast"});
  ASSERT_EQ(wait_page("document.documentElement.classList.contains('high-contrast-mode')"), true);
  printf("HEARD1 %s\n", reader_.ask({{"op", "heard"}, {"since", since_}}).dump().c_str());
  EXPECT_EQ(menu_item({"Accessibility", "High Contrast"}).value("checked", false), true);
  step("high-contrast-clicked", {});
  // The same item by keyboard: F10 opens the menu bar.
  run({"xdotool", "key", "--clearmodifiers", "F10"});
  screenshot("menu-open");
  run({"xdotool", "key", "--clearmodifiers", "Right", "Right", "Right", "Right", "Right", "Down", "Down", "Down", "Down", "Down"});
  screenshot("menu-item");
  run({"xdotool", "key", "--clearmodifiers", "Return"});
  ASSERT_EQ(wait_page("!document.documentElement.classList.contains('high-contrast-mode')"), true);
  printf("HEARD2 %s\n", reader_.ask({{"op", "heard"}, {"since", since_}}).dump().c_str());
  EXPECT_EQ(menu_item({"Accessibility", "High Contrast"}).value("checked", true), false);
  step("high-contrast-by-keys", {});
}

TEST_F(DesktopWalk, FirstStartAddsAMailboxWithAPassword) {
  start_mail({A});
  held_account_ = A;
  start_app();
  sign_in_first_mailbox();
}

}  // namespace
}  // namespace walk
