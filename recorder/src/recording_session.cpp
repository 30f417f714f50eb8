#include "recording_session.h"

#include <algorithm>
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

// The shortest file a stop leaves: long beside a frame (67 ms) and an AAC
// packet (21 ms).
constexpr GstClockTime kShortestRecording = 500 * GST_MSECOND;

// Live sources deliver every 40 or 67 ms; one silent this long has stalled,
// and the stop ends the file with what it has.
constexpr std::chrono::seconds kSourceStallWait{5};

// The last buffer a probe sees, for a single buffer or a list.
GstBuffer* lastBuffer(GstPadProbeInfo* info) {
  if (!(GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST)) return GST_PAD_PROBE_INFO_BUFFER(info);
  GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
  const guint length = gst_buffer_list_length(list);
  return length ? gst_buffer_list_get(list, length - 1) : nullptr;
}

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
  const auto& elements = std::get<BuiltPipeline>(built);
  pipeline_ = elements.pipeline;
  capture_ = elements.capture;
  soundSources_ = {elements.silence};
  if (elements.sound) soundSources_.push_back(elements.sound);

  // "started": the first frame of the window is captured for the file. The
  // stop follows how far the picture and the sound (its silence, which is
  // always on time) have got.
  const auto buffers = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);
  GstPad* frames = gst_element_get_static_pad(capture_, "src");
  gst_pad_add_probe(frames, buffers, &OstrafenScreenRecorder::onRecordedFrame, this, nullptr);
  gst_object_unref(frames);
  GstPad* silence = gst_element_get_static_pad(elements.silence, "src");
  gst_pad_add_probe(silence, buffers, &OstrafenScreenRecorder::onSound, this, nullptr);
  gst_object_unref(silence);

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
  const auto deadline = std::chrono::steady_clock::now() + limits_.stopWait;
  const auto progressDeadline = std::min(deadline, std::chrono::steady_clock::now() + kSourceStallWait);

  // End of stream goes to each source on its own; the muxer then writes its
  // index and the bus reports the end once the file sink has everything.
  // The sound ends first, once it is long enough that the two tracks' steps
  // (an AAC packet, a frame) cannot make either a small part of the other.
  waitForProgress(progressDeadline,
                  [&] { return GST_CLOCK_TIME_IS_VALID(soundEnd_) && soundEnd_ >= kShortestRecording; });
  for (GstElement* source : soundSources_) gst_element_send_event(source, gst_event_new_eos());

  // The picture runs on to a frame captured after the sound's end; the rate
  // keeper fills the time up to it. Ended together, a stop right after
  // "started" left one frame beside a longer sound track, and players skip
  // a track that short as a preview image.
  GstClockTime soundEnd = runningTime();
  {
    std::lock_guard lock(progressMutex_);
    if (GST_CLOCK_TIME_IS_VALID(soundEnd_) && (!GST_CLOCK_TIME_IS_VALID(soundEnd) || soundEnd_ > soundEnd))
      soundEnd = soundEnd_;
  }
  if (GST_CLOCK_TIME_IS_VALID(soundEnd)) {
    waitForProgress(progressDeadline,
                    [&] { return GST_CLOCK_TIME_IS_VALID(lastFrameTime_) && lastFrameTime_ >= soundEnd; });
  }
  gst_element_send_event(capture_, gst_event_new_eos());

  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (!finishedSemaphore_.waitFor(std::max(left, std::chrono::milliseconds(0)))) {
    return own(SupportRecordingError::stopTimedOut());
  }
  std::lock_guard lock(errorMutex_);
  if (lastError_) return framework(*lastError_);
  return std::nullopt;
}

template <typename Ready>
bool OstrafenScreenRecorder::waitForProgress(std::chrono::steady_clock::time_point deadline, Ready ready) {
  std::unique_lock lock(progressMutex_);
  return progressChanged_.wait_until(lock, deadline, [&] { return failed_ || ready(); }) && !failed_;
}

GstClockTime OstrafenScreenRecorder::runningTime() const {
  GstClock* clock = gst_element_get_clock(pipeline_);
  if (!clock) return GST_CLOCK_TIME_NONE;
  const GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  const GstClockTime base = gst_element_get_base_time(pipeline_);
  return now > base ? now - base : 0;
}

GstPadProbeReturn OstrafenScreenRecorder::onRecordedFrame(GstPad*, GstPadProbeInfo* info, gpointer self) {
  auto* recorder = static_cast<OstrafenScreenRecorder*>(self);
  // The capture stamps each frame with the running time it was taken at.
  GstBuffer* frame = lastBuffer(info);
  if (frame && GST_BUFFER_PTS_IS_VALID(frame)) recorder->noteProgress(recorder->lastFrameTime_, GST_BUFFER_PTS(frame));
  recorder->onStartedRecording();
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn OstrafenScreenRecorder::onSound(GstPad*, GstPadProbeInfo* info, gpointer self) {
  auto* recorder = static_cast<OstrafenScreenRecorder*>(self);
  GstBuffer* sound = lastBuffer(info);
  if (sound && GST_BUFFER_PTS_IS_VALID(sound) && GST_BUFFER_DURATION_IS_VALID(sound))
    recorder->noteProgress(recorder->soundEnd_, GST_BUFFER_PTS(sound) + GST_BUFFER_DURATION(sound));
  return GST_PAD_PROBE_OK;
}

void OstrafenScreenRecorder::noteProgress(GstClockTime& reached, GstClockTime time) {
  {
    std::lock_guard lock(progressMutex_);
    reached = time;
  }
  progressChanged_.notify_all();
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
  {
    std::lock_guard lock(progressMutex_);
    failed_ = true;
  }
  progressChanged_.notify_all();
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
