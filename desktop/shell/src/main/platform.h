// Linux specifics other parts of the shell rely on.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <optional>

namespace ostrafen {

// The window's number: the X11 id of its toplevel, as the screen recorder
// and the screenshot tool take it. Nullopt before the window is realized.
std::optional<std::uint32_t> window_number(GtkWindow* window);

}  // namespace ostrafen
