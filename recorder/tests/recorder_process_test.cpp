// The real recorder binary against a real fixture window under X.

#include <algorithm>
#include <csignal>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.h"

using namespace std::chrono_literals;
using rectest::Child;
using rectest::FixtureWindow;
using rectest::TempDir;

namespace {

// Shared setup of the process tests. A fatal failure in SetUp keeps the test body from running, so
// without a display each test fails with one clear message instead of a failed window or capture.
class RecorderProcess : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_FAIL() << "needs an X display: run under xvfb-run";
    // No sound server, whatever the desktop around the test runs: the
    // recordings here are silent and say so (the sound has its own test).
    setenv("PULSE_SERVER", "unix:/nonexistent/ostrafen-test/native", 1);
    // Needed by trackEnds, which runs a pipeline inside the test process; repeated calls for later
    // tests do nothing.
    gst_init(nullptr, nullptr);
  }
};

// The numbers stay 0 when the probing tool cannot be started, and become -1 when it ran but the
// field was not found, so neither passes for a real size or rate.
struct MediaInfo {
  std::string video, audio;  // the caps line of each stream
  long width = 0, height = 0, rate = 0, channels = 0;
  std::string framerate;
};

// Reads an integer field out of printed caps: with key "width", the text "width=(int)332" gives
// 332. The type is part of the pattern, so "rate" does not match inside
// "framerate=(fraction)15/1".
long capsInt(const std::string& caps, const std::string& key) {
  std::smatch m;
  if (std::regex_search(caps, m, std::regex(key + R"(=\(int\)(\d+))"))) return std::stol(m[1]);
  return -1;
}

// Has the discoverer tool describe the file and picks the stream lines out of its text, which
// makes the check independent of the recorder's own code.
MediaInfo probeMedia(const std::string& path) {
  MediaInfo info;
  std::string command = "gst-discoverer-1.0 -v '" + path + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return info;
  char buffer[8192];
  // A stream's caps must fit in one read of the buffer, since the fields are searched for in that
  // one string. Only the first video and the first audio line are kept.
  while (fgets(buffer, sizeof buffer, pipe)) {
    std::string line(buffer);
    if (info.video.empty() && line.find("video #") != std::string::npos) info.video = line;
    if (info.audio.empty() && line.find("audio #") != std::string::npos) info.audio = line;
  }
  pclose(pipe);
  info.width = capsInt(info.video, "width");
  info.height = capsInt(info.video, "height");
  std::smatch m;
  // Kept as text so that the exact fraction is compared, not a rounded number.
  if (std::regex_search(info.video, m, std::regex(R"(framerate=\(fraction\)(\d+/\d+))"))) info.framerate = m[1];
  info.rate = capsInt(info.audio, "rate");
  info.channels = capsInt(info.audio, "channels");
  return info;
}

// Where each track of a file ends on its timeline, as a player's demuxer
// hands the samples out; nothing for a track the demuxer leaves out.
struct TrackEnds {
  std::optional<GstClockTime> video, audio;
};

// Shared by trackEnds and the callbacks it installs. It lives on the stack of trackEnds, so the
// pipeline has to be stopped before that function returns.
struct TrackReading {
  GstElement* pipeline = nullptr;
  // Guards ends, which is written from the pipeline's streaming side while the test thread waits
  // on the bus.
  std::mutex mutex;
  TrackEnds ends;
};

// Pad probe that moves a track's end forward with each sample. A sample at 2 s lasting 1/15 s ends
// at about 2.067 s; the segment then maps this to the file's timeline, which matters when the
// track starts with an offset.
GstPadProbeReturn noteSampleEnd(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* reading = static_cast<TrackReading*>(data);
  GstBuffer* sample = GST_PAD_PROBE_INFO_BUFFER(info);
  // The segment is a sticky event, so it can be fetched from the pad with any sample. The call
  // returns a reference of its own, released at the end.
  GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  if (event && GST_BUFFER_PTS_IS_VALID(sample) && GST_BUFFER_DURATION_IS_VALID(sample)) {
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
    const GstClockTime end =
        gst_segment_to_stream_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(sample) + GST_BUFFER_DURATION(sample));
    gchar* name = gst_pad_get_name(pad);
    std::lock_guard lock(reading->mutex);
    // The demuxer names its pads by kind, such as video_0; a pad without that prefix counts as
    // audio.
    auto& track = g_str_has_prefix(name, "video") ? reading->ends.video : reading->ends.audio;
    // The maximum, not the last value: video samples come in decoding order, so the last one
    // handed out need not end last.
    track = std::max(track.value_or(0), end);
    g_free(name);
  }
  if (event) gst_event_unref(event);
  return GST_PAD_PROBE_OK;
}

// Runs for each track the demuxer finds and gives it a sink, without which the stream would fail
// as not linked.
void readTrack(GstElement*, GstPad* pad, gpointer data) {
  auto* reading = static_cast<TrackReading*>(data);
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  // Without clock synchronisation the file is read as fast as possible instead of in playing time.
  g_object_set(sink, "sync", FALSE, nullptr);
  gst_bin_add(GST_BIN(reading->pipeline), sink);
  // The pipeline is already running when pads appear, so the new sink has to be brought to its
  // state by hand before data reaches it.
  gst_element_sync_state_with_parent(sink);
  GstPad* input = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, input);
  gst_object_unref(input);
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, noteSampleEnd, reading, nullptr);
}

// Plays the file through a demuxer without decoding it and returns the end of each track.
TrackEnds trackEnds(const std::string& path) {
  TrackReading reading;
  reading.pipeline = gst_parse_launch("filesrc name=file ! qtdemux name=demux", nullptr);
  GstElement* file = gst_bin_get_by_name(GST_BIN(reading.pipeline), "file");
  // Set as a property, not written into the launch text, so the path needs no quoting.
  g_object_set(file, "location", path.c_str(), nullptr);
  gst_object_unref(file);
  GstElement* demux = gst_bin_get_by_name(GST_BIN(reading.pipeline), "demux");
  g_signal_connect(demux, "pad-added", G_CALLBACK(readTrack), &reading);
  gst_object_unref(demux);
  GstBus* bus = gst_element_get_bus(reading.pipeline);
  gst_element_set_state(reading.pipeline, GST_STATE_PLAYING);
  // EOS arrives once all sinks have finished. After an error or 60 s without an answer, the ends
  // gathered so far are returned, and the caller has to check that both tracks are there.
  GstMessage* end = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (end) gst_message_unref(end);
  gst_object_unref(bus);
  // Going to NULL stops the streaming threads, so no probe can touch reading afterwards. GStreamer
  // also requires this state before the last reference is dropped.
  gst_element_set_state(reading.pipeline, GST_STATE_NULL);
  gst_object_unref(reading.pipeline);
  return reading.ends;
}

// A missing line becomes JSON null, which differs from any expected object: the comparison then
// fails with a readable message.
nlohmann::json parseLine(const std::optional<std::string>& line) {
  if (!line) return nullptr;
  return nlohmann::json::parse(*line);
}

nlohmann::json statusLine(const std::string& status, const std::string& path) {
  return {{"status", status}, {"path", path}, {"fileName", std::filesystem::path(path).filename().string()}};
}

// The sentence depends on the sound server address set in SetUp, where no server exists.
nlohmann::json startedLine(const std::string& path) {
  nlohmann::json line = statusLine("started", path);
  line["detail"] = "No sound server is running, so this recording has no sound.";
  return line;
}

// The ways a recording can be asked to end; each must give the same "finished" line and exit code
// 0.
enum class StopBy { Line, LineBeforeStart, EndOfInput, Sigterm };

struct RecordCase {
  const char* name;
  unsigned width, height;
  std::optional<std::pair<unsigned, unsigned>> resizeTo;
  bool unmapped;
  StopBy stopBy;
  std::chrono::milliseconds length;  // how much to record before asking to stop
  long expectedWidth, expectedHeight;
  int recordings = 1;  // the shortest ones come out differently from run to run
};

TEST_F(RecorderProcess, RecordsTheWindowToH264AndAacInMpeg4) {
  // Expected sizes follow from the window at the start. 333 x 251 becomes 332 x 250, as the
  // encoder needs even sides; 1000 x 900 is scaled by 720 / 900 = 0.8 to 800 x 720. The resized
  // window keeps its first size, 640 x 480, for the whole file.
  const std::vector<RecordCase> cases = {
      {"stop line after 3 s, odd window size", 333, 251, std::nullopt, false, StopBy::Line, 3000ms, 332, 250},
      {"end of input, window larger than 1280 x 720", 1000, 900, std::nullopt, false, StopBy::EndOfInput, 1500ms,
       800, 720},
      {"SIGTERM, window resized while recording", 640, 480, std::pair{300u, 420u}, false, StopBy::Sigterm, 2500ms,
       640, 480},
      {"stop line sent before the start", 200, 150, std::nullopt, false, StopBy::LineBeforeStart, 0ms, 200, 150, 5},
      {"window not shown on screen", 200, 150, std::nullopt, true, StopBy::Line, 1000ms, 200, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One window serves all recordings of a case, while each run gets a new folder, since the
    // recorder refuses a path that exists.
    FixtureWindow window(c.width, c.height, c.resizeTo, c.unmapped);
    for (int run = 1; run <= c.recordings; ++run) {
      SCOPED_TRACE(testing::Message() << "recording " << run);
      TempDir dir;
      // A relative path: resolved against the recorder's working folder.
      Child recorder({RECORDER_BIN, "support.mp4", std::to_string(window.id())}, dir.path());
      // Written before anything is read, so the request may arrive while the recorder is still
      // starting. It must still report the start first and then a finished file.
      if (c.stopBy == StopBy::LineBeforeStart) recorder.write("stop\n");
      const std::string path = dir / "support.mp4";
      ASSERT_EQ(parseLine(recorder.readLine()), startedLine(path)) << recorder.readStderr();
      // Length of the recording's content, not a wait for something to happen.
      std::this_thread::sleep_for(c.length);
      switch (c.stopBy) {
        case StopBy::Line: recorder.write("stop\n"); break;
        case StopBy::EndOfInput: recorder.closeStdin(); break;
        case StopBy::Sigterm: recorder.signal(SIGTERM); break;
        case StopBy::LineBeforeStart: break;
      }
      EXPECT_EQ(parseLine(recorder.readLine()), statusLine("finished", path));
      // Exactly two status lines: nothing may follow "finished" before the output closes.
      EXPECT_EQ(recorder.readRest(), "");
      EXPECT_EQ(recorder.wait(), 0);

      const MediaInfo media = probeMedia(path);
      EXPECT_NE(media.video.find("video/x-h264"), std::string::npos) << media.video;
      EXPECT_EQ(media.width, c.expectedWidth);
      EXPECT_EQ(media.height, c.expectedHeight);
      EXPECT_EQ(media.framerate, "15/1");
      EXPECT_NE(media.audio.find("audio/mpeg, mpegversion=(int)4"), std::string::npos) << media.audio;
      EXPECT_EQ(media.rate, 48000);
      EXPECT_EQ(media.channels, 2);
      // The picture lasts as long as the sound: a player shows no video
      // track much shorter than the file.
      const TrackEnds ends = trackEnds(path);
      // Asserted because the comparison below reads both values, and an absent one must not be
      // dereferenced.
      ASSERT_TRUE(ends.video && ends.audio);
      EXPECT_GE(*ends.video, *ends.audio);
    }
  }
}

// Hides one encoder from the recorder by giving it a plugin folder of links, then expects the same
// kind of file as with the usual encoder.
TEST_F(RecorderProcess, WithoutX264TheOtherH264EncoderRecords) {
  TempDir dir;
  // Every installed plugin but x264, in a registry of this test's own.
  const std::filesystem::path system = RECORDER_GST_PLUGINS_DIR;
  // Without the alternative encoder installed the test could not tell a missing plugin from a
  // recorder that fails to fall back.
  ASSERT_TRUE(std::filesystem::exists(system / "libgstopenh264.so"));
  std::filesystem::create_directory(dir / "plugins");
  for (const auto& entry : std::filesystem::directory_iterator(system)) {
    if (entry.path().extension() != ".so" || entry.path().filename() == "libgstx264.so") continue;
    std::filesystem::create_symlink(entry.path(), std::filesystem::path(dir / "plugins") / entry.path().filename());
  }
  const std::string path = dir / "h264.mp4";
  FixtureWindow window(320, 240);
  // The separate registry matters as much as the folder: the usual cache could still list the
  // hidden encoder, and it would otherwise be rewritten with this reduced set. The empty plugin
  // path keeps other folders from adding it back.
  Child recorder({"/usr/bin/env", "GST_PLUGIN_SYSTEM_PATH_1_0=" + (dir / "plugins"), "GST_PLUGIN_PATH_1_0=",
                  "GST_REGISTRY_1_0=" + (dir / "registry.bin"), RECORDER_BIN, path, std::to_string(window.id())});
  ASSERT_EQ(parseLine(recorder.readLine()), startedLine(path)) << recorder.readStderr();
  std::this_thread::sleep_for(1000ms);
  recorder.write("stop\n");
  EXPECT_EQ(parseLine(recorder.readLine()), statusLine("finished", path)) << recorder.readStderr();
  EXPECT_EQ(recorder.wait(), 0);
  const MediaInfo media = probeMedia(path);
  EXPECT_NE(media.video.find("video/x-h264"), std::string::npos) << media.video;
  EXPECT_EQ(media.width, 320);
  EXPECT_EQ(media.height, 240);
  EXPECT_EQ(media.rate, 48000);
}

TEST_F(RecorderProcess, WindowClosedWhileRecordingStillGivesAPlayableFile) {
  TempDir dir;
  const std::string path = dir / "closed.mp4";
  // Held in an optional so that reset() can destroy the window in the middle of the test, before
  // the end of the scope.
  std::optional<FixtureWindow> window(std::in_place, 320, 240);
  Child recorder({RECORDER_BIN, path, std::to_string(window->id())});
  ASSERT_EQ(parseLine(recorder.readLine()), startedLine(path)) << recorder.readStderr();
  window.reset();  // the window goes away under the capture
  std::this_thread::sleep_for(1000ms);
  recorder.write("stop\n");
  EXPECT_EQ(parseLine(recorder.readLine()), statusLine("finished", path)) << recorder.readStderr();
  EXPECT_EQ(recorder.wait(), 0);
  const MediaInfo media = probeMedia(path);
  // The size is still that of the window at the start, although the window was gone for most of
  // the recording.
  EXPECT_EQ(media.width, 320);
  EXPECT_EQ(media.height, 240);
}

TEST_F(RecorderProcess, WriteFailureWhileRecordingGivesOneErrorLineThenExit1) {
  // A 20 KiB file size limit stands in for a full disk: writes past it fail.
  TempDir dir;
  const std::string path = dir / "full.mp4";
  FixtureWindow window(640, 480);
  // Going past the limit raises SIGXFSZ, which would end the process; an ignored signal stays
  // ignored across exec, so the write fails with an error instead. exec also puts the recorder in
  // the shell's place, so the exit code waited for is its own. "$0" is the binary and "$@" the
  // path and window id.
  Child recorder({"/bin/bash", "-c", "trap '' XFSZ; ulimit -f 20; exec \"$0\" \"$@\"", RECORDER_BIN, path,
                  std::to_string(window.id())});
  ASSERT_EQ(parseLine(recorder.readLine()), startedLine(path)) << recorder.readStderr();
  // Read before any stop request is sent: the failure has to be reported when it happens.
  const nlohmann::json failed = parseLine(recorder.readLine());
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["path"], path);
  EXPECT_EQ(failed["fileName"], "full.mp4");
  // Only checked for not being empty, as the wording is not the recorder's own sentence.
  EXPECT_FALSE(failed.value("detail", "").empty());
  // The recorder goes on waiting for the stop line, then adds nothing more.
  recorder.write("stop\n");
  EXPECT_EQ(recorder.readRest(), "");
  EXPECT_EQ(recorder.wait(), 1);
}

// The members are functions because the folder and the window id are known only while the case
// runs.
struct RefusedCase {
  const char* name;
  std::function<void(const TempDir&)> prepare;
  std::function<std::vector<std::string>(const TempDir&, unsigned long window)> args;
  std::function<nlohmann::json(const TempDir&)> line;
};

TEST_F(RecorderProcess, RefusesWithOneErrorLineAndExitCode1) {
  // Path and file name are left out, not set to null, when the recorder fails before it has a
  // path.
  auto error = [](std::optional<std::string> path, std::string detail) {
    nlohmann::json j = {{"status", "error"}};
    if (path) {
      j["path"] = *path;
      j["fileName"] = std::filesystem::path(*path).filename().string();
    }
    j["detail"] = detail;
    return j;
  };
  const std::string alreadyExists = "A recording already exists at ";
  // The two large ids differ in kind: 4294967296 does not fit 32 bits and is refused as text,
  // while 4294967295 is a valid number that no X window can have, so it fails only at the window
  // search.
  const std::vector<RefusedCase> cases = {
      {"no arguments", [](auto&) {}, [](auto&, auto) { return std::vector<std::string>{RECORDER_BIN}; },
       [&](auto&) { return error(std::nullopt, "Missing the output path or app window identifier."); }},
      {"window id out of range", [](auto&) {},
       [](auto& d, auto) { return std::vector<std::string>{RECORDER_BIN, d / "r.mp4", "4294967296"}; },
       [&](auto&) { return error(std::nullopt, "Could not read the Ostrafen window identifier: 4294967296."); }},
      {"missing folder", [](auto&) {},
       [](auto& d, auto w) { return std::vector<std::string>{RECORDER_BIN, d / "gone/r.mp4", std::to_string(w)}; },
       [&](auto& d) { return error(d / "gone/r.mp4", "The Downloads folder could not be found: " + (d / "gone") + "."); }},
      {"no window has the id", [](auto&) {},
       [](auto& d, auto) { return std::vector<std::string>{RECORDER_BIN, d / "r.mp4", "4294967295"}; },
       [&](auto& d) {
         return error(d / "r.mp4",
                      "Could not find the Ostrafen window to record. Make sure the app window is open and visible.");
       }},
      {"existing file", [](auto& d) { std::ofstream(d / "r.mp4") << "keep"; },
       [](auto& d, auto w) { return std::vector<std::string>{RECORDER_BIN, d / "r.mp4", std::to_string(w)}; },
       [&](auto& d) { return error(d / "r.mp4", alreadyExists + (d / "r.mp4") + "."); }},
      // A link to a file that does not exist yet passes the existence check;
      // the exclusive create must still refuse to follow it.
      {"planted link to a new file", [](auto& d) { symlink((d / "target.mp4").c_str(), (d / "r.mp4").c_str()); },
       [](auto& d, auto w) { return std::vector<std::string>{RECORDER_BIN, d / "r.mp4", std::to_string(w)}; },
       [&](auto& d) { return error(d / "r.mp4", alreadyExists + (d / "r.mp4") + "."); }},
      // Passes the folder check (something exists there), then the create fails.
      {"plain file where the folder should be", [](auto& d) { std::ofstream(d / "plain") << "keep"; },
       [](auto& d, auto w) { return std::vector<std::string>{RECORDER_BIN, d / "plain/r.mp4", std::to_string(w)}; },
       [&](auto& d) { return error(d / "plain/r.mp4", (d / "plain/r.mp4") + ": Not a directory"); }},
      {"no X11 session", [](auto&) {},
       [](auto& d, auto w) {
         // Removes the variable for the recorder alone; the fixture window goes on using the
         // display.
         return std::vector<std::string>{"/usr/bin/env", "-u", "DISPLAY", RECORDER_BIN, d / "r.mp4",
                                         std::to_string(w)};
       },
       [&](auto& d) { return error(d / "r.mp4", "Support recording needs an X11 desktop session on this device."); }},
      // The pipeline cannot be built: the framework's message, and the file
      // created for it is not left behind empty.
      {"capture elements missing", [](auto& d) { std::filesystem::create_directory(d / "no-plugins"); },
       [](auto& d, auto w) {
         // An empty plugin folder with its own registry leaves the recorder without the elements
         // it captures with. The registry file goes inside that folder, where the entry count
         // below does not see it.
         return std::vector<std::string>{"/usr/bin/env",
                                         "GST_PLUGIN_SYSTEM_PATH_1_0=" + (d / "no-plugins"),
                                         "GST_PLUGIN_PATH_1_0=",
                                         "GST_REGISTRY_1_0=" + (d / "no-plugins/registry.bin"),
                                         RECORDER_BIN,
                                         d / "r.mp4",
                                         std::to_string(w)};
       },
       [&](auto& d) { return error(d / "r.mp4", "no element \"ximagesrc\""); }},
  };
  // Created once for all cases, so that a refusal is due to what the case prepared and not to a
  // missing window.
  FixtureWindow window(160, 120);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.prepare(dir);
    auto before = std::filesystem::directory_iterator(dir.path());
    // Counted after prepare, so the case's own files are included. The iterator does not descend
    // into subfolders.
    const auto entriesBefore = std::distance(before, std::filesystem::directory_iterator{});
    Child recorder(c.args(dir, window.id()));
    EXPECT_EQ(parseLine(recorder.readLine()), c.line(dir));
    EXPECT_EQ(recorder.readRest(), "");
    EXPECT_EQ(recorder.wait(), 1);
    // Nothing created, nothing overwritten, no link followed.
    auto after = std::filesystem::directory_iterator(dir.path());
    // A file that the recorder created and then failed to remove would show up here as one entry
    // more.
    EXPECT_EQ(std::distance(after, std::filesystem::directory_iterator{}), entriesBefore);
    EXPECT_FALSE(std::filesystem::exists(dir / "target.mp4"));
    // True only in the case with an existing file: elsewhere r.mp4 is absent or a link to nothing.
    // Its content shows that it was neither truncated nor replaced.
    if (std::filesystem::is_regular_file(dir / "r.mp4")) {
      std::ifstream kept(dir / "r.mp4");
      std::string text((std::istreambuf_iterator<char>(kept)), {});
      EXPECT_EQ(text, "keep");
    }
  }
}

TEST_F(RecorderProcess, StdoutReaderGoneDoesNotKillTheRecording) {
  TempDir dir;
  const std::string path = dir / "r.mp4";
  FixtureWindow window(160, 120);
  Child recorder({RECORDER_BIN, path, std::to_string(window.id())});
  ASSERT_EQ(parseLine(recorder.readLine()), startedLine(path));
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. Exit
  // code 0 and a readable width show that the recorder survives this and still completes the file.
  recorder.closeStdout();  // the "finished" line now meets a closed pipe
  recorder.write("stop\n");
  EXPECT_EQ(recorder.wait(), 0);
  EXPECT_EQ(probeMedia(path).width, 160);
}

}  // namespace
