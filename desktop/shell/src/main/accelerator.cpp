/*
 * Turns shortcut text written for people into a key and modifiers that GTK can bind.
 * accelerator_to_gtk splits the text at plus signs and rewrites it in GTK's own syntax through
 * modifier_tag and key_name; parse_accelerator hands that to GTK and then refuses shortcuts that
 * would get in the way of typing. Bad text ends as an empty string in the first step and as key 0
 * in the second.
 */
#include "accelerator.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace ostrafen {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// GTK modifier tag of a modifier word, or null when the word is none.
const char* modifier_tag(const std::string& word) {
  if (word == "cmdorctrl" || word == "commandorcontrol") return "<Primary>";
  if (word == "ctrl" || word == "control") return "<Control>";
  if (word == "cmd" || word == "command" || word == "super" || word == "meta") return "<Super>";
  if (word == "alt" || word == "option") return "<Alt>";
  if (word == "shift") return "<Shift>";
  return nullptr;
}

// GTK key name of one key token, or empty when the token names no key.
std::string key_name(std::string_view token) {
  const char* end = nullptr;
  if (g_utf8_validate(token.data(), static_cast<gssize>(token.size()), &end) &&
      g_utf8_strlen(token.data(), static_cast<gssize>(token.size())) == 1) {
    // Lower case, so that Shift comes from the modifier words alone: "Ctrl+R" and "Ctrl+r" give
    // the same key.
    gunichar c = g_unichar_tolower(g_utf8_get_char(token.data()));
    guint keyval = gdk_unicode_to_keyval(c);
    // Keyvals of characters without a name of their own have bit 24 set.
    if (keyval == 0 || (keyval & 0x01000000)) return {};
    const char* name = gdk_keyval_name(keyval);
    return name ? name : "";
  }
  static const std::pair<const char*, const char*> kNamed[] = {
      {"enter", "Return"},     {"return", "Return"},       {"space", "space"},
      {"tab", "Tab"},          {"esc", "Escape"},          {"escape", "Escape"},
      {"backspace", "BackSpace"}, {"delete", "Delete"},    {"del", "Delete"},
      {"insert", "Insert"},    {"home", "Home"},           {"end", "End"},
      {"pageup", "Page_Up"},   {"pagedown", "Page_Down"},  {"up", "Up"},
      {"down", "Down"},        {"left", "Left"},           {"right", "Right"},
      {"arrowup", "Up"},       {"arrowdown", "Down"},      {"arrowleft", "Left"},
      {"arrowright", "Right"}, {"plus", "plus"},
  };
  std::string word = lower(token);
  for (const auto& [from, to] : kNamed)
    if (word == from) return to;
  if (word.size() >= 2 && word.size() <= 3 && word[0] == 'f' &&
      std::all_of(word.begin() + 1, word.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    // At most two digits get here, so stoi cannot overflow. "f5" and "F05" both give F5; "F0" and
    // "F25" name no key.
    int n = std::stoi(word.substr(1));
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
  }
  return {};
}

// GDK numbers F1 to F24 in one unbroken run, so a range test is enough.
bool is_function_key(guint key) { return key >= GDK_KEY_F1 && key <= GDK_KEY_F24; }

}  // namespace

std::string accelerator_to_gtk(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t plus = text.find('+', start);
    // Spaces round a part are dropped, so "Alt + Shift + X" reads like "Alt+Shift+X".
    parts.push_back(trim_ascii(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Modifiers first, then exactly one key.
  std::string mods;
  // Every part but the last must be a modifier word: "Ctrl+S+X" fails at "S". "Ctrl++" splits into
  // "Ctrl" and two empty parts and fails too, so that key is written "plus".
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const char* tag = modifier_tag(lower(parts[i]));
    if (!tag) return {};
    if (mods.find(tag) == std::string::npos) mods += tag;
  }
  if (parts.back().empty()) return {};
  std::string key = key_name(parts.back());
  if (key.empty()) return {};
  return mods + key;
}

Accelerator parse_accelerator(std::string_view text) {
  Accelerator acc;
  std::string gtk = accelerator_to_gtk(text);
  if (gtk.empty()) return acc;
  guint key = 0;
  GdkModifierType mods = GdkModifierType(0);
  gtk_accelerator_parse(gtk.c_str(), &key, &mods);
  if (key == 0 || !gtk_accelerator_valid(key, mods)) return acc;
  // A window-wide shortcut on a plain or shifted character would swallow that
  // character in every text field of the page.
  if ((mods & ~GDK_SHIFT_MASK) == 0 && gdk_keyval_to_unicode(key) != 0 && !is_function_key(key))
    return acc;
  // Reached by "Alt+S", "Ctrl+S" and "F5"; "S" and "Shift+S" were turned away above and leave key
  // 0.
  acc.key = key;
  acc.mods = mods;
  return acc;
}

}  // namespace ostrafen
