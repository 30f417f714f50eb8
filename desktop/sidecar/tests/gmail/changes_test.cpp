// Flag and move actions, deletion, and what Gmail is asked to change.
#include <gmock/gmock.h>

#include "gmail_fixture.h"
#include "support/log_capture.h"

namespace postwarden::testing {
namespace {

using ChangesTest = GmailFixture;
using Json = nlohmann::json;

// The id holds a space and a plus sign, so it reaches the fake's message only if it is encoded in
// the URL path and decoded without turning the plus into a space; otherwise success would be
// false.
TEST_F(ChangesTest, EachActionSendsItsLabelChange) {
  TestAccount a = account("ann@example.com");
  fake->add_simple(a.email, "m 1+x", {"INBOX", "UNREAD"});
  struct Case {
    std::string route;
    Json expected;
  };
  // The cases run in order on one message, so labels carry over: archive removes an INBOX that
  // spam has already taken. That does no harm, since only the request body is compared.
  const Case cases[] = {
      {"mark-read", {{"removeLabelIds", {"UNREAD"}}}},
      {"mark-unread", {{"addLabelIds", {"UNREAD"}}}},
      {"star", {{"addLabelIds", {"STARRED"}}}},
      {"unstar", {{"removeLabelIds", {"STARRED"}}}},
      {"spam", {{"addLabelIds", {"SPAM"}}, {"removeLabelIds", {"INBOX"}}}},
      {"archive", {{"removeLabelIds", {"INBOX"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    auto res = client().Post("/api/gmail/messages/" + c.route, bearer(a),
                             Json{{"message_id", "m 1+x"}, {"folder", "ignored"}}.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(Json::parse(res->body), (Json{{"success", true}}));
    // The fake records the body even for an id it does not know, so this check needs the success
    // check above it.
    EXPECT_EQ(fake->modify_bodies().back(), c.expected);
  }
}

TEST_F(ChangesTest, RefusedChangesAnswerFalse) {
  TestAccount a = account("ann@example.com");
  fake->add_simple(a.email, "m1", {"INBOX"});
  LogCapture log;
  auto res = client().Post("/api/gmail/messages/star", bearer(a), Json{{"message_id", "nope"}}.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Json::parse(res->body), (Json{{"success", false}}));
  // The caller sees only success false with status 200, so the log has to be what keeps Google's
  // 404.
  EXPECT_EQ(log.matching("^ERROR:gmail_api_service:Label modify failed for nope: .*404").size(), 1u);
}

using GmailDeleteMovesToTrash = GmailFixture;

TEST_F(GmailDeleteMovesToTrash, TrashedUnderSignInScopesNeverRemovedThere) {
  TestAccount a = account("ann@example.com");
  fake->add_simple(a.email, "m1", {"INBOX"});
  EXPECT_EQ(mailbox(a).get_folder_messages("inbox").messages.size(), 1u);
  LogCapture log;

  auto res = client().Delete("/api/gmail/messages/m1?folder=inbox", bearer(a));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Json::parse(res->body), (Json{{"success", true}}));
  ASSERT_EQ(fake->messages_of(a.email).size(), 1u);
  EXPECT_THAT(fake->messages_of(a.email)[0].labels, ::testing::Contains("TRASH"));
  // The fake leaves INBOX on the trashed message; it drops out because TRASH hides it from a
  // listing that does not ask for spam and trash.
  EXPECT_TRUE(mailbox(a).get_folder_messages("inbox").messages.empty());
  ASSERT_EQ(mailbox(a).get_folder_messages("trash").messages.size(), 1u);

  // From the trash the deletion is permanent, which sign-in scopes do not allow.
  res = client().Delete("/api/gmail/messages/m1?folder=trash", bearer(a));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Json::parse(res->body), (Json{{"success", false}}));
  EXPECT_EQ(log.matching("^ERROR:gmail_api_service:Delete failed for m1: .*insufficient authentication scopes").size(), 1u);
  // The fake's DELETE asks for the full mail scope, so the refused message stays.
  EXPECT_EQ(fake->messages_of(a.email).size(), 1u);
}

TEST_F(GmailDeleteMovesToTrash, FromTheTrashWithFullMailAccessForGood) {
  TestAccount a = account("ann@example.com", with_scopes(signin_scopes(), {kFullMailScope}));
  fake->add_simple(a.email, "m1", {"TRASH"});
  EXPECT_EQ(mailbox(a).get_folder_messages("trash").messages.size(), 1u);
  EXPECT_TRUE(mailbox(a).delete_message("m1", "trash"));
  // With the full scope the call gets through the fake's DELETE, which erases the message instead
  // of labelling it.
  EXPECT_TRUE(fake->messages_of(a.email).empty());
  EXPECT_TRUE(mailbox(a).get_folder_messages("trash").messages.empty());
}

}  // namespace
}  // namespace postwarden::testing
