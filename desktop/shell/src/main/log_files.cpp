/*
 * Appends timestamped lines to log files, opening and closing the file for every line so that
 * nothing stays held between calls. append_log_line finds the log folder and hands over to
 * append_log_line_in, which makes the folder, stamps the text and writes it. A missing folder or a
 * failed open drops the line silently.
 */
#include "log_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "paths.h"

namespace ostrafen {

namespace {

// mkdir -p with mode 0777 less the umask; an existing folder is fine.
bool make_dirs(const std::string& path) {
  if (path.empty()) return false;
  struct stat st{};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // Parents come first: "/a/b" makes "/a" before itself. The slash > 0 test ends the recursion at
  // the root.
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !make_dirs(path.substr(0, slash))) return false;
  if (mkdir(path.c_str(), 0777) == 0) return true;
  // Someone else may have made the folder since the stat above.
  return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string format_log_line(long long seconds, std::string_view text) {
  // Times before 1970 are shown as 0.
  std::string line = "[" + std::to_string(seconds < 0 ? 0 : seconds) + "] ";
  line.append(text);
  return line;
}

void append_log_line_in(const std::string& folder, std::string_view file_name,
                        std::string_view text) {
  if (!make_dirs(folder)) return;
  std::string path = folder + "/" + std::string(file_name);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string line = format_log_line(secs, text);
  line.push_back('\n');
  // One write per line: concurrent writers in append mode never interleave.
  ssize_t ignored = write(fd, line.data(), line.size());
  (void)ignored;
  close(fd);
}

void append_log_line(AppHandle& /*app*/, std::string_view file_name, std::string_view text) {
  auto folder = paths::app_log_dir();
  if (!folder) return;
  append_log_line_in(*folder, file_name, text);
}

}  // namespace ostrafen
