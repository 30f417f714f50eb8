#include "recording_session.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture_pipeline.h"

namespace recorder {

namespace {

RecorderFailure own(SupportRecordingError error) { return RecorderFailure{std::move(error)}; }
RecorderFailure framework(std::string description) { return RecorderFailure{std::move(description)}; }

// X11 asks no permission to capture a window; the check stays so a platform
// that does ask has its place.
bool screenCaptureAccessGranted() { return true; }

constexpr const char* kWakeBusWatcher = "ostrafen-recorder-wake";

// A local sound server answers within milliseconds; one that does not is
// treated as absent rather than holding up the start.
constexpr std::chrono::milliseconds kSoundServerWait{1000};

}  // namespace

OstrafenScreenRecorder::OstrafenScreenRecorder(std::uint32_t windowID, std::string outputPath, std::string fileName,
                                               Limits limits)
    : windowID_(windowID), outputPath_(std::move(outputPath)), fileName_(std::move(fileName)), limits_(limits) {}

OstrafenScreenRecorder::~OstrafenScreenRecorder() {
  if (busThread_.joinable()) {
    gst_bus_post(bus_, gst_message_new_application(nullptr, gst_structure_new_empty(kWakeBusWatcher)));
    busThread_.join();
  }
  if (pipeline_) {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
  if (bus_) gst_object_unref(bus_);
  if (outputFd_ >= 0) ::close(outputFd_);
}

SupportRecordingEvent OstrafenScreenRecorder::eventWithStatus(std::string status) const {
  return SupportRecordingEvent{std::move(status), outputPath_, fileName_, std::nullopt};
}

std::optional<RecorderFailure> OstrafenScreenRecorder::start() {
  if (!screenCaptureAccessGranted()) return own(SupportRecordingError::screenCapturePermissionDenied());

  auto window = lookUpWindow(windowID_);
  if (std::holds_alternative<DisplayUnavailable>(window)) return own(SupportRecordingError::recorderNotReady());
  if (std::holds_alternative<WindowMissing>(window)) return own(SupportRecordingError::windowNotFound(windowID_));
  const auto geometry = std::get<WindowGeometry>(window);

  // Create the file here, exclusively and without following a link: a file or
  // link planted at the path after the entry's checks is refused, never
  // overwritten or followed.
  outputFd_ = ::open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (outputFd_ < 0) {
    const int error = errno;
    if (error == EEXIST) return own(SupportRecordingError::outputAlreadyExists(outputPath_));
    return framework(outputPath_ + ": " + std::strerror(error));
  }

  // The sound of the application and the system; without a sound server,
  // silence, and the "started" line says so.
  const auto sound = findDefaultOutputMonitor(kSoundServerWait);
  if (!sound) startedDetail_ = kNoSoundServerDetail;
  auto built = buildRecordingStream(windowID_, recordingSizeForWindow(geometry.width, geometry.height), outputFd_,
                                    sound);
  if (auto* error = std::get_if<std::string>(&built)) {
    removeUnwrittenOutputFile();
    return framework(*error);
  }
  pipeline_ = std::get<BuiltPipeline>(built).pipeline;
  GstElement* capture = std::get<BuiltPipeline>(built).capture;

  // "started": the first frame of the window is captured for the file. Its
  // way into the file takes a frame more (the rate keeper holds one), and
  // the muxer writes its first bytes once the sound track has begun too.
  GstPad* frames = gst_element_get_static_pad(capture, "src");
  gst_pad_add_probe(frames, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    &OstrafenScreenRecorder::onFirstRecordedFrame, this, nullptr);
  gst_object_unref(frames);

  bus_ = gst_element_get_bus(pipeline_);
  busThread_ = std::thread([this] { watchBus(); });

  // A failed state change is not final here: the element that failed posts
  // its error on the bus, and the failure handler ends the wait below with it.
  gst_element_set_state(pipeline_, GST_STATE_PLAYING);

  if (!startedSemaphore_.waitFor(limits_.startWait)) {
    return own(SupportRecordingError::startTimedOut());
  }
  {
    std::lock_guard lock(errorMutex_);
    if (lastError_) {
      if (!didStartRecording_) removeUnwrittenOutputFile();
      return framework(*lastError_);
    }
  }
  if (!didStartRecording_) return own(SupportRecordingError::startTimedOut());
  return std::nullopt;
}

std::optional<RecorderFailure> OstrafenScreenRecorder::stop() {
  if (!pipeline_) return own(SupportRecordingError::recorderNotReady());

  // End of stream goes to every source; the muxer then writes its index and
  // the bus reports the end once the file sink has everything.
  gst_element_send_event(pipeline_, gst_event_new_eos());

  if (!finishedSemaphore_.waitFor(limits_.stopWait)) {
    return own(SupportRecordingError::stopTimedOut());
  }
  std::lock_guard lock(errorMutex_);
  if (lastError_) return framework(*lastError_);
  return std::nullopt;
}

GstPadProbeReturn OstrafenScreenRecorder::onFirstRecordedFrame(GstPad*, GstPadProbeInfo*, gpointer self) {
  static_cast<OstrafenScreenRecorder*>(self)->onStartedRecording();
  return GST_PAD_PROBE_REMOVE;
}

void OstrafenScreenRecorder::onStartedRecording() {
  if (didStartRecording_.exchange(true)) return;
  SupportRecordingEvent started = eventWithStatus("started");
  started.detail = startedDetail_;
  emitEvent(started);
  startedSemaphore_.signal();
}

void OstrafenScreenRecorder::onFinishedRecording() {
  didEmitTerminalEvent_ = true;
  emitEvent(eventWithStatus("finished"));
  finishedSemaphore_.signal();
}

void OstrafenScreenRecorder::handleFailure(const std::string& description) {
  {
    std::lock_guard lock(errorMutex_);
    if (lastError_) return;  // the first failure wins
    lastError_ = description;
  }
  // The entry may have written its own terminal line already.
  if (claimTerminalEvent()) {
    SupportRecordingEvent event = eventWithStatus("error");
    event.detail = description;
    emitEvent(event);
  }
  startedSemaphore_.signal();
  finishedSemaphore_.signal();
}

void OstrafenScreenRecorder::watchBus() {
  for (;;) {
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus_, GST_CLOCK_TIME_NONE,
        static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS | GST_MESSAGE_APPLICATION));
    if (!message) continue;
    const GstMessageType type = GST_MESSAGE_TYPE(message);
    if (type == GST_MESSAGE_APPLICATION) {
      const GstStructure* s = gst_message_get_structure(message);
      const bool wake = s && gst_structure_has_name(s, kWakeBusWatcher);
      gst_message_unref(message);
      if (wake) return;
      continue;
    }
    if (type == GST_MESSAGE_ERROR) {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      handleFailure(error && error->message ? error->message : "The capture failed.");
      if (error) g_error_free(error);
      gst_message_unref(message);
      continue;
    }
    gst_message_unref(message);  // end of stream
    bool failed;
    {
      std::lock_guard lock(errorMutex_);
      failed = lastError_.has_value();
    }
    // After a failure the file is broken and "error" has been written: no
    // "finished" may follow it.
    if (failed) continue;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    const int fd = outputFd_;
    outputFd_ = -1;
    // The file must be on disk before the caller is told it is finished.
    int error = ::fsync(fd) == 0 ? 0 : errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
      handleFailure(outputPath_ + ": " + std::strerror(error));
      continue;
    }
    onFinishedRecording();
  }
}

void OstrafenScreenRecorder::removeUnwrittenOutputFile() {
  // The file was created by this recorder before anything could be written;
  // a start that fails before the first byte leaves no empty file behind.
  if (outputFd_ < 0) return;
  struct stat byFd{}, byPath{};
  if (::fstat(outputFd_, &byFd) == 0 && byFd.st_size == 0 && ::lstat(outputPath_.c_str(), &byPath) == 0 &&
      byFd.st_dev == byPath.st_dev && byFd.st_ino == byPath.st_ino) {
    ::unlink(outputPath_.c_str());
  }
}

}  // namespace recorder
