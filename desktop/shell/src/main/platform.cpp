/*
 * Gives a window's X11 id, or nullopt when it is null, has no GdkWindow or is not on X11.
 */
#include "platform.h"

#include <gdk/gdkx.h>

namespace ostrafen {

std::optional<std::uint32_t> window_number(GtkWindow* window) {
  if (!window) return std::nullopt;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return std::nullopt;
  return static_cast<std::uint32_t>(gdk_x11_window_get_xid(gdk));
}

}  // namespace ostrafen
