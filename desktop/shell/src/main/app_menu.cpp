/*
 * Builds the application's GTK menu bar from constant tables and later changes its items by id.
 * build_app_menu runs a Builder over the tables; items with an id carry it as object data, report
 * clicks to the AppHandle and are found again by walking the bar. The setters, the full sync and
 * the recording update go through on_menu_thread, which moves the change to the thread that built
 * the menu. So the menu has to be built first, on the thread that runs the main loop. A change to
 * an id that is not in the menu does nothing and reports no error.
 */
#include "app_menu.h"

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "accelerator.h"
#include "unicode_text.h"

namespace ostrafen {
namespace {

// Names under which state hangs on the GTK objects: the accel group on the bar, the window slot on
// that group, and the live key and modifiers on the item they belong to.
constexpr const char* kAccelGroupKey = "ostrafen-accel-group";
constexpr const char* kAccelKeyKey = "ostrafen-accel-key";
constexpr const char* kAccelModsKey = "ostrafen-accel-mods";
constexpr const char* kAccelWindowKey = "ostrafen-accel-window";
// These two ids are repeated in kViewMenu. They must stay equal there, or the lookups find no item
// and the changes are silently skipped.
constexpr const char* kScreenshotId = "tools.take-window-screenshot";
constexpr const char* kRecordingId = "tools.toggle-support-recording";

// Returned by reference, so that set_menu_fault_hook can replace the stored function in place.
std::function<MenuError(std::string_view)>& fault_hook() {
  static std::function<MenuError(std::string_view)> hook;
  return hook;
}

// Steps that create or change an item ask here first, under a name such as "item:file.refresh" or
// "check:appearance.set-dark". A text from the hook makes the step fail with it; without a hook
// the step goes on.
MenuError fault(std::string_view what) {
  auto& hook = fault_hook();
  return hook ? hook(what) : std::nullopt;
}

// The thread that built the menu; every change to an item is made there.
std::atomic<GThread*> g_menu_thread{nullptr};

// Runs `fn` on the menu's thread and returns its result; a caller on another
// thread waits for the main loop to run it. When no loop is running any more
// (a recorder that exits while the application quits), nothing would ever
// apply the change: the caller gives up instead of blocking for good, and the
// change is dropped.
MenuError on_menu_thread(const std::function<MenuError()>& fn) {
  GThread* owner = g_menu_thread.load();
  // On the menu's own thread the change runs directly: waiting there would block the very thread
  // that has to run the source. Before a menu was built there is no owner, and the caller runs the
  // change itself.
  if (owner == nullptr || owner == g_thread_self()) return fn();
  // Shared by the waiting caller and the queued source; the mutex guards the result and the three
  // flags. Both sides hold it through a shared_ptr because either may finish last: after the
  // caller gave up, the source can still sit in the context. fn points into the caller's frame and
  // is valid only while the caller waits.
  struct Call {
    const std::function<MenuError()>* fn;
    MenuError result;
    bool running = false, done = false, abandoned = false;
    GMutex mutex;
    GCond cond;
    Call() {
      g_mutex_init(&mutex);
      g_cond_init(&cond);
    }
    ~Call() {
      g_mutex_clear(&mutex);
      g_cond_clear(&cond);
    }
  };
  auto call = std::make_shared<Call>();
  call->fn = &fn;
  GSource* source = g_idle_source_new();
  // Idle sources normally run after other events. The default priority keeps a busy loop from
  // holding up the waiting caller.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        Call& c = **static_cast<std::shared_ptr<Call>*>(data);
        g_mutex_lock(&c.mutex);
        // The caller has returned by now, so fn points to a dead frame and must not be touched.
        if (c.abandoned) {
          g_mutex_unlock(&c.mutex);
          return G_SOURCE_REMOVE;
        }
        // Set under the lock before fn runs: from here on the caller may not give up, since fn
        // uses its local variables. The lock is released during fn, so the caller can wake and
        // read this flag.
        c.running = true;
        g_mutex_unlock(&c.mutex);
        MenuError r = (*c.fn)();
        g_mutex_lock(&c.mutex);
        c.result = std::move(r);
        c.done = true;
        g_cond_signal(&c.cond);
        g_mutex_unlock(&c.mutex);
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Call>(call),
      [](gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); });
  GMainContext* context = g_main_context_default();
  g_source_attach(source, context);
  // The context holds its own reference. When the source goes, its destroy function deletes the
  // heap copy of the shared_ptr, whether or not the change ran.
  g_source_unref(source);
  g_mutex_lock(&call->mutex);
  // The flags are read again after each wake-up, so a wake-up without a signal does no harm.
  while (!call->done) {
    // The change has begun, so this wait has no deadline: leaving now would pull the captured
    // variables from under it.
    if (call->running) {
      g_cond_wait(&call->cond, &call->mutex);
      continue;
    }
    // Waits in slices of 100 ms (100,000 microseconds on this clock), so that a loop which ended
    // in the meantime is noticed.
    gint64 deadline = g_get_monotonic_time() + 100 * G_TIME_SPAN_MILLISECOND;
    if (g_cond_wait_until(&call->cond, &call->mutex, deadline)) continue;
    // The lock was free during the wait, so the source may have started or finished just as the
    // time ran out.
    if (call->done || call->running) continue;
    // A running loop owns the context for as long as it runs.
    if (g_main_context_acquire(context)) {
      g_main_context_release(context);
      call->abandoned = true;
      break;
    }
  }
  // After giving up, this is still the empty result, so the caller sees no error for the dropped
  // change.
  MenuError result = call->result;
  g_mutex_unlock(&call->mutex);
  return result;
}

// ---- menu tables -----------------------------------------------------------

enum class Kind { Normal, Check, Separator, Predefined, Submenu };
enum class Role {
  None, About, Services, Hide, HideOthers, ShowAll, Quit, Undo, Redo, Cut, Copy, Paste,
  SelectAll, Minimize, Maximize, Fullscreen, CloseWindow
};

// One row of a menu table. For a submenu, label holds the title and the submenu pointer doubles as
// the key by which make_submenu finds the finished item. Ids must be unique across the tables,
// because items are looked up by id alone.
struct Entry {
  Kind kind;
  const char* id = nullptr;
  const char* label = nullptr;
  const char* accel = nullptr;
  bool checked = false;
  Role role = Role::None;
  const std::vector<Entry>* submenu = nullptr;
};

Entry normal(const char* id, const char* label, const char* accel = nullptr) {
  return {Kind::Normal, id, label, accel};
}
// The checked value is just the mark shown until the first sync sets the real one.
Entry check(const char* id, const char* label, bool checked = false, const char* accel = nullptr) {
  return {Kind::Check, id, label, accel, checked};
}
Entry sep() { return {Kind::Separator}; }
Entry predefined(Role role) { return {Kind::Predefined, nullptr, nullptr, nullptr, false, role}; }
// Keeps the address of the table, not a copy, so the table must live as long as the entry.
Entry submenu(const char* title, const std::vector<Entry>* entries) {
  return {Kind::Submenu, nullptr, title, nullptr, false, Role::None, entries};
}

const std::vector<Entry> kAppMenu = {
    predefined(Role::About),
    sep(),
    normal("app.open-settings", "Settings...", "CmdOrCtrl+,"),
    normal("app.open-accessibility-settings", "Accessibility Settings..."),
    normal("app.open-appearance-settings", "Appearance Settings..."),
    sep(),
    normal("app.check-for-updates", "Check for Updates..."),
    sep(),
    predefined(Role::Services),
    sep(),
    predefined(Role::Hide),
    predefined(Role::HideOthers),
    predefined(Role::ShowAll),
    sep(),
    predefined(Role::Quit),
};

const std::vector<Entry> kFileMenu = {
    normal("file.new-message", "New Message", "CmdOrCtrl+N"),
    normal("file.add-inbox", "Add Inbox..."),
    sep(),
    normal("file.save-draft", "Save Draft", "CmdOrCtrl+S"),
    normal("file.send-message", "Send Message", "CmdOrCtrl+Enter"),
    normal("file.close-composer", "Close Composer"),
    sep(),
    normal("file.refresh", "Refresh Mailbox", "CmdOrCtrl+R"),
};

const std::vector<Entry> kEditMenu = {
    predefined(Role::Undo), predefined(Role::Redo),  sep(),
    predefined(Role::Cut),  predefined(Role::Copy),  predefined(Role::Paste),
    predefined(Role::SelectAll),
};

// The last two ids start with "tools." although they sit in this menu: an id does not tell where
// its item is. The screenshot shortcut is a starting value that sync_desktop_app_menu replaces or
// removes.
const std::vector<Entry> kViewMenu = {
    normal("view.folder-inbox", "Inbox", "CmdOrCtrl+1"),
    normal("view.folder-sent", "Sent", "CmdOrCtrl+2"),
    normal("view.folder-drafts", "Drafts", "CmdOrCtrl+3"),
    normal("view.folder-starred", "Starred", "CmdOrCtrl+4"),
    normal("view.folder-all-inboxes", "All Inboxes", "CmdOrCtrl+5"),
    sep(),
    check("view.toggle-streamlined-mode", "Streamlined Mode"),
    check("view.toggle-hide-sidebar-labels", "Hide Sidebar Labels"),
    check("view.toggle-large-inbox-checkboxes", "Large Inbox Checkboxes"),
    sep(),
    normal("tools.toggle-support-recording", "Start Support Recording"),
    normal("tools.take-window-screenshot", "Take Window Screenshot", "Alt+Shift+S"),
};

const std::vector<Entry> kMessageMenu = {
    normal("message.reply", "Reply", "CmdOrCtrl+Shift+R"),
    normal("message.reply-all", "Reply All", "CmdOrCtrl+Alt+Shift+R"),
    normal("message.forward", "Forward", "CmdOrCtrl+Shift+F"),
    sep(),
    normal("message.toggle-star", "Toggle Star"),
    normal("message.archive", "Archive"),
    normal("message.mark-spam", "Mark as Spam"),
    normal("message.delete", "Delete Message"),
};

// These are plain check items, not a radio group, so GTK does not keep them exclusive. The sync
// does so by setting all three marks.
const std::vector<Entry> kAppearanceMenu = {
    check("appearance.set-light", "Light", true),
    check("appearance.set-warm", "Warm"),
    check("appearance.set-dark", "Dark"),
};

const std::vector<Entry> kAccessibilityMenu = {
    check("accessibility.toggle-solvista", "Solvista", false, "Alt+Shift+V"),
    check("accessibility.toggle-screen-reader-mode", "Screen Reader Mode"),
    sep(),
    check("accessibility.toggle-read-messages-plain-text", "Read Messages in Plain Text"),
    check("accessibility.toggle-new-compose-plain-text", "New Messages Start in Plain Text"),
    sep(),
    check("accessibility.toggle-high-contrast", "High Contrast"),
    check("accessibility.toggle-reduce-motion", "Reduce Motion"),
    check("accessibility.toggle-readable-font", "Readable Font"),
    check("accessibility.toggle-text-spacing", "Increase Text Spacing"),
    check("accessibility.toggle-sound-effects", "Sound Effects"),
    sep(),
    check("accessibility.toggle-auto-dark-mode", "Automatic Dark Mode"),
    submenu("Appearance Mode", &kAppearanceMenu),
    sep(),
    check("accessibility.toggle-larger-controls", "Larger Controls"),
    check("accessibility.toggle-stronger-borders", "Stronger Borders"),
    check("accessibility.toggle-reduce-transparency", "Reduce Transparency"),
};

const std::vector<Entry> kWindowMenu = {
    predefined(Role::Minimize), predefined(Role::Maximize), predefined(Role::Fullscreen), sep(),
    predefined(Role::CloseWindow),
};

const std::vector<Entry> kHelpMenu = {
    normal("help.show-keyboard-shortcuts", "Keyboard Shortcuts", "CmdOrCtrl+/"),
    normal("help.open-guide", "Ostrafen Guide"),
};

// ---- building --------------------------------------------------------------

struct Builder {
  AppHandle& app;
  const MenuPackageInfo& package;
  GtkAccelGroup* accel;
  // Makes it possible to clean up after a failure halfway, when many items have no parent yet.
  std::vector<GtkWidget*> held;  // one reference of every entry created
  std::string error;

  // Returns true when there is an error and keeps its text for build_app_menu, so a step can write
  // its check and early return in one line.
  bool fail(const MenuError& e) {
    if (!e) return false;
    error = *e;
    return true;
  }

  // New widgets start with a floating reference. Sinking it gives the builder a real one, so a
  // later parent adds its own and the destructor can release this one in every case.
  GtkWidget* hold(GtkWidget* w) {
    held.push_back(GTK_WIDGET(g_object_ref_sink(w)));
    return w;
  }

  // Adds the shortcut and notes it on the item, where accelerator_now later reads which binding to
  // remove. Text that parses to no shortcut leaves the item without one.
  void bind(GtkWidget* item, const char* text) {
    if (!text) return;
    Accelerator acc = parse_accelerator(text);
    if (!acc) return;
    gtk_widget_add_accelerator(item, "activate", accel, acc.key, acc.mods, GTK_ACCEL_VISIBLE);
    g_object_set_data(G_OBJECT(item), kAccelKeyKey, GUINT_TO_POINTER(acc.key));
    g_object_set_data(G_OBJECT(item), kAccelModsKey, GUINT_TO_POINTER(acc.mods));
  }

  static void on_own_activate(GtkMenuItem* item, gpointer data) {
    auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kMenuItemIdKey));
    if (id) static_cast<AppHandle*>(data)->menu_item_clicked(id);
  }

  GtkWidget* own_item(const Entry& e) {
    if (fail(fault(std::string("item:") + e.id))) return nullptr;
    GtkWidget* w = e.kind == Kind::Check ? gtk_check_menu_item_new_with_label(e.label)
                                         : gtk_menu_item_new_with_label(e.label);
    hold(w);
    // Done before the handler is connected: setting a mark emits "activate", which would otherwise
    // reach the app as a click while the menu is being built.
    if (e.kind == Kind::Check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), e.checked);
    g_object_set_data_full(G_OBJECT(w), kMenuItemIdKey, g_strdup(e.id), g_free);
    gtk_widget_set_sensitive(w, TRUE);
    bind(w, e.accel);
    // The handler gets a bare pointer to the app, so the app has to outlive the menu's items.
    g_signal_connect(w, "activate", G_CALLBACK(on_own_activate), &app);
    gtk_widget_show(w);
    return w;
  }

  // Predefined roles without a counterpart on this desktop give null (and no
  // error): they are left out.
  GtkWidget* predefined_item(Role role, bool* failed) {
    *failed = false;
    if (role == Role::Services || role == Role::Hide || role == Role::HideOthers ||
        role == Role::ShowAll)
      return nullptr;
    if (fail(fault("predefined"))) {
      *failed = true;
      return nullptr;
    }
    struct Spec {
      Role role;
      const char* label;
      guint key;
      GdkModifierType mods;
      bool bound;  // label-only shortcuts keep reaching the web view
      void (*act)(GtkMenuItem*, gpointer);
    };
    // Edit shortcuts are drawn but not bound, so Ctrl+C typed in the page goes to the page itself,
    // while a click on the item runs the editing command. Rows with a null label take their text
    // from the package name.
    static const Spec kSpecs[] = {
        {Role::About, nullptr, 0, GdkModifierType(0), false, &on_about},
        {Role::Quit, nullptr, GDK_KEY_q, GDK_CONTROL_MASK, true,
         [](GtkMenuItem*, gpointer d) { static_cast<AppHandle*>(d)->request_exit(); }},
        {Role::Undo, "Undo", GDK_KEY_z, GDK_CONTROL_MASK, false, &on_edit<Role::Undo>},
        {Role::Redo, "Redo", GDK_KEY_z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK), false,
         &on_edit<Role::Redo>},
        {Role::Cut, "Cut", GDK_KEY_x, GDK_CONTROL_MASK, false, &on_edit<Role::Cut>},
        {Role::Copy, "Copy", GDK_KEY_c, GDK_CONTROL_MASK, false, &on_edit<Role::Copy>},
        {Role::Paste, "Paste", GDK_KEY_v, GDK_CONTROL_MASK, false, &on_edit<Role::Paste>},
        {Role::SelectAll, "Select All", GDK_KEY_a, GDK_CONTROL_MASK, false,
         &on_edit<Role::SelectAll>},
        {Role::Minimize, "Minimize", GDK_KEY_m, GDK_CONTROL_MASK, true,
         [](GtkMenuItem*, gpointer d) {
           if (GtkWindow* w = static_cast<AppHandle*>(d)->main_window()) gtk_window_iconify(w);
         }},
        {Role::Maximize, "Maximize", 0, GdkModifierType(0), false,
         [](GtkMenuItem*, gpointer d) {
           GtkWindow* w = static_cast<AppHandle*>(d)->main_window();
           if (!w) return;
           if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
           else gtk_window_maximize(w);
         }},
        {Role::Fullscreen, "Toggle Full Screen", GDK_KEY_F11, GdkModifierType(0), true,
         [](GtkMenuItem*, gpointer d) {
           GtkWindow* w = static_cast<AppHandle*>(d)->main_window();
           if (!w) return;
           // The GdkWindow is null until the window is realized; that counts as not full screen.
           GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
           if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN))
             gtk_window_unfullscreen(w);
           else
             gtk_window_fullscreen(w);
         }},
        {Role::CloseWindow, "Close Window", GDK_KEY_w, GDK_CONTROL_MASK, true,
         [](GtkMenuItem*, gpointer d) {
           // gtk_window_close acts like the title bar's close button, so a delete-event handler
           // can still refuse it.
           if (GtkWindow* w = static_cast<AppHandle*>(d)->main_window()) gtk_window_close(w);
         }},
    };
    // Every role that passes the early return above needs a row in the table, since the result is
    // used without a null check.
    const Spec* spec = nullptr;
    for (const Spec& s : kSpecs)
      if (s.role == role) spec = &s;
    // With the package name "Ostrafen" this gives "About Ostrafen" and "Quit Ostrafen".
    std::string label = spec->label ? spec->label
                        : role == Role::About ? "About " + package.name
                                              : "Quit " + package.name;
    GtkWidget* w = hold(gtk_menu_item_new_with_label(label.c_str()));
    if (spec->key) {
      // A bound key activates the item from anywhere in the window. The other branch only writes
      // the key into the item's label, which GTK creates as a GtkAccelLabel.
      if (spec->bound)
        gtk_widget_add_accelerator(w, "activate", accel, spec->key, spec->mods, GTK_ACCEL_VISIBLE);
      else
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(w))), spec->key,
                                  spec->mods);
    }
    // The item gets its own copy, freed with it: the builder's reference to the package is good
    // only during the build, while About is chosen much later.
    if (role == Role::About)
      g_object_set_data_full(G_OBJECT(w), "ostrafen-about", new MenuPackageInfo(package),
                             [](gpointer p) { delete static_cast<MenuPackageInfo*>(p); });
    g_signal_connect(w, "activate", G_CALLBACK(spec->act), &app);
    gtk_widget_show(w);
    return w;
  }

  // One About window at a time: choosing About again brings it forward.
  static void on_about(GtkMenuItem* item, gpointer d) {
    constexpr const char* kOpenKey = "ostrafen-about-dialog";
    // The open dialog is noted on the menu item. The note is cleared when the dialog is destroyed,
    // so a pointer found here is still a live window.
    if (auto* open = static_cast<GtkWindow*>(g_object_get_data(G_OBJECT(item), kOpenKey))) {
      gtk_window_present(open);
      return;
    }
    auto* info = static_cast<const MenuPackageInfo*>(g_object_get_data(G_OBJECT(item), "ostrafen-about"));
    if (!info) return;
    GtkWidget* dialog = gtk_about_dialog_new();
    auto* about = GTK_ABOUT_DIALOG(dialog);
    gtk_about_dialog_set_program_name(about, info->name.c_str());
    gtk_about_dialog_set_version(about, info->version.c_str());
    if (info->publisher) {
      const char* authors[] = {info->publisher->c_str(), nullptr};
      gtk_about_dialog_set_authors(about, authors);
    }
    if (info->copyright) gtk_about_dialog_set_copyright(about, info->copyright->c_str());
    // With a main window, the dialog stays above it and goes away with it; without one, it stands
    // alone.
    if (GtkWindow* parent = static_cast<AppHandle*>(d)->main_window()) {
      gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
      gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    }
    g_object_set_data(G_OBJECT(item), kOpenKey, dialog);
    // Connected with the item as its object, so GLib drops the handler if the item dies first and
    // the callback does not write to a dead item.
    g_signal_connect_object(dialog, "destroy",
                            G_CALLBACK(+[](GtkWidget*, gpointer it) {
                              g_object_set_data(G_OBJECT(it), "ostrafen-about-dialog", nullptr);
                            }),
                            item, GConnectFlags(0));
    // Closing the dialog by its button destroys it, which runs the handler above, and the next
    // choice of About builds a new one.
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
  }

  template <Role R>
  static void on_edit(GtkMenuItem*, gpointer d) {
    // Asked for at click time, because the web view may have gone since the menu was built.
    WebKitWebView* view = static_cast<AppHandle*>(d)->web_view();
    if (!view) return;
    // Select All is the fallback of this chain: a new edit role needs a branch of its own, or it
    // would select everything.
    const char* command = R == Role::Undo    ? WEBKIT_EDITING_COMMAND_UNDO
                          : R == Role::Redo  ? WEBKIT_EDITING_COMMAND_REDO
                          : R == Role::Cut   ? WEBKIT_EDITING_COMMAND_CUT
                          : R == Role::Copy  ? WEBKIT_EDITING_COMMAND_COPY
                          : R == Role::Paste ? WEBKIT_EDITING_COMMAND_PASTE
                                             : WEBKIT_EDITING_COMMAND_SELECT_ALL;
    webkit_web_view_execute_editing_command(view, command);
  }

  // Creates the own items of `entries` (nested ones included) in table order.
  bool create_own(const std::vector<Entry>& entries, std::vector<std::pair<const char*, GtkWidget*>>& made) {
    // The list made receives plain pointers, while the builder holds the references. Nested tables
    // are entered on the spot, so walking kAccessibilityMenu also creates the three appearance
    // items.
    for (const Entry& e : entries) {
      if (e.kind == Kind::Normal || e.kind == Kind::Check) {
        GtkWidget* w = own_item(e);
        if (!w) return false;
        made.emplace_back(e.id, w);
      } else if (e.kind == Kind::Submenu) {
        if (!create_own(*e.submenu, made)) return false;
      }
    }
    return true;
  }

  // Creates the remaining entries of one submenu in table order, then the
  // submenu from all of them. Adjacent separators collapse into one, so the
  // roles left out leave no doubled separator behind.
  GtkWidget* make_submenu(const char* title, const std::vector<Entry>& entries,
                          const std::vector<std::pair<const char*, GtkWidget*>>& own,
                          const std::vector<std::pair<const std::vector<Entry>*, GtkWidget*>>& nested,
                          const char* name = nullptr) {
    std::vector<GtkWidget*> children;
    for (const Entry& e : entries) {
      // Stays null when the entry has nothing to show here, and the row is then skipped below.
      GtkWidget* w = nullptr;
      switch (e.kind) {
        case Kind::Normal:
        case Kind::Check:
          for (auto& [id, item] : own)
            if (std::string_view(id) == e.id) w = item;
          break;
        case Kind::Separator:
          if (fail(fault("separator"))) return nullptr;
          w = hold(gtk_separator_menu_item_new());
          gtk_widget_show(w);
          break;
        case Kind::Predefined: {
          bool failed = false;
          // Null alone is no error, as it also stands for a role left out; the flag tells the two
          // apart.
          w = predefined_item(e.role, &failed);
          if (failed) return nullptr;
          break;
        }
        case Kind::Submenu:
          for (auto& [table, item] : nested)
            if (table == e.submenu) w = item;
          break;
      }
      if (!w) continue;
      // In the app menu the Services and Hide groups vanish, leaving three separators in a row
      // between "Check for Updates..." and Quit; the first is kept and the next two are dropped
      // here. A separator at the very top is dropped as well, and the loop below removes those at
      // the end.
      if (GTK_IS_SEPARATOR_MENU_ITEM(w) && (children.empty() || GTK_IS_SEPARATOR_MENU_ITEM(children.back())))
        continue;
      children.push_back(w);
    }
    while (!children.empty() && GTK_IS_SEPARATOR_MENU_ITEM(children.back())) children.pop_back();
    if (fail(fault(std::string("submenu:") + title))) return nullptr;
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* item = hold(gtk_menu_item_new_with_label(title));
    gtk_menu_set_accel_group(GTK_MENU(menu), accel);
    for (GtkWidget* child : children) gtk_menu_shell_append(GTK_MENU_SHELL(menu), child);
    // The title item now owns the menu and the menu its children, so they survive when the builder
    // lets go.
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
    if (name) gtk_widget_set_name(item, name);
    gtk_widget_show(item);
    return item;
  }

  // Widgets placed in a menu live on through their parent's reference. Separators that were
  // collapsed have no parent and are freed here.
  ~Builder() {
    for (GtkWidget* w : held) g_object_unref(w);
  }
};

// Keeps the bar's accel group on whichever window holds the bar.
void follow_toplevel(GtkWidget* bar, GtkWidget*, gpointer) {
  // Runs on "hierarchy-changed", that is, when the bar is put into a window, moved or taken out.
  // The slot is heap memory owned by the group and holds the window that has the group at present,
  // or null.
  auto* group = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(bar), kAccelGroupKey));
  auto** slot = static_cast<gpointer*>(g_object_get_data(G_OBJECT(group), kAccelWindowKey));
  GtkWidget* top = gtk_widget_get_toplevel(bar);
  // gtk_widget_get_toplevel returns the topmost parent even when it is no window, for example the
  // bar itself while it has no parent, so the result is tested.
  gpointer now = GTK_IS_WINDOW(top) && gtk_widget_is_toplevel(top) ? top : nullptr;
  if (now == *slot) return;
  // The slot is registered as a weak pointer: GLib sets it to null when the window dies, so a
  // window found here still exists.
  if (*slot) {
    gtk_window_remove_accel_group(GTK_WINDOW(*slot), group);
    g_object_remove_weak_pointer(G_OBJECT(*slot), slot);
  }
  *slot = now;
  if (now) {
    gtk_window_add_accel_group(GTK_WINDOW(now), group);
    // Must be paired with the removal above when the bar moves on, or the old window's end would
    // clear a slot that already names the new one.
    g_object_add_weak_pointer(G_OBJECT(now), slot);
  }
}

// Searches depth first and returns the first match. Submenus are not container children of their
// item, so they are fetched one by one. Titles, separators and predefined items carry no id and
// cannot be found.
GtkMenuItem* find_in(GtkContainer* shell, std::string_view id) {
  GList* children = gtk_container_get_children(shell);
  GtkMenuItem* found = nullptr;
  for (GList* l = children; l && !found; l = l->next) {
    if (!GTK_IS_MENU_ITEM(l->data)) continue;
    auto* own = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), kMenuItemIdKey));
    if (own && std::string_view(own) == id) {
      found = GTK_MENU_ITEM(l->data);
    } else if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(l->data))) {
      found = find_in(GTK_CONTAINER(sub), id);
    }
  }
  // Frees the list alone; the items belong to their menus, and the returned pointer is borrowed.
  g_list_free(children);
  return found;
}

MenuError enable_now(GtkMenuBar* menu, std::string_view id) {
  GtkMenuItem* item = find_menu_item(menu, id);
  if (!item) return std::nullopt;
  if (auto e = fault("enable:" + std::string(id))) return e;
  gtk_widget_set_sensitive(GTK_WIDGET(item), TRUE);
  return std::nullopt;
}

MenuError check_now(GtkMenuBar* menu, std::string_view id, bool checked) {
  GtkMenuItem* item = find_menu_item(menu, id);
  // An id that belongs to a plain item is ignored just like an unknown one.
  if (!item || !GTK_IS_CHECK_MENU_ITEM(item)) return std::nullopt;
  if (auto e = fault("check:" + std::string(id))) return e;
  // Setting the mark emits "activate"; that must not look like a click.
  gulong blocked = g_signal_handlers_block_matched(item, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                                   (gpointer)&Builder::on_own_activate, nullptr);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked);
  if (blocked)
    g_signal_handlers_unblock_matched(item, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                      (gpointer)&Builder::on_own_activate, nullptr);
  return std::nullopt;
}

MenuError text_now(GtkMenuBar* menu, std::string_view id, std::string_view text) {
  GtkMenuItem* item = find_menu_item(menu, id);
  if (!item) return std::nullopt;
  if (auto e = fault("text:" + std::string(id))) return e;
  // GTK needs a terminated string, which a string_view does not promise.
  gtk_menu_item_set_label(item, std::string(text).c_str());
  return std::nullopt;
}

// Removes the live shortcut of the screenshot item first, then adds the new one; left in place,
// the old keys would still fire. From the table's "Alt+Shift+S", the text "Alt + Shift + X"
// removes the S binding and adds X. No text, or text that cannot be parsed, leaves the item
// without a shortcut.
MenuError accelerator_now(GtkMenuBar* menu, const std::optional<std::string>& text) {
  GtkMenuItem* item = find_menu_item(menu, kScreenshotId);
  if (!item) return std::nullopt;
  if (auto e = fault(std::string("accelerator:") + kScreenshotId)) return e;
  auto* group = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(menu), kAccelGroupKey));
  if (!group) return std::nullopt;
  GObject* obj = G_OBJECT(item);
  // The accel label cannot tell which binding is live; the item remembers it.
  if (guint key = GPOINTER_TO_UINT(g_object_get_data(obj, kAccelKeyKey))) {
    auto mods = GdkModifierType(GPOINTER_TO_UINT(g_object_get_data(obj, kAccelModsKey)));
    gtk_widget_remove_accelerator(GTK_WIDGET(item), group, key, mods);
    // A stored key of 0 means that nothing is bound, so the next call has nothing to remove.
    g_object_set_data(obj, kAccelKeyKey, nullptr);
    g_object_set_data(obj, kAccelModsKey, nullptr);
  }
  if (!text) return std::nullopt;
  Accelerator acc = parse_accelerator(*text);
  if (!acc) return std::nullopt;
  gtk_widget_add_accelerator(GTK_WIDGET(item), "activate", group, acc.key, acc.mods,
                             GTK_ACCEL_VISIBLE);
  g_object_set_data(obj, kAccelKeyKey, GUINT_TO_POINTER(acc.key));
  g_object_set_data(obj, kAccelModsKey, GUINT_TO_POINTER(acc.mods));
  return std::nullopt;
}

}  // namespace

namespace menu_testing {
// An empty function switches the faults off again.
void set_menu_fault_hook(std::function<MenuError(std::string_view)> hook) {
  fault_hook() = std::move(hook);
}
}  // namespace menu_testing

// Returns the bar with a floating reference, which the container it is packed into takes over. On
// failure it returns null and puts the reason into error, if given. The app must outlive the bar;
// the package is needed only during the call.
GtkMenuBar* build_app_menu(AppHandle& app, const MenuPackageInfo& package, std::string* error) {
  // The calling thread becomes the menu's thread. Changes from other threads are queued on the
  // default main context, so this has to be the thread that runs it.
  g_menu_thread.store(g_thread_self());
  GtkAccelGroup* accel = gtk_accel_group_new();
  GtkMenuBar* result = nullptr;
  {
    Builder b{app, package, accel, {}, {}};
    auto build = [&]() -> GtkWidget* {
      using Own = std::vector<std::pair<const char*, GtkWidget*>>;
      using Nested = std::vector<std::pair<const std::vector<Entry>*, GtkWidget*>>;
      Own own;
      // The items with ids come first, then the submenus that pick them up. The Edit and Window
      // tables are missing because they hold only predefined entries and separators, which
      // make_submenu creates itself.
      for (auto* table : {&kAppMenu, &kFileMenu, &kViewMenu, &kMessageMenu, &kAccessibilityMenu})
        if (!b.create_own(*table, own)) return nullptr;
      // Needs the items the loop made through the nested table, and must be ready before the
      // Accessibility submenu that contains it.
      GtkWidget* appearance = b.make_submenu("Appearance Mode", kAppearanceMenu, own, {});
      if (!appearance) return nullptr;
      if (!b.create_own(kHelpMenu, own)) return nullptr;
      GtkWidget* window = b.make_submenu("Window", kWindowMenu, own, {}, "window-menu");
      if (!window) return nullptr;
      GtkWidget* help = b.make_submenu("Help", kHelpMenu, own, {}, "help-menu");
      if (!help) return nullptr;
      GtkWidget* appmenu = b.make_submenu(package.name.c_str(), kAppMenu, own, {});
      if (!appmenu) return nullptr;
      GtkWidget* file = b.make_submenu("File", kFileMenu, own, {});
      if (!file) return nullptr;
      GtkWidget* edit = b.make_submenu("Edit", kEditMenu, own, {});
      if (!edit) return nullptr;
      GtkWidget* view = b.make_submenu("View", kViewMenu, own, {});
      if (!view) return nullptr;
      GtkWidget* message = b.make_submenu("Message", kMessageMenu, own, {});
      if (!message) return nullptr;
      GtkWidget* a11y = b.make_submenu("Accessibility", kAccessibilityMenu, own,
                                       Nested{{&kAppearanceMenu, appearance}});
      if (!a11y) return nullptr;
      if (b.fail(fault("bar"))) return nullptr;
      GtkWidget* bar = b.hold(gtk_menu_bar_new());
      // This list alone sets the order on the bar: Window and Help were built early but come last.
      for (GtkWidget* sub : {appmenu, file, edit, view, message, a11y, window, help})
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), sub);
      return bar;
    };
    GtkWidget* bar = build();
    if (bar) {
      // Keep the bar alive past the builder's references, handed out floating.
      g_object_ref(bar);
      // Two references exist at this point. The builder's destructor drops one, and the floating
      // one is left for the new parent.
      g_object_force_floating(G_OBJECT(bar));
      // The bar owns the group and the group owns the slot, so all three go together. The slot
      // starts out null, which follow_toplevel reads as no window yet.
      g_object_set_data_full(G_OBJECT(bar), kAccelGroupKey, g_object_ref(accel), g_object_unref);
      g_object_set_data_full(G_OBJECT(accel), kAccelWindowKey, g_new0(gpointer, 1), g_free);
      // Connected before the caller packs the bar, so the first packing already puts the shortcuts
      // on the window.
      g_signal_connect(bar, "hierarchy-changed", G_CALLBACK(follow_toplevel), nullptr);
      gtk_widget_show(bar);
      result = GTK_MENU_BAR(bar);
    } else {
      // Detached submenus would otherwise outlive their items.
      for (GtkWidget* w : b.held) gtk_widget_destroy(w);
      if (error) *error = b.error;
    }
  }
  // Drops the reference from creating the group; after a successful build the bar holds its own.
  g_object_unref(accel);
  return result;
}

bool is_ostrafen_menu_action(std::string_view id) {
  static constexpr std::string_view kPrefixes[] = {"app.", "file.", "view.", "message.",
                                                   "accessibility.", "appearance.", "help.",
                                                   "tools."};
  // The dot is part of the prefix, so "file.refresh" matches but "file" and "filename" do not.
  for (std::string_view p : kPrefixes)
    if (id.substr(0, p.size()) == p) return true;
  return false;
}

MenuError emit_menu_action(AppHandle& app, const std::string& id) {
  std::string error;
  // For "file.refresh" the page receives the payload {"action": "file.refresh"}.
  if (app.emit_event("ostrafen:menu-action", nlohmann::json{{"action", id}}, &error))
    return std::nullopt;
  return error;
}

GtkMenuItem* find_menu_item(GtkMenuBar* menu, std::string_view id) {
  // Without a menu nothing is found, so the setters below do nothing and report no error.
  return menu ? find_in(GTK_CONTAINER(menu), id) : nullptr;
}

MenuError set_menu_item_enabled(GtkMenuBar* menu, std::string_view id) {
  // Capturing by reference is sound here: on_menu_thread returns only after the change ran or
  // after making sure that it will not run.
  return on_menu_thread([&] { return enable_now(menu, id); });
}

MenuError set_menu_item_checked(GtkMenuBar* menu, std::string_view id, bool checked) {
  return on_menu_thread([&] { return check_now(menu, id, checked); });
}

MenuError set_menu_item_text(GtkMenuBar* menu, std::string_view id, std::string_view text) {
  return on_menu_thread([&] { return text_now(menu, id, text); });
}

MenuError set_menu_item_accelerator(GtkMenuBar* menu, const std::optional<std::string>& text) {
  return on_menu_thread([&] { return accelerator_now(menu, text); });
}

MenuError sync_desktop_app_menu(AppHandle& app, const DesktopMenuState& s) {
  // The whole sync is one call on the menu's thread, so another thread waits once and not for
  // every item. The first error ends it, and changes made before that stay.
  return on_menu_thread([&]() -> MenuError {
    GtkMenuBar* menu = app.menu_bar();
    if (!menu) return std::string("App menu is not available.");
    static const char* const kEnabled[] = {
        "app.open-settings", "app.open-accessibility-settings", "app.open-appearance-settings",
        "file.new-message", "file.save-draft", "file.send-message", "file.close-composer",
        "file.refresh", "view.folder-inbox", "view.folder-sent", "view.folder-drafts",
        "view.folder-starred", "view.folder-all-inboxes", "message.reply", "message.reply-all",
        "message.forward", "message.toggle-star", "message.archive", "message.mark-spam",
        "message.delete", "help.open-guide"};
    for (const char* id : kEnabled)
      if (auto e = enable_now(menu, id)) return e;
    // The marks are set whatever they were before, so a check item that a click has toggled falls
    // back to the state given here.
    const std::pair<const char*, bool> kChecks[] = {
        {"view.toggle-streamlined-mode", s.streamlinedMode},
        {"view.toggle-hide-sidebar-labels", s.hideSidebarLabels},
        {"view.toggle-large-inbox-checkboxes", s.largeInboxCheckboxes},
        {"accessibility.toggle-solvista", s.solVista},
        {"accessibility.toggle-screen-reader-mode", s.screenReaderMode},
        {"accessibility.toggle-read-messages-plain-text", s.alwaysPreferPlainText},
        {"accessibility.toggle-new-compose-plain-text", s.defaultComposePlainText},
        {"accessibility.toggle-high-contrast", s.highContrast},
        {"accessibility.toggle-reduce-motion", s.reduceMotion},
        {"accessibility.toggle-readable-font", s.readableFont},
        {"accessibility.toggle-text-spacing", s.textSpacing},
        {"accessibility.toggle-sound-effects", s.soundEnabled},
        {"accessibility.toggle-auto-dark-mode", s.autoDarkMode},
        {"accessibility.toggle-larger-controls", s.largerControls},
        {"accessibility.toggle-stronger-borders", s.strongerBorders},
        {"accessibility.toggle-reduce-transparency", s.reduceTransparency},
    };
    for (const auto& [id, on] : kChecks)
      if (auto e = check_now(menu, id, on)) return e;
    // "dark" sets the marks to off, off, on. A mode that matches none of the three clears them
    // all.
    static const char* const kModes[][2] = {{"appearance.set-light", "light"},
                                            {"appearance.set-warm", "warm"},
                                            {"appearance.set-dark", "dark"}};
    for (const auto& m : kModes)
      if (auto e = enable_now(menu, m[0])) return e;
    for (const auto& m : kModes)
      if (auto e = check_now(menu, m[0], s.appearanceMode == m[1])) return e;
    if (auto e = text_now(menu, kScreenshotId, "Take Window Screenshot")) return e;
    // Trimmed first, so a text of spaces counts as no shortcut and takes the same way as a
    // disabled one: the present binding is removed.
    std::string shortcut(trim_unicode_space(s.windowScreenshotShortcut));
    if (s.windowScreenshotShortcutEnabled && !shortcut.empty())
      return accelerator_now(menu, shortcut);
    return accelerator_now(menu, std::nullopt);
  });
}

// Without a menu bar this is no error, unlike in sync_desktop_app_menu: the recording has no need
// of the menu. The label is changed first, and the item is enabled only if that worked.
MenuError update_support_recording_menu_item(AppHandle& app, bool recording) {
  return on_menu_thread([&]() -> MenuError {
    GtkMenuBar* menu = app.menu_bar();
    if (!menu) return std::nullopt;
    if (auto e = text_now(menu, kRecordingId,
                          recording ? "Stop Support Recording" : "Start Support Recording"))
      return e;
    return enable_now(menu, kRecordingId);
  });
}

}  // namespace ostrafen
