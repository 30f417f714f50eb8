// Opens the display once (the screenshot and menu checks need GTK) before
// running the tests; listing the tests needs no display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include "recording_support.h"

namespace ostrafen::testing {
bool g_have_display = false;
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // As in the program: a recorder that has gone fails the write instead.
  signal(SIGPIPE, SIG_IGN);
  if (!::testing::GTEST_FLAG(list_tests)) ostrafen::testing::g_have_display = gtk_init_check(&argc, &argv);
  return RUN_ALL_TESTS();
}
