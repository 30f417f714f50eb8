// The conversion of captured 32-bit RGB images to the encoder's I420
// (BT.709, limited range, chroma averaged over each 2 x 2 block), and the
// GStreamer element that does it. The general converter runs several passes
// per line and was the largest cost of a recording after the encoder.
#pragma once

#include <cstdint>
#include <optional>

#include <gst/video/video.h>

namespace recorder {

// Byte offsets of red, green and blue inside one 4-byte pixel.
struct PackedRgbLayout {
  int red = 0, green = 0, blue = 0;
};

// The layout of a 32-bit RGB format, nothing for any other format.
std::optional<PackedRgbLayout> packedRgbLayout(GstVideoFormat format);

struct I420Planes {
  std::uint8_t* y;
  int yStride;
  std::uint8_t* u;
  int uStride;
  std::uint8_t* v;
  int vStride;
};

// Converts width x height pixels; odd sides take the last column or row
// alone for their chroma.
void convertRgbToI420(const std::uint8_t* rgb, int rgbStride, int width, int height, PackedRgbLayout layout,
                      const I420Planes& out);

// The same, one pixel at a time: what the vector path must equal.
void convertRgbToI420Portable(const std::uint8_t* rgb, int rgbStride, int width, int height,
                              PackedRgbLayout layout, const I420Planes& out);

// Registers "ostrafenrgbtoi420" with GStreamer (once; after gst_init).
void registerRgbToI420Element();

inline constexpr const char* kRgbToI420Element = "ostrafenrgbtoi420";

}  // namespace recorder
