// Route-group mounting at start: order, log lines, flags, which failures
// stop the start; and the OAuth summary line.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "app/lifecycle.h"
#include "app/route_groups.h"
#include "http/frame.h"
#include "support/log_capture.h"
#include "remote_sessions/scoped_env.h"

namespace app = postwarden::app;
namespace http = postwarden::http;
using postwarden::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::StartsWith;

namespace {

using postwarden::testing::ScopedEnv;

// The probe path lets a test ask the router whether a mounted group can really be reached, and
// under which prefix.
void ok_route(http::RouteGroup& api) {
  api.get("/probe", [](const http::Request&) { return http::Response::json({{"ok", true}}); });
}
// GroupUnavailable marks a group that cannot be offered, which for most groups is a warning and a
// skip. The plain runtime_error in `broken` stands for a real load failure, which is logged as an
// error with a traceback.
void missing_library(http::RouteGroup&) { throw app::GroupUnavailable("libexample is not installed"); }
void broken(http::RouteGroup&) { throw std::runtime_error("bad table"); }

void reset_flags() {
  // The flags are shared by the whole process and outlive a test, so tests that check them clear
  // them first; otherwise a true left by an earlier mount could be mistaken for a new one.
  auto& f = app::route_group_flags();
  f.gmail = f.attachments = f.contacts = false;
}

app::RouteGroupTable table_with(std::initializer_list<std::pair<app::RouteGroupId, app::MountFunction>> entries) {
  app::RouteGroupTable t;
  // The group id is the index into the table, so the order of entries here has no effect on the
  // mounting order. Groups not listed keep the table's default entry, which mounting treats as not
  // built in.
  for (auto [id, fn] : entries) t.mounts[static_cast<int>(id)] = fn;
  return t;
}

// Drops the "Traceback" continuation for comparing first lines.
std::vector<std::string> first_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  // Without a newline, find gives npos and substr returns the whole line.
  for (const auto& l : lines) out.push_back(l.substr(0, l.find('\n')));
  return out;
}

TEST(RouteGroups, EveryGroupMountedInOrder) {
  reset_flags();
  using G = app::RouteGroupId;
  http::Router router;
  LogCapture log;
  // The same function fills all eight slots, so the log lines can differ only by group, and their
  // order is the order of mounting.
  ASSERT_TRUE(app::mount_route_groups(
      router, table_with({{G::Auth, ok_route}, {G::Gmail, ok_route}, {G::Imap, ok_route}, {G::AppleMail, ok_route},
                          {G::GraphMail, ok_route}, {G::Contacts, ok_route}, {G::Attachments, ok_route},
                          {G::ClientSync, ok_route}})));
  EXPECT_THAT(log.lines(), ElementsAre("INFO:main:Auth router loaded", "INFO:main:Gmail router loaded",
                                       "INFO:main:IMAP router loaded", "INFO:main:Apple Mail router loaded",
                                       "INFO:main:Graph mail router loaded",
                                       "INFO:main:Contacts router loaded (paths under /api/contacts/...)",
                                       "INFO:main:Attachments router loaded", "INFO:main:Client sync router loaded"));
  auto& f = app::route_group_flags();
  EXPECT_TRUE(f.gmail && f.attachments && f.contacts);
  // The sign-in group answers under both prefixes.
  EXPECT_EQ(router.match("GET", "/api/sidecar/probe").outcome, http::Router::Outcome::Found);
  EXPECT_EQ(router.match("GET", "/api/probe").outcome, http::Router::Outcome::Found);
}

TEST(RouteGroups, MissingGroupsAreSkippedWithTheirLines) {
  reset_flags();
  using G = app::RouteGroupId;
  http::Router router;
  LogCapture log;
  // Three kinds of trouble meet here: Gmail throws GroupUnavailable, Contacts throws another
  // exception, and the unlisted groups have no function. Client sync differs from the other
  // unlisted groups: its absence is logged as an error, yet the start still succeeds.
  ASSERT_TRUE(app::mount_route_groups(
      router, table_with({{G::Auth, ok_route}, {G::Gmail, missing_library}, {G::Contacts, broken}})));
  EXPECT_THAT(first_lines(log.lines()),
              ElementsAre("INFO:main:Auth router loaded",
                          "WARNING:main:Gmail router unavailable: libexample is not installed",
                          "WARNING:main:IMAP router unavailable: not built into this program",
                          "WARNING:main:Apple Mail router unavailable: not built into this program",
                          "WARNING:main:Graph mail router unavailable: not built into this program",
                          "ERROR:main:Contacts router failed to load; compose recipient sync will answer 404 until the "
                          "contacts routes load",
                          "WARNING:main:Attachments router unavailable: not built into this program",
                          "ERROR:main:Client sync router failed to load"));
  // Index 5 is Contacts, the sixth group in mounting order; its entry carries the exception text
  // on a second line, which first_lines cut off above.
  EXPECT_THAT(log.lines()[5], ::testing::EndsWith("\nTraceback: bad table"));
  auto& f = app::route_group_flags();
  // A flag is raised only by a successful mount, so an unavailable, a broken and an absent group
  // all leave theirs false.
  EXPECT_FALSE(f.gmail || f.attachments || f.contacts);
}

TEST(RouteGroups, FailuresThatStopTheStart) {
  using G = app::RouteGroupId;
  // Contacts and ClientSync are left out because their failures do not stop the start; the last
  // loop covers them.
  for (G failing : {G::Auth, G::Gmail, G::Imap, G::AppleMail, G::GraphMail, G::Attachments}) {
    SCOPED_TRACE(static_cast<int>(failing));
    http::Router router;
    LogCapture log;
    app::RouteGroupTable t = table_with({{G::Auth, ok_route}});
    // Auth works in the base table so that mounting gets as far as the failing group. When Auth is
    // itself the failing one, this line replaces its working function.
    t.mounts[static_cast<int>(failing)] = broken;
    EXPECT_FALSE(app::mount_route_groups(router, t));
    ASSERT_FALSE(log.lines().empty());
    // The failure must be the last entry, which shows that mounting stopped there and did not go
    // on to log later groups.
    EXPECT_THAT(log.lines().back(), StartsWith("ERROR:main:"));
    EXPECT_THAT(log.lines().back(), ::testing::EndsWith("\nTraceback: bad table"));
    if (failing == G::Auth) {
      EXPECT_THAT(log.lines().back(), StartsWith("ERROR:main:Auth router failed to load; refusing to start sidecar\n"));
    }
  }
  // The sign-in group stops the start also when it is not there at all.
  for (app::MountFunction auth : {app::MountFunction{nullptr}, &missing_library}) {
    http::Router router;
    LogCapture log;
    // Gmail would mount without trouble, so a second log line would reveal that mounting carried
    // on after Auth was refused.
    app::RouteGroupTable t = table_with({{G::Auth, auth}, {G::Gmail, ok_route}});
    EXPECT_FALSE(app::mount_route_groups(router, t));
    ASSERT_EQ(log.lines().size(), 1u);  // nothing after it is mounted
    EXPECT_THAT(log.lines()[0], StartsWith("ERROR:main:Auth router failed to load; refusing to start sidecar\n"));
  }
  for (G skipped : {G::Contacts, G::ClientSync}) {
    http::Router router;
    LogCapture log;
    app::RouteGroupTable t = table_with({{G::Auth, ok_route}});
    t.mounts[static_cast<int>(skipped)] = broken;
    EXPECT_TRUE(app::mount_route_groups(router, t));
  }
}


TEST(OAuthSummary, ReadsOnlyTheGmailNamesAndNeverTheValues) {
  // Both an id and a secret are needed for configured=True; the last case has only an id of length
  // 3 and stays False. Lengths count characters, not bytes: the secret in the second case is three
  // bytes in UTF-8 but two characters, so it reports 2.
  const struct {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    const char* expected;
  } cases[] = {
      {"google names only", {{"GOOGLE_CLIENT_ID", "gid"}, {"GOOGLE_CLIENT_SECRET", "gsecret"}},
       "configured=False client_id_len=0 client_secret_len=0"},
      {"oauth names win, lengths in characters",
       {{"GMAIL_OAUTH_CLIENT_ID", "abcd"}, {"GMAIL_CLIENT_ID", "zz"}, {"GMAIL_CLIENT_SECRET", "s\xc3\xa9"}},
       "configured=True client_id_len=4 client_secret_len=2"},
      {"empty oauth name falls back", {{"GMAIL_OAUTH_CLIENT_ID", ""}, {"GMAIL_CLIENT_ID", "xyz"}},
       "configured=False client_id_len=3 client_secret_len=0"},
  };
  // All six names are cleared before a case sets its own, so credentials in the environment of
  // whoever runs the tests cannot change the result.
  const char* names[] = {"GMAIL_OAUTH_CLIENT_ID", "GMAIL_CLIENT_ID", "GOOGLE_CLIENT_ID",
                         "GMAIL_OAUTH_CLIENT_SECRET", "GMAIL_CLIENT_SECRET", "GOOGLE_CLIENT_SECRET"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    for (const char* n : names) scoped.push_back(std::make_unique<ScopedEnv>(n, nullptr));
    // This must follow the clearing loop, which would otherwise wipe the values of the case. The
    // vector keeps the guards alive until the end of the iteration, past the call that reads the
    // environment.
    for (auto [n, v] : c.env) scoped.push_back(std::make_unique<ScopedEnv>(n, v));
    const std::string line = app::oauth_summary_line();
    EXPECT_THAT(line, StartsWith(std::string("OAuth env summary: ") + c.expected + " redirect="));
    for (auto [n, v] : c.env) {
      // An empty value has nothing to reveal, and searching for it would look for a bare "= ".
      if (*v) {
        EXPECT_EQ(line.find(std::string("=") + v + " "), std::string::npos) << n;
      }
    }
  }
}

}  // namespace
