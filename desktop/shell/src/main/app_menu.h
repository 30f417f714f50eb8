// The native application menu: the bar builder, the click filter and event
// emitter, and the setters that keep items in step with the page's settings.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app_handle.h"
#include "menu_state.h"

namespace ostrafen {

// Success is nullopt; a failure is one error text, passed up unchanged.
using MenuError = std::optional<std::string>;

// What the bar reads of the application's package and bundle settings.
struct MenuPackageInfo {
  std::string name = "Ostrafen";
  std::string version = "0.1.3";  // semantic version as text
  std::optional<std::string> publisher;  // sole About author when set
  std::optional<std::string> copyright;
};

// Builds the whole menu bar. Returns a new floating widget (like
// gtk_menu_bar_new) or null with `error` set. Own items call
// app.menu_item_clicked(id) when activated (click or shortcut); predefined
// items act natively through `app`. The bar's shortcuts start working once it
// sits inside a GtkWindow: its accel group follows the bar's toplevel. Main
// thread only; `app` must outlive the bar.
GtkMenuBar* build_app_menu(AppHandle& app, const MenuPackageInfo& package,
                           std::string* error);

// True when `id` begins with one of the application's group prefixes.
bool is_ostrafen_menu_action(std::string_view id);

// Sends "ostrafen:menu-action" with {"action": id} to every listener.
MenuError emit_menu_action(AppHandle& app, const std::string& id);

// Body of the command sync_desktop_app_menu: applies `state` to the installed
// menu. Fails with "App menu is not available." when none is installed.
MenuError sync_desktop_app_menu(AppHandle& app, const DesktopMenuState& state);

// Relabels and enables "tools.toggle-support-recording". Safe from any thread:
// off the main thread it waits for the main loop to apply the change.
MenuError update_support_recording_menu_item(AppHandle& app, bool recording);

// Item setters. An id the menu does not hold, or an entry of a kind the setter
// does not act on, is success without change. Safe from any thread.
MenuError set_menu_item_enabled(GtkMenuBar* menu, std::string_view id);
MenuError set_menu_item_checked(GtkMenuBar* menu, std::string_view id, bool checked);
MenuError set_menu_item_text(GtkMenuBar* menu, std::string_view id, std::string_view text);
// Sets (or, with nullopt or an unreadable text, removes) the shortcut of
// "tools.take-window-screenshot".
MenuError set_menu_item_accelerator(GtkMenuBar* menu,
                                    const std::optional<std::string>& accelerator);

// Depth-first look-up of an own item by id, nested submenus included; null
// when absent. Main thread only.
GtkMenuItem* find_menu_item(GtkMenuBar* menu, std::string_view id);

// Object data key under which each own item keeps its id.
inline constexpr const char* kMenuItemIdKey = "ostrafen-id";

namespace menu_testing {
// Test seam: the hook is asked before each toolkit step ("item:<id>",
// "predefined", "separator", "submenu:<title>", "bar", "enable:<id>",
// "check:<id>", "text:<id>", "accelerator:<id>"); an error it returns is
// taken as that step's failure. An empty hook turns it off.
void set_menu_fault_hook(std::function<MenuError(std::string_view)> hook);
}  // namespace menu_testing

}  // namespace ostrafen
