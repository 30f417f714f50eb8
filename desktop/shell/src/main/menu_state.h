// The menu-state record the page sends to keep the native menu in step with
// its settings, and its strict reader.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace ostrafen {

struct DesktopMenuState {
  bool solVista = false;
  bool screenReaderMode = false;
  bool alwaysPreferPlainText = false;
  bool defaultComposePlainText = false;
  bool autoDarkMode = false;
  bool highContrast = false;
  bool reduceMotion = false;
  bool readableFont = false;
  bool textSpacing = false;
  bool soundEnabled = false;
  bool largerControls = false;
  bool strongerBorders = false;
  bool reduceTransparency = false;
  bool streamlinedMode = false;
  bool hideSidebarLabels = false;
  bool largeInboxCheckboxes = false;
  std::string appearanceMode;
  bool windowScreenshotShortcutEnabled = false;
  std::string windowScreenshotShortcut;
};

// Reads `value` as a DesktopMenuState, either as an object keyed by field name
// or as an array of the nineteen values in declared order. Every field is
// required, JSON types are never converted and unknown keys are ignored.
// On refusal returns false and sets `error` to one line naming the first
// problem (the caller wraps it into its invalid-arguments text); `out` is
// then left untouched.
bool read_desktop_menu_state(const nlohmann::json& value, DesktopMenuState& out,
                             std::string& error);

}  // namespace ostrafen
