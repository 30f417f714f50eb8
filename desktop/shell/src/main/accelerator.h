// Accelerator text ("CmdOrCtrl+Alt+Shift+R") to a GTK key and modifiers.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <string_view>

namespace ostrafen {

struct Accelerator {
  guint key = 0;  // 0: the text gave no shortcut
  GdkModifierType mods = GdkModifierType(0);
  explicit operator bool() const { return key != 0; }
};

// The text in GTK's accelerator syntax ("<Primary><Alt><Shift>r"), or an
// empty string when the text cannot be read as a shortcut.
std::string accelerator_to_gtk(std::string_view text);

// Parses accelerator text; an unreadable text gives key 0, never an error.
Accelerator parse_accelerator(std::string_view text);

}  // namespace ostrafen
