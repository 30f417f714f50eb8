// Runs the tests on an X server of their own (windows of tests running beside
// them on a shared display would cover the pixels a screenshot reads), and
// opens it once for GTK; listing the tests needs no display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdio>

#include "private_display.h"
#include "recording_support.h"

namespace ostrafen::testing {
bool g_have_display = false;
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // As in the program: a recorder that has gone fails the write instead.
  signal(SIGPIPE, SIG_IGN);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  menu_test::PrivateDisplay display;
  if (!display.start()) {
    std::fprintf(stderr, "cannot start Xvfb for the recording tests\n");
    return 1;
  }
  ostrafen::testing::g_have_display = gtk_init_check(&argc, &argv);
  return RUN_ALL_TESTS();
}
