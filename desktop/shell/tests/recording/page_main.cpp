// The page tests run the program on an X server of their own: its window is
// then the only one, whatever other tests show beside them.
#include <gtest/gtest.h>

#include <cstdio>

#include "private_display.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  menu_test::PrivateDisplay display;
  if (!display.start()) {
    std::fprintf(stderr, "cannot start Xvfb for the recording page tests\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
