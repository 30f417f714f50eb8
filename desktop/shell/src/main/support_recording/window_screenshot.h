// Window screenshots: a PNG of the calling window, taken in-process.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "bridge.h"

namespace ostrafen {

struct ScreenshotOptions {
  // The home folder; by default $HOME when set and not empty, else the
  // user database's.
  std::function<std::optional<std::string>()> home_dir;
  std::function<std::uint64_t()> clock_ms;
};

std::optional<std::string> screenshot_home_dir();

CommandResult take_window_screenshot(GtkWindow* window, const std::optional<std::string>& directory_path,
                                     const ScreenshotOptions& options = {});

}  // namespace ostrafen
