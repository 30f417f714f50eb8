/*
 * Owns the GTK window and the WebKit view that shows the application's page, and carries traffic
 * in both directions. Page calls arrive as script messages and are answered through a
 * PendingReply, while emit_event sends events to the page as small scripts run on the main thread.
 * create_main_window has to come before setup, which packs the menu bar into its box, and run then
 * enters the GTK loop. Closing the window, Unix signals and request_exit all meet in
 * raise_exit_request, which reports the exit request once.
 */
#include "shell_app.h"

#include <glib-unix.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>

#include "asset_server.h"
#include "bridge.h"
#include "paths.h"
#include "plugins/shell_plugins.h"
#include "sidecar_supervisor.h"
#include "support_recording/session.h"

#if __has_include("app_menu.h")
#include "app_menu.h"
#define OSTRAFEN_HAS_APP_MENU 1
#endif

namespace ostrafen {

using nlohmann::json;

namespace {

// Tests ownership of the default main context, which the thread running the GTK loop holds while
// it dispatches callbacks.
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

bool starts_with(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

// One pending page call; answers at most once, then releases the reply.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  bool done = false;
  // Takes its own references on the reply and the script context, because the answer may come
  // after the signal handler has returned.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    // Runs when the last copy of the callback goes away without an answer, so the page gets an
    // error instead of waiting forever.
    if (!done) webkit_script_message_reply_return_error_message(reply, "the command gave no answer");
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
  void answer(const CommandResult& r) {
    if (done) return;
    done = true;
    if (r.ok) {
      // As JSON text: the web process rebuilds a returned object with its
      // keys in an order of its own, the page's JSON.parse keeps them.
      std::string text = r.value.dump(-1, ' ', false, json::error_handler_t::replace);
      JSCValue* v = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    } else {
      webkit_script_message_reply_return_error_message(reply, r.error.c_str());
    }
  }
};

}  // namespace

struct ShellAppSignals {
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<ShellApp*>(data);
    std::string text;
    // A message that is not a string is passed on as empty text, so it still goes through
    // handle_page_message and gets its reply there.
    if (jsc_value_is_string(value)) {
      gchar* s = jsc_value_to_string(value);
      text = s;
      g_free(s);
    }
    const char* uri = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
    // Shared ownership lets the callback be copied and kept for a later answer; the reply is
    // released with the last copy.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    handle_page_message(*self, text, uri ? uri : "", self->dev_url_, self->token_,
                        [pending](const CommandResult& r) { pending->answer(r); });
    // TRUE tells WebKit that the reply is taken care of, even when the answer comes later.
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<ShellApp*>(data);
    // Responses are left to WebKit's default handling. What remains is navigation and requests for
    // a new window, which both carry a navigation action.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = raw ? raw : "";
    // A new-window request never enters this branch, so even one of the application's own pages
    // cannot open a second view.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      // The application's own pages, and inert documents of frames.
      if (is_app_page_uri(uri, self->dev_url_) || starts_with(uri, "about:") ||
          starts_with(uri, "blob:ostrafen://localhost/")) {
        webkit_policy_decision_use(decision);
        return TRUE;
      }
    }
    // Everything else stays out of the view; links the user follows open in
    // the desktop's browser.
    if ((starts_with(uri, "http://") || starts_with(uri, "https://")) &&
        webkit_navigation_action_is_user_gesture(action)) {
      std::string error;
      if (!open_with_system(uri, &error))
        std::cerr << "[hostkit] Could not open " << uri << ": " << error << std::endl;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Decides each permission request at once. What neither branch allows falls through to the
  // denial at the end, so a new kind of request stays denied until a branch is added for it.
  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                                        gpointer data) {
    auto* self = static_cast<ShellApp*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    bool own_page = uri && is_app_page_uri(uri, self->dev_url_);
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
      auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
      // Audio messages: the microphone alone, for the application's page.
      if (own_page && webkit_user_media_permission_is_for_audio_device(media) &&
          !webkit_user_media_permission_is_for_video_device(media) &&
          !webkit_user_media_permission_is_for_display_device(media)) {
        webkit_permission_request_allow(request);
        return TRUE;
      }
    }
    // The page's notifications: the notification plugin's answer, the same
    // one the page's Notification object gives.
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) && own_page &&
        notification_permission_state() == "granted") {
      webkit_permission_request_allow(request);
      return TRUE;
    }
    webkit_permission_request_deny(request);
    return TRUE;
  }

  // Hands the automation session the existing view, so a driver controls the application's real
  // window instead of a new one.
  static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<ShellApp*>(data)->view_;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Ostrafen");
    webkit_application_info_set_version(info, 0, 1, 3);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
  }

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    // Raised here, while the window and its view still exist; the destroy handler that follows
    // raises it again without effect.
    static_cast<ShellApp*>(data)->raise_exit_request();
    return FALSE;  // let the window close
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    static_cast<ShellApp*>(data)->on_window_destroyed();
  }

  static gboolean on_unix_signal(gpointer data) {
    static_cast<ShellApp*>(data)->request_exit();
    // Keeps the source installed, so a second signal during shutdown lands here too. GLib calls
    // this from the main loop and not in signal context, which is why ordinary GTK calls are
    // allowed.
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_web_view_close(WebKitWebView*, gpointer) { return TRUE; }
};

ShellApp::ShellApp(const AppContext& context, Options options)
    : context_(context), options_(options), token_(make_bridge_token()) {
  page_url_ = std::string(kAppOrigin) + "/" + context_.main_window().url;
#if !OSTRAFEN_PACKAGED
  dev_url_ = OSTRAFEN_SHELL_DEV_URL;
  // An empty development URL keeps the embedded page even in a build that is not packaged.
  if (!dev_url_.empty()) page_url_ = dev_url_;
#endif
}

ShellApp::~ShellApp() {
  // Destroying the window runs on_window_destroyed, which clears the pointers; the web context is
  // released only after the view is gone from the window.
  if (window_) gtk_widget_destroy(window_);
  if (web_context_) g_object_unref(web_context_);
}

void ShellApp::prepare_main_window() {
  // The embedded icon is 1024 pixels wide: decoded on the main thread and
  // given whole to the window, it cost the start a few hundred milliseconds
  // (the X server gets every pixel as the window maps).
  const EmbeddedFiles* assets = context_.assets;
  // Captures the assets pointer and not the ShellApp, so the worker touches no window state. The
  // embedded files must stay valid until it finishes, and whoever takes the result owns the pixbuf
  // references.
  icons_ = std::async(std::launch::async, [assets] {
    std::vector<GdkPixbuf*> icons;
    if (!assets) return icons;
    if (auto png = assets->get("/app-icon.png")) icons = window_icons_from_png(*png);
    return icons;
  });
}

void ShellApp::create_main_window() {
  // Web-view storage sits outside the application folders that a wipe clears.
  std::string data = paths::data_home().value_or(g_get_tmp_dir());
  std::string cache = paths::cache_home().value_or(g_get_tmp_dir());
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", (data + "/ostrafen-webview").c_str(), "base-cache-directory",
      (cache + "/ostrafen-webview").c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // The scheme has to be known before the load at the end of this method, since the packaged page
  // is served through it.
  register_asset_scheme(web_context_, context_.assets);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started",
                     G_CALLBACK(ShellAppSignals::on_automation_started), this);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "hostkit", nullptr);
  // The detail after "::" must equal the handler name registered above, or page messages would not
  // reach on_script_message.
  g_signal_connect(ucm, "script-message-with-reply-received::hostkit",
                   G_CALLBACK(ShellAppSignals::on_script_message), this);
  // The bridge first: the plugins' page scripts build on it.
  for (const std::string& script : {bridge_page_script(token_), notification_page_script()}) {
    WebKitUserScript* us =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
  }

  WebKitSettings* settings = webkit_settings_new();
  // Makes microphone capture available to the page; on_permission_request still decides each
  // request.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  // The context, content manager and automation flag can be set only at construction, so the view
  // is built through g_object_new with all of them.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                       "user-content-manager", ucm, "settings", settings,
                                       "is-controlled-by-automation",
                                       options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  g_object_unref(settings);
  view_alive_ = true;
  g_signal_connect(view_, "decide-policy", G_CALLBACK(ShellAppSignals::on_decide_policy), this);
  g_signal_connect(view_, "permission-request",
                   G_CALLBACK(ShellAppSignals::on_permission_request), this);
  g_signal_connect(view_, "close", G_CALLBACK(ShellAppSignals::on_web_view_close), this);

  const WindowConfig& wc = context_.main_window();
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), wc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), wc.width, wc.height);
  gtk_window_set_resizable(GTK_WINDOW(window_), wc.resizable);
  gtk_window_set_role(GTK_WINDOW(window_), wc.label.c_str());
  // The application icon of the embedded files, when they carry one.
  if (!icons_.valid()) prepare_main_window();
  std::vector<GdkPixbuf*> icons = icons_.get();
  if (!icons.empty()) {
    GList* list = nullptr;
    for (GdkPixbuf* icon : icons) list = g_list_append(list, icon);
    gtk_window_set_icon_list(GTK_WINDOW(window_), list);
    g_list_free(list);
    // The window holds its own references by now, so the ones from window_icons_from_png are given
    // back.
    for (GdkPixbuf* icon : icons) g_object_unref(icon);
  }
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  // The view is packed from the end and takes the spare space, which leaves the top for the menu
  // bar that setup packs from the start.
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  g_signal_connect(window_, "delete-event", G_CALLBACK(ShellAppSignals::on_delete_event), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(ShellAppSignals::on_destroy), this);
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));

  // Loading comes last, when the signal handlers and page scripts are in place, so the first
  // navigation already passes through on_decide_policy.
  webkit_web_view_load_uri(view_, page_url_.c_str());
}

bool ShellApp::setup(std::string* error) {
#ifdef OSTRAFEN_HAS_APP_MENU
  MenuPackageInfo info;
  info.name = context_.package.name;
  info.version = context_.package.version;
  std::string menu_error;
  GtkMenuBar* bar = build_app_menu(*this, info, &menu_error);
  // A menu failure ends setup before its own service start below, so this method leaves no new
  // sidecar behind.
  if (!bar) {
    if (error) *error = menu_error.empty() ? "the application menu could not be built" : menu_error;
    return false;
  }
  menu_bar_ = bar;
  gtk_box_pack_start(GTK_BOX(box_), GTK_WIDGET(bar), FALSE, FALSE, 0);
  gtk_widget_show_all(GTK_WIDGET(bar));
#endif
  register_support_recording_slot();
  // The service may have been started earlier through start_service; the flag prevents a second
  // sidecar.
  if (!service_started_) start_service();
  std::cout << "[hostkit] Ostrafen app initialized successfully!" << std::endl;
  return true;
}

void ShellApp::start_service() {
  // Set before the spawn and kept even if that fails, so stop_service writes the shutdown line
  // after any attempt.
  service_started_ = true;
  register_sidecar_slot();
  std::cout << "[hostkit] Creating sidecar..." << std::endl;
  spawn_and_monitor_sidecar(*this);  // its failures speak for themselves
  std::cout << "[hostkit] Sidecar spawned and monitoring started." << std::endl;
}

void ShellApp::stop_service() {
  if (service_started_) write_shutdown_line_at_exit();
}

bool ShellApp::run() {
  g_unix_signal_add(SIGINT, ShellAppSignals::on_unix_signal, this);
  g_unix_signal_add(SIGTERM, ShellAppSignals::on_unix_signal, this);
  g_unix_signal_add(SIGHUP, ShellAppSignals::on_unix_signal, this);
  handle_run_event(*this, RunEvent::Ready);
  // If the window was already destroyed or an exit requested without one, nothing would be left to
  // quit the loop, so it is not entered. With a window still present the loop runs even after an
  // exit request.
  if (!exit_requested_ || window_) {
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
  }
  handle_run_event(*this, RunEvent::Exit);
  return restart_;
}

GtkWindow* ShellApp::main_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
WebKitWebView* ShellApp::web_view() const { return view_; }
GtkMenuBar* ShellApp::menu_bar() const { return menu_bar_; }

bool ShellApp::emit_event(const std::string& name, const nlohmann::ordered_json& payload,
                          std::string* error) {
  if (!view_alive_) {
    // Before the window there is no page yet, and so no listener.
    if (!view_gone_) return true;
    if (error) *error = "the web view is gone";
    return false;
  }
  // The guard makes the script do nothing in a document without the bridge. Name and payload are
  // written as JSON, which quotes them for the script, and invalid UTF-8 is replaced because dump
  // would otherwise throw.
  std::string script = "window.__HOSTKIT_INTERNALS__&&window.__HOSTKIT_INTERNALS__.__emit(" +
                       json(name).dump(-1, ' ', false, json::error_handler_t::replace) + "," +
                       payload.dump(-1, ' ', false, json::error_handler_t::replace) + ");";
  auto run = [this](const std::string& s) {
    if (!view_) return;
    webkit_web_view_evaluate_javascript(view_, s.c_str(), static_cast<gssize>(s.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  };
  if (on_main_thread()) {
    run(script);
    return true;
  }
  struct Job {
    ShellApp* self;
    std::string script;
  };
  // Off the main thread the script is queued, so a true result means accepted and not delivered.
  // The job is freed by the callback, which looks at view_ again because the window may have
  // closed meanwhile.
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        std::unique_ptr<Job> job(static_cast<Job*>(p));
        if (job->self->view_)
          webkit_web_view_evaluate_javascript(job->self->view_, job->script.c_str(),
                                              static_cast<gssize>(job->script.size()), nullptr,
                                              nullptr, nullptr, nullptr, nullptr);
        return G_SOURCE_REMOVE;
      },
      new Job{this, std::move(script)});
  return true;
}

void ShellApp::menu_item_clicked(const std::string& id) { handle_menu_event(*this, id); }

void ShellApp::raise_exit_request() {
  bool expected = false;
  // Only the caller that turns the flag from false to true raises the event, so the shutdown work
  // is not repeated when several exit paths overlap.
  if (exit_requested_.compare_exchange_strong(expected, true))
    handle_run_event(*this, RunEvent::ExitRequested);
}

void ShellApp::request_exit() {
  // GTK may be touched only on the main thread, so a call from another thread repeats itself there
  // and returns without waiting.
  if (!on_main_thread()) {
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
          static_cast<ShellApp*>(p)->request_exit();
          return G_SOURCE_REMOVE;
        },
        this);
    return;
  }
  raise_exit_request();
  if (window_) {
    gtk_widget_destroy(window_);  // quits the loop through on_window_destroyed
  } else if (loop_running_) {
    gtk_main_quit();
  }
}

void ShellApp::request_restart() {
  restart_ = true;
  // The answer to restart_app is sent after this returns. A script run after
  // it travels the same channel to the web process, so its completion means
  // the page has had the answer; a short grace then lets the page pass it on.
  // A web process that never answers still gets the program restarted.
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* self = static_cast<ShellApp*>(p);
        // With the view already gone there is no answer to wait for, so the restart goes ahead
        // directly.
        if (!self->view_) return leave_for_restart(self);
        webkit_web_view_evaluate_javascript(
            self->view_, "0", 1, nullptr, nullptr, nullptr,
            [](GObject*, GAsyncResult*, gpointer q) { leave_for_restart(q); }, self);
        return G_SOURCE_REMOVE;
      },
      this);
  g_timeout_add(5000, leave_for_restart, this);
}

gboolean ShellApp::leave_for_restart(gpointer p) {
  auto* self = static_cast<ShellApp*>(p);
  // Both the script's completion and the 5-second fallback end up here; the first one through
  // starts the 300 ms grace and the other does nothing. The exit is therefore requested about 5.3
  // seconds after the call at the latest, as long as the loop keeps turning.
  if (self->restart_leaving_) return G_SOURCE_REMOVE;
  self->restart_leaving_ = true;
  g_timeout_add(
      300,
      [](gpointer q) -> gboolean {
        static_cast<ShellApp*>(q)->request_exit();
        return G_SOURCE_REMOVE;
      },
      self);
  return G_SOURCE_REMOVE;
}

void ShellApp::on_window_destroyed() {
  // The last window is gone: that is an exit request too.
  raise_exit_request();
  // GTK destroys the children together with the window, so every borrowed widget pointer is
  // cleared here; emit_event and request_exit rely on these null checks.
  view_alive_ = false;
  view_gone_ = true;
  view_ = nullptr;
  window_ = nullptr;
  box_ = nullptr;
  menu_bar_ = nullptr;
  // gtk_main_quit needs a running loop, and the window can also be destroyed before run or from
  // the destructor.
  if (loop_running_) gtk_main_quit();
}

void handle_run_event(AppHandle&, RunEvent event) {
  // Ready and Exit need no work here. The shutdown line and the end of a recording belong to the
  // exit request, which comes while the main loop can still be running.
  if (event != RunEvent::ExitRequested) return;
  write_shutdown_line_at_exit();
  stop_support_recording_at_exit();
}

void handle_menu_event(AppHandle& app, const std::string& id) {
#ifdef OSTRAFEN_HAS_APP_MENU
  if (!is_ostrafen_menu_action(id)) return;
  if (MenuError e = emit_menu_action(app, id))
    std::cerr << "[hostkit] Failed to emit menu action " << id << ": " << *e << std::endl;
#else
  (void)app;
  (void)id;
#endif
}

std::vector<GdkPixbuf*> window_icons_from_png(const std::string& png) {
  std::vector<GdkPixbuf*> icons;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                         png.size(), nullptr);
  bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  // Closing reports incomplete image data, so the picture is used only when both steps succeed;
  // otherwise the list stays empty.
  GdkPixbuf* image = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (image) {
    const int width = gdk_pixbuf_get_width(image);
    const int height = gdk_pixbuf_get_height(image);
    const int side = std::max(width, height);
    for (int size : {16, 32, 48, 64, 128, 256}) {
      // Stops at the first size that reaches the image's longer side and adds the original instead
      // of enlarging it. A 48 by 24 image gives 16 by 8, 32 by 16 and then itself.
      if (size >= side) {
        icons.push_back(GDK_PIXBUF(g_object_ref(image)));
        break;
      }
      // Integer division could reach 0 for a very narrow image: 1024 by 10 at size 16 gives a
      // height of 160 / 1024 = 0, which is raised to 1.
      GdkPixbuf* scaled = gdk_pixbuf_scale_simple(image, std::max(1, width * size / side),
                                                  std::max(1, height * size / side),
                                                  GDK_INTERP_BILINEAR);
      if (scaled) icons.push_back(scaled);
    }
  }
  // The loader owns the decoded image, which is why the original was given its own reference
  // above. The caller must release every pixbuf in the list.
  g_object_unref(loader);
  return icons;
}

bool open_with_system(const std::string& url, std::string* error) {
  // The address is passed as one argument without a shell, so its special characters are not
  // interpreted by one. Success means only that xdg-open was started.
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
  GError* err = nullptr;
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                     &err)) {
    if (error) *error = err ? err->message : "could not start xdg-open";
    if (err) g_error_free(err);
    return false;
  }
  return true;
}

}  // namespace ostrafen
