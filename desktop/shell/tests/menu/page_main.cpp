// The page tests run the program on an X server of their own, so key presses
// and focus cannot collide with other tests on the shared display.
#include <gtest/gtest.h>

#include "private_display.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  menu_test::PrivateDisplay display;
  if (!display.start()) {
    fprintf(stderr, "cannot start Xvfb for the menu page tests\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
