// The store when the service dies mid-write: a child process writes 1,000
// sessions and is killed with SIGKILL part-way. The next opening finds an
// intact file, and every row present is whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "config/config.h"
#include "db/store.h"

namespace postwarden {
namespace {

// A forked child fills a fresh temporary store while the parent waits on a pipe, kills it, reopens
// the same folder and reads the rows back. The index in each session id is enough to rebuild the
// row's expected content, because the child and the check both call session_data. use_store_in
// runs before the fork and again after the kill, so the check does not lean on state kept from
// before.
constexpr int kWrites = 1000;

db::Json session_data(int i) {
  return {{"imap_host", "127.0.0.1"}, {"imap_port", 993}, {"index", i}, {"padding", std::string(512, 'x')}};
}

void use_store_in(const std::filesystem::path& dir) {
  config::Settings settings;
  settings.data_root = dir;
  settings.db_path = dir / "email_client.db";
  settings.secret_key = "test-secret";
  config::set_current_for_tests(settings);
  db::reset_process_state_for_tests();
}

TEST(StoreKill, KilledDuringSessionWritesLeavesAnIntactStore) {
  std::string pattern = (std::filesystem::temp_directory_path() / "postwarden-kill-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  use_store_in(dir);
  db::init();

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    for (int i = 0; i < kWrites; ++i) {
      db::save_auth_session("s" + std::to_string(i), "imap", "u" + std::to_string(i) + "@example.test",
                            session_data(i));
      // Sent after the save of index 200 has returned, so 201 rows, s0 to s200, are stored before
      // the parent can act.
      if (i == 200) (void)!::write(ready[1], "x", 1);  // well under way: the parent may kill now
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent has closed its own write end, so a child that dies early gives end of file and a
  // result of 0 here, not an endless wait.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  use_store_in(dir);
  db::Connection conn = db::get_connection();
  auto check = conn.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check.step());
  EXPECT_EQ(check.text(0), "ok");

  auto rows = conn.prepare("SELECT session_id FROM auth_sessions");
  int present = 0;
  while (rows.step()) {
    const std::string id = rows.text(0);
    const int i = std::stoi(id.substr(1));
    auto row = db::get_auth_session(id);
    ASSERT_TRUE(row.has_value()) << id;
    EXPECT_EQ(row->user_email, "u" + std::to_string(i) + "@example.test");
    EXPECT_EQ(row->session_data, session_data(i));
    ++present;
  }
  EXPECT_GE(present, 201);
  // The child may finish all its writes before the signal lands, so a full store also passes.
  EXPECT_LE(present, kWrites);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace postwarden
