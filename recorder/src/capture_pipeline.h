// What is captured and how: the X11 window look-up, the output size rule and
// the GStreamer pipeline that writes the MPEG-4 file.
#pragma once

#include <chrono>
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

// The sound the recording carries: the monitor of the sound server's default
// output, that is what the application and the system play (never the
// microphone).
struct SoundServerMonitor {
  std::string server;  // the server's address, as its client library gives it
  std::string source;  // the monitor source of the default output
};

// Asks the desktop's sound server (PulseAudio, or PipeWire's PulseAudio
// service) for the monitor of its default output. Never starts a server;
// nothing when none answers within `limit`.
std::optional<SoundServerMonitor> findDefaultOutputMonitor(std::chrono::milliseconds limit);

// The "started" line's detail when no sound server answered and the
// recording's sound track is silent.
inline constexpr const char* kNoSoundServerDetail =
    "No sound server is running, so this recording has no sound.";

// The H.264 encoder in use: "x264enc" when installed, else "openh264enc".
std::string chooseVideoEncoder();

// The pipeline description for recording windowID at size into descriptor
// fd, with the sound server's monitor (the element "sound", its server and
// source set after parsing) or silence. The window's frames come from the
// element "capture", the live silence under the sound from "silence".
std::string describePipeline(std::uint32_t windowID, OutputSize size, int fd, const std::string& videoEncoder,
                             bool withSoundServer);

void ensureGstInitialized();

// The elements below are borrowed from the pipeline, which keeps them alive.
struct BuiltPipeline {
  GstElement* pipeline = nullptr;  // owned by the caller
  GstElement* capture = nullptr;   // the window's frames leave it
  GstElement* silence = nullptr;   // the sound track's own source: it runs from the start
  GstElement* sound = nullptr;     // the sound server's monitor, when there is a server
};

// Builds the (not yet started) pipeline, or gives the framework's error text.
// Without a sound server the sound track is silence.
std::variant<BuiltPipeline, std::string> buildRecordingStream(std::uint32_t windowID, OutputSize size, int fd,
                                                              const std::optional<SoundServerMonitor>& sound);

}  // namespace recorder
