#include "capture_pipeline.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <X11/Xlib.h>

namespace recorder {

namespace {
constexpr double kSmallestSide = 64;
constexpr double kLargestWidth = 1280;
constexpr double kLargestHeight = 720;
constexpr double kFallbackPixelsPerPoint = 2;
}  // namespace

OutputSize computeOutputSize(double contentWidth, double contentHeight, double pointPixelScale,
                             double frameWidth, double frameHeight) {
  const double scale = pointPixelScale <= 1 ? 1 : pointPixelScale;
  const double pixelWidth =
      std::ceil(contentWidth > 0 ? scale * contentWidth : kFallbackPixelsPerPoint * frameWidth);
  const double pixelHeight =
      std::ceil(contentHeight > 0 ? scale * contentHeight : kFallbackPixelsPerPoint * frameHeight);
  const double boundedWidth = pixelWidth <= kSmallestSide ? kSmallestSide : pixelWidth;
  const double boundedHeight = pixelHeight <= kSmallestSide ? kSmallestSide : pixelHeight;
  const double factor = std::min({1.0, kLargestWidth / boundedWidth, kLargestHeight / boundedHeight});
  auto side = [&](double bounded) {
    long v = static_cast<long>(std::floor(bounded * factor));
    return v < kSmallestSide ? static_cast<long>(kSmallestSide) : v;
  };
  return {side(boundedWidth), side(boundedHeight)};
}

OutputSize roundDownToEven(OutputSize size) { return {size.width & ~1L, size.height & ~1L}; }

OutputSize recordingSizeForWindow(long pixelWidth, long pixelHeight) {
  // X11 sizes are already pixels: scale 1.
  return roundDownToEven(computeOutputSize(static_cast<double>(pixelWidth), static_cast<double>(pixelHeight), 1,
                                           static_cast<double>(pixelWidth), static_cast<double>(pixelHeight)));
}

bool x11DisplayOpens() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XCloseDisplay(display);
  return true;
}

namespace {

// The last X error and the connection it came on.
std::mutex gXErrorMutex;
Display* gXErrorDisplay = nullptr;
int gXErrorCode = 0;

int recordXError(Display* display, XErrorEvent* event) {
  std::lock_guard lock(gXErrorMutex);
  gXErrorDisplay = display;
  gXErrorCode = event->error_code;
  return 0;
}

int takeXError(Display* display) {
  std::lock_guard lock(gXErrorMutex);
  if (gXErrorDisplay != display) return 0;
  gXErrorDisplay = nullptr;
  return gXErrorCode;
}

}  // namespace

void initXlibThreads() { XInitThreads(); }

void installNonFatalXErrorHandler() { XSetErrorHandler(recordXError); }

WindowLookUp lookUpWindow(std::uint32_t windowID) {
  // A missing window is an X error: it must not end the process.
  static std::once_flag once;
  std::call_once(once, installNonFatalXErrorHandler);
  Display* display = XOpenDisplay(nullptr);
  if (!display) return DisplayUnavailable{};
  XWindowAttributes attributes{};
  Status ok = XGetWindowAttributes(display, static_cast<Window>(windowID), &attributes);
  XSync(display, False);
  const int error = takeXError(display);
  XCloseDisplay(display);
  // InputOnly windows have no pixels to capture.
  if (!ok || error != 0 || attributes.c_class == InputOnly) return WindowMissing{};
  return WindowGeometry{attributes.width, attributes.height};
}

void ensureGstInitialized() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

std::string chooseVideoEncoder() {
  ensureGstInitialized();
  if (GstElementFactory* factory = gst_element_factory_find("x264enc")) {
    gst_object_unref(factory);
    return "x264enc";
  }
  return "openh264enc";
}

std::string describePipeline(std::uint32_t windowID, OutputSize size, int fd, const std::string& videoEncoder) {
  const std::string encoder = videoEncoder == "x264enc"
                                  ? "x264enc tune=zerolatency speed-preset=veryfast key-int-max=30"
                                  : "openh264enc bitrate=2000000";
  // Every value below is a number formatted here: nothing from outside is
  // parsed as pipeline syntax. videorate keeps the file at a steady 15 fps
  // when a busy machine delivers frames late.
  return "ximagesrc xid=" + std::to_string(windowID) +
         " use-damage=false show-pointer=true"
         " ! videorate ! video/x-raw,framerate=15/1 ! videoconvert ! videoscale"
         " ! video/x-raw,format=I420,width=" +
         std::to_string(size.width) + ",height=" + std::to_string(size.height) +
         ",pixel-aspect-ratio=1/1 ! " + encoder +
         " ! h264parse ! queue ! mp4mux name=mux ! fdsink name=sink fd=" + std::to_string(fd) +
         "  audiotestsrc wave=silence is-live=true ! audio/x-raw,rate=48000,channels=2"
         " ! audioconvert ! voaacenc ! aacparse ! queue ! mux.";
}

std::variant<BuiltPipeline, std::string> buildRecordingStream(std::uint32_t windowID, OutputSize size, int fd) {
  ensureGstInitialized();
  const std::string description = describePipeline(windowID, size, fd, chooseVideoEncoder());
  GError* error = nullptr;
  GstElement* pipeline =
      gst_parse_launch_full(description.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &error);
  if (!pipeline || error) {
    std::string message = error ? error->message : "Could not build the capture pipeline.";
    if (error) g_error_free(error);
    if (pipeline) gst_object_unref(pipeline);
    return message;
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  if (!sink) {
    gst_object_unref(pipeline);
    return std::string("Could not build the capture pipeline.");
  }
  gst_object_unref(sink);  // the pipeline keeps it alive
  return BuiltPipeline{pipeline, sink};
}

}  // namespace recorder
