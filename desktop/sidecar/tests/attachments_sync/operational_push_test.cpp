// The operational metrics push: its start-up decisions and log lines, one
// push against the loopback remote service, and a prompt stop while a push
// hangs.

#include <chrono>
#include <future>
#include <map>

#include "fixtures/mail_servers.h"
#include "fixture.h"
#include "operational_push.h"

namespace postwarden::testing {
namespace {

using Json = nlohmann::json;
namespace op = operational_push;

// An export builder that hands out a fixed export and tells when it ran.
class FixedExport : public op::ExportBuilder {
 public:
  explicit FixedExport(std::optional<Json> value) : value_(std::move(value)) {}
  // In the loop test this runs on the push's side while the test thread waits, hence the mutex
  // around the shared fields.
  std::optional<Json> build(const std::filesystem::path& db_path) override {
    {
      std::lock_guard lock(mutex_);
      seen_db_ = db_path;
      // A promise can be fulfilled once and throws on a second try, but the same builder may be
      // asked for several exports.
      if (!called_) {
        called_ = true;
        ran_.set_value();
      }
    }
    // Thrown after the signal and outside the lock, so a waiting test learns of the call even when
    // the export fails.
    if (throws_) throw std::runtime_error("component exploded");
    return value_;
  }
  // May be called once per builder, since a promise hands out a single future.
  std::future<void> ran() { return ran_.get_future(); }
  std::filesystem::path seen_db() {
    std::lock_guard lock(mutex_);
    return seen_db_;
  }
  // Read without the lock, so it must be set before the builder is given to a push.
  bool throws_ = false;

 private:
  std::optional<Json> value_;
  std::mutex mutex_;
  bool called_ = false;
  std::promise<void> ran_;
  std::filesystem::path seen_db_;
};

class OperationalPushTest : public ServiceFixture {
 protected:
  op::PushOptions options(std::map<std::string, std::string> env, std::shared_ptr<op::ExportBuilder> builder) {
    op::PushOptions o;
    // The map is captured by copy and so outlives the call. A missing name gives nullopt and an
    // empty value gives an empty string, a difference the start-up cases rely on; the real
    // environment is not touched.
    o.env = [env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    o.builder = std::move(builder);
    return o;
  }
  LogCapture log;
};

TEST_F(OperationalPushTest, StartUpDecisions) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* line;  // null: start throws
    bool starts;
  };
  // A blank token counts as unset. The negative interval is reported although the token is missing
  // too, so the interval is judged before the token. An empty interval falls back to 86400 s,
  // while "abc" is an error and makes start throw. The hours are the seconds divided by 3600: 5400
  // gives 1.5.
  const Case cases[] = {
      {"no token", {}, "INFO:operational_push:SIDECAR_SYNC_TOKEN unset \xE2\x80\x94 operational push to admin backend disabled", false},
      {"blank token", {{"SIDECAR_SYNC_TOKEN", "   "}}, "INFO:operational_push:SIDECAR_SYNC_TOKEN unset", false},
      {"interval 0 with a token",
       {{"SIDECAR_SYNC_TOKEN", "t"}, {"SIDECAR_OPERATIONAL_SYNC_INTERVAL_SECONDS", "0"}},
       "INFO:operational_push:SIDECAR_OPERATIONAL_SYNC_INTERVAL_SECONDS=0 \xE2\x80\x94 operational push disabled", false},
      {"negative interval without a token", {{"SIDECAR_OPERATIONAL_SYNC_INTERVAL_SECONDS", "-5"}},
       "SIDECAR_OPERATIONAL_SYNC_INTERVAL_SECONDS=-5 \xE2\x80\x94 operational push disabled", false},
      {"interval not a number", {{"SIDECAR_SYNC_TOKEN", "t"}, {"SIDECAR_OPERATIONAL_SYNC_INTERVAL_SECONDS", "abc"}},
       nullptr, false},
      {"default interval", {{"SIDECAR_SYNC_TOKEN", "t"}},
       "INFO:operational_push:Operational push to admin backend started (interval 86400s \xE2\x89\x88 24.0 h)", true},
      {"empty interval means the default", {{"SIDECAR_SYNC_TOKEN", "t"}, {"SIDECAR_OPERATIONAL_SYNC_INTERVAL_SECONDS", ""}},
       "(interval 86400s \xE2\x89\x88 24.0 h)", true},
      {"90 minutes", {{"SIDECAR_SYNC_TOKEN", "t"}, {"SIDECAR_OPERATIONAL_SYNC_INTERVAL_SECONDS", "5400"}},
       "(interval 5400s \xE2\x89\x88 1.5 h)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    auto builder = std::make_shared<FixedExport>(Json{{"m", 1}});
    op::OperationalPush push(options(c.env, builder));
    if (!c.line) {
      EXPECT_THROW(push.start(), std::invalid_argument);
    } else {
      push.start();
      bool found = false;
      // A substring search, because several of the expected lines are only the telling part of the
      // full line.
      for (const auto& l : log.lines()) found = found || l.find(c.line) != std::string::npos;
      EXPECT_TRUE(found) << "missing: " << c.line;
    }
    // Also checked after a throw: a failed start must not leave the push running.
    EXPECT_EQ(push.running(), c.starts);
    push.stop();  // before the 30 s first wait is over: nothing was built
    EXPECT_TRUE(admin->requests_to("/api/sync/sidecar").empty());
  }
}

TEST_F(OperationalPushTest, OnePushPostsTheExportWithItsToken) {
  auto builder = std::make_shared<FixedExport>(Json{{"sessions", 3}, {"name", "caf\xC3\xA9"}});
  // The token is configured with blanks around it and must go out trimmed, as the header check
  // below expects.
  op::OperationalPush push(options({{"SIDECAR_SYNC_TOKEN", "  sync-secret "}}, builder));
  // Called without start(), so one push can be tested without the loop and its first wait.
  EXPECT_TRUE(push.push_once());
  auto sent = admin->requests_to("/api/sync/sidecar");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("X-Sidecar-Sync-Token"), "sync-secret");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // Compared after parsing, so neither the key order nor the way the accented letter is written
  // matters.
  EXPECT_EQ(Json::parse(sent[0].body), Json({{"sessions", 3}, {"name", "caf\xC3\xA9"}}));
  // The test never hands the path to the push; it has to come from the current settings.
  EXPECT_EQ(builder->seen_db(), settings.db_path);
  EXPECT_FALSE(log.matching("Synced operational dashboard to admin backend at " + admin->base()).empty());
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("sync-secret"), std::string::npos) << line;
}

TEST_F(OperationalPushTest, FailedPushesReportFalseAndSendNothingWithoutAnExport) {
  struct Case {
    const char* name;
    std::optional<Json> exported;
    bool throws;
    int remote_status;  // 0: remote down
    const char* warning;
  };
  // An empty object is treated like no export at all. For those two cases no warning is named, so
  // the log is not checked; the result must still be false and nothing may be sent.
  const Case cases[] = {
      {"remote 500", Json{{"m", 1}}, false, 500, "Operational sync to admin backend failed: "},
      {"remote down", Json{{"m", 1}}, false, 0, "Operational sync to admin backend failed: "},
      {"no export", std::nullopt, false, 200, nullptr},
      {"empty export", Json::object(), false, 200, nullptr},
      {"export fails", Json{{"m", 1}}, true, 200, "WARNING:operational_push:Operational dashboard export failed: component exploded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // Removes the 500 set by an earlier case, which would otherwise answer the following ones.
    admin->clear_faults();
    const std::size_t before = admin->requests_to("/api/sync/sidecar").size();
    settings.admin_backend_url = c.remote_status ? admin->base() : "http://127.0.0.1:" + std::to_string(free_loopback_port());
    config::set_current_for_tests(settings);
    if (c.remote_status >= 400) admin->set_fault("POST /api/sync/sidecar", Fault{c.remote_status});
    auto builder = std::make_shared<FixedExport>(c.exported);
    builder->throws_ = c.throws;
    op::OperationalPush push(options({{"SIDECAR_SYNC_TOKEN", "t"}}, builder));
    EXPECT_FALSE(push.push_once());
    if (c.warning) {
      EXPECT_FALSE(log.matching(c.warning).empty());
    }
    // Only the 500 case reaches the fake. With the remote down the request goes to another port,
    // and in the other three cases there is nothing to post.
    const bool posted = c.remote_status >= 400;
    EXPECT_EQ(admin->requests_to("/api/sync/sidecar").size(), before + (posted ? 1 : 0));
  }
  // The service itself goes on answering.
  start_service();
  EXPECT_EQ(get("/api/features").status, 200);
  // Without a token nothing is built.
  auto builder = std::make_shared<FixedExport>(Json{{"m", 1}});
  op::OperationalPush push(options({}, builder));
  EXPECT_FALSE(push.push_once());
  // A wait of zero just looks at the state: a timeout means the promise was never fulfilled, so
  // the builder was not called.
  EXPECT_EQ(builder->ran().wait_for(std::chrono::seconds(0)), std::future_status::timeout);
}

TEST_F(OperationalPushTest, PackagedBuilderNeverSendsAndSaysWhy) {
  // Program folder <root>/a/b/c: the component would sit in <root>/backend.
  const std::filesystem::path program = root / "a" / "b" / "c";
  std::filesystem::create_directories(program);
  op::PackagedExportBuilder builder(program);
  // No backend folder exists yet, so the builder returns nothing, and its warning must name the
  // folder it looked for.
  EXPECT_FALSE(builder.build(settings.db_path).has_value());
  EXPECT_FALSE(log.matching("WARNING:operational_push:.*" + (root / "backend").string() +
                            ".*packaged sidecar lacks the metrics component").empty());
  // With the folders present the builder gets past the first check and fails later, which is why a
  // different warning is expected. Clearing the log keeps the first warning from being mixed in.
  std::filesystem::create_directories(root / "backend" / "services");
  log.clear();
  EXPECT_FALSE(builder.build(settings.db_path).has_value());
  EXPECT_FALSE(log.matching("WARNING:operational_push:Operational dashboard export failed: ").empty());
}

TEST_F(OperationalPushTest, LoopPushesAfterTheFirstWaitAndStopsDuringAHungPush) {
  // The remote takes 6 s to answer (the real time-out is 60 s); the stop
  // must not wait for it.
  admin->set_fault("POST /api/sync/sidecar", Fault{200, "{}", false, std::chrono::seconds(6), true});
  auto builder = std::make_shared<FixedExport>(Json{{"m", 1}});
  // Taken before the start, since with a first wait of 0 the loop may reach the builder at once.
  std::future<void> ran = builder->ran();
  op::PushOptions o = options({{"SIDECAR_SYNC_TOKEN", "t"}}, builder);
  o.first_wait = std::chrono::milliseconds(0);
  op::OperationalPush push(o);
  push.start();
  ASSERT_TRUE(push.running());
  // The limit only keeps a broken loop from blocking the test run; normally the signal comes
  // almost immediately.
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The export is built; give the POST a moment to be on the wire.
  for (int i = 0; i < 200 && admin->requests_to("/api/sync/sidecar").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The clock starts after the polling, which can itself take up to 200 * 10 ms = 2 s and must not
  // count towards the limit for the stop.
  const auto t0 = std::chrono::steady_clock::now();
  push.stop();
  // The transfer is aborted from its progress callback (called at least
  // once a second), well before the hung reply's 6 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // Checked straight after stop() returns, so the loop must be over by then and not merely asked
  // to end.
  EXPECT_FALSE(push.running());
  admin->clear_faults();
}

}  // namespace
}  // namespace postwarden::testing
