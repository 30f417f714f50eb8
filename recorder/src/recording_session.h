// One recording of one window into one file, with the start and stop
// handshakes the entry waits on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>

#include <gst/gst.h>

#include "status_event.h"

namespace recorder {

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
  // then, only after it succeeded, stop once.
  std::optional<RecorderFailure> start();
  std::optional<RecorderFailure> stop();

  // True once this recorder wrote "finished" or "error".
  bool hasEmittedTerminalEvent() const { return didEmitTerminalEvent_.load(); }

  // For the entry's own "error" line: true when no terminal line has been
  // written yet, and from then on none will be written by this recorder.
  bool claimTerminalEvent() { return !didEmitTerminalEvent_.exchange(true); }

 private:
  static GstPadProbeReturn onFirstFileBuffer(GstPad*, GstPadProbeInfo*, gpointer self);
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

  std::counting_semaphore<> startedSemaphore_{0};
  std::counting_semaphore<> finishedSemaphore_{0};

  GstElement* pipeline_ = nullptr;
  GstBus* bus_ = nullptr;
  std::thread busThread_;
  int outputFd_ = -1;

  std::mutex errorMutex_;
  std::optional<std::string> lastError_;
  std::atomic<bool> didStartRecording_{false};
  std::atomic<bool> didEmitTerminalEvent_{false};
};

}  // namespace recorder
