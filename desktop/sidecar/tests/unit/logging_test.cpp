// The service log: line format, level, Python-style texts, and whole lines
// from many threads.

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>

#include "logging/logging.h"

namespace plog = postwarden::log;

namespace {

TEST(Logging, ReprAndLists) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "'plain'"},
      {"it's", "\"it's\""},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash\nline\ttab\x01", "'back\\\\slash\\nline\\ttab\\x01'"},
      {"", "''"},
  };
  // The quote is chosen by content: single quotes normally, double quotes when the text holds only
  // a single quote, and single quotes with the inner one escaped when it holds both kinds.
  for (const auto& [in, out] : cases) EXPECT_EQ(plog::repr(in), out) << in;
  EXPECT_EQ(plog::repr_list({}), "[]");
  EXPECT_EQ(plog::repr_list({"/a/.env", "/b/.env"}), "['/a/.env', '/b/.env']");
}

TEST(Logging, ConcurrentLinesStayWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string collected;
  // The reader has to drain the pipe while the writers run. Their 1600 lines of over 300
  // characters come to about half a megabyte, more than a pipe normally holds, so undrained writes
  // would block and the joins below would not return.
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) collected.append(buffer, static_cast<size_t>(n));
  });
  const bool was_setup = plog::is_setup();
  plog::setup();
  plog::set_fd(fds[1]);
  constexpr int kThreads = 8, kLines = 200;
  const std::string filler(300, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        plog::info("worker", "t" + std::to_string(t) + " i" + std::to_string(i) + " " + filler);
        plog::debug("worker", "never written");
      }
    });
  }
  for (auto& w : writers) w.join();
  // Logging leaves the pipe before its write end closes. That close ends the reader's loop, and
  // only after its join may this thread use `collected`.
  plog::set_fd(2);
  if (!was_setup) plog::reset_for_tests();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::istringstream lines(collected);
  std::string line;
  int count = 0;
  // An interleaved line breaks the match, and a debug line that got through would also raise the
  // count above 8 * 200 = 1600.
  const std::regex whole("^INFO:worker:t[0-9] i[0-9]+ x{300}$");
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_TRUE(std::regex_match(line, whole)) << line.substr(0, 80);
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
