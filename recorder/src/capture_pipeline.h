// What is captured and how: the X11 window look-up, the output size rule and
// the GStreamer pipeline that writes the MPEG-4 file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <gst/gst.h>

namespace recorder {

struct OutputSize {
  long width = 0;
  long height = 0;
  bool operator==(const OutputSize&) const = default;
};

// The size rule: contentWidth/contentHeight in points at pointPixelScale
// pixels per point; a content side of 0 falls back to twice the window
// frame's side. The result is at least 64 and at most 1280 x 720 pixels,
// keeping the aspect ratio.
OutputSize computeOutputSize(double contentWidth, double contentHeight, double pointPixelScale,
                             double frameWidth, double frameHeight);

// H.264 in 4:2:0 needs even sides: each side rounded down to even.
OutputSize roundDownToEven(OutputSize size);

// The size the recording of a window of this many pixels gets.
OutputSize recordingSizeForWindow(long pixelWidth, long pixelHeight);

// True when an X11 display can be opened (the desktop session the recorder needs).
bool x11DisplayOpens();

struct WindowGeometry {
  long width = 0;
  long height = 0;
};
struct WindowMissing {};
struct DisplayUnavailable {};
using WindowLookUp = std::variant<WindowGeometry, WindowMissing, DisplayUnavailable>;

// Makes Xlib safe for the several threads that use it; must come before any
// other Xlib call of the process.
void initXlibThreads();

// Xlib's default handler ends the process on any X error, such as the
// recorded window closing under the capture. This one records the error and
// lets the caller see the failed request instead. Install once, early.
void installNonFatalXErrorHandler();

// Finds the window with this X11 id, mapped or not.
WindowLookUp lookUpWindow(std::uint32_t windowID);

// The H.264 encoder in use: "x264enc" when installed, else "openh264enc".
std::string chooseVideoEncoder();

// The pipeline description for recording windowID at size into descriptor fd.
// The file sink is named "sink".
std::string describePipeline(std::uint32_t windowID, OutputSize size, int fd, const std::string& videoEncoder);

void ensureGstInitialized();

struct BuiltPipeline {
  GstElement* pipeline = nullptr;  // owned by the caller
  GstElement* fileSink = nullptr;  // borrowed from pipeline
};

// Builds the (not yet started) pipeline, or gives the framework's error text.
std::variant<BuiltPipeline, std::string> buildRecordingStream(std::uint32_t windowID, OutputSize size, int fd);

}  // namespace recorder
