// Screenshots of a real window: folder rules, the PNG's size and pixels,
// and files that are never overwritten.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>

#include "recording_support.h"
#include "support_recording/window_screenshot.h"

namespace ostrafen::testing {
namespace {

using nlohmann::json;

// Takes screenshots of a real GTK window painted plain red, so that both the size and the colour
// of the PNG can be foretold. SetUp shows the window and waits until it has been drawn, since a
// capture before that could miss the red. shoot() then runs the command with a fixed home folder
// and clock, which fix the default folder and the file name.
class WindowScreenshot : public RecordingTest {
 protected:
  void SetUp() override {
    RecordingTest::SetUp();
    ASSERT_TRUE(g_have_display) << "needs an X display: run under xvfb-run";
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 320, 240);
    GtkWidget* area = gtk_drawing_area_new();
    // The plus turns the lambda into a plain function pointer, which G_CALLBACK can cast; it
    // captures nothing, so the flag comes in as user data.
    g_signal_connect(area, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer drawn) -> gboolean {
                       cairo_set_source_rgb(cr, 1, 0, 0);
                       cairo_paint(cr);
                       *static_cast<bool*>(drawn) = true;
                       return TRUE;
                     }),
                     &drawn_);
    gtk_container_add(GTK_CONTAINER(window_), area);
    gtk_widget_show_all(window_);
    ASSERT_TRUE(wait_until([&] { return drawn_; }));
    // Drawing requests may still be queued; this returns once the X server has handled them.
    gdk_display_sync(gdk_display_get_default());
  }
  void TearDown() override {
    // Still null if SetUp failed before creating the window, as TearDown runs even then.
    if (window_) gtk_widget_destroy(window_);
    RecordingTest::TearDown();
  }

  CommandResult shoot(const std::optional<std::string>& dir, std::uint64_t clock) {
    ScreenshotOptions o;
    std::string home = home_;
    o.home_dir = [home] { return std::optional<std::string>(home); };
    o.clock_ms = [clock] { return clock; };
    return take_window_screenshot(GTK_WINDOW(window_), dir, o);
  }

  GtkWidget* window_ = nullptr;
  bool drawn_ = false;
};

TEST_F(WindowScreenshot, WritesThePngIntoTheChosenFolder) {
  struct Case {
    std::optional<std::string> argument;
    std::string directory;  // as answered
  };
  // An absent, empty or blank folder means Downloads in the home folder. Others are trimmed and
  // created if needed, and a trailing slash stays in the answer without being doubled in the path.
  const Case cases[] = {
      {std::nullopt, home_ + "/Downloads"},
      {"", home_ + "/Downloads"},
      {" \t\u00a0 ", home_ + "/Downloads"},
      {"  " + home_ + "/new/shots  ", home_ + "/new/shots"},
      {home_ + "/trailing/", home_ + "/trailing/"},
  };
  std::uint64_t clock = 1700000000100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument.value_or("(absent)"));
    // Three cases share one folder, and an existing file is not overwritten, so each needs its own
    // name.
    ++clock;
    const std::string name = "Ostrafen-screenshot-" + std::to_string(clock) + ".png";
    auto r = shoot(c.argument, clock);
    ASSERT_TRUE(r.ok) << r.error;
    const std::string path = c.directory + (c.directory.back() == '/' ? "" : "/") + name;
    EXPECT_EQ(json(r.value), json({{"directory", c.directory}, {"fileName", name}, {"path", path}}));

    GError* error = nullptr;
    GdkPixbuf* png = gdk_pixbuf_new_from_file(path.c_str(), &error);
    ASSERT_NE(png, nullptr) << (error ? error->message : "");
    GdkWindow* native = gtk_widget_get_window(window_);
    // Compared with the real window, as 320 by 240 is only the size asked for.
    EXPECT_EQ(gdk_pixbuf_get_width(png), gdk_window_get_width(native));
    EXPECT_EQ(gdk_pixbuf_get_height(png), gdk_window_get_height(native));
    // Finds the centre pixel: at 320 by 240 with three channels, that is row 120 and 480 bytes
    // into it. Rows are stepped by rowstride because they may be padded.
    const guchar* px = gdk_pixbuf_get_pixels(png) + gdk_pixbuf_get_rowstride(png) * (gdk_pixbuf_get_height(png) / 2) +
                       gdk_pixbuf_get_n_channels(png) * (gdk_pixbuf_get_width(png) / 2);
    EXPECT_EQ((std::vector<int>{px[0], px[1], px[2]}), (std::vector<int>{255, 0, 0}));
    g_object_unref(png);
  }
}

TEST_F(WindowScreenshot, Failures) {
  { std::ofstream(home_ + "/file") << "x"; }
  auto r = shoot(home_ + "/file", 1);
  EXPECT_EQ(r.error, "Could not create screenshot folder " + home_ + "/file: File exists (os error 17)");

  // Something already at the path, a link above all, is never written through.
  ASSERT_EQ(make_folders(home_ + "/Downloads"), 0);
  const std::string target = home_ + "/keep.txt";
  { std::ofstream(target) << "keep"; }
  // The link sits at exactly the name that clock 2 produces, so writing through it would change
  // keep.txt.
  ASSERT_EQ(symlink(target.c_str(), (home_ + "/Downloads/Ostrafen-screenshot-2.png").c_str()), 0);
  r = shoot(std::nullopt, 2);
  EXPECT_EQ(r.error, "Could not capture the Ostrafen window.");
  EXPECT_EQ(read_file(target), "keep");

  ScreenshotOptions no_home;
  no_home.home_dir = [] { return std::optional<std::string>(); };
  r = take_window_screenshot(GTK_WINDOW(window_), std::nullopt, no_home);
  EXPECT_EQ(r.error, "Could not find the Downloads folder: unknown path");

  GtkWidget* hidden = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // This window was never shown, so GTK has not created a native window for it.
  r = take_window_screenshot(GTK_WINDOW(hidden), home_ + "/shots", {});
  EXPECT_EQ(r.error, "The window has no native window handle.");
  gtk_widget_destroy(hidden);
}

}  // namespace
}  // namespace ostrafen::testing
