// Every menu test runs against a real GTK display of its own.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>

#include "private_display.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  menu_test::PrivateDisplay display;
  if (!display.start()) {
    fprintf(stderr, "cannot start Xvfb for the menu tests\n");
    return 1;
  }
  setenv("NO_AT_BRIDGE", "1", 1);
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "gtk_init failed on %s\n", getenv("DISPLAY"));
    return 1;
  }
  return RUN_ALL_TESTS();
}
