// The real program, with the real recorder beside it, driven through its
// page: a recording started and stopped by the page, and a screenshot.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <regex>
#include <thread>

#include "shell_session.h"

using nlohmann::json;
using ostrafen::testing::read_text_file;
using ostrafen::testing::ShellSession;

namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
  pclose(pipe);
  return out;
}

class RecordingPage : public ::testing::Test {
 protected:
  void SetUp() override {
    // No sound server, whatever the desktop around the test runs.
    shell_.set_env("PULSE_SERVER", "unix:/nonexistent/ostrafen-test/native");
    std::string error;
    ASSERT_TRUE(shell_.start(&error)) << error;
    // The payloads as the page holds them, written back as JSON text: the
    // order of their keys is what the page got.
    json ok = shell_.run_sync(
        "window.__rec = [];"
        "window.__HOSTKIT_INTERNALS__.listen('ostrafen:support-recording-status',"
        "  (e) => window.__rec.push(JSON.stringify(e.payload)));"
        "return true;");
    ASSERT_EQ(ok, true);
  }

  // A command's answer as JSON text, written by the page.
  std::string answer_text(const std::string& command) {
    json text = shell_.run_async(
        "const [cmd, done] = arguments;"
        "window.__HOSTKIT_INTERNALS__.invoke(cmd, {}).then("
        "  (v) => done(JSON.stringify(v)), (e) => done('failed: ' + e));",
        json::array({command}));
    return text.is_string() ? text.get<std::string>() : text.dump();
  }
  void TearDown() override { shell_.stop(); }

  // The status payloads' texts once at least `n` arrived (or what came in 60 s).
  json statuses(size_t n) {
    json got;
    for (int round = 0; round < 6; ++round) {
      got = shell_.run_async(
          "const [n, done] = arguments; const end = Date.now() + 10000;"
          "const check = () => (window.__rec.length >= n || Date.now() > end)"
          "  ? done(window.__rec) : setTimeout(check, 20);"
          "check();",
          json::array({n}));
      if (got.is_array() && got.size() >= n) break;
    }
    return got;
  }

  // The X id of the program's window, in decimal.
  std::string window_id() {
    auto pids = shell_.program_pids();
    if (pids.size() != 1) return "no single program";
    std::string found = run("xdotool search --onlyvisible --pid " + std::to_string(pids[0]) +
                            " --name '^Ostrafen$' 2>/dev/null");
    return found.substr(0, found.find('\n'));
  }

  // Checks `done` every 50 ms, for at most `seconds`.
  static bool eventually(const std::function<bool()>& done, int seconds = 30) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }

  // Running recorders started from this session's program.
  std::vector<pid_t> recorder_pids() {
    std::vector<pid_t> out;
    char real[PATH_MAX];
    std::string host(RECORDING_HOST_BIN);
    std::string recorder = host.substr(0, host.rfind('/')) + "/ostrafen_screen_recorder";
    if (!realpath(recorder.c_str(), real)) return out;
    for (pid_t pid : shell_.session_pids()) {
      char exe[PATH_MAX];
      ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
      if (n > 0 && std::string(exe, static_cast<size_t>(n)) == real) out.push_back(pid);
    }
    return out;
  }

  ShellSession shell_{RECORDING_HOST_BIN};
};

// The records reach the page with their keys in the order of the records:
// the tests compare the text the page writes back.
TEST_F(RecordingPage, StartAndStopFromThePage) {
  const std::string start = answer_text("start_support_screen_recording");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(start, found, std::regex(R"re("fileName":"(Ostrafen-support-recording-\d+\.mp4)")re")))
      << start;
  const std::string name = found[1];
  const std::string downloads = shell_.home() + "/Downloads";
  const std::string path = downloads + "/" + name;
  EXPECT_EQ(start, R"({"directory":")" + downloads + R"(","fileName":")" + name + R"(","path":")" + path + R"("})");
  const std::string file = R"("path":")" + path + R"(","fileName":")" + name + R"(")";

  json first = statuses(1);
  ASSERT_EQ(first.size(), 1u) << first.dump();
  EXPECT_EQ(first[0], R"({"status":"started",)" + file +
                          R"(,"detail":"No sound server is running, so this recording has no sound."})");
  EXPECT_EQ(answer_text("get_support_screen_recording_status"), R"({"active":true,)" + file + "}");
  EXPECT_EQ(shell_.invoke("start_support_screen_recording")["error"], "A support recording is already in progress.");

  // The recording's length, not a wait for something.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  json stop = shell_.invoke("stop_support_screen_recording");
  EXPECT_EQ(stop, json({{"ok", true}, {"value", nullptr}}));
  json all = statuses(3);
  ASSERT_EQ(all.size(), 3u) << all.dump();
  EXPECT_EQ(all[1], R"({"status":"stopping",)" + file + R"(,"detail":null})");
  EXPECT_EQ(all[2], R"({"status":"finished",)" + file + R"(,"detail":null})");

  // Once the recorder has exited the state is idle again.
  std::string state;
  for (int i = 0; i < 100; ++i) {
    state = answer_text("get_support_screen_recording_status");
    if (state.rfind(R"({"active":false)", 0) == 0) break;
    shell_.run_async("const done = arguments[0]; setTimeout(() => done(true), 50);");
  }
  EXPECT_EQ(state, R"({"active":false,"path":null,"fileName":null})");
  EXPECT_EQ(shell_.invoke("stop_support_screen_recording")["error"], "Support recording is not currently running.");

  // The window recorded is the program's own window.
  std::string log = shell_.read_log("support-recording.log");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(\] start helper=(\S+) window_id=(\d+) output=(\S+)\n)"))) << log;
  EXPECT_EQ(m[1].str(), std::string(RECORDING_HOST_BIN).substr(0, std::string(RECORDING_HOST_BIN).rfind('/')) +
                            "/ostrafen_screen_recorder");
  EXPECT_EQ(m[2].str(), window_id());
  EXPECT_EQ(m[3].str(), path);
  std::string media = run("gst-discoverer-1.0 -v '" + path + "' 2>&1");
  EXPECT_NE(media.find("video/x-h264"), std::string::npos) << media;
}

TEST_F(RecordingPage, ScreenshotOfTheProgramWindow) {
  const std::string dir = shell_.home() + "/shots/";
  std::string geometry = run("xdotool getwindowgeometry " + window_id());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(geometry, m, std::regex(R"(Geometry: (\d+)x(\d+))"))) << geometry;

  // The page reaches the screen some frames after it loaded: shoot until
  // its heading shows (dark pixels below the menu bar, on white).
  int dark = 0;
  for (int attempt = 0; attempt < 50 && dark < 500; ++attempt) {
    ASSERT_EQ(shell_.run_async("const done = arguments[0];"
                               "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"),
              true);
    json shot = shell_.invoke("capture_window_screenshot", {{"directoryPath", "  " + dir + " "}});
    ASSERT_EQ(shot["ok"], true) << shot.dump();
    EXPECT_EQ(shot["value"]["directory"], dir);
    const std::string path = shot["value"]["path"];
    EXPECT_EQ(path, dir + shot["value"]["fileName"].get<std::string>());

    GError* error = nullptr;
    GdkPixbuf* png = gdk_pixbuf_new_from_file(path.c_str(), &error);
    ASSERT_NE(png, nullptr) << (error ? error->message : "");
    EXPECT_EQ(gdk_pixbuf_get_width(png), std::stoi(m[1]));
    EXPECT_EQ(gdk_pixbuf_get_height(png), std::stoi(m[2]));
    dark = 0;
    const int stride = gdk_pixbuf_get_rowstride(png), channels = gdk_pixbuf_get_n_channels(png);
    const guchar* pixels = gdk_pixbuf_get_pixels(png);
    for (int y = 40; y < 90 && y < gdk_pixbuf_get_height(png); ++y)
      for (int x = 0; x < 400 && x < gdk_pixbuf_get_width(png); ++x) {
        const guchar* p = pixels + y * stride + x * channels;
        if (p[0] < 64 && p[1] < 64 && p[2] < 64) ++dark;
      }
    g_object_unref(png);
  }
  EXPECT_GE(dark, 500);

  json plain = shell_.invoke("capture_window_screenshot", {{"directoryPath", nullptr}});
  EXPECT_EQ(plain["value"]["directory"], shell_.home() + "/Downloads");
}

TEST_F(RecordingPage, ClosingTheWindowWhileRecordingFinishesTheFile) {
  json start = shell_.invoke("start_support_screen_recording");
  ASSERT_EQ(start["ok"], true) << start.dump();
  const std::string path = start["value"]["path"];
  ASSERT_EQ(statuses(1).size(), 1u);
  ASSERT_EQ(recorder_pids().size(), 1u);
  // The recording's length, not a wait for something.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  shell_.invoke("plugin:window|close");
  EXPECT_TRUE(eventually([&] { return shell_.program_pids().empty() && recorder_pids().empty(); }));
  // The recorder got its stop line in time: the file is complete and plays.
  std::string media = run("gst-discoverer-1.0 -v '" + path + "' 2>&1");
  EXPECT_NE(media.find("video/x-h264"), std::string::npos) << media;
  EXPECT_NE(media.find("audio/mpeg"), std::string::npos) << media;
}

}  // namespace
