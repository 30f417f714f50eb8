// One recording of one window into one file, with the start and stop
// handshakes the entry waits on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gst/gst.h>

#include "status_event.h"

namespace recorder {

// A counting semaphore whose wait has a deadline; a signal with nobody
// waiting is kept for the next wait.
class DeadlineSemaphore {
 public:
  void signal() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_one();
  }
  // True when signalled, false when the time ran out first.
  bool waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, std::chrono::steady_clock::now() + limit, [&] { return count_ > 0; }))
      return false;
    --count_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned count_ = 0;
};

class OstrafenScreenRecorder {
 public:
  struct Limits {
    std::chrono::milliseconds startWait{std::chrono::seconds(120)};
    std::chrono::milliseconds stopWait{std::chrono::seconds(120)};
  };

  OstrafenScreenRecorder(std::uint32_t windowID, std::string outputPath, std::string fileName)
      : OstrafenScreenRecorder(windowID, std::move(outputPath), std::move(fileName), Limits{}) {}
  OstrafenScreenRecorder(std::uint32_t windowID, std::string outputPath, std::string fileName, Limits limits);
  ~OstrafenScreenRecorder();
  OstrafenScreenRecorder(const OstrafenScreenRecorder&) = delete;
  OstrafenScreenRecorder& operator=(const OstrafenScreenRecorder&) = delete;

  // Both block the calling thread; nullopt means success. Call start once,
  // then, only after it succeeded, stop once. A stop right after the start
  // still leaves half a second of picture and sound.
  std::optional<RecorderFailure> start();
  std::optional<RecorderFailure> stop();

  // True once this recorder wrote "finished" or "error".
  bool hasEmittedTerminalEvent() const { return didEmitTerminalEvent_.load(); }

  // For the entry's own "error" line: true when no terminal line has been
  // written yet, and from then on none will be written by this recorder.
  bool claimTerminalEvent() { return !didEmitTerminalEvent_.exchange(true); }

 private:
  static GstPadProbeReturn onRecordedFrame(GstPad*, GstPadProbeInfo* info, gpointer self);
  static GstPadProbeReturn onSound(GstPad*, GstPadProbeInfo* info, gpointer self);
  // Waits until ready() holds, a failure is reported or the deadline passes;
  // true for the first.
  template <typename Ready>
  bool waitForProgress(std::chrono::steady_clock::time_point deadline, Ready ready);
  GstClockTime runningTime() const;
  void noteProgress(GstClockTime& reached, GstClockTime time);
  void watchBus();
  void onStartedRecording();
  void onFinishedRecording();
  void handleFailure(const std::string& description);
  void removeUnwrittenOutputFile();
  SupportRecordingEvent eventWithStatus(std::string status) const;

  const std::uint32_t windowID_;
  const std::string outputPath_;
  const std::string fileName_;
  const Limits limits_;

  DeadlineSemaphore startedSemaphore_;
  DeadlineSemaphore finishedSemaphore_;

  GstElement* pipeline_ = nullptr;
  GstElement* capture_ = nullptr;          // borrowed from the pipeline
  std::vector<GstElement*> soundSources_;  // borrowed from the pipeline
  GstBus* bus_ = nullptr;
  std::thread busThread_;
  int outputFd_ = -1;
  std::optional<std::string> startedDetail_;  // written before the pipeline starts

  // What the stop waits for, written by the streaming threads.
  std::mutex progressMutex_;
  std::condition_variable progressChanged_;
  GstClockTime soundEnd_ = GST_CLOCK_TIME_NONE;       // running time the sound has reached
  GstClockTime lastFrameTime_ = GST_CLOCK_TIME_NONE;  // running time of the latest frame's capture
  bool failed_ = false;

  std::mutex errorMutex_;
  std::optional<std::string> lastError_;
  std::atomic<bool> didStartRecording_{false};
  std::atomic<bool> didEmitTerminalEvent_{false};
};

}  // namespace recorder
