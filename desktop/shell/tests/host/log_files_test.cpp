/*
 * Checks how log lines are formatted and appended: the time prefix and line feed, missing folders,
 * failures that must stay quiet, and parallel writers. Most checks pass an explicit folder below a
 * TempDir to append_log_line_in and read the file back. The calls to append_log_line take no
 * folder, so the tests steer them through environment variables. These belong to the whole
 * process, which is why XDG_STATE_HOME is removed again before such a test ends.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "fake_app.h"
#include "log_files.h"

using namespace ostrafen;
using ostrafen::testing::FakeApp;
using ostrafen::testing::TempDir;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whole seconds, rounded down like the stamps, so a stamp taken between two calls may equal either
// of them.
long long now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TEST(LogFiles, LinesCarryTheSecondsPrefixAndAreAppended) {
  EXPECT_EQ(format_log_line(1700000000, "stdout ready"), "[1700000000] stdout ready");
  // A time before the epoch becomes 0; a minus sign would not match the digits-only patterns used
  // below.
  EXPECT_EQ(format_log_line(-5, "x"), "[0] x");

  TempDir dir;
  std::string folder = dir.path() + "/deep/er/logs";  // missing parents are created
  long long before = now_seconds();
  append_log_line_in(folder, "sidecar.log", "stdout ready");
  append_log_line_in(folder, "sidecar.log", "");
  append_log_line_in(folder, "sidecar.log", "ends with a line feed\n");
  append_log_line_in(folder, "sidecar.log", "  not trimmed \xC3\xA9 ");
  long long after = now_seconds();

  std::string text = read_file(folder + "/sidecar.log");
  std::regex line_re(R"(\[(\d+)\] (.*))");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Four calls give five lines: the third text brings its own line feed and gets another one,
  // which leaves the blank line at index 3.
  ASSERT_EQ(lines.size(), 5u) << text;
  const std::string expected[] = {"stdout ready", "", "ends with a line feed", "",
                                  "  not trimmed \xC3\xA9 "};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i == 3) {
      EXPECT_EQ(lines[i], "");  // the caller's own line feed leaves an empty line
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, line_re)) << lines[i];
    long long secs = std::stoll(m[1]);
    EXPECT_GE(secs, before);
    EXPECT_LE(secs, after);
    EXPECT_EQ(m[2], expected[i]);
  }
  // getline also returns a last line that has no line feed, so the count above cannot show that
  // the file ends with one.
  EXPECT_EQ(text.back(), '\n');

  // A later call (a later start) appends; nothing is truncated.
  append_log_line_in(folder, "sidecar.log", "again");
  std::string more = read_file(folder + "/sidecar.log");
  EXPECT_EQ(more.substr(0, text.size()), text);

  struct stat st{};
  ASSERT_EQ(stat((folder + "/sidecar.log").c_str(), &st), 0);
  // The mask can only be read by setting it, so it is put back at once. With a mask of 022 the
  // file must have mode 0644.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(LogFiles, FailuresAreSwallowed) {
  TempDir dir;
  // A file where the folder should be: nothing written, nothing thrown.
  std::string blocker = dir.path() + "/logs";
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the calls below.
  std::ofstream(blocker) << "not a folder";
  append_log_line_in(blocker, "frontend.log", "lost");
  append_log_line_in(blocker + "/below", "frontend.log", "lost");
  EXPECT_EQ(read_file(blocker), "not a folder");
  // A folder where the file should be.
  std::string folder = dir.path() + "/ok";
  mkdir(folder.c_str(), 0777);
  mkdir((folder + "/frontend.log").c_str(), 0777);
  append_log_line_in(folder, "frontend.log", "lost");

  // No home and no state folder known: the call returns quietly.
  FakeApp app;
  const char* home = getenv("HOME");
  // Copied because setenv may invalidate the pointer from getenv; afterwards home only tells
  // whether the variable was set.
  std::string saved = home ? home : "";
  // Both must be unusable, since the state folder falls back to one below HOME.
  setenv("HOME", "relative/home", 1);
  setenv("XDG_STATE_HOME", "relative/state", 1);
  append_log_line(app, "frontend.log", "lost");
  if (home) setenv("HOME", saved.c_str(), 1);
  unsetenv("XDG_STATE_HOME");
}

TEST(LogFiles, TheHandleWritesIntoTheStateLogFolder) {
  TempDir dir;
  setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
  FakeApp app;
  append_log_line(app, "frontend.log", "[info][frontend] hello");
  unsetenv("XDG_STATE_HOME");
  std::string text = read_file(dir.path() + "/com.ostrafen.desktop/logs/frontend.log");
  // The search starts at the bracket that closes the prefix, so the time need not be known.
  EXPECT_NE(text.find("] [info][frontend] hello\n"), std::string::npos) << text;
}

TEST(LogFiles, ConcurrentWritersLeaveOnlyWholeLines) {
  TempDir dir;
  constexpr int kThreads = 8, kLines = 2000;
  std::string payload(300, 'x');  // long enough to show torn writes
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        append_log_line_in(dir.path(), "support-recording.log",
                           "t" + std::to_string(t) + "-" + std::to_string(i) + " " + payload);
    });
  for (auto& th : threads) th.join();

  std::istringstream in(read_file(dir.path() + "/support-recording.log"));
  // The thread number is matched as one digit, so kThreads must not exceed 10.
  std::regex line_re(R"(\[\d+\] t(\d)-(\d+) x{300})");
  std::set<std::string> seen;
  std::vector<int> next(kThreads, 0);
  int count = 0;
  for (std::string l; std::getline(in, l); ++count) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line_re)) << "torn line " << count;
    int t = std::stoi(m[1]), i = std::stoi(m[2]);
    // Each writer counts from 0, so a lost, repeated or swapped line shows as a number other than
    // the next one expected.
    EXPECT_EQ(i, next[t]++) << "lines of one writer keep their order";
  }
  EXPECT_EQ(count, kThreads * kLines);
}
