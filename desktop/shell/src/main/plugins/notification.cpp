// Desktop notifications through the session's notification service. The
// page's permission is always granted: the system decides what is shown.
// The page reaches them through its Notification object, which the script
// below replaces.
#include <libnotify/notify.h>

#include <mutex>

#include "bridge.h"
#include "shell_plugins.h"

namespace ostrafen {

using nlohmann::json;

namespace {

// Shows one notification and returns false with a text in error when that fails. Missing texts
// become empty; a title, body or icon of another type than string makes value() throw.
bool show(const json& options, std::string& error) {
  // libnotify must be initialised before the first notification is created. The flag makes this
  // happen once per process, on first use, even if two threads arrive together.
  static std::once_flag once;
  std::call_once(once, [] { notify_init("Ostrafen"); });
  // "notify" has already checked that options is an object, but "batch" passes its entries
  // unchecked, so the type is tested here.
  std::string title = options.is_object() ? options.value("title", "") : "";
  std::string body = options.is_object() ? options.value("body", "") : "";
  std::string icon = options.is_object() ? options.value("icon", "") : "";
  NotifyNotification* n =
      notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(),
                              icon.empty() ? nullptr : icon.c_str());
  GError* err = nullptr;
  bool ok = notify_notification_show(n, &err);
  // Prefers the service's own message; the fixed text covers a failure that comes without a
  // GError.
  if (!ok) error = err ? err->message : "the notification could not be shown";
  if (err) g_error_free(err);
  // Releases only this object; the notification itself has already been handed to the service.
  g_object_unref(n);
  return ok;
}

// Each permission answer comes from notification_permission_state(), which also feeds the page
// script, so the two cannot disagree.
CommandResult notification_command(AppHandle&, const PluginCall& call) {
  const std::string key = "plugin:notification|" + call.command;
  const std::string& c = call.command;
  ArgReader r(key, call.args);
  const std::string state = notification_permission_state();
  if (c == "is_permission_granted") return CommandResult::success(state == "granted");
  if (c == "request_permission" || c == "permission_state") return CommandResult::success(state);
  if (c == "check_permissions") return CommandResult::success(json{{"display", state}});
  if (c == "notify" || c == "show") {
    const json* options = r.raw("options", true);
    if (options && !options->is_object()) r.fail("options", "expected an object");
    if (r.failed()) return CommandResult::failure(r.error());
    std::string error;
    if (!show(*options, error)) return CommandResult::failure(error);
    return CommandResult::success();
  }
  if (c == "batch") {
    const json* list = r.raw("notifications", true);
    if (list && !list->is_array()) r.fail("notifications", "expected an array");
    if (r.failed()) return CommandResult::failure(r.error());
    std::string error;
    // Stops at the first failure without taking anything back: if the second of three fails, the
    // first has been shown and the third is not tried.
    for (const auto& n : *list)
      if (!show(n, error)) return CommandResult::failure(error);
    return CommandResult::success();
  }
  // Shown notifications are not recorded here, so these lists are empty.
  if (c == "get_active" || c == "get_pending" || c == "list_channels")
    return CommandResult::success(json::array());
  // Accepted without any effect, so that a page calling them does not get an error.
  if (c == "cancel" || c == "remove_active" || c == "create_channel" || c == "delete_channel" ||
      c == "register_action_types" || c == "register_listener")
    return CommandResult::success();
  return CommandResult::failure(not_available_text(key));
}

}  // namespace

// The one place that sets the state, for the commands and the page script alike.
std::string notification_permission_state() { return "granted"; }

// Builds the script that replaces window.Notification. It does nothing inside frames or when the
// host object is missing. The constructor sends title, body and icon to the "notify" command above
// and fires "show" or "error" when the answer arrives, so the page has time to attach handlers
// after construction. Tag and data stay on the object, and close() has no effect.
std::string notification_page_script() {
  // The raw string is interrupted once to insert the permission; dump() adds the quotes and
  // escapes, so the state arrives as a valid script string, "granted" in quotes. Inside the
  // script, fire() calls the on... handler first and catches what it throws, so that listeners
  // added with addEventListener still get the event.
  return R"JS((function () {
  'use strict';
  const internals = window.__HOSTKIT_INTERNALS__;
  if (window.top !== window || !internals) return;
  const invoke = internals.invoke;
  let permission = )JS" + json(notification_permission_state()).dump() + R"JS(;
  const text = (v) => (v === undefined || v === null ? '' : String(v));
  class Notification extends EventTarget {
    constructor(title, options) {
      super();
      if (arguments.length === 0) throw new TypeError('Notification needs a title');
      const o = options === undefined || options === null ? {} : options;
      for (const [key, value] of [['title', String(title)], ['body', text(o.body)],
                                  ['icon', text(o.icon)], ['tag', text(o.tag)],
                                  ['data', o.data === undefined ? null : o.data]])
        Object.defineProperty(this, key, { value: value, enumerable: true });
      this.onshow = null;
      this.onerror = null;
      this.onclick = null;
      this.onclose = null;
      const fire = (type) => {
        const event = new Event(type);
        const handler = this['on' + type];
        if (typeof handler === 'function') {
          try { handler.call(this, event); } catch (e) { console.error(e); }
        }
        this.dispatchEvent(event);
      };
      if (permission !== 'granted') {
        Promise.resolve().then(() => fire('error'));
        return;
      }
      const shown = { title: this.title };
      if (this.body) shown.body = this.body;
      if (this.icon) shown.icon = this.icon;
      invoke('plugin:notification|notify', { options: shown })
        .then(() => fire('show'), () => fire('error'));
    }
    close() {}
    static get permission() { return permission; }
    static requestPermission(callback) {
      return invoke('plugin:notification|request_permission').then((state) => {
        permission = state === 'granted' || state === 'denied' ? state : 'default';
        if (typeof callback === 'function') callback(permission);
        return permission;
      });
    }
  }
  Object.defineProperty(Notification, 'maxActions', { value: 0 });
  Object.defineProperty(window, 'Notification', {
    value: Notification, writable: true, configurable: true, enumerable: false,
  });
})();)JS";
}

void register_notification_plugin(const AppContext&) {
  register_plugin("notification", notification_command);
}

}  // namespace ostrafen
