// The three recording commands and the exit hook, with the stub recorder.
#include <fcntl.h>
#include <sys/stat.h>

#include "recording_support.h"
#include "support_recording/recorder_threads.h"

namespace ostrafen::testing {
namespace {

using nlohmann::json;

// Drives the start, stop and status commands and the exit hook, mostly against a real child
// process, the stub recorder, whose behaviour is set by a small script. Outcomes are judged by the
// commands' results, the status events kept in app_, the support-recording log and the session
// held in the shared slot. Events, recorder output and the clearing of the slot come from other
// threads, so they are waited for before they are compared. A start is refused while a session is
// in the slot, so tests that run recorders in turn wait for it to empty in between.
const std::string kFinished =
    R"(out {"status":"finished","path":"p","fileName":"f"}\n)";

class RecordingCommands : public RecordingTest {
 protected:
  // The number in the name is the default clock of stub(); a start with another clock writes to
  // another path.
  std::string output() const { return downloads() + "/Ostrafen-support-recording-1700000000123.mp4"; }
  // Matches a log line only after log_lines() has cut the time prefix; 4242 is the default window
  // of start().
  std::string start_line(const std::string& helper = STUB_RECORDER_BIN) const {
    return "start helper=" + helper + " window_id=4242 output=" + output();
  }
};

TEST_F(RecordingCommands, StartRunsTheRecorderAndStopEndsIt) {
  with_menu();
  // Two kinds of newline: \n ends a step of the script, while \\n reaches the stub as a backslash
  // and an n, which it unescapes to end the status line. kFinished is a raw string, so its \n is
  // of the second kind.
  auto r = start(stub("args\nout {\"status\":\"started\"}\\n\nread\n" + kFinished));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(json(r.value), json({{"directory", downloads()},
                           {"fileName", "Ostrafen-support-recording-1700000000123.mp4"},
                           {"path", output()}}));
  // Read without a wait: the label has to be changed by the time start returns.
  EXPECT_EQ(recording_label(), "Stop Support Recording");
  // The log line comes before the start; the recorder got exactly two arguments.
  ASSERT_TRUE(wait_until([&] { return log_lines().size() >= 2; }));
  EXPECT_EQ(log_lines()[0], start_line());
  EXPECT_EQ(log_lines()[1], "stderr args " + output() + " 4242 count=2");

  // The stub now blocks in its read step, so the count stays at one until the stop line is sent.
  ASSERT_TRUE(wait_until([&] { return app_.statuses().size() == 1; }));
  auto status = support_recording_status(app_);
  EXPECT_EQ(json(status.value), json({{"active", true},
                                {"path", output()},
                                {"fileName", "Ostrafen-support-recording-1700000000123.mp4"}}));

  auto stop = stop_support_recording(app_);
  ASSERT_TRUE(stop.ok) << stop.error;
  ASSERT_TRUE(wait_session_gone());
  // An empty slot does not prove that the last event and log line are in. The stub writes them to
  // two different pipes, so both are waited for.
  ASSERT_TRUE(wait_until([&] { return app_.statuses().size() == 3 && log_has("stderr got stop"); }));
  // The stub prints only the first and last of these; "stopping" comes from the shell itself.
  EXPECT_EQ(app_.status_words(), (std::vector<std::string>{"started", "stopping", "finished"}));
  EXPECT_EQ(app_.statuses()[1], json({{"status", "stopping"},
                                      {"path", output()},
                                      {"fileName", "Ostrafen-support-recording-1700000000123.mp4"},
                                      {"detail", nullptr}}));
  // The label goes back through the main loop, which turns only inside wait_until, so a plain
  // comparison could come too early.
  ASSERT_TRUE(wait_until([&] { return recording_label() == "Start Support Recording"; }));
  EXPECT_EQ(json(support_recording_status(app_).value), json({{"active", false}, {"path", nullptr}, {"fileName", nullptr}}));
}

TEST_F(RecordingCommands, OneRecordingAtATime) {
  ASSERT_TRUE(start(stub("read")).ok);
  // The first recorder writes nothing while it waits for input, so a further line could only come
  // from the refused start.
  auto lines = log_lines().size();
  auto second = start(stub("read", 1700000009999));
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.error, "A support recording is already in progress.");
  EXPECT_EQ(log_lines().size(), lines);
  auto slot = support_recording_slot();
  // Held until the test body ends, which is before TearDown locks the same mutex to end the
  // recorder still running.
  PoisonMutex::Guard guard(slot->mutex);
  ASSERT_TRUE(slot->session);
  EXPECT_EQ(slot->session->output_path, output());
}

TEST_F(RecordingCommands, UnreportedEndsReachThePage) {
  // The order in statuses matters: a leading "error" also tells the loop that this recorder speaks
  // up before it is stopped.
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> statuses;
    std::string detail;  // of the one error event
  };
  // In the first case the recorder has given its reason, so exit code 1 is expected to add no
  // second error. The other two end silently, and the error text is built from how the process
  // ended.
  const Case cases[] = {
      {"the recorder says why, then exits 1",
       "out {\"status\":\"error\",\"detail\":\"A recording already exists.\"}\\n\nread\nexit 1",
       {"error", "stopping"}, "A recording already exists."},
      {"crash without a final line", "read\nkill 9", {"stopping", "error"},
       "The support recorder stopped before the recording could finish (exit signal: 9 (SIGKILL))."},
      {"exit 1 without a final line", "read\nexit 1", {"stopping", "error"},
       "The support recorder stopped before the recording could finish (exit exit status: 1)."},
  };
  // Counts up so that the cases get different output names, ending in 1, 2 and 3.
  std::uint64_t clock = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.events.clear();
    ASSERT_TRUE(start(stub(c.script, clock++)).ok);
    // Without this wait the stop could overtake the recorder's own error, and the two events would
    // come in the other order.
    if (c.statuses[0] == "error") {
      ASSERT_TRUE(wait_until([&] { return app_.statuses().size() == 1; }));
    }
    ASSERT_TRUE(stop_support_recording(app_).ok);
    ASSERT_TRUE(wait_session_gone());
    ASSERT_TRUE(wait_until([&] { return app_.statuses().size() >= c.statuses.size(); }));
    auto statuses = app_.statuses();
    EXPECT_EQ(app_.status_words(), c.statuses) << json(statuses).dump();
    for (auto& s : statuses)
      if (s["status"] == "error") {
        EXPECT_EQ(s["detail"], c.detail);
      }
  }
}

TEST_F(RecordingCommands, StopAndStatusWithoutARunningRecorder) {
  // Without a session the stop fails before any "stopping" event goes out.
  auto stop = stop_support_recording(app_);
  EXPECT_EQ(stop.error, "Support recording is not currently running.");
  EXPECT_TRUE(app_.events.empty());

  // A recorder that exited before anything cleared its session.
  ASSERT_TRUE(start(stub("exit 0")).ok);
  auto slot = support_recording_slot();
  pid_t pid;
  {
    PoisonMutex::Guard guard(slot->mutex);
    pid = slot->session->child->value.pid();
  }
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child to be reaped by the shell, which needs its
  // exit status. If the watcher has reaped it already, the call fails at once, and the recorder is
  // over in that case too.
  waitid(P_PID, pid, &info, WEXITED | WNOWAIT);
  // Whoever gets there first, watcher or status, the slot ends up empty.
  auto status = support_recording_status(app_);
  EXPECT_EQ(json(status.value), json({{"active", false}, {"path", nullptr}, {"fileName", nullptr}}));
  EXPECT_FALSE(session_present());
}

TEST_F(RecordingCommands, StopAfterTheRecorderWentAwayFailsWithBrokenPipe) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // With the read end closed, a write to fds[1] fails with EPIPE (32). The test program ignores
  // SIGPIPE, which would otherwise end it here.
  close(fds[0]);
  auto slot = support_recording_slot();
  {
    PoisonMutex::Guard guard(slot->mutex);
    // A session made by hand: this test process plays the recorder, so the child looks alive and
    // only the write to its input can fail.
    slot->session = SupportRecordingSession{
        5, output(), std::make_shared<Locked<RecorderChild>>(RecorderChild(getpid())),
        std::make_shared<Locked<std::unique_ptr<RecorderStdin>>>(std::make_unique<RecorderStdin>(fds[1]))};
  }
  auto stop = stop_support_recording(app_);
  EXPECT_EQ(stop.error, "Could not stop the support recording: Broken pipe (os error 32)");
  // The page is told "stopping" even though the command then returns an error.
  EXPECT_EQ(app_.status_words(), std::vector<std::string>{"stopping"});
  PoisonMutex::Guard guard(slot->mutex);
  // The session names this very process as the recorder. Left in the slot, it would be handed by
  // TearDown to the exit hook with no grace time, and that hook kills recorders that do not end.
  slot->session.reset();
}

TEST_F(RecordingCommands, StartFailures) {
  // A folder with the recorder's name must be passed over, while a regular file without execute
  // permission is still chosen and fails only when it is run.
  const std::string dir_named_like_it = home_ + "/res/ostrafen_screen_recorder";
  const std::string not_executable = home_ + "/plain/ostrafen_screen_recorder";
  ASSERT_EQ(make_folders(dir_named_like_it), 0);
  ASSERT_EQ(make_folders(home_ + "/plain"), 0);
  { std::ofstream(not_executable) << "#!/bin/sh\n"; }
  { std::ofstream(home_ + "/blocker") << "x"; }

  // Each change spoils one part of options that would otherwise work. The logged flag tells
  // whether the start got as far as its log line, which is written just before the launch.
  struct Case {
    const char* name;
    std::function<void(RecordingStartOptions&)> change;
    std::string error;
    bool logged;
  };
  const Case cases[] = {
      {"no candidate is a file", [&](auto& o) { o.candidates = {dir_named_like_it, home_ + "/missing"}; },
       "Could not find the built-in support recorder helper inside the app.", false},
      {"no Downloads folder", [](auto& o) { o.downloads_dir = [] { return std::optional<std::string>(); }; },
       "Could not find the Downloads folder: unknown path", false},
      {"Downloads blocked by a file",
       [&](auto& o) { o.downloads_dir = [&] { return std::optional<std::string>(home_ + "/blocker/Downloads"); }; },
       "Could not create the Downloads folder " + home_ + "/blocker/Downloads: Not a directory (os error 20)", false},
      {"recorder may not be run", [&](auto& o) { o.candidates = {dir_named_like_it, not_executable}; },
       "Could not start the support recorder helper: Permission denied (os error 13)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = stub("exit 0");
    c.change(options);
    auto before = log_lines().size();
    auto r = start(options);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(log_lines().size(), before + (c.logged ? 1 : 0));
    EXPECT_FALSE(session_present());
  }
  // The last case listed the folder first, so this line shows that it was skipped and the plain
  // file picked.
  EXPECT_EQ(log_lines().back(), start_line(not_executable));

  // The window look-up's sentence is passed on.
  auto r = start_support_recording(app_, [] { return WindowNumber(std::string("no window")); }, stub("exit 0"));
  EXPECT_EQ(r.error, "no window");

  // The Downloads folder is created with its parents.
  auto options = stub(kFinished);
  options.downloads_dir = [&] { return std::optional<std::string>(home_ + "/a/b/Downloads"); };
  ASSERT_TRUE(start(options).ok);
  struct stat st{};
  EXPECT_EQ(stat((home_ + "/a/b/Downloads").c_str(), &st), 0);
  ASSERT_TRUE(wait_session_gone());
}

TEST_F(RecordingCommands, TheFirstRegularFileAmongTheCandidatesIsStarted) {
  const std::string dir_named_like_it = home_ + "/res/ostrafen_screen_recorder";
  ASSERT_EQ(make_folders(dir_named_like_it), 0);
  const std::string link = home_ + "/exe/ostrafen_screen_recorder";
  ASSERT_EQ(make_folders(home_ + "/exe"), 0);
  ASSERT_EQ(symlink(STUB_RECORDER_BIN, link.c_str()), 0);
  auto options = stub("exit 0");
  options.candidates = {home_ + "/none", dir_named_like_it, link, STUB_RECORDER_BIN};
  ASSERT_TRUE(start(options).ok);
  // A link to a regular file counts as one, and it is started under its own path rather than its
  // target's.
  EXPECT_EQ(log_lines()[0], start_line(link));
  ASSERT_TRUE(wait_session_gone());

  // Built in: the resource folder first, the executable's folder last.
  auto defaults = default_recorder_candidates();
  ASSERT_EQ(defaults.size(), 4u);
  // Only the relation between the paths is checked: if defaults[0] were /x/name, the cut at the
  // last slash leaves /x, and defaults[1] must be /x/resources/ostrafen_screen_recorder.
  EXPECT_EQ(defaults[1], defaults[0].substr(0, defaults[0].rfind('/')) + "/resources/ostrafen_screen_recorder");
  EXPECT_EQ(defaults[3], defaults[2].substr(0, defaults[2].rfind('/')) + "/../Resources/ostrafen_screen_recorder");
}

TEST_F(RecordingCommands, WithoutSlotOrWithPoisonedLocks) {
  unregister_support_recording_slot_for_tests();
  for (auto r : {start(stub("exit 0")), stop_support_recording(app_), support_recording_status(app_)})
    EXPECT_EQ(r.error, "Support recorder state is not available.");
  register_support_recording_slot();

  ASSERT_TRUE(start(stub("read")).ok);
  auto slot = support_recording_slot();
  // Copies of the shared pointers keep the child and its input within reach once the slot's own
  // lock is poisoned.
  SharedChild child;
  SharedStdin input;
  {
    PoisonMutex::Guard guard(slot->mutex);
    child = slot->session->child;
    input = slot->session->child_stdin;
  }
  // Poisoned from the inside out: input, child, then slot. A poisoned slot fails the commands
  // first and would hide the messages of the other two.
  poison(input->mutex);
  EXPECT_EQ(stop_support_recording(app_).error, "Could not control the support recorder process.");
  poison(child->mutex);
  EXPECT_EQ(support_recording_status(app_).error, "Could not inspect the support recorder process.");
  // From here on TearDown takes no recorder to be running, so the test has to end the child
  // itself.
  poison(slot->mutex);
  EXPECT_EQ(start(stub("exit 0")).error, "Could not check the support recorder state.");
  EXPECT_EQ(stop_support_recording(app_).error, "Could not read the support recorder state.");
  EXPECT_EQ(support_recording_status(app_).error, "Could not read the support recorder state.");
  // The stub still waits for its line; end it here, past the poisoned locks.
  kill(child->value.pid(), SIGKILL);
}

TEST_F(RecordingCommands, ExitHookStopsTheRecorderAndEndsOneThatDoesNotListen) {
  // A recorder that finishes on the stop line is not killed.
  ASSERT_TRUE(start(stub("read\n" + kFinished)).ok);
  stop_support_recording_at_exit(5000);
  ASSERT_TRUE(wait_session_gone());
  ASSERT_TRUE(wait_until([&] { return app_.statuses().size() == 1 && log_has("stderr got stop"); }));
  // The hook sends no "stopping" event, and a kill would have shown up as an error here.
  EXPECT_EQ(app_.status_words(), std::vector<std::string>{"finished"});

  // One that ignores it is ended once the grace time is over.
  app_.events.clear();
  // The hang step never reads its input, so the stop line goes unnoticed and only SIGKILL, signal
  // 9, ends the stub.
  ASSERT_TRUE(start(stub("hang", 2)).ok);
  stop_support_recording_at_exit(200);
  ASSERT_TRUE(wait_session_gone());
  ASSERT_TRUE(wait_until([&] { return app_.statuses().size() == 1; }));
  EXPECT_EQ(app_.statuses()[0]["detail"],
            "The support recorder stopped before the recording could finish (exit signal: 9 (SIGKILL)).");
}

}  // namespace
}  // namespace ostrafen::testing
