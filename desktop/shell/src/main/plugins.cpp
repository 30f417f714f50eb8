/*
 * Routes calls keyed "plugin:<plugin>|<command>" to a handler and returns its result. call_plugin
 * splits the key, tries the app, event, path and window handlers defined here, and then looks in a
 * mutex-guarded registry that register_plugin fills. The built-in handlers pick the command by
 * comparing its name and answer an unknown one with a not-available failure; all but the app
 * handler read their arguments through an ArgReader and turn its error into the call's failure.
 * The path handler rests on the functions at the end, which work on text alone and do not touch
 * the disk.
 */
#include "plugins.h"

#include <gtk/gtk.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "app_context.h"
#include "app_handle.h"
#include "paths.h"

namespace ostrafen {

using nlohmann::json;

namespace {

// Function-local statics are built on first use, so registering a plugin works even during static
// initialization of another source file.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, PluginHandler>& registry() {
  static std::map<std::string, PluginHandler> r;
  return r;
}

// ---- app ------------------------------------------------------------------

CommandResult app_plugin(AppHandle&, const PluginCall& call) {
  if (call.command == "version") return CommandResult::success(inner(nullptr).version());
  return CommandResult::failure(not_available_text("plugin:app|" + call.command));
}

// ---- event ----------------------------------------------------------------

bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  // g_ascii_isalnum ignores the locale, so the bytes of an accented letter are refused.
  for (char c : name)
    if (!(g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

CommandResult event_plugin(AppHandle& app, const PluginCall& call) {
  const std::string key = "plugin:event|" + call.command;
  ArgReader r(key, call.args);
  // Read before the command is looked at, but a failure is returned only inside the known
  // commands; an unknown command still gets the not-available text.
  std::string event = r.required_string("event");
  if (!r.failed() && !valid_event_name(event))
    r.fail("event", "event names may only hold letters, digits, '-', '/', ':' and '_'");
  if (call.command == "listen") {
    if (r.failed()) return CommandResult::failure(r.error());
    // One counter serves all events, starting at 1, and is atomic so that simultaneous calls get
    // different ids. The id is not stored here, which is why unlisten only checks its event name.
    static std::atomic<unsigned> next_id{1};
    return CommandResult::success(next_id++);
  }
  if (call.command == "unlisten") {
    if (r.failed()) return CommandResult::failure(r.error());
    return CommandResult::success();
  }
  if (call.command == "emit" || call.command == "emit_to") {
    if (call.command == "emit_to") {
      const json* target = r.raw("target", false);
      (void)target;  // the application has one window; every target reaches it
    }
    // value() throws on anything but an object, hence the test. Arguments of another shape, or
    // without a payload, send null.
    json payload = call.args.is_object() ? call.args.value("payload", json()) : json();
    if (r.failed()) return CommandResult::failure(r.error());
    std::string error;
    if (!app.emit_event(event, payload, &error)) return CommandResult::failure(error);
    return CommandResult::success();
  }
  return CommandResult::failure(not_available_text(key));
}

// ---- path -----------------------------------------------------------------

CommandResult path_plugin(AppHandle&, const PluginCall& call) {
  const std::string key = "plugin:path|" + call.command;
  ArgReader r(key, call.args);
  const std::string& c = call.command;
  if (c == "resolve_directory") {
    std::string dir = r.required_string("directory");
    auto rel = r.optional_string("path");
    if (r.failed()) return CommandResult::failure(r.error());
    std::optional<std::string> base;
    if (dir == "home") base = paths::home_dir();
    else if (dir == "download") base = paths::download_dir();
    else if (dir == "document") base = paths::user_dir("DOCUMENTS", "Documents");
    else if (dir == "desktop") base = paths::user_dir("DESKTOP", "Desktop");
    else if (dir == "picture") base = paths::user_dir("PICTURES", "Pictures");
    else if (dir == "video") base = paths::user_dir("VIDEOS", "Videos");
    else if (dir == "audio") base = paths::user_dir("MUSIC", "Music");
    else if (dir == "temp") base = std::string(g_get_tmp_dir());
    else if (dir == "resource") base = paths::resource_dir();
    else if (dir == "appData" || dir == "appLocalData") base = paths::app_data_dir();
    else if (dir == "appConfig") base = paths::app_config_dir();
    else if (dir == "appCache") base = paths::app_cache_dir();
    else if (dir == "appLog") base = paths::app_log_dir();
    else return CommandResult::failure("unknown directory " + dir);
    // Tells a known folder that cannot be found, such as one below an unknown home, from a name
    // that is not in the list above.
    if (!base) return CommandResult::failure("the " + dir + " folder could not be determined");
    if (rel && !rel->empty()) {
      if ((*rel)[0] == '/') return CommandResult::failure("path must be relative to the folder");
      return CommandResult::success(normalize_path(*base + "/" + *rel));
    }
    // Without a relative part the folder is returned as it was found, not normalized.
    return CommandResult::success(*base);
  }
  // Both commands join the parts from left to right; they differ only in that resolve starts from
  // the current directory and join from nothing.
  if (c == "resolve" || c == "join") {
    const json* list = r.raw("paths", true);
    if (list && !list->is_array()) r.fail("paths", "expected an array of strings");
    // The loop below dereferences `list`, so it relies on a missing required argument having
    // failed the reader.
    if (r.failed()) return CommandResult::failure(r.error());
    std::string out;
    if (c == "resolve") {
      gchar* cwd = g_get_current_dir();
      out = cwd;
      g_free(cwd);
    }
    for (const auto& p : *list) {
      if (!p.is_string()) return CommandResult::failure(invalid_args_text(key, "paths", "expected an array of strings"));
      std::string s = p.get<std::string>();
      if (s.empty()) continue;
      // An absolute part discards all that came before it: "a", "/b", "c" gives /b/c in either
      // command.
      if (s[0] == '/') out = s;
      else out = out.empty() ? s : out + "/" + s;
    }
    // Joining no parts, or only empty ones, gives ".".
    return CommandResult::success(normalize_path(out.empty() ? "." : out));
  }
  // The commands from here on share a required "path", so it is checked before the command's name:
  // an unknown command without it reports the argument.
  std::string path = r.required_string("path");
  if (r.failed()) return CommandResult::failure(r.error());
  if (c == "normalize") return CommandResult::success(normalize_path(path));
  if (c == "dirname") return CommandResult::success(path_dirname(path));
  if (c == "extname") {
    std::string ext = path_extname(path);
    // No extension is a failure here, not an empty string, so callers have to expect a refusal for
    // a name like README.
    if (ext.empty()) return CommandResult::failure("the path has no extension");
    return CommandResult::success(ext);
  }
  if (c == "basename") {
    auto ext = r.optional_string("ext");
    if (r.failed()) return CommandResult::failure(r.error());
    std::string base = path_basename(path);
    // The suffix is compared literally and must leave something over: "a.txt" without ".txt" is
    // "a", but a file named ".txt" keeps its name.
    if (ext && !ext->empty() && base.size() > ext->size() &&
        base.compare(base.size() - ext->size(), ext->size(), *ext) == 0)
      base.resize(base.size() - ext->size());
    return CommandResult::success(base);
  }
  if (c == "is_absolute") return CommandResult::success(!path.empty() && path[0] == '/');
  return CommandResult::failure(not_available_text(key));
}

// ---- window ---------------------------------------------------------------

json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle g, wa;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &wa);
  // GDK measures in logical units; multiplying by the scale gives device pixels, so 1920 x 1080 at
  // scale 2 is reported as 3840 x 2160.
  int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return json{{"name", model ? json(model) : json()},
              {"size", {{"width", g.width * scale}, {"height", g.height * scale}}},
              {"position", {{"x", g.x * scale}, {"y", g.y * scale}}},
              {"workArea",
               {{"position", {{"x", wa.x * scale}, {"y", wa.y * scale}}},
                {"size", {{"width", wa.width * scale}, {"height", wa.height * scale}}}}},
              {"scaleFactor", scale}};
}

CommandResult window_plugin(AppHandle& app, const PluginCall& call) {
  const std::string key = "plugin:window|" + call.command;
  ArgReader r(key, call.args);
  // An omitted label means the main window; "main" is the one name accepted.
  auto label = r.optional_string("label");
  if (r.failed()) return CommandResult::failure(r.error());
  if (label && *label != "main") return CommandResult::failure("window not found");
  GtkWindow* w = app.main_window();
  if (!w) return CommandResult::failure("window not found");
  GtkWidget* widget = GTK_WIDGET(w);
  GdkWindow* gw = gtk_widget_get_window(widget);
  // The GdkWindow is null until the widget is realized. The state is then 0, so the queries that
  // test its bits answer false.
  GdkWindowState state = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
  GdkDisplay* display = gtk_widget_get_display(widget);
  int scale = gtk_widget_get_scale_factor(widget);
  const std::string& c = call.command;
  auto ok = [](json v = nullptr) { return CommandResult::success(std::move(v)); };

  if (c == "title") return ok(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
  if (c == "get_all_windows") return ok(json::array({"main"}));
  if (c == "scale_factor") return ok(scale);
  if (c == "is_fullscreen") return ok((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (c == "is_maximized") return ok((state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
  if (c == "is_minimized") return ok((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (c == "is_focused") return ok(gtk_window_is_active(w) != FALSE);
  if (c == "is_decorated") return ok(gtk_window_get_decorated(w) != FALSE);
  if (c == "is_resizable" || c == "is_maximizable") return ok(gtk_window_get_resizable(w) != FALSE);
  if (c == "is_minimizable") return ok(true);
  if (c == "is_closable") return ok(gtk_window_get_deletable(w) != FALSE);
  if (c == "is_enabled") return ok(gtk_widget_get_sensitive(widget) != FALSE);
  if (c == "is_visible") return ok(gtk_widget_get_visible(widget) != FALSE);
  if (c == "is_always_on_top") return ok((state & GDK_WINDOW_STATE_ABOVE) != 0);
  if (c == "theme") {
    gboolean dark = FALSE;
    // This is the application's preference for a dark variant; the name of the GTK theme plays no
    // part.
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return ok(dark ? "dark" : "light");
  }
  // The outer size includes the window manager's frame and needs the GdkWindow; without one it is
  // reported as 0 x 0.
  if (c == "inner_size" || c == "outer_size") {
    int width = 0, height = 0;
    if (c == "inner_size") {
      gtk_window_get_size(w, &width, &height);
    } else if (gw) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gw, &frame);
      width = frame.width;
      height = frame.height;
    }
    return ok({{"width", width * scale}, {"height", height * scale}});
  }
  // The inner position is the content's corner on the screen, the outer one that of the
  // surrounding frame. Both are 0, 0 before the window is realized.
  if (c == "inner_position" || c == "outer_position") {
    int x = 0, y = 0;
    if (gw && c == "inner_position") {
      gdk_window_get_origin(gw, &x, &y);
    } else if (gw) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gw, &frame);
      x = frame.x;
      y = frame.y;
    }
    return ok({{"x", x * scale}, {"y", y * scale}});
  }
  if (c == "cursor_position") {
    GdkSeat* seat = gdk_display_get_default_seat(display);
    int x = 0, y = 0;
    // The position stays at 0, 0 when the display has no seat.
    if (seat) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    return ok({{"x", x * scale}, {"y", y * scale}});
  }
  if (c == "available_monitors") {
    json list = json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return ok(list);
  }
  if (c == "current_monitor")
    return ok(gw ? monitor_json(gdk_display_get_monitor_at_window(display, gw)) : json());
  if (c == "primary_monitor") return ok(monitor_json(gdk_display_get_primary_monitor(display)));
  if (c == "monitor_from_point") {
    const json* x = r.raw("x", true);
    const json* y = r.raw("y", true);
    if (x && !x->is_number()) r.fail("x", "expected a number");
    if (y && !y->is_number()) r.fail("y", "expected a number");
    if (r.failed()) return CommandResult::failure(r.error());
    // Turns the device pixels passed in back into GDK's logical units, using the window's scale: x
    // = 3000 at scale 2 is tested as 1500.
    int px = static_cast<int>(x->get<double>()) / scale, py = static_cast<int>(y->get<double>()) / scale;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle g;
      gdk_monitor_get_geometry(m, &g);
      // The right and bottom edges are excluded, so a point on the border of two adjoining
      // monitors matches just one: with a width of 1920 from x = 0, 1919 is inside and 1920
      // belongs to the neighbour.
      if (px >= g.x && px < g.x + g.width && py >= g.y && py < g.y + g.height)
        return ok(monitor_json(m));
    }
    // A point outside all monitors is a success with null, not a failure.
    return ok();
  }
  if (c == "minimize") {
    gtk_window_iconify(w);
    return ok();
  }
  if (c == "toggle_maximize" || c == "internal_toggle_maximize") {
    if (state & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(w);
    else gtk_window_maximize(w);
    return ok();
  }
  if (c == "close") {
    // Closed from the main loop, not inside the web view's own message signal.
    g_idle_add(
        [](gpointer p) -> gboolean {
          // The window is looked up again because it may be gone by the time the callback runs.
          // The handle is held by address, so it must outlive the pending callback.
          auto* handle = static_cast<AppHandle*>(p);
          if (GtkWindow* win = handle->main_window()) gtk_window_close(win);
          return G_SOURCE_REMOVE;
        },
        &app);
    return ok();
  }
  if (c == "start_dragging") {
    GdkSeat* seat = gdk_display_get_default_seat(display);
    int x = 0, y = 0;
    if (seat) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    // Button 1 is the primary button. The coordinates stay unscaled, unlike cursor_position's
    // answer, because GTK takes them in its own units.
    gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
    return ok();
  }
  return CommandResult::failure(not_available_text(key));
}

}  // namespace

// Registering a name again replaces its handler. One registered as app, event, path or window is
// not reached through call_plugin, which tests those names first.
void register_plugin(const std::string& plugin, PluginHandler handler) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  registry()[plugin] = std::move(handler);
}

CommandResult call_plugin(AppHandle& app, const std::string& key, const json& args,
                          const std::vector<GrantScope>& scopes) {
  const std::string prefix = "plugin:";
  auto bar = key.find('|');
  if (key.compare(0, prefix.size(), prefix) != 0 || bar == std::string::npos)
    return CommandResult::failure(command_not_found_text(key));
  // For "plugin:path|join" the prefix is 7 long and the bar is at 11, giving "path" and "join".
  // The prefix holds no bar, so the length cannot go below zero. Only the first bar splits; later
  // ones stay in the command.
  PluginCall call{key.substr(prefix.size(), bar - prefix.size()), key.substr(bar + 1), args, scopes};
  if (call.plugin == "app") return app_plugin(app, call);
  if (call.plugin == "event") return event_plugin(app, call);
  if (call.plugin == "path") return path_plugin(app, call);
  if (call.plugin == "window") return window_plugin(app, call);
  // Copied under the lock and called after its release: the mutex is not recursive, so a handler
  // that itself calls a registered plugin or registers one would otherwise deadlock.
  PluginHandler handler;
  {
    std::lock_guard<std::mutex> lock(registry_mutex());
    auto it = registry().find(call.plugin);
    if (it != registry().end()) handler = it->second;
  }
  if (!handler) return CommandResult::failure(not_available_text(key));
  return handler(app, call);
}

// Folds ".", ".." and repeated slashes by text alone, so symbolic links are not followed.
// "/a/./b/../c/" gives "/a/c".
std::string normalize_path(const std::string& path) {
  if (path.empty()) return ".";
  bool absolute = path[0] == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  // The bound includes path.size(), where a trailing slash yields one last empty part that is
  // skipped; i then moves past the end and the loop stops.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A ".." cancels the part before it unless that is itself a kept "..": "../x/../.." gives
      // "../..". An absolute path drops the surplus ones, since the root has no parent.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!absolute) parts.push_back("..");
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  // Slashes go only between parts, as the root's own slash is already in `out`.
  for (std::size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  // Reached when a relative path cancels out entirely, as "a/.." does.
  if (out.empty()) out = ".";
  return out;
}

// Trailing slashes are dropped first, so "/a/b/" gives "b"; the root alone gives an empty name.
std::string path_basename(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : (p == "/" ? "" : p.substr(slash + 1));
}

std::string path_dirname(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  // A bare name lies in the current folder, so "a" gives ".", while "/a" gives "/".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string path_extname(const std::string& path) {
  std::string base = path_basename(path);
  auto dot = base.rfind('.');
  // Only the last dot counts, so "a.tar.gz" gives "gz". A dot at the start of the name, as in
  // ".bashrc", or at its end, as in "a.", makes no extension.
  if (dot == std::string::npos || dot == 0 || dot + 1 == base.size()) return {};
  return base.substr(dot + 1);
}

}  // namespace ostrafen
