/*
 * Exercises the recorder in-process: first the semaphore that waits against a deadline, then three
 * ways a recording can fail. The recorder tests build a recorder on a path in the fixture's
 * temporary folder, make one call that must fail, and read the error case from the returned
 * failure. They also check that a failure returned to the caller has not used up the terminal
 * event, which stays free for the caller to claim.
 */
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "capture_pipeline.h"
#include "recording_session.h"
#include "support/process.h"

using namespace std::chrono_literals;
using recorder::DeadlineSemaphore;
using recorder::OstrafenScreenRecorder;
using recorder::SupportRecordingError;

namespace {

TEST(DeadlineSemaphore, KeepsSignalsAndHonoursTheDeadline) {
  DeadlineSemaphore semaphore;
  // With nothing signalled, a zero deadline makes the wait a plain poll that gives up at once.
  EXPECT_FALSE(semaphore.waitFor(0ms));
  semaphore.signal();
  semaphore.signal();
  EXPECT_TRUE(semaphore.waitFor(0ms));  // a signal given with nobody waiting is kept
  EXPECT_TRUE(semaphore.waitFor(0ms));
  // Two signals pay for two waits; the third finds the count used up.
  EXPECT_FALSE(semaphore.waitFor(0ms));
  std::thread later([&] { semaphore.signal(); });
  EXPECT_TRUE(semaphore.waitFor(60s));  // woken by the signal, long before the deadline
  // The thread holds a reference to the semaphore, so it must end before the semaphore goes out of
  // scope.
  later.join();
}

// The failure must hold a value. An error of another type in the variant makes std::get throw,
// which fails the test.
SupportRecordingError::Case ownCase(const std::optional<recorder::RecorderFailure>& failure) {
  return std::get<SupportRecordingError>(failure->error).kind();
}

class RecordingSession : public testing::Test {
 protected:
  // Runs once ahead of the suite's first test, because Xlib's thread setup belongs before other
  // Xlib calls.
  static void SetUpTestSuite() { recorder::initXlibThreads(); }
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_FAIL() << "needs an X display: run under xvfb-run";
  }
  rectest::TempDir dir_;
};

TEST_F(RecordingSession, StopWithoutAStreamIsNotReady) {
  OstrafenScreenRecorder recorder(1, dir_ / "r.mp4", "r.mp4");
  auto failure = recorder.stop();
  ASSERT_TRUE(failure);
  EXPECT_EQ(ownCase(failure), SupportRecordingError::Case::recorderNotReady);
  EXPECT_FALSE(recorder.hasEmittedTerminalEvent());
}

TEST_F(RecordingSession, UnknownWindowFailsBeforeAnyFileExists) {
  // X resource ids leave the top three bits clear, so the largest 32-bit number cannot name a
  // window.
  OstrafenScreenRecorder recorder(4294967295u, dir_ / "r.mp4", "r.mp4");
  auto failure = recorder.start();
  ASSERT_TRUE(failure);
  EXPECT_EQ(ownCase(failure), SupportRecordingError::Case::windowNotFound);
  EXPECT_FALSE(recorder.hasEmittedTerminalEvent());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "r.mp4"));
}

TEST_F(RecordingSession, StartNotConfirmedInTimeTimesOutAndLeavesTheLastLineToTheEntry) {
  // A real window, so that the start gets past the lookup and fails on the deadline.
  rectest::FixtureWindow window(160, 120);
  // No time at all for the first bytes to reach the file.
  OstrafenScreenRecorder recorder(static_cast<std::uint32_t>(window.id()), dir_ / "r.mp4", "r.mp4",
                                  OstrafenScreenRecorder::Limits{0ms, 0ms});
  auto failure = recorder.start();
  ASSERT_TRUE(failure);
  EXPECT_EQ(ownCase(failure), SupportRecordingError::Case::startTimedOut);
  EXPECT_EQ(failure->description(),
            "Timed out while starting support recording. Approve the macOS screen recording prompt and try again.");
  EXPECT_FALSE(recorder.hasEmittedTerminalEvent());
  // The entry takes the terminal line once; the recorder then writes none.
  EXPECT_TRUE(recorder.claimTerminalEvent());
  EXPECT_FALSE(recorder.claimTerminalEvent());
}

}  // namespace
