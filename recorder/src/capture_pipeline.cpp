#include "capture_pipeline.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <X11/Xlib.h>
#include <pulse/pulseaudio.h>

#include "rgb_to_i420.h"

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
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    registerRgbToI420Element();
  });
}

std::string chooseVideoEncoder() {
  ensureGstInitialized();
  if (GstElementFactory* factory = gst_element_factory_find("x264enc")) {
    gst_object_unref(factory);
    return "x264enc";
  }
  return "openh264enc";
}

namespace {

// One blocking conversation with the sound server on a private main loop,
// bounded by a deadline.
class SoundServerQuery {
 public:
  explicit SoundServerQuery(std::chrono::milliseconds limit)
      : deadline_(std::chrono::steady_clock::now() + limit), loop_(pa_mainloop_new()) {
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "Ostrafen support recording");
  }
  ~SoundServerQuery() {
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_mainloop_free(loop_);
  }

  bool connect() {
    // A desktop without a running server stays without one: no autospawn.
    if (!context_ || pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    return runUntil([&] {
      pa_context_state_t state = pa_context_get_state(context_);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    }) && pa_context_get_state(context_) == PA_CONTEXT_READY;
  }

  std::optional<std::string> defaultSink() {
    Answer answer;
    pa_operation* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* data) {
          auto* a = static_cast<Answer*>(data);
          if (info && info->default_sink_name && *info->default_sink_name) a->text = info->default_sink_name;
          a->done = true;
        },
        &answer);
    return finish(op, answer);
  }

  std::optional<std::string> monitorOf(const std::string& sinkName) {
    Answer answer;
    pa_operation* op = pa_context_get_sink_info_by_name(
        context_, sinkName.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
          auto* a = static_cast<Answer*>(data);
          if (eol != 0) a->done = true;
          else if (info && info->monitor_source_name && *info->monitor_source_name) a->text = info->monitor_source_name;
        },
        &answer);
    return finish(op, answer);
  }

  std::string server() const {
    const char* name = pa_context_get_server(context_);
    return name ? name : "";
  }

 private:
  template <typename Done>
  bool runUntil(Done done) {
    while (!done()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(loop_) < 0 ||
          pa_mainloop_dispatch(loop_) < 0)
        return false;
    }
    return true;
  }

  // What one query's callback found, and whether it has answered.
  struct Answer {
    std::optional<std::string> text;
    bool done = false;
  };

  std::optional<std::string> finish(pa_operation* op, const Answer& answer) {
    if (!op) return std::nullopt;
    runUntil([&] { return answer.done || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); });
    if (!answer.done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return answer.done ? answer.text : std::nullopt;
  }

  std::chrono::steady_clock::time_point deadline_;
  pa_mainloop* loop_;
  pa_context* context_ = nullptr;
};

}  // namespace

std::optional<SoundServerMonitor> findDefaultOutputMonitor(std::chrono::milliseconds limit) {
  SoundServerQuery query(limit);
  if (!query.connect()) return std::nullopt;
  auto sink = query.defaultSink();
  if (!sink) return std::nullopt;
  auto monitor = query.monitorOf(*sink);
  if (!monitor) return std::nullopt;
  return SoundServerMonitor{query.server(), *monitor};
}

std::string describePipeline(std::uint32_t windowID, OutputSize size, int fd, const std::string& videoEncoder,
                             bool withSoundServer) {
  // Tuned for screen content and a cool machine: the fastest presets, one
  // encoder thread, a key frame every 3 s.
  const std::string encoder = videoEncoder == "x264enc"
                                  ? "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=45 threads=1"
                                  : "openh264enc complexity=low bitrate=2000000 gop-size=45";
  // Audio in 40 ms packets, the mixer's too: a quarter of the wake-ups of
  // the default. A sound server's first packets can take up to two seconds
  // (an idle output renders ahead in big blocks): the sound is mixed onto
  // live silence, so the sound track runs from the start whatever the server
  // does, and the mixer waits 3 s for packets that come late, which the
  // source keeps.
  const std::string audio = "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=2";
  const std::string silence =
      "audiotestsrc name=silence wave=silence is-live=true samplesperbuffer=1920 ! " + audio;
  const std::string sound =
      withSoundServer ? silence + " ! mix.  pulsesrc name=sound provide-clock=false latency-time=40000"
                                  " buffer-time=3000000 ! " + audio +
                            " ! mix.  audiomixer name=mix latency=3000000000 output-buffer-duration=40000000"
                            " ! " + audio
                      : silence;
  // Every value below is a number formatted here: nothing from outside is
  // parsed as pipeline syntax (the sound server's names are set as
  // properties). videorate keeps the file at a steady 15 fps when a busy
  // machine delivers frames late, and shows the first frame from the
  // recording's start; audiorate starts the sound there too, with silence up
  // to a first packet that a busy machine delivers late. videorate follows
  // the conversion: it keeps the last frame for repeats, which made it copy
  // each captured image whole (their memory is not shared); a converted
  // frame is shared. The captured image goes to I420 in one pass of our own;
  // videoconvert only acts for a display that is not 32-bit RGB. The video
  // queue holds the frames while the sound track starts.
  return "ximagesrc name=capture xid=" + std::to_string(windowID) +
         " use-damage=false show-pointer=true ! video/x-raw,framerate=15/1"
         " ! videoconvert ! " + std::string(kRgbToI420Element) + " ! videoscale ! videorate"
         " ! video/x-raw,format=I420,width=" +
         std::to_string(size.width) + ",height=" + std::to_string(size.height) +
         ",framerate=15/1,pixel-aspect-ratio=1/1 ! " + encoder +
         " ! h264parse ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=10000000000"
         " ! mp4mux name=mux ! fdsink name=sink fd=" +
         std::to_string(fd) + "  " + sound + " ! audiorate ! audioconvert ! voaacenc ! aacparse ! queue ! mux.";
}

std::variant<BuiltPipeline, std::string> buildRecordingStream(std::uint32_t windowID, OutputSize size, int fd,
                                                              const std::optional<SoundServerMonitor>& sound) {
  ensureGstInitialized();
  const std::string description =
      describePipeline(windowID, size, fd, chooseVideoEncoder(), sound.has_value());
  GError* error = nullptr;
  GstElement* pipeline =
      gst_parse_launch_full(description.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &error);
  if (!pipeline || error) {
    std::string message = error ? error->message : "Could not build the capture pipeline.";
    if (error) g_error_free(error);
    if (pipeline) gst_object_unref(pipeline);
    return message;
  }
  // The pipeline keeps its elements alive: the references taken here go.
  auto borrow = [&](const char* name) {
    GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), name);
    if (element) gst_object_unref(element);
    return element;
  };
  BuiltPipeline built{pipeline, borrow("capture"), borrow("silence"), sound ? borrow("sound") : nullptr};
  if (!built.capture || !built.silence || (sound && !built.sound)) {
    gst_object_unref(pipeline);
    return std::string("Could not build the capture pipeline.");
  }
  if (sound) {
    // The server found above, named: the element must not look for (or
    // start) another one.
    g_object_set(built.sound, "server", sound->server.c_str(), "device", sound->source.c_str(), "client-name",
                 "Ostrafen support recording", nullptr);
  }
  return built;
}

}  // namespace recorder
