/*
 * Reads a DesktopMenuState strictly from JSON, driven by one table that pairs each key with the
 * struct member it fills. The reader walks an object or an array, and take checks each value's
 * type and stores it through the table's member pointer. The first problem ends the read with a
 * one-line message. The table's order matters: it sets the array positions and decides which
 * missing field is named first.
 */
#include "menu_state.h"

#include <array>
#include <cstring>

namespace ostrafen {
namespace {

// Exactly one of the two member pointers is set in each row; take treats a null flag as a text
// field, so a row with neither would dereference a null member pointer.
struct Field {
  const char* key;
  bool DesktopMenuState::*flag;     // set for boolean fields
  std::string DesktopMenuState::*text;  // set for text fields
};

// Declared order: also the position order of the array form.
constexpr std::array<Field, 19> kFields{{
    {"solVista", &DesktopMenuState::solVista, nullptr},
    {"screenReaderMode", &DesktopMenuState::screenReaderMode, nullptr},
    {"alwaysPreferPlainText", &DesktopMenuState::alwaysPreferPlainText, nullptr},
    {"defaultComposePlainText", &DesktopMenuState::defaultComposePlainText, nullptr},
    {"autoDarkMode", &DesktopMenuState::autoDarkMode, nullptr},
    {"highContrast", &DesktopMenuState::highContrast, nullptr},
    {"reduceMotion", &DesktopMenuState::reduceMotion, nullptr},
    {"readableFont", &DesktopMenuState::readableFont, nullptr},
    {"textSpacing", &DesktopMenuState::textSpacing, nullptr},
    {"soundEnabled", &DesktopMenuState::soundEnabled, nullptr},
    {"largerControls", &DesktopMenuState::largerControls, nullptr},
    {"strongerBorders", &DesktopMenuState::strongerBorders, nullptr},
    {"reduceTransparency", &DesktopMenuState::reduceTransparency, nullptr},
    {"streamlinedMode", &DesktopMenuState::streamlinedMode, nullptr},
    {"hideSidebarLabels", &DesktopMenuState::hideSidebarLabels, nullptr},
    {"largeInboxCheckboxes", &DesktopMenuState::largeInboxCheckboxes, nullptr},
    {"appearanceMode", nullptr, &DesktopMenuState::appearanceMode},
    {"windowScreenshotShortcutEnabled", &DesktopMenuState::windowScreenshotShortcutEnabled,
     nullptr},
    {"windowScreenshotShortcut", nullptr, &DesktopMenuState::windowScreenshotShortcut},
}};

// The offending value's JSON type and, for scalars, the value itself. Strings
// are shown JSON-escaped so the message stays one line.
std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number `" + v.dump() + "`";
    case nlohmann::json::value_t::string:
      // The replace handler swaps invalid UTF-8 for a replacement character; the default one would
      // throw while the message is being built.
      return "string " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

std::string invalid_type(const nlohmann::json& v, const char* expected) {
  return "invalid type: " + describe(v) + ", expected " + expected;
}

// Stores `v` into the field, or explains why its type does not fit.
bool take(const Field& f, const nlohmann::json& v, DesktopMenuState& s, std::string& error) {
  if (f.flag) {
    if (!v.is_boolean()) {
      error = invalid_type(v, "a boolean");
      return false;
    }
    s.*f.flag = v.get<bool>();
  } else {
    if (!v.is_string()) {
      error = invalid_type(v, "a string");
      return false;
    }
    s.*f.text = v.get_ref<const std::string&>();
  }
  return true;
}

}  // namespace

bool read_desktop_menu_state(const nlohmann::json& value, DesktopMenuState& out,
                             std::string& error) {
  // Filled aside and moved into `out` only at the end, so a refusal halfway through cannot leave a
  // mixture of old and new values.
  DesktopMenuState s;
  if (value.is_object()) {
    // The object model keeps members in ascending byte order of their keys
    // with a repeated key's last value, which is the order problems are
    // reported in.
    std::array<bool, kFields.size()> given{};
    for (const auto& [key, v] : value.items()) {
      for (size_t i = 0; i < kFields.size(); ++i) {
        if (key.size() == std::strlen(kFields[i].key) && key == kFields[i].key) {
          if (!take(kFields[i], v, s, error)) return false;
          given[i] = true;
          break;
        }
      }
    }
    // Missing fields are looked for only after every given value has passed its type check.
    // {"solVista": 1} therefore reports "invalid type: number `1`, expected a boolean" and not the
    // eighteen absent fields.
    for (size_t i = 0; i < kFields.size(); ++i) {
      if (!given[i]) {
        error = std::string("missing field `") + kFields[i].key + "`";
        return false;
      }
    }
  } else if (value.is_array()) {
    for (size_t i = 0; i < kFields.size(); ++i) {
      // Tested inside the loop so that a bad value ahead of the array's end is reported first:
      // [true, 1] fails on the type of its second value, while [true, false] gets as far as i == 2
      // and reports invalid length 2.
      if (i == value.size()) {
        error = "invalid length " + std::to_string(value.size()) +
                ", expected struct DesktopMenuState with 19 elements";
        return false;
      }
      if (!take(kFields[i], value[i], s, error)) return false;
    }
    // Surplus values count only once the first nineteen have fitted; their own types are not
    // looked at.
    if (value.size() > kFields.size()) {
      error = "invalid length " + std::to_string(value.size()) +
              ", expected fewer elements in array";
      return false;
    }
  } else {
    error = invalid_type(value, "struct DesktopMenuState");
    return false;
  }
  out = std::move(s);
  return true;
}

}  // namespace ostrafen
