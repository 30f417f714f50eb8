// Stands in for the screen recorder in the shell's tests. Runs the steps
// given in STUB_RECORDER_SCRIPT, one a line:
//   out TEXT      writes TEXT to standard output (\n \r \\ \xNN unescaped)
//   err TEXT      the same on standard error
//   args          writes "args <output> <window>" on standard error
//   read          waits for one input line (or the end of input) and
//                 writes "got <line>" on standard error
//   hang          never returns (only a signal ends it)
//   exit N        exits with code N
//   kill N        ends itself with signal N
// Without an exit or kill step it exits with 0 at the end.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

namespace {

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    if (c == 'n') out += '\n';
    else if (c == 'r') out += '\r';
    else if (c == 'x' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else out += c;
  }
  return out;
}

void put(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* script = std::getenv("STUB_RECORDER_SCRIPT");
  std::istringstream steps(script ? script : "");
  std::string step;
  while (std::getline(steps, step)) {
    auto space = step.find(' ');
    std::string verb = step.substr(0, space);
    std::string rest = space == std::string::npos ? "" : step.substr(space + 1);
    if (verb == "out") {
      put(1, unescape(rest));
    } else if (verb == "err") {
      put(2, unescape(rest));
    } else if (verb == "args") {
      put(2, "args " + std::string(argc > 1 ? argv[1] : "") + " " + (argc > 2 ? argv[2] : "") +
                 " count=" + std::to_string(argc - 1) + "\n");
    } else if (verb == "read") {
      std::string line;
      char c;
      while (read(0, &c, 1) == 1 && c != '\n') line += c;
      put(2, "got " + line + "\n");
    } else if (verb == "hang") {
      for (;;) pause();
    } else if (verb == "exit") {
      return std::atoi(rest.c_str());
    } else if (verb == "kill") {
      int sig = std::atoi(rest.c_str());
      signal(sig, SIG_DFL);
      raise(sig);
    }
  }
  return 0;
}
