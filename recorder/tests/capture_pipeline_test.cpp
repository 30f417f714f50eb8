#include <gtest/gtest.h>

#include "capture_pipeline.h"

using recorder::OutputSize;

namespace {

TEST(OutputSizeRule, BoundsScalesAndFallsBack) {
  struct Case {
    double contentWidth, contentHeight, scale, frameWidth, frameHeight;
    OutputSize expected;
  };
  const std::vector<Case> cases = {
      {1440, 900, 2, 1440, 900, {1152, 720}},
      {800, 600, 2, 800, 600, {960, 720}},
      {300, 200, 1, 300, 200, {300, 200}},
      {30, 20, 2, 30, 20, {64, 64}},
      {1000, 10, 2, 1000, 10, {1280, 64}},  // 2000 x 20 bounded to 2000 x 64, factor 0.64, 40 raised to 64
      {0, 0, 1, 700, 500, {1008, 720}},     // no content rectangle: twice the frame, scale not applied
      {0, 0, 3, 700, 500, {1008, 720}},
      {300, 200, 0.5, 300, 200, {300, 200}},  // a scale of 1 or less counts as 1
      {300, 200, 0, 300, 200, {300, 200}},
      {500, 571, 2, 500, 571, {630, 719}},  // 1142 * (720 / 1142) is just below 720
      {1280, 720, 1, 1280, 720, {1280, 720}},
      {64, 64, 1, 64, 64, {64, 64}},
      {100.2, 50.1, 1, 100, 50, {101, 64}},  // pixel sides are rounded up first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.contentWidth << "x" << c.contentHeight << " at " << c.scale);
    const OutputSize got = recorder::computeOutputSize(c.contentWidth, c.contentHeight, c.scale, c.frameWidth,
                                                       c.frameHeight);
    EXPECT_EQ(got.width, c.expected.width);
    EXPECT_EQ(got.height, c.expected.height);
  }
}

TEST(OutputSizeRule, WindowSizesBecomeEvenForTheEncoder) {
  struct Case {
    long width, height;
    OutputSize expected;
  };
  const std::vector<Case> cases = {
      {1200, 950, {908, 720}},  // 909 x 720 before rounding: the encoder refuses odd sides
      {1000, 1142, {630, 718}},
      {333, 251, {332, 250}},
      {1920, 1080, {1280, 720}},
      {1, 1, {64, 64}},
      {65, 65, {64, 64}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const OutputSize got = recorder::recordingSizeForWindow(c.width, c.height);
    EXPECT_EQ(got.width, c.expected.width);
    EXPECT_EQ(got.height, c.expected.height);
  }
}

}  // namespace
