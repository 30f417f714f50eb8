// The recording's sound: what the desktop's sound server plays on its default
// output. A private PulseAudio with a null output stands in for the desktop's;
// a tone is played into it while the real recorder records a fixture window,
// and the file's sound track is measured.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.h"

using namespace std::chrono_literals;
using rectest::Child;
using rectest::FixtureWindow;
using rectest::TempDir;

namespace {

// A sound server of the test's own: no default script, one null output, a
// socket in the test's folder, nothing in any real home or bus.
class PrivateSoundServer {
 public:
  explicit PrivateSoundServer(const TempDir& dir)
      : socket_(dir / "native"),
        log_(dir / "pulse.log"),
        server_({"/usr/bin/env", "-u", "DISPLAY", "HOME=" + dir.path(), "XDG_CONFIG_HOME=" + (dir / "config"),
                 "XDG_RUNTIME_DIR=" + dir.path(), "PULSE_RUNTIME_PATH=" + (dir / "runtime"),
                 "PULSE_STATE_PATH=" + (dir / "state"), "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus"),
                 "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                 "--disable-shm=yes", "--realtime=no", "--high-priority=no", "--log-target=file:" + log_,
                 "-L", "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1",
                 "-L", "module-null-sink sink_name=speakers rate=48000"}) {}

  // The socket appears once the server listens.
  bool ready() {
    for (int i = 0; i < 500; ++i) {
      if (std::filesystem::exists(socket_)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string address() const { return "unix:" + socket_; }
  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string socket_, log_;
  Child server_;
};

// A sine tone played on the server's default output while it lives.
class Tone {
 public:
  explicit Tone(const std::string& server)
      : player_({"/usr/bin/env", "-u", "DISPLAY", "gst-launch-1.0", "audiotestsrc", "is-live=true", "wave=sine",
                 "freq=440", "volume=0.5", "!", "audioconvert", "!", "pulsesink", "server=" + server}) {}
  // True once the player runs on the output's clock, that is it plays.
  bool playing() {
    while (auto line = player_.readLine(20s))
      if (line->find("New clock") != std::string::npos) return true;
    return false;
  }

 private:
  Child player_;
};

// The loudest peak of the file's sound track in dB of full scale (-1000 when
// no level was measured).
double loudestPeak(const std::string& path) {
  GstElement* pipeline = gst_parse_launch(
      "filesrc name=file ! qtdemux name=demux demux.audio_0 ! queue ! decodebin ! audioconvert"
      " ! level post-messages=true ! fakesink sync=false",
      nullptr);
  GstElement* file = gst_bin_get_by_name(GST_BIN(pipeline), "file");
  g_object_set(file, "location", path.c_str(), nullptr);
  gst_object_unref(file);
  GstBus* bus = gst_element_get_bus(pipeline);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  double loudest = -1000;
  for (;;) {
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, 60 * GST_SECOND,
        static_cast<GstMessageType>(GST_MESSAGE_ELEMENT | GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (!message) break;
    const GstMessageType type = GST_MESSAGE_TYPE(message);
    if (type == GST_MESSAGE_ELEMENT) {
      const GstStructure* s = gst_message_get_structure(message);
      if (s && gst_structure_has_name(s, "level")) {
        const GValue* peaks = gst_structure_get_value(s, "peak");
        auto* array = static_cast<GValueArray*>(g_value_get_boxed(peaks));
        for (guint i = 0; array && i < array->n_values; ++i)
          loudest = std::max(loudest, g_value_get_double(&array->values[i]));
      }
    }
    gst_message_unref(message);
    if (type != GST_MESSAGE_ELEMENT) break;
  }
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return loudest;
}

// Sound server clients keep a cookie in the home folder: this test's own.
class RecorderSound : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_FAIL() << "needs an X display: run under xvfb-run";
    if (std::system("command -v pulseaudio >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "pulseaudio is not installed (scripts/install-deps leaves it out beside PipeWire's sound "
                      "service): the recording's sound is not checked";
    const char* home = std::getenv("HOME");
    savedHome_ = home ? std::optional<std::string>(home) : std::nullopt;
    setenv("HOME", home_.path().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    gst_init(nullptr, nullptr);
  }
  void TearDown() override {
    if (savedHome_) setenv("HOME", savedHome_->c_str(), 1);
  }

 private:
  TempDir home_;
  std::optional<std::string> savedHome_;
};

TEST_F(RecorderSound, RecordsWhatTheDefaultOutputPlays) {
  struct Case {
    const char* name;
    bool soundServer, tone;
    std::chrono::milliseconds length;
    bool loud;
    nlohmann::json detail;  // of the "started" line
  };
  const Case cases[] = {
      // An idle null output renders the tone's first block up to 2 s late.
      {"a tone on the default output", true, true, 3500ms, true, nullptr},
      {"a sound server playing nothing", true, false, 1500ms, false, nullptr},
      {"no sound server", false, false, 1500ms, false,
       "No sound server is running, so this recording has no sound."},
  };
  FixtureWindow window(320, 240);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::optional<PrivateSoundServer> server;
    std::string address = "unix:" + (dir / "absent");
    if (c.soundServer) {
      server.emplace(dir);
      ASSERT_TRUE(server->ready()) << server->log();
      address = server->address();
    }
    std::optional<Tone> tone;
    if (c.tone) {
      tone.emplace(address);
      ASSERT_TRUE(tone->playing());
    }
    const std::string path = dir / "sound.mp4";
    Child recorder({"/usr/bin/env", "PULSE_SERVER=" + address, RECORDER_BIN, path, std::to_string(window.id())});
    const auto started = recorder.readLine();
    ASSERT_TRUE(started) << recorder.readStderr();
    const nlohmann::json line = nlohmann::json::parse(*started);
    EXPECT_EQ(line["status"], "started");
    EXPECT_EQ(line.contains("detail") ? line["detail"] : nlohmann::json(), c.detail);
    // The length of the recording's content, not a wait for something.
    std::this_thread::sleep_for(c.length);
    recorder.write("stop\n");
    const auto finished = recorder.readLine();
    ASSERT_TRUE(finished) << recorder.readStderr();
    EXPECT_EQ(nlohmann::json::parse(*finished)["status"], "finished");
    EXPECT_EQ(recorder.wait(), 0);

    const double peak = loudestPeak(path);
    if (c.loud) {
      EXPECT_GT(peak, -20) << "the tone is missing from the sound track";
    } else {
      EXPECT_LT(peak, -60) << "the sound track should be silent";
    }
  }
}

}  // namespace
