// The desktop program as users run it, walked by keyboard: the product build
// with its embedded page and the packaged service beside it, the mail
// servers of the web tests behind it, real X key presses, and what a screen
// reader hears read from the accessibility bus. Runs inside walk_session.sh.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shell_session.h"

namespace walk {

using nlohmann::json;

// Runs a program to its end; its standard output. `status` gets the exit code.
std::string run(const std::vector<std::string>& argv, int* status = nullptr);

// A child process whose standard input and output are pipes, read by lines.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }
  bool start(const std::vector<std::string>& argv, std::string* error);
  bool write_line(const std::string& line);
  std::optional<std::string> read_line(int timeout_ms);
  // Closes its input, then ends it by signal when it lingers.
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// The mail fixture host: Dovecot with seeded mailboxes, the SMTP sink, the
// settings database fake; `info` is its line of ports and logins.
struct MailServers {
  Child process;
  json info;
  bool start(const std::vector<std::string>& users, const std::string& seed, std::string* error);
  std::string password(std::size_t user) const { return info["users"][user]["password"]; }
};

// The AT-SPI listener (screen_reader.py).
class ScreenReader {
 public:
  bool start(std::string* error);
  json ask(const json& request, int timeout_ms = 30000);
  int mark() { return ask({{"op", "mark"}})["mark"].get<int>(); }
  // The listener's clock, in seconds: when it heard something is on it.
  double clock() { return ask({{"op", "mark"}})["time"].get<double>(); }

 private:
  Child process_;
};

// The welcome of a device without a mailbox, the provider list's
// instructions, and the rows of the message list.
inline const std::string kWelcome =
    "Welcome to Ostrafen. Sign up to choose your email provider and create a new account, or login if you "
    "already signed up and made a Ostrafen account.";
inline const std::string kWelcomeWithoutAccountService =
    "Welcome to Ostrafen. Connect an inbox to choose your email provider and sign in to your mail.";
// The account service the product build names: a placeholder, for a build
// that has none.
inline const std::string kPlaceholderAccountHost = "account.ostrafen.invalid";
inline const std::string kProviders =
    "Choose your email provider. Use arrow keys to move between providers, Enter or Space to select one.";
inline const std::string kRows = "#message-list-region [role=\"row\"]";

struct Expect {
  std::string announce;                  // spoken text, empty for none
  std::string region = "polite";         // polite or assertive
  std::string focus;                     // accessible name of the focused element
  bool focus_in = false;                 // the name holds `focus` somewhere
  // A loaded 2-core machine may take this long to pass a text to the reader.
  double announce_timeout = 45;
};

class Walk : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the mail servers for these mailboxes; the first user signs in.
  void start_mail(const std::vector<std::string>& users, const std::string& seed = "inbox=60");
  // From the welcome to the inbox of the first mailbox, by keyboard: "Other",
  // the servers looked up at the settings database, the password. Unchecked,
  // the steps have no announcement, focus, axe or screenshot checks.
  void sign_in_first_mailbox(bool check_steps = true);
  // Quits through the menu's item or its accelerator; waits for the program
  // and the service to end.
  void quit(bool by_click);
  // Starts (or starts again, with the same home) the program; waits for its
  // page. A walk that drops `shell_` starts the next program in a new home.
  void start_app();
  // The lookups of the product's placeholder account host that reached the
  // walk's name server (which resolves it nowhere).
  std::vector<std::string> account_host_lookups();
  // The running program's window id, its process id and the service's.
  std::string window() const { return window_; }
  pid_t program_pid();
  pid_t service_pid();

  // Key presses as a person makes them (xdotool on this walk's display).
  void press(const std::string& keys, int times = 1);
  void type(const std::string& text);
  // Presses Tab (or `keys`) until the page's focused element matches the
  // script `condition` over `el` (the active element); fails after `limit`.
  void move_until(const std::string& condition, const std::string& keys = "Tab", int limit = 40);
  // A mouse click on a menu item reached by its names from the menu bar.
  void click_menu(const std::vector<std::string>& path);
  json menu_item(const std::vector<std::string>& path);

  // Waits until the page script `expression` is truthy; returns its value.
  json wait_page(const std::string& expression, double timeout_s = 15);
  json page(const std::string& body, const json& args = json::array());
  json active_element();

  // After a step: the announcement, the focus, axe-core, a screenshot.
  void step(const std::string& name, const Expect& expect);
  // Starts the next step's record here (step() does it itself).
  void mark();
  void expect_announced(const std::string& text, const std::string& region = "polite", double timeout = 45);
  void expect_focus(const std::string& name, bool part = false);
  void expect_no_serious_axe(const std::string& name);
  void screenshot(const std::string& name);
  // Answers the desktop's file dialog titled `title` by keys: the path typed
  // into its name entry, then Enter. False when no such dialog showed.
  bool answer_file_chooser(const std::string& title, const std::string& path);

  std::string artefacts_;  // build/desktop-walk/<test>
  std::string bundle_;     // <artefacts>/run: program, service, environment file
  MailServers mail_;
  ScreenReader reader_;
  Child account_service_;
  Child resolver_;
  std::string lookups_;  // the name server's log
  std::unique_ptr<ostrafen::testing::ShellSession> shell_;
  std::string window_;
  std::vector<std::string> users_;  // the mailboxes of start_mail
  // Set before start_app: the device holds this Ostrafen account, and the
  // program is the build that names an account service (the walk's stand-in).
  std::string held_account_;
  std::string account_token_;  // that account's session at the walk's account service
  int since_ = 0;
  int shots_ = 0;
  bool reader_started_ = false;

 private:
  void write_bundle();
};

}  // namespace walk
