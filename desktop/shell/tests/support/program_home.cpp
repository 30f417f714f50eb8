// Linked into every test program of the shell: the program runs with a
// private home. HOME moves to a fresh folder, and the XDG folders follow it,
// before any library reads them (GLib keeps the folders it read first), so
// GTK, web-view and GStreamer state never lands in the home the program was
// started with. The folder is removed when the program ends.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct ProgramHome {
  std::string root;
  pid_t owner = getpid();

  ProgramHome() {
    char tmpl[] = "/tmp/ostrafen-test-home-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();  // a test must never fall back to the real home
    root = tmpl;
    setenv("HOME", root.c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
      unsetenv(v);
  }
  ~ProgramHome() {
    // A forked child that ends normally leaves its parent's folder alone.
    if (getpid() != owner) return;
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

const ProgramHome program_home;

}  // namespace
