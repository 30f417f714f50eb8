// The main tasks, walked by keyboard in the program users run. Each test is a
// task of its own, with its own mail servers, service, program and buses.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "walk_support.h"

namespace walk {
namespace {

const std::string A = "a@example.test";
const std::string B = "b@example.test";

class DesktopWalk : public Walk {
 protected:
  // The device holds the first mailbox's Ostrafen account; the program
  // starts and that mailbox is signed in by keyboard.
  void start_signed_in(const std::vector<std::string>& users, const std::string& seed = "inbox=60") {
    start_mail(users, seed);
    held_account_ = users.front();
    start_app();
    if (!HasFatalFailure()) sign_in_first_mailbox();
  }

  // Down the list to its third row by the arrows, as a listener does: each
  // row's label is what the screen reader reads as the focus lands on it.
  void focus_third_row(const std::vector<std::string>& subjects) {
    move_until("el.getAttribute('role') === 'row'");
    press("Home");
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      if (i > 0) press("Down");
      if (HasFatalFailure()) return;
      step("row-" + std::to_string(i + 1), {.focus = subjects[i], .focus_in = true});
    }
  }

  // Enter on the focused row: the detail, its subject focused and the
  // sender and subject spoken.
  void open_focused_row(const std::string& sender, const std::string& subject) {
    press("Return");
    ASSERT_EQ(wait_page("document.activeElement && document.activeElement.id === 'message-detail-heading'"), true);
    step("detail", {.announce = "Reading message from " + sender + ". " + subject + ".", .focus = subject});
  }

  // Waits until `text` reaches a live region, at the latest when the
  // listener's clock reads `until`; when it was first heard after `since`
  // (-1: not by then). `heard` gets every text heard since `since`, with when.
  double first_heard(const std::string& text, int since, double until, json& heard) {
    heard = reader_.ask({{"op", "spoken"}, {"text", text}, {"since", since}, {"until", until}})["heard"];
    for (const auto& h : heard)
      if (h[1] == text) return h[2].get<double>();
    return -1;
  }

  // High contrast by a click on the menu's item.
  void click_high_contrast() {
    click_menu({"Accessibility", "High Contrast"});
    ASSERT_EQ(wait_page("document.documentElement.classList.contains('high-contrast-mode')"), true);
    EXPECT_EQ(menu_item({"Accessibility", "High Contrast"}).value("checked", false), true);
    step("high-contrast-clicked", {.announce = "High contrast mode enabled."});
  }

  // Large text in the settings window, opened by the menu's accelerator.
  void choose_large_text() {
    run({"xdotool", "key", "--clearmodifiers", "ctrl+comma"});
    ASSERT_EQ(wait_page("document.activeElement && document.activeElement.id === 'account-tab'"), true);
    step("settings", {.announce = "Settings opened.", .focus = "Account"});
    press("Right");
    move_until("el.id && el.id.endsWith('-font-size')");
    // The desktop web view's closed list ignores the arrows; typing the
    // choice's first letter picks it.
    press("l");
    ASSERT_EQ(wait_page("document.documentElement.classList.contains('font-large')"), true);
    step("text-size", {.announce = "Font size set to large."});
    // The list keeps the focus once chosen; from inside the window, out.
    move_until("el.closest('.settings-window')");
    press("Escape");
    ASSERT_EQ(wait_page("document.querySelector('.settings-window') === null"), true);
    step("settings-closed", {});
  }

  // A new user's program: the product build, which names no account service
  // (its placeholder host resolves nowhere), and no Ostrafen account held.
  void start_without_account_service() {
    start_mail({A});
    start_app();
    if (HasFatalFailure()) return;
    watch_page();
  }

  // Notes whether the product-account overlay or the sign-in form was ever
  // in the page since the program started.
  void watch_page() {
    page("if (window.__walkSeen === undefined) {"
         "  const seen = window.__walkSeen = {overlay: false, signIn: false};"
         "  const look = () => {"
         "    if (document.querySelector('.onboarding-layer')) seen.overlay = true;"
         "    if (document.querySelector('#login-region, #userPassword')) seen.signIn = true; };"
         "  new MutationObserver(look).observe(document.body, {childList: true, subtree: true}); look();"
         "}"
         "return true;");
  }

  void expect_no_account_host_lookup() {
    const auto lookups = account_host_lookups();
    EXPECT_TRUE(lookups.empty()) << "the account service's host was looked up: " << json(lookups).dump();
  }
};

TEST_F(DesktopWalk, SettingsAndTheMenu) {
  start_signed_in({A});
  if (HasFatalFailure()) return;
  // A pointer click on the menu bar's item.
  click_high_contrast();
  if (HasFatalFailure()) return;
  // The same item by keyboard: F10 opens the menu bar.
  run({"xdotool", "key", "--clearmodifiers", "F10"});
  screenshot("menu-open");
  run({"xdotool", "key", "--clearmodifiers", "Right", "Right", "Right", "Right", "Right", "Down", "Down", "Down", "Down", "Down"});
  screenshot("menu-item");
  run({"xdotool", "key", "--clearmodifiers", "Return"});
  ASSERT_EQ(wait_page("!document.documentElement.classList.contains('high-contrast-mode')"), true);
  EXPECT_EQ(menu_item({"Accessibility", "High Contrast"}).value("checked", true), false);
  step("high-contrast-by-keys", {.announce = "High contrast mode disabled."});

  choose_large_text();
  if (HasFatalFailure()) return;
  quit(true);
}

TEST_F(DesktopWalk, RestartKeepsTheLookAndTheAccount) {
  start_signed_in({A});
  if (HasFatalFailure()) return;
  click_high_contrast();
  if (HasFatalFailure()) return;
  choose_large_text();
  if (HasFatalFailure()) return;
  quit(false);

  // Started again, the program keeps the look, the Ostrafen account and the
  // mailbox: the inbox opens without a password.
  start_app();
  ASSERT_EQ(wait_page("document.querySelectorAll('" + kRows + "').length === 25", 30), true)
      << page("return document.body.innerText.slice(0, 800)").dump();
  step("restarted", {.announce = "Email data loaded successfully"});
  EXPECT_EQ(page("return document.documentElement.classList.contains('high-contrast-mode')"), true);
  EXPECT_EQ(page("return document.documentElement.classList.contains('font-large')"), true);
  EXPECT_EQ(menu_item({"Accessibility", "High Contrast"}).value("checked", false), true);
}

TEST_F(DesktopWalk, ServiceKilledWhileTheInboxShowsComesBackOnRefresh) {
  start_signed_in({A});
  if (HasFatalFailure()) return;
  pid_t service = service_pid();
  ASSERT_GT(service, 0);
  kill(service, SIGKILL);
  // Refresh through the menu's accelerator: the request the dead service
  // refuses has the shell start it anew, and the mailbox answers.
  run({"xdotool", "key", "--clearmodifiers", "ctrl+r"});
  expect_announced("Refreshing messages");
  step("service-back", {.announce = "Mailbox updated"});
  pid_t again = service_pid();
  EXPECT_GT(again, 0);
  EXPECT_NE(again, service);
  EXPECT_EQ(page("return document.querySelectorAll('" + kRows + "').length"), 25);
}

TEST_F(DesktopWalk, SearchAndASecondMailbox) {
  start_signed_in({A, B});
  if (HasFatalFailure()) return;
  move_until("el.id === 'email-search'");
  type("Seeded message 42");
  ASSERT_EQ(wait_page("document.querySelectorAll('" + kRows + "').length === 1"), true);
  step("searched", {.announce = "Showing results for Seeded message 42 in Inbox. 1 matching message. 1 shown on this page.",
                    .focus = "Search within Inbox"});
  press("ctrl+a");
  press("BackSpace");
  ASSERT_EQ(wait_page("document.querySelectorAll('" + kRows + "').length === 25"), true);
  mark();

  // The second mailbox through the menu's Add Inbox.
  click_menu({"File", "Add Inbox..."});
  ASSERT_EQ(wait_page("document.activeElement && document.activeElement.getAttribute('aria-label') === 'Sign in with Gmail'"), true);
  step("add-inbox", {.announce = kProviders, .focus = "Sign in with Gmail"});
  press("End");
  press("Return");
  ASSERT_EQ(wait_page("document.activeElement && document.activeElement.id === 'userEmail'"), true);
  type(B);
  press("Tab");
  ASSERT_EQ(wait_page("document.querySelector('#imapHost')?.value === '127.0.0.1'"), true);
  step("second-servers", {.announce = "Mail server settings were filled in automatically.", .focus = "Password"});
  type(mail_.password(1));
  press("Return");
  ASSERT_EQ(wait_page("document.querySelector('.sidebar-mailbox-label')?.textContent.includes('" + B + "')", 30), true);
  step("second-mailbox", {});

  // Back to the first through the switcher.
  move_until("el.getAttribute('aria-label') === '" + A + ". Other account.'", "shift+Tab", 60);
  press("Return");
  ASSERT_EQ(wait_page("document.querySelector('.sidebar-mailbox-label')?.textContent.includes('" + A + "')", 30), true);
  step("switched", {.announce = "25 messages shown in Inbox.", .focus = A + ". Other account."});

  // All Inboxes through the menu's accelerator: the rows of both mailboxes.
  run({"xdotool", "key", "--clearmodifiers", "ctrl+5"});
  json both = wait_page("(() => { const t = [...document.querySelectorAll('" + kRows + "')].map((r) => r.getAttribute('aria-label') || '').join(' '); return t.includes('" + A + "') && t.includes('" + B + "') && t; })()", 30);
  EXPECT_NE(both, false) << "All Inboxes shows the rows of one mailbox only";
  step("all-inboxes", {.announce = "Switching to all inboxes"});
}

// The PDF the fixture host attaches to each report.
const std::string SEEDED_PDF =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";

TEST_F(DesktopWalk, ReadTheThirdMessageAndSaveItsAttachment) {
  start_signed_in({A}, "inbox=60,attachments=3");
  if (HasFatalFailure()) return;
  // The reports are the newest: the third row is the first report.
  focus_third_row({"subject: Report 3 attached", "subject: Report 2 attached", "subject: Report 1 attached"});
  if (HasFatalFailure()) return;
  open_focused_row("Reports", "Report 1 attached");
  if (HasFatalFailure()) return;
  json body = reader_.ask({{"op", "has_text"}, {"text", "The report 1 is attached."}, {"timeout", 10}});
  EXPECT_EQ(body.value("found", false), true) << "the body text is not in the accessible tree";

  // The attachment list, then its download: the desktop's save dialog.
  move_until("el.classList.contains('attachments-toggle')");
  press("Return");
  ASSERT_EQ(wait_page("document.querySelector('.attachments-toggle')?.getAttribute('aria-expanded') === 'true'"), true);
  move_until("(el.textContent || '').includes('Download')");
  step("attachment", {.focus = "Download", .focus_in = true});
  const std::filesystem::path target = std::filesystem::path(shell_->home()) / "Documents" / "saved-report.pdf";
  std::filesystem::create_directories(target.parent_path());
  run({"xdotool", "key", "--clearmodifiers", "Return"});
  // The dialog has its name entry focused with the attachment's name chosen:
  // a path typed there replaces it.
  ASSERT_TRUE(answer_file_chooser("Save attachment", target.string())) << "the save dialog never showed";
  for (int i = 0; i < 100 && ostrafen::testing::read_text_file(target) != SEEDED_PDF; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ostrafen::testing::read_text_file(target), SEEDED_PDF);
  step("saved", {.announce = "Downloaded report-1.pdf."});
}

// A web link in an HTML mail, followed by keyboard: the desktop's browser
// opens it (the session's stand-in xdg-open notes each address it gets), and
// the window stays on the mail.
TEST_F(DesktopWalk, LinkInAnHtmlMailOpensInTheBrowser) {
  start_signed_in({A}, "inbox=60,link=1");
  if (HasFatalFailure()) return;
  move_until("el.getAttribute('role') === 'row'");
  press("Home");
  step("link-row", {.focus = "subject: Garden news with a link", .focus_in = true});
  if (HasFatalFailure()) return;
  open_focused_row("Garden Club", "Garden news with a link");
  if (HasFatalFailure()) return;
  const std::string frame_doc = "document.querySelector('.mail-frame').contentDocument";
  ASSERT_EQ(wait_page(frame_doc + ".querySelector('a') !== null"), true) << "the mail's frame has no link";

  // Tab to the mail's region, then once more into the frame, onto the link.
  // Keys there reach the frame's document, not the page's key counter:
  // these presses are waited for by where the focus lands.
  move_until("el.classList.contains('mail-html')");
  run({"xdotool", "key", "--clearmodifiers", "Tab"});
  ASSERT_EQ(wait_page("document.activeElement && document.activeElement.classList.contains('mail-frame') && " +
                      frame_doc + ".activeElement && " + frame_doc + ".activeElement.tagName === 'A'"),
            true)
      << "the focus is on " << active_element().dump();
  screenshot("link-focused");
  const std::string url = "https://example.org/garden/news";
  EXPECT_TRUE(shell_->opened_urls().empty());
  run({"xdotool", "key", "--clearmodifiers", "Return"});
  std::vector<std::string> opened;
  for (int i = 0; i < 100 && opened.empty(); ++i) {
    opened = shell_->opened_urls();
    if (opened.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(opened, std::vector<std::string>{url});
  // The window still shows the mail; its frame did not go to the address.
  EXPECT_EQ(wait_page(frame_doc + ".querySelector('a') !== null && document.activeElement.classList.contains('mail-frame')"), true);
  screenshot("link-opened");
}

TEST_F(DesktopWalk, ReplyFromTheMenuAndSend) {
  start_signed_in({A});
  if (HasFatalFailure()) return;
  focus_third_row({"subject: Seeded message 60", "subject: Seeded message 59", "subject: Seeded message 58"});
  if (HasFatalFailure()) return;
  open_focused_row("Sender 58", "Seeded message 58");
  if (HasFatalFailure()) return;

  // The menu's Reply accelerator, taken by the menu before the page.
  run({"xdotool", "key", "--clearmodifiers", "ctrl+shift+r"});
  ASSERT_EQ(wait_page("document.activeElement && document.activeElement.id === 'compose-to'"), true);
  EXPECT_EQ(page("return document.querySelector('#compose-subject').value"), "Re: Seeded message 58");
  EXPECT_EQ(page("return document.querySelector('#compose-to').value"), "sender58@example.test");
  step("reply", {.announce = "Composer opened.", .focus_in = true});
  move_until("el.id === 'composer-message-body'");
  type("Thanks, that works for me.");

  const std::filesystem::path out = mail_.info["smtp_out"].get<std::string>();
  run({"xdotool", "key", "--clearmodifiers", "ctrl+Return"});
  ASSERT_EQ(wait_page("document.querySelector('.email-composer') === null", 30), true);
  step("sent", {.announce = "Email sent successfully"});
  std::vector<std::filesystem::path> sent;
  for (const auto& entry : std::filesystem::directory_iterator(out))
    if (entry.path().extension() == ".eml") sent.push_back(entry.path());
  ASSERT_EQ(sent.size(), 1u);
  const std::string eml = ostrafen::testing::read_text_file(sent.front());
  const json record = json::parse(ostrafen::testing::read_text_file(std::filesystem::path(sent.front()).replace_extension(".json")));
  EXPECT_EQ(record["rcpt_tos"], json::array({"sender58@example.test"}));
  EXPECT_NE(eml.find("Subject: Re: Seeded message 58"), std::string::npos) << eml;
  EXPECT_NE(eml.find("Thanks, that works for me."), std::string::npos) << eml;
  // Back in the mailbox, ready for the next message.
  EXPECT_EQ(wait_page("document.activeElement && document.activeElement.closest('#main-content') !== null"), true)
      << active_element().dump();
}

// Arrowing down faster than a screen reader speaks: what is heard keeps up
// with the keys, and nothing the keys have left behind comes after it.
TEST_F(DesktopWalk, SpeechKeepsUpWithTheArrowKeys) {
  start_signed_in({A});
  if (HasFatalFailure()) return;
  std::vector<std::string> labels;
  for (int i = 0; i <= 10; ++i)
    labels.push_back(page("return document.querySelectorAll('" + kRows + "')[" + std::to_string(i) +
                          "].getAttribute('aria-label')").get<std::string>());
  move_until("el.getAttribute('role') === 'row'");
  press("Home");
  step("first-row", {.announce = labels[0], .focus = labels[0]});
  if (HasFailure()) return;

  // Ten presses 50 ms apart, as a held key or a quick hand gives them.
  const int since = reader_.mark();
  const auto start = std::chrono::steady_clock::now();
  double last_press = 0;
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(50 * i));
    if (i == 9) last_press = reader_.clock();
    run({"xdotool", "key", "--clearmodifiers", "Down"});
  }
  json heard;
  const double heard_at = first_heard(labels[10], since, last_press + 1.5, heard);
  ASSERT_GE(heard_at, 0) << "the row the keys stopped on was not heard within 1.5 s; heard: " << heard.dump();
  EXPECT_LE(heard_at - last_press, 1.5);
  EXPECT_EQ(wait_page("document.activeElement && document.activeElement.getAttribute('aria-label') === " +
                      json(labels[10]).dump()),
            true);

  // Quiet again: the region empties once nothing has been put in it for its
  // clearing time, so nothing waits there any more.
  ASSERT_EQ(wait_page("(() => { const w = window.__walkWritten.filter((x) => x[1] === 'sr-announcements-polite');"
                      " return document.getElementById('sr-announcements-polite').childElementCount === 0"
                      " && window.__walkNow() - w[w.length - 1][0] > 1800; })()"),
            true);
  heard = reader_.ask({{"op", "heard"}, {"since", since}})["heard"];
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back()[1], labels[10]) << "heard: " << heard.dump();
  bool after_last = false;
  for (const auto& h : heard) {
    if (h[1] == labels[10]) {
      after_last = true;
    } else if (after_last) {
      EXPECT_EQ(std::find(labels.begin(), labels.end(), h[1].get<std::string>()), labels.end())
          << h[1] << " was spoken after the row the keys stopped on; heard: " << heard.dump();
    }
  }
  step("rows-passed", {});

  // Down on the page's last row, right after End spoke it: the next page is
  // named without waiting behind older texts.
  press("End");
  const int page_since = reader_.mark();
  const double down = reader_.clock();
  run({"xdotool", "key", "--clearmodifiers", "Down"});
  const double moved_at = first_heard("Moved to page 2.", page_since, down + 1.5, heard);
  ASSERT_GE(moved_at, 0) << "\"Moved to page 2.\" was not heard within 1.5 s; heard: " << heard.dump();
  EXPECT_LE(moved_at - down, 1.5);
  ASSERT_EQ(wait_page("document.activeElement && document.activeElement.dataset.index === '0'"), true);
  step("page-two", {});
}

TEST_F(DesktopWalk, FirstStartAddsAMailboxWithAPassword) {
  start_signed_in({A});
}

// The mailbox opens and stays open; nothing asks for the account host.
TEST_F(DesktopWalk, FirstStartWithoutAnAccountService) {
  start_without_account_service();
  if (HasFatalFailure()) return;
  sign_in_first_mailbox();
  if (HasFatalFailure()) return;
  // Where a service is named but silent, two lookups of up to 15 s each
  // come before its overlay: 20 s after the inbox showed, it never came.
  EXPECT_EQ(wait_page("window.__walkSeen.overlay", 20), false) << "the Ostrafen account overlay opened";
  EXPECT_EQ(page("return document.querySelectorAll('" + kRows + "').length"), 25);
  screenshot("inbox-after-20-s");
  expect_no_account_host_lookup();
}

TEST_F(DesktopWalk, RestartOpensTheKeptMailbox) {
  start_without_account_service();
  if (HasFatalFailure()) return;
  sign_in_first_mailbox(false);
  if (HasFatalFailure()) return;
  const json subjects = page("return [...document.querySelectorAll('" + kRows + "')].map((r) => r.getAttribute('aria-label'));");
  // The shown list is kept for the next start once it has been still a moment.
  ASSERT_EQ(wait_page("localStorage.getItem('ostrafen_first_screen') === '1'", 15), true);
  quit(false);
  if (HasFailure()) return;

  // Started again: the kept mailbox opens by itself; no password is typed.
  start_app();
  if (HasFatalFailure()) return;
  watch_page();
  ASSERT_EQ(wait_page("document.querySelectorAll('" + kRows + "').length === 25", 30), true)
      << page("return document.body.innerText.slice(0, 800)").dump();
  step("restarted", {.announce = "Email data loaded successfully"});
  EXPECT_EQ(page("return [...document.querySelectorAll('" + kRows + "')].map((r) => r.getAttribute('aria-label'));"),
            subjects);
  // The kept rows were painted before the interface loaded, and gave way to it.
  EXPECT_NE(ostrafen::testing::read_text_file(shell_->log_dir() + "/frontend.log").find("Kept message rows painted"),
            std::string::npos);
  EXPECT_EQ(page("return document.getElementById('first-screen') === null"), true);
  EXPECT_EQ(page("return window.__walkSeen.signIn"), false) << "the sign-in view showed on the restart";
  EXPECT_EQ(page("return window.__walkSeen.overlay"), false) << "the Ostrafen account overlay opened";
  expect_no_account_host_lookup();
}

}  // namespace
}  // namespace walk
