// Sign-ins that nobody finishes are never polled; the pending table keeps
// only the newest of them, and a start that failed leaves nothing behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oauth_pending.h"

namespace postwarden::signin {
namespace {

class PendingSigninsBound : public ::testing::Test {
 protected:
  void SetUp() override { pending_signins().clear_for_tests(); }
  void TearDown() override { pending_signins().clear_for_tests(); }
};

TEST_F(PendingSigninsBound, AbandonedSignInsGiveWayToNewOnes) {
  PendingSignins& table = pending_signins();
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < 3 * PendingSignins::kMaxPending; ++i)
    tokens.push_back(i % 2 ? table.create() : table.create_calendar("sid-" + std::to_string(i)));
  EXPECT_LE(table.pending_count(), PendingSignins::kMaxPending);

  // The oldest went, with their calendar flows; the newest still wait.
  EXPECT_EQ(table.take(tokens.front()).state, PendingSignins::PollState::Unknown);
  EXPECT_FALSE(table.take_calendar_flow(tokens.front()).kind);
  EXPECT_FALSE(table.store_result(tokens[1], {{"success", true}}));
  const std::string& newest = tokens.back();
  EXPECT_EQ(table.take(newest).state, PendingSignins::PollState::Pending);
  ASSERT_TRUE(table.store_result(newest, {{"success", true}}));
  EXPECT_EQ(table.take(newest).state, PendingSignins::PollState::Done);
  const std::string& newest_calendar = tokens[tokens.size() - 2];
  const PendingSignins::CalendarFlow flow = table.take_calendar_flow(newest_calendar);
  EXPECT_EQ(flow.kind, std::optional<std::string>(kCalendarFlowKind));
  EXPECT_EQ(flow.session_id, std::optional<std::string>("sid-" + std::to_string(tokens.size() - 2)));
}

TEST_F(PendingSigninsBound, FailedCalendarStartLeavesNoFlow) {
  PendingSignins& table = pending_signins();
  const std::string token = table.create_calendar("sid-1");
  table.remove(token);
  EXPECT_EQ(table.pending_count(), 0u);
  const PendingSignins::CalendarFlow flow = table.take_calendar_flow(token);
  EXPECT_FALSE(flow.kind);
  EXPECT_FALSE(flow.session_id);
}

}  // namespace
}  // namespace postwarden::signin
