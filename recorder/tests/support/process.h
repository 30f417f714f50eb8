// Child processes for the recorder's tests: started with pipes on all three
// standard streams, read line by line with a deadline.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace rectest {

class Child {
 public:
  // Starts argv[0] with argv, in workingFolder when given.
  Child(const std::vector<std::string>& argv, const std::string& workingFolder = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next stdout line without its line feed; nullopt at the end of output
  // or when the deadline passes first.
  std::optional<std::string> readLine(std::chrono::milliseconds deadline = std::chrono::seconds(60));
  // Everything left on stdout until it ends.
  std::string readRest(std::chrono::milliseconds deadline = std::chrono::seconds(60));
  std::string readStderr();

  void write(const std::string& text);
  void closeStdin();
  void closeStdout();
  void signal(int signal);
  // The exit code, or -signal when a signal ended it; waits for the exit.
  int wait();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string buffered_;
  bool outEnded_ = false;
  std::optional<int> status_;
};

// A fresh folder under TMPDIR, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The fixture window, kept open as long as this object lives.
class FixtureWindow {
 public:
  FixtureWindow(unsigned width, unsigned height, std::optional<std::pair<unsigned, unsigned>> resizeTo = {},
                bool unmapped = false);
  unsigned long id() const { return id_; }

 private:
  Child child_;
  unsigned long id_ = 0;
};

}  // namespace rectest
