// The commands with the real recorder on a real fixture window.
#include <sys/stat.h>

#include <cstdio>
#include <regex>
#include <set>
#include <thread>

#include "recording_support.h"
#include "support/process.h"

namespace ostrafen::testing {
namespace {

using nlohmann::json;

// Each field holds a whole discoverer line, or stays empty when no such stream was listed.
struct Media {
  std::string video, audio;
};

// The caps lines of the first video and audio streams, as the discoverer sees them.
Media probe(const std::string& path) {
  Media m;
  // The path stands in single quotes for the shell, so it must not contain one itself. Error
  // output is merged in and ends up among the scanned lines.
  FILE* pipe = popen(("gst-discoverer-1.0 -v '" + path + "' 2>&1").c_str(), "r");
  if (!pipe) return m;
  char buffer[8192];
  while (fgets(buffer, sizeof buffer, pipe)) {
    std::string line(buffer);
    // The empty() test keeps the first match, so later streams of the same kind do not overwrite
    // it.
    if (m.video.empty() && line.find("video #") != std::string::npos) m.video = line;
    if (m.audio.empty() && line.find("audio #") != std::string::npos) m.audio = line;
  }
  pclose(pipe);
  return m;
}

// Reads an integer field out of a caps line: for the key "width", "width=(int)332" gives 332. A
// missing field gives -1, which equals none of the expected sizes or rates, so the caller's
// comparison fails.
long caps_int(const std::string& caps, const std::string& key) {
  std::smatch m;
  if (std::regex_search(caps, m, std::regex(key + R"(=\(int\)(\d+))"))) return std::stol(m[1]);
  return -1;
}

// Runs start and stop against the real recorder binary, with the clock and the downloads folder
// fixed so that the output path is known beforehand.
class RecorderEndToEnd : public RecordingTest {
 protected:
  void SetUp() override {
    RecordingTest::SetUp();
    if (!std::getenv("DISPLAY")) GTEST_FAIL() << "needs an X display: run under xvfb-run";
    // Whatever sound server the desktop around the test runs: none here.
    setenv("PULSE_SERVER", "unix:/nonexistent/ostrafen-test/native", 1);
  }
  void TearDown() override {
    unsetenv("PULSE_SERVER");
    RecordingTest::TearDown();
  }
  // The default clock value reappears in the file name that output() returns; change one and the
  // other must follow. The lambdas capture copies, so the options stay valid after this function
  // returns.
  RecordingStartOptions real(std::uint64_t clock = 1700000000123) {
    RecordingStartOptions o;
    o.candidates = {RECORDER_BIN};
    std::string d = downloads();
    o.downloads_dir = [d] { return std::optional<std::string>(d); };
    o.clock_ms = [clock] { return clock; };
    return o;
  }
  std::string output() const { return downloads() + "/Ostrafen-support-recording-1700000000123.mp4"; }
};

TEST_F(RecorderEndToEnd, RecordsTheWindowUntilStopped) {
  // Both sides are odd, and the video is expected one pixel smaller each way: 333x251 becomes
  // 332x250. H.264 with the usual 4:2:0 colour needs even sides.
  rectest::FixtureWindow window(333, 251);
  auto r = start(real(), static_cast<std::int64_t>(window.id()));
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(wait_until([&] { return !app_.statuses().empty(); }, 60));
  EXPECT_EQ(app_.statuses()[0], json({{"status", "started"},
                                      {"path", output()},
                                      {"fileName", "Ostrafen-support-recording-1700000000123.mp4"},
                                      {"detail", "No sound server is running, so this recording has no sound."}}));
  // The length of the recording's content, not a wait for something.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_TRUE(stop_support_recording(app_).ok);
  ASSERT_TRUE(wait_session_gone());
  // The session being gone does not mean that the last status has been recorded, so the third one
  // is awaited separately.
  ASSERT_TRUE(wait_until([&] { return app_.statuses().size() >= 3; }, 60));
  EXPECT_EQ(app_.status_words(), (std::vector<std::string>{"started", "stopping", "finished"}));

  Media media = probe(output());
  EXPECT_NE(media.video.find("video/x-h264"), std::string::npos) << media.video;
  EXPECT_EQ(caps_int(media.video, "width"), 332);
  EXPECT_EQ(caps_int(media.video, "height"), 250);
  EXPECT_NE(media.audio.find("audio/mpeg"), std::string::npos) << media.audio;
  EXPECT_EQ(caps_int(media.audio, "rate"), 48000);
  EXPECT_EQ(caps_int(media.audio, "channels"), 2);
}

TEST_F(RecorderEndToEnd, RefusalsReachThePageAsAnErrorEvent) {
  rectest::FixtureWindow window(200, 150);
  ASSERT_EQ(make_folders(downloads()), 0);
  const std::string target = home_ + "/keep.txt";
  { std::ofstream(target) << "keep"; }

  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::int64_t window;
    std::string detail;
  };
  // The order matters: the second case leaves a file at output(), and the third has to remove it
  // first, since symlink() fails when the path exists.
  const Case cases[] = {
      {"unknown window", [] {}, 0x7ffffff0,
       "Could not find the Ostrafen window to record. Make sure the app window is open and visible."},
      {"file already there", [&] { std::ofstream(output()) << "old"; }, static_cast<std::int64_t>(window.id()),
       "A recording already exists at " + output() + "."},
      {"link planted at the path",
       [&] {
         unlink(output().c_str());
         ASSERT_EQ(symlink(target.c_str(), output().c_str()), 0);
       },
       static_cast<std::int64_t>(window.id()), "A recording already exists at " + output() + "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // app_ lives through all the cases; without this the wait below would be met by the previous
    // case's events.
    app_.events.clear();
    c.prepare();
    ASSERT_TRUE(start(real(), c.window).ok);
    ASSERT_TRUE(wait_session_gone());
    ASSERT_TRUE(wait_until([&] { return !app_.statuses().empty(); }, 60));
    // The recorder exits right after its line: when the watcher sees the exit
    // before the reader has handled the line, it adds its own report, sent
    // from its own thread in no particular order.
    std::multiset<std::string> details;
    for (auto& s : app_.statuses()) {
      EXPECT_EQ(s["status"], "error");
      details.insert(s["detail"].get<std::string>());
    }
    // Multisets ignore the order of the two reports but still count duplicates: the same detail
    // sent twice matches neither set.
    std::multiset<std::string> alone{c.detail};
    std::multiset<std::string> with_watcher{
        c.detail, "The support recorder stopped before the recording could finish (exit exit status: 1)."};
    EXPECT_TRUE(details == alone || details == with_watcher) << json(app_.statuses()).dump();
  }
  // The link pointed at this file, so unchanged content shows that the recorder did not write
  // through it.
  EXPECT_EQ(read_file(target), "keep");
}

}  // namespace
}  // namespace ostrafen::testing
