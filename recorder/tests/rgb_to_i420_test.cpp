// The captured image's conversion to I420: exact against the one-pixel path,
// right against the BT.709 definition, and as an element between real
// GStreamer elements.

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include "capture_pipeline.h"
#include "rgb_to_i420.h"

using recorder::I420Planes;
using recorder::PackedRgbLayout;

namespace {

// Fills the output planes before a conversion; a byte that still holds it afterwards counts as not
// written.
constexpr std::uint8_t kUntouched = 0xa5;

// An I420 image whose rows are wider than the picture, the spare bytes
// marked, so that a write past a side shows.
struct PaddedI420 {
  // Chroma sides round up, so an odd last column or row still gets a sample: a 5 x 3 picture has
  // rows of 12 luma bytes, and two chroma rows of 8 bytes of which 3 are picture.
  PaddedI420(int width, int height)
      : yStride(width + 7), cStride((width + 1) / 2 + 5), chromaRows((height + 1) / 2),
        y(static_cast<size_t>(yStride) * height, kUntouched),
        u(static_cast<size_t>(cStride) * chromaRows + 8, kUntouched),
        v(static_cast<size_t>(cStride) * chromaRows + 8, kUntouched) {}
  // The pointers borrow from the vectors, so they hold only while this object lives and its
  // vectors are not resized.
  I420Planes planes() { return {y.data(), yStride, u.data(), cStride, v.data(), cStride}; }
  // Declared before the vectors because members initialise in declaration order and the vector
  // sizes are computed from these.
  int yStride, cStride, chromaRows;
  std::vector<std::uint8_t> y, u, v;
};

struct Rgb {
  int r, g, b;
};

// Y, Cb, Cr from the definition: Kr 0.2126, Kb 0.0722, luma 16-235, chroma 16-240.
std::array<double, 3> bt709(Rgb c) {
  // The divisors are 2 * (1 - Kb) and 2 * (1 - Kr), which bring both colour differences into -0.5
  // to 0.5. Pure red has y = 0.2126, giving Y 62.6, Cb 102.3 and Cr 128 + 224 * 0.5 = 240, the top
  // of the range.
  const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return {16 + 219 * y, 128 + 224 * (b - y) / 1.8556, 128 + 224 * (r - y) / 1.5748};
}

// Writes three of the pixel's four bytes and leaves the fourth as the caller filled it. Channels
// must be within 0 to 255, since the casts keep only the low eight bits.
void put(std::uint8_t* pixel, PackedRgbLayout l, Rgb c) {
  pixel[l.red] = static_cast<std::uint8_t>(c.r);
  pixel[l.green] = static_cast<std::uint8_t>(c.g);
  pixel[l.blue] = static_cast<std::uint8_t>(c.b);
}

// Built once on first use. The four formats put red at byte 2, 0, 1 and 3 in turn, and the spare
// or alpha byte both first and last, so a fixed channel order cannot pass. Each format listed must
// have a packed layout, as the result is dereferenced unchecked.
const std::vector<std::pair<GstVideoFormat, PackedRgbLayout>>& layouts() {
  static const std::vector<std::pair<GstVideoFormat, PackedRgbLayout>> all = [] {
    std::vector<std::pair<GstVideoFormat, PackedRgbLayout>> v;
    for (GstVideoFormat f : {GST_VIDEO_FORMAT_BGRx, GST_VIDEO_FORMAT_RGBA, GST_VIDEO_FORMAT_xRGB,
                             GST_VIDEO_FORMAT_ABGR})
      v.emplace_back(f, *recorder::packedRgbLayout(f));
    return v;
  }();
  return all;
}

TEST(RgbToI420, VectorPathEqualsThePortableOneAndWritesNothingPastTheSides) {
  // A fixed seed gives the same pixels on every run, so a mismatch can be reproduced.
  std::mt19937 random(7);
  // Widths just below, at and just above 16, with odd and even sides, leave different remainders
  // of columns and rows to finish.
  const std::vector<std::pair<int, int>> sizes = {{1, 1},  {2, 2},  {3, 3},  {15, 4},   {16, 2},
                                                  {17, 5}, {33, 7}, {64, 3}, {1280, 4}, {1279, 3}};
  for (const auto& [format, layout] : layouts()) {
    for (const auto& [width, height] : sizes) {
      SCOPED_TRACE(testing::Message() << gst_video_format_to_string(format) << " " << width << "x" << height);
      // Twelve spare bytes end each source row, so code that steps by 4 * width instead of the
      // stride reads the wrong pixels from the second row on.
      const int stride = 4 * width + 12;
      std::vector<std::uint8_t> rgb(static_cast<size_t>(stride) * height);
      // The fourth byte of each pixel and the row padding become random too, so a path that let
      // them into its result would differ from one that did not.
      for (auto& byte : rgb) byte = static_cast<std::uint8_t>(random());
      PaddedI420 fast(width, height), portable(width, height);
      recorder::convertRgbToI420(rgb.data(), stride, width, height, layout, fast.planes());
      recorder::convertRgbToI420Portable(rgb.data(), stride, width, height, layout, portable.planes());
      EXPECT_EQ(fast.y, portable.y);
      EXPECT_EQ(fast.u, portable.u);
      EXPECT_EQ(fast.v, portable.v);
      // Equality alone would pass if both paths wrote the same bytes past a side, so the padding
      // is also checked against the marker. One image is enough, as the two were just compared
      // whole.
      for (int row = 0; row < height; ++row)
        for (int x = width; x < fast.yStride; ++x) ASSERT_EQ(fast.y[row * fast.yStride + x], kUntouched);
      for (int row = 0; row < fast.chromaRows; ++row)
        for (int x = (width + 1) / 2; x < fast.cStride; ++x) {
          ASSERT_EQ(fast.u[row * fast.cStride + x], kUntouched);
          ASSERT_EQ(fast.v[row * fast.cStride + x], kUntouched);
        }
    }
  }
}

TEST(RgbToI420, ColoursAreBt709InLimitedRange) {
  const std::vector<Rgb> colours = {{0, 0, 0},      {255, 255, 255}, {128, 128, 128}, {255, 0, 0},
                                    {0, 255, 0},    {0, 0, 255},     {208, 48, 48},   {48, 160, 48},
                                    {48, 80, 208},  {255, 255, 0},   {1, 254, 127}};
  const int width = 19, height = 5;  // vector columns, a scalar tail, an odd last column and row
  for (const auto& [format, layout] : layouts()) {
    for (const Rgb& c : colours) {
      SCOPED_TRACE(testing::Message() << gst_video_format_to_string(format) << " rgb(" << c.r << "," << c.g << ","
                                      << c.b << ")");
      // The filler stays in each pixel's fourth byte, where it would shift the result if it were
      // taken for a colour.
      std::vector<std::uint8_t> rgb(4 * width * height, 0x77);
      for (int i = 0; i < width * height; ++i) put(&rgb[4 * i], layout, c);
      PaddedI420 out(width, height);
      recorder::convertRgbToI420(rgb.data(), 4 * width, width, height, layout, out.planes());
      // With one colour everywhere, the mean over any chroma block is that colour, so one expected
      // triple serves the whole picture. The tolerance of 1 covers rounding to whole bytes, such
      // as 62.6 stored as 63.
      const auto expected = bt709(c);
      for (int row = 0; row < height; ++row)
        for (int x = 0; x < width; ++x) ASSERT_NEAR(out.y[row * out.yStride + x], expected[0], 1.0) << x;
      for (int row = 0; row < out.chromaRows; ++row)
        for (int x = 0; x < (width + 1) / 2; ++x) {
          ASSERT_NEAR(out.u[row * out.cStride + x], expected[1], 1.0) << x;
          ASSERT_NEAR(out.v[row * out.cStride + x], expected[2], 1.0) << x;
        }
    }
  }
}

TEST(RgbToI420, ChromaIsTheMeanOfEachBlockAndAnOddSideKeepsItsOwnColour) {
  // Two 2 x 2 blocks, then a last column alone, over three rows: the last
  // row pairs with nothing.
  const Rgb white{255, 255, 255}, red{255, 0, 0}, blue{0, 0, 255};
  const int width = 5, height = 3;
  const Rgb picture[height][width] = {{red, blue, white, white, red},
                                      {blue, red, white, white, red},
                                      {white, white, blue, blue, red}};
  const PackedRgbLayout layout = *recorder::packedRgbLayout(GST_VIDEO_FORMAT_BGRx);
  std::vector<std::uint8_t> rgb(4 * width * height);
  for (int row = 0; row < height; ++row)
    for (int x = 0; x < width; ++x) put(&rgb[4 * (row * width + x)], layout, picture[row][x]);
  PaddedI420 out(width, height);
  recorder::convertRgbToI420(rgb.data(), 4 * width, width, height, layout, out.planes());
  struct Expect {
    int row, column;
    Rgb mean;
  };
  // The first block holds two red and two blue pixels, so red and blue average 510 / 4 = 127.5,
  // taken as 128. Averaging before or after the conversion gives the same chroma because the
  // definition is linear. Column 2 covers picture column 4 alone, and row 1 covers picture row 2
  // alone.
  for (const Expect& e : {Expect{0, 0, {128, 0, 128}}, Expect{0, 1, white}, Expect{0, 2, red},
                          Expect{1, 0, white}, Expect{1, 1, blue}, Expect{1, 2, red}}) {
    SCOPED_TRACE(testing::Message() << "chroma " << e.row << "," << e.column);
    const auto expected = bt709(e.mean);
    EXPECT_NEAR(out.u[e.row * out.cStride + e.column], expected[1], 1.0);
    EXPECT_NEAR(out.v[e.row * out.cStride + e.column], expected[2], 1.0);
  }
}

// Pushes one frame in `format` through `middle` and returns the sample the
// sink got.
GstSample* throughPipeline(const std::string& format, int width, int height, const std::string& middle,
                           const std::vector<std::uint8_t>& frame) {
  const std::string description = "appsrc name=in caps=video/x-raw,format=" + format +
                                  ",width=" + std::to_string(width) + ",height=" + std::to_string(height) +
                                  ",framerate=15/1 format=time ! " + middle + " ! appsink name=out sync=false";
  // The parser can set an error and still return a pipeline, so the two are handled separately.
  // The check is an EXPECT because ASSERT macros return void and cannot be used in a function that
  // returns a value.
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  if (error) g_error_free(error);
  if (!pipeline) return nullptr;
  // Each lookup returns a reference of its own, released at the end beside the pipeline's.
  GstElement* in = gst_bin_get_by_name(GST_BIN(pipeline), "in");
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  // The buffer copies the frame, and pushing it hands the buffer over to appsrc, so it is not
  // unreferenced here.
  GstBuffer* buffer = gst_buffer_new_memdup(frame.data(), frame.size());
  GST_BUFFER_PTS(buffer) = 0;
  GST_BUFFER_DURATION(buffer) = GST_SECOND / 15;
  gst_app_src_push_buffer(GST_APP_SRC(in), buffer);
  // Ending the stream makes elements give out what they still hold, and lets the pull below return
  // null early if no frame arrives.
  gst_app_src_end_of_stream(GST_APP_SRC(in));
  GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 30 * GST_SECOND);
  // The pipeline must be stopped before its last reference goes. The sample keeps its own buffer
  // and caps alive, so it outlives the pipeline and the caller must unreference it.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(in);
  gst_object_unref(out);
  gst_object_unref(pipeline);
  return sample;
}

TEST(RgbToI420Element, GivesBt709I420ThatConvertsBackToTheColour) {
  recorder::ensureGstInitialized();
  const Rgb colour{208, 48, 48};
  // Both sides are odd, so the frame also carries an unpaired last column and row through the
  // elements.
  const int width = 33, height = 17;
  struct Case {
    const char* format;
    const char* middle;
    int tolerance = 3;  // of a colour converted back to RGB
  };
  // RGB16 is what a 16-bit display gives: the pipeline's videoconvert in
  // front turns it into a format the element takes.
  const std::vector<Case> cases = {
      {"BGRx", "ostrafenrgbtoi420"},
      {"xRGB", "ostrafenrgbtoi420"},
      {"RGBA", "ostrafenrgbtoi420 ! videoconvert ! video/x-raw,format=RGBx"},
      {"BGRx", "videoconvert ! ostrafenrgbtoi420 ! videoconvert ! video/x-raw,format=RGBx"},
      // 5 bits of red widen to 8 by repeating their top bits: 208 comes back as 214.
      {"RGB16", "videoconvert ! ostrafenrgbtoi420 ! videoconvert ! video/x-raw,format=RGBx", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.format << " through " << c.middle);
    GstVideoInfo info;
    // Works out the strides and size that GStreamer expects for these caps. RGB16 rows are padded
    // to a multiple of four bytes: 33 pixels take 66 bytes and the stride is 68, so pixels are
    // placed by stride, not by width.
    gst_video_info_set_format(&info, gst_video_format_from_string(c.format), width, height);
    std::vector<std::uint8_t> frame(GST_VIDEO_INFO_SIZE(&info));
    for (int row = 0; row < height; ++row)
      for (int x = 0; x < width; ++x) {
        std::uint8_t* pixel =
            &frame[row * GST_VIDEO_INFO_PLANE_STRIDE(&info, 0) + x * GST_VIDEO_INFO_COMP_PSTRIDE(&info, 0)];
        if (auto layout = recorder::packedRgbLayout(GST_VIDEO_INFO_FORMAT(&info))) {
          put(pixel, *layout, colour);
        } else {  // RGB16: 5-6-5 bits, little-endian
          // Each channel keeps its top bits: (208, 48, 48) becomes 26, 12 and 6, packed as 0xd186
          // and stored as 0x86, then 0xd1.
          const auto packed =
              static_cast<std::uint16_t>(((colour.r >> 3) << 11) | ((colour.g >> 2) << 5) | (colour.b >> 3));
          pixel[0] = static_cast<std::uint8_t>(packed & 0xff);
          pixel[1] = static_cast<std::uint8_t>(packed >> 8);
        }
      }
    GstSample* sample = throughPipeline(c.format, width, height, c.middle, frame);
    ASSERT_NE(sample, nullptr);
    GstVideoInfo got;
    ASSERT_TRUE(gst_video_info_from_caps(&got, gst_sample_get_caps(sample)));
    EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&got), width);
    EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&got), height);
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(gst_sample_get_buffer(sample), &map, GST_MAP_READ));
    // Start of the middle row in the first plane. The pixel read from it, column 16 of row 8, lies
    // away from the unpaired edges.
    const std::uint8_t* centre = map.data + GST_VIDEO_INFO_PLANE_OFFSET(&got, 0) +
                                 (height / 2) * GST_VIDEO_INFO_PLANE_STRIDE(&got, 0);
    // Cases that end in the element deliver its I420 straight to the sink, where the luma should
    // be about 86.4; the others were converted back to RGBx and are compared by channel.
    if (GST_VIDEO_INFO_FORMAT(&got) == GST_VIDEO_FORMAT_I420) {
      // The string is newly allocated and must be freed. It shows that the caps announce the
      // BT.709 colours that later elements rely on to convert back.
      gchar* colorimetry = gst_video_colorimetry_to_string(&GST_VIDEO_INFO_COLORIMETRY(&got));
      EXPECT_STREQ(colorimetry, "bt709");
      g_free(colorimetry);
      EXPECT_NEAR(centre[width / 2], bt709(colour)[0], 1.0);
    } else {
      ASSERT_EQ(GST_VIDEO_INFO_FORMAT(&got), GST_VIDEO_FORMAT_RGBx);
      const std::uint8_t* pixel = centre + 4 * (width / 2);
      EXPECT_NEAR(pixel[0], colour.r, c.tolerance);
      EXPECT_NEAR(pixel[1], colour.g, c.tolerance);
      EXPECT_NEAR(pixel[2], colour.b, c.tolerance);
    }
    // The mapped pointers end here, so the pixel checks come before it, and the unmap comes before
    // the sample gives up its buffer.
    gst_buffer_unmap(gst_sample_get_buffer(sample), &map);
    gst_sample_unref(sample);
  }
}

}  // namespace
