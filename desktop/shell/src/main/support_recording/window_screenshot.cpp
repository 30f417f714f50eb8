/*
 * Captures a GTK window into a PNG file and answers with its folder, file name and path. The steps
 * run in order: choose and create the folder, build a name from the clock, copy the pixels, encode
 * them in memory, then write the file. Each step that fails ends the command with its own message
 * or the shared capture message, so a folder may already exist when the capture fails.
 */
#include "support_recording/window_screenshot.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "support_recording/recording_client.h"
#include "support_recording/records.h"
#include "support_recording/session.h"

namespace ostrafen {

namespace {

constexpr const char* kCaptureFailed = "Could not capture the Ostrafen window.";

// Writes a new file; an existing file or link at the path is left alone.
bool write_new_file(const std::string& path, const gchar* data, gsize size) {
  // O_EXCL makes a second screenshot with the same millisecond name fail instead of replacing the
  // first.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  gsize done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<gsize>(n);
  }
  bool ok = done == size;
  // close can report a write error that came late, so it counts towards success. The unlink below
  // removes only a file this call created, because a failed open has already returned.
  if (::close(fd) != 0) ok = false;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

}  // namespace

std::optional<std::string> screenshot_home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home);
  struct passwd pw{};
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      *result->pw_dir)
    return std::string(result->pw_dir);
  return std::nullopt;
}

CommandResult take_window_screenshot(GtkWindow* window, const std::optional<std::string>& directory_path,
                                     const ScreenshotOptions& options) {
  std::string folder;
  // This is a view into the caller's string. A missing or all-blank path leaves it empty and
  // selects Downloads.
  std::string_view trimmed = directory_path ? trim_unicode_space(*directory_path) : std::string_view();
  if (!trimmed.empty()) {
    folder = std::string(trimmed);
  } else {
    auto home = options.home_dir ? options.home_dir() : screenshot_home_dir();
    if (!home) return CommandResult::failure("Could not find the Downloads folder: unknown path");
    folder = join_path(*home, "Downloads");
  }
  if (int err = make_folders(folder))
    return CommandResult::failure("Could not create screenshot folder " + folder + ": " + os_error_text(err));

  const std::uint64_t ms = options.clock_ms ? options.clock_ms() : unix_millis_now();
  const std::string path = join_path(folder, "Ostrafen-screenshot-" + std::to_string(ms) + ".png");

  GtkWidget* toplevel = window ? gtk_widget_get_toplevel(GTK_WIDGET(window)) : nullptr;
  // A widget that is not realized yet has no GdkWindow, which gives null here.
  GdkWindow* native = toplevel ? gtk_widget_get_window(toplevel) : nullptr;
  if (!native) return CommandResult::failure("The window has no native window handle.");

  GdkPixbuf* pixels =
      gdk_pixbuf_get_from_window(native, 0, 0, gdk_window_get_width(native), gdk_window_get_height(native));
  if (!pixels) return CommandResult::failure(kCaptureFailed);
  gchar* png = nullptr;
  gsize size = 0;
  gboolean encoded = gdk_pixbuf_save_to_buffer(pixels, &png, &size, "png", nullptr, nullptr);
  g_object_unref(pixels);
  // png is read only after successful encoding; g_free accepts the null left by a failure.
  bool written = encoded && write_new_file(path, png, size);
  g_free(png);
  if (!written) return CommandResult::failure(kCaptureFailed);

  auto file_name = file_name_text(path);
  if (!file_name) return CommandResult::failure("Could not determine the screenshot file name.");
  return CommandResult::success(to_ordered_json(SupportRecordingResult{folder, *file_name, path}));
}

}  // namespace ostrafen
