// The page's notifications in the real program: its Notification object and
// the web view's own permission request answer from the notification
// plugin, and a notification reaches the desktop's notification service (a
// stand-in on a private session bus that records what it is asked to show).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "shell_session.h"

using nlohmann::json;
using ostrafen::testing::ShellSession;

namespace {

// A session bus of the test's own.
class PrivateBus {
 public:
  // Starts dbus-daemon and reads the address it prints into a pipe. If fork or exec fails, the
  // pipe closes without a byte, the address stays empty and the result is false.
  bool start() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      // A process group of its own keeps a terminal interrupt of the test from reaching the daemon
      // directly; the destructor ends it.
      setpgid(0, 0);
      // The copy is the one pipe descriptor that survives exec, and its number goes into the
      // argument: descriptor 5 gives --print-address=5.
      int out = dup(fds[1]);  // without close-on-exec
      std::string arg = "--print-address=" + std::to_string(out);
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", arg.c_str(),
             static_cast<char*>(nullptr));
      // Reached only when exec fails. _exit skips the exit handlers and stream buffers that the
      // child has copied from the test process.
      _exit(127);
    }
    // While the parent held this end open, the read below would never see the end of the pipe and
    // would hang after a failed exec.
    close(fds[1]);
    // Read byte by byte up to the line feed, so the loop need not wait for the daemon to close its
    // end.
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(fds[0]);
    return !address_.empty();
  }
  ~PrivateBus() {
    // pid_ is -1 before start() and after a failed fork; passing that to kill would signal every
    // process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waits until the daemon has ended, and collects it so that no zombie stays behind.
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// Owns org.freedesktop.Notifications on the bus and records each Notify.
class NotificationServer {
 public:
  struct Shown {
    std::string app, summary, body;
  };

  // Connects and serves in a thread of its own, so calls are answered while the test thread is
  // blocked on the shell. It returns once the outcome is known: true means the name is already
  // owned, so a shell started afterwards finds the service. The local mutex and condition serve
  // only this handshake; mutex_ guards the records.
  bool start(const std::string& address) {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false, ok = false;
    thread_ = std::thread([&, address] {
      GMainContext* ctx = g_main_context_new();
      // GDBus delivers method calls to the context that is the thread's default when the object is
      // registered. Without this push they would go to the global context, which this thread's
      // loop does not run.
      g_main_context_push_thread_default(ctx);
      loop_ = g_main_loop_new(ctx, FALSE);
      // The message bus flag makes GDBus say Hello to the daemon and obtain a unique name, which
      // the bus demands before other calls.
      GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      bool owned = conn && register_on(conn);
      {
        std::lock_guard<std::mutex> lock(m);
        ready = true;
        ok = owned;
        cv.notify_one();  // under the lock: start() and its locals may be gone after
      }
      if (owned) g_main_loop_run(loop_);
      if (conn) g_object_unref(conn);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(ctx);
      g_main_context_unref(ctx);
    });
    std::unique_lock<std::mutex> lock(m);
    // The predicate covers a notify that comes before this wait begins.
    cv.wait(lock, [&] { return ready; });
    return ok;
  }

  ~NotificationServer() {
    if (thread_.joinable()) {
      g_main_loop_quit(loop_);
      thread_.join();
    }
  }

  // Returns a copy made under the lock, as the server thread may add a record at any moment.
  std::vector<Shown> shown() {
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_;
  }

 private:
  // GDBus checks the arguments of incoming calls against this description and refuses a mismatch
  // itself. The format string in on_call therefore has to follow the Notify arguments given here:
  // s, u, s, s, s, as, a{sv}, i.
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/>"
      "<arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/></method>"
      "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
      "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
      "</interface></node>";

  // Runs in the server thread. Each branch answers the call exactly once, because returning a
  // value also gives up the invocation.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* call,
                      gpointer data) {
    auto* self = static_cast<NotificationServer*>(data);
    std::string name = method;
    if (name == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      // The & strings point into params and are not to be freed; push_back copies them into the
      // record. The null pointers skip actions, hints and timeout.
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                    nullptr, nullptr, nullptr);
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->shown_.push_back({app, summary, body});
      // The id is the number of records so far, so the first notification gets 1 and none gets 0.
      // A call that replaces an earlier notification is recorded and numbered like a new one.
      g_dbus_method_invocation_return_value(
          call, g_variant_new("(u)", static_cast<guint32>(self->shown_.size())));
    } else if (name == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(
          call, g_variant_new("(ssss)", "stand-in", "test", "1", "1.2"));
    } else {
      // Of the described methods only CloseNotification is left, and it has no results, so null
      // stands for the empty tuple.
      g_dbus_method_invocation_return_value(call, nullptr);
    }
  }

  // Registers the object before asking for the name, so whoever finds the name owned can already
  // call the object.
  bool register_on(GDBusConnection* conn) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    guint id = g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications",
                                                 info->interfaces[0], &vtable, this, nullptr,
                                                 nullptr);
    // The registration keeps its own reference to the interface description.
    g_dbus_node_info_unref(info);
    if (id == 0) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return false;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result == 1;  // primary owner
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  // Guards shown_, which the server thread fills and the test thread reads.
  std::mutex mutex_;
  std::vector<Shown> shown_;
};

TEST(PageNotifications, PermissionAndShowComeFromTheNotificationPlugin) {
  // Bus, server and shell are destroyed in reverse order, so the shell goes first and the bus
  // outlives both of its users.
  PrivateBus bus;
  ASSERT_TRUE(bus.start());
  NotificationServer server;
  ASSERT_TRUE(server.start(bus.address()));
  ShellSession shell;
  // Has to come before start(), so that the shell is launched with the private bus and not the
  // desktop's own.
  shell.set_env("DBUS_SESSION_BUS_ADDRESS", bus.address());
  std::string error;
  ASSERT_TRUE(shell.start(&error)) << error;

  // The page's own object, then the web view's: an iframe of the same page
  // keeps the engine's Notification, whose request the shell answers.
  json got = shell.run_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const out = { before: Notification.permission };
      out.plugin = await window.__HOSTKIT_INTERNALS__.invoke('plugin:notification|permission_state');
      out.requested = await Notification.requestPermission();
      const frame = document.createElement('iframe');
      const loaded = new Promise((resolve) => { frame.onload = resolve; });
      frame.src = 'index.html';
      document.body.appendChild(frame);
      await loaded;
      // The engine asks only on a user's gesture: a button the test clicks.
      const ask = document.createElement('button');
      ask.id = 'ask-notifications';
      ask.textContent = 'Ask';
      window.__webView = new Promise((resolve) => {
        ask.onclick = () => frame.contentWindow.Notification.requestPermission().then(resolve, resolve);
      });
      document.body.appendChild(ask);
      const n = new Notification('New mail', { body: 'From Ada Lovelace' });
      out.shown = await new Promise((resolve) => {
        n.onshow = () => resolve('show');
        n.onerror = () => resolve('error');
      });
      return out;
    })().then(done, (e) => done('failed: ' + e));
  )JS");
  // "before" is read ahead of any request, so the page must see the permission as granted without
  // asking.
  EXPECT_EQ(got, json({{"before", "granted"}, {"plugin", "granted"}, {"requested", "granted"}, {"shown", "show"}}))
      << got.dump() << "\n" << shell.driver_output();
  // The click comes from the driver because a click made by script is no user gesture. The promise
  // was left on window so that the next script can wait for its result.
  ASSERT_TRUE(shell.driver().click("#ask-notifications").ok());
  json asked = shell.run_async("const done = arguments[0]; window.__webView.then(done, (e) => done(String(e)));");
  EXPECT_EQ(asked, json("granted")) << shell.driver_output();

  auto shown = server.shown();
  // Asking for permission, in the page or in the iframe, must not show anything, so the one record
  // is the page's mail notification.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].app, "Ostrafen");
  EXPECT_EQ(shown[0].summary, "New mail");
  EXPECT_EQ(shown[0].body, "From Ada Lovelace");
  shell.stop();
}

}  // namespace
