/*
 * Checks what the program starts with: the SQL migrations, the values in the application context
 * and the window icons. The migrations run in order against an in-memory SQLite database, each of
 * them twice. The icons are made from images drawn here, so their sizes are known exactly. None of
 * the tests starts the shell.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "app_context.h"
#include "shell_app.h"
#include "sql_migrations.h"

using namespace ostrafen;

TEST(Startup, WorkTimerMigrationsCreateTheirTables) {
  const auto& list = work_timer_migrations();
  // Stops the test on any other count, as the loop below uses the same index for list and
  // expected.
  ASSERT_EQ(list.size(), 3u);
  struct Expect {
    int version;
    const char* description;
    std::size_t bytes;
    const char* table;
  };
  const Expect expected[] = {{1, "create_work_items_table", 314, "work_items"},
                             {2, "create_work_sessions_table", 441, "work_sessions"},
                             {3, "create_app_state_table", 117, "app_state"}};
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].version, expected[i].version);
    EXPECT_EQ(list[i].description, expected[i].description);
    // The length catches edits that SQLite would accept without complaint, such as an added space.
    EXPECT_EQ(list[i].sql.size(), expected[i].bytes) << list[i].description;
    EXPECT_EQ(list[i].sql.back(), ')');
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, list[i].sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "");
    // err stays null on success, and sqlite3_free accepts null.
    sqlite3_free(err);
    // Applying again changes nothing.
    EXPECT_EQ(sqlite3_exec(db, list[i].sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    std::string q = std::string("SELECT count(*) FROM sqlite_master WHERE name='") +
                    expected[i].table + "'";
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr), SQLITE_OK);
    // count(*) yields one row even when nothing matches, so a missing table shows as 0 in the next
    // check and not as a missing row.
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1) << expected[i].table;
    sqlite3_finalize(st);
  }
  // Deleting a work item deletes its sessions.
  const char* rows =
      "PRAGMA foreign_keys=ON;"
      "INSERT INTO work_items(name) VALUES('a');"
      "INSERT INTO work_sessions(work_item_id,start_time,end_time,duration)"
      " VALUES(1,'s','e',5);"
      "DELETE FROM work_items;";
  EXPECT_EQ(sqlite3_exec(db, rows, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM work_sessions", -1, &st, nullptr);
  sqlite3_step(st);
  EXPECT_EQ(sqlite3_column_int(st, 0), 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST(Startup, ContextDescribesTheMainWindow) {
  AppContext c = inner(nullptr);
  EXPECT_EQ(c.identifier, "com.ostrafen.desktop");
  ASSERT_EQ(c.windows.size(), 1u);
  EXPECT_EQ(c.main_window().label, "main");
  EXPECT_EQ(c.main_window().url, "index.html");
  EXPECT_EQ(c.main_window().width, 1200);
  EXPECT_EQ(c.main_window().height, 950);
  EXPECT_EQ(c.version(), "0.1.3");
  EXPECT_EQ(c.plugins["sql"]["preload"],
            nlohmann::json::array({"sqlite:work_timer.db", "sqlite:image_data.db"}));
  EXPECT_TRUE(c.security.content_security_policy.empty());
}

namespace {

// Draws a plain image and returns it as PNG bytes. The alpha channel requested here is what the
// icon test later expects to find in each scaled icon.
std::string png_of_size(int width, int height) {
  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  // A new pixbuf holds undefined pixels. The colour is given as RGBA, so the final ff makes it
  // opaque.
  gdk_pixbuf_fill(image, 0x3366ccff);
  gchar* data = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(image, &data, &size, "png", nullptr, nullptr));
  // Built with the explicit size, as PNG data contains zero bytes; the copy lets the GLib buffer
  // be freed.
  std::string bytes(data, size);
  g_free(data);
  g_object_unref(image);
  return bytes;
}

}  // namespace

// The window gets the sizes a desktop shows, never the embedded image whole
// (1024 px: its pixels all go to the X server when the window maps).
TEST(Startup, WindowIconsAreTheSizesADesktopShows) {
  struct Case {
    const char* name;
    std::string png;
    std::vector<std::pair<int, int>> sizes;
  };
  // The longer side takes the listed size and the other follows in proportion: 40x20 gives 16x8
  // and 32x16. The next size, 48, would enlarge the image, so its own 40x20 ends the list. An
  // image of exactly 32x32 appears once, not twice.
  const Case cases[] = {
      {"large square", png_of_size(1024, 1024),
       {{16, 16}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}}},
      {"small and wide", png_of_size(40, 20), {{16, 8}, {32, 16}, {40, 20}}},
      {"exactly a size", png_of_size(32, 32), {{16, 16}, {32, 32}}},
      {"not an image", std::string("not a png"), {}},
  };
  for (const Case& c : cases) {
    // The caller owns the returned icons, so each is released in the loop. Bytes that are no image
    // must give an empty list.
    std::vector<GdkPixbuf*> icons = window_icons_from_png(c.png);
    std::vector<std::pair<int, int>> sizes;
    for (GdkPixbuf* icon : icons) {
      sizes.emplace_back(gdk_pixbuf_get_width(icon), gdk_pixbuf_get_height(icon));
      EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon)) << c.name;
      g_object_unref(icon);
    }
    EXPECT_EQ(sizes, c.sizes) << c.name;
  }
}
