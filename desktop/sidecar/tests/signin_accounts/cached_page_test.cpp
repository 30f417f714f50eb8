// The fast path of a cached IMAP page: the page's shared JSON text and the
// memory of verified tokens must never outlive a change, a removed session
// or a refused token.
#include "imap_service/imap_service.h"
#include "signin_fixture.h"

namespace postwarden::testing {
namespace {

std::string id_of(const Json& page, const std::string& subject) {
  for (const auto& m : page["messages"])
    if (m["subject"] == subject) return m["id"];
  return "";
}

const Json* message(const Json& page, const std::string& subject) {
  for (const auto& m : page["messages"])
    if (m["subject"] == subject) return &m;
  return nullptr;
}

TEST_F(SigninFixture, CachedImapPageFollowsChangesSwitchesAndRemovals) {
  const std::string ann = dovecot_user("ann", {"one", "two", "three"});
  const std::string bob = dovecot_user("bob", {"bee"});
  Reply a = password_login(ann, "secret-pw");
  Reply b = password_login(bob, "secret-pw");
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(b.status, 200) << b.body;
  const std::string token_a = a.json["token"], sid_a = a.json["session_id"];
  const std::string sid_b = b.json["session_id"];
  const std::string page = "/api/sidecar/mailbox/messages";

  Reply first = get(page, bearer(token_a));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(subjects(first.json), (std::vector<std::string>{"one", "three", "two"}));
  EXPECT_EQ(get(page, bearer(token_a)).body, first.body) << "a repeat answers the cached page";

  // Changes through the client show in the next answer.
  ImapService& imap = get_imap_service();
  ASSERT_TRUE(imap.mark_as_read(sid_a, id_of(first.json, "two"), "INBOX"));
  Reply read = get(page, bearer(token_a));
  ASSERT_TRUE(message(read.json, "two"));
  EXPECT_EQ((*message(read.json, "two"))["is_unread"], false);
  ASSERT_TRUE(imap.star_message(sid_a, id_of(first.json, "one"), "INBOX"));
  EXPECT_EQ((*message(get(page, bearer(token_a)).json, "one"))["is_starred"], true);
  ASSERT_TRUE(imap.archive_message(sid_a, id_of(first.json, "three"), "INBOX"));
  EXPECT_EQ(subjects(get(page, bearer(token_a)).json), (std::vector<std::string>{"one", "two"}));
  ASSERT_TRUE(imap.delete_message(sid_a, id_of(first.json, "one"), "INBOX"));
  EXPECT_EQ(subjects(get(page, bearer(token_a)).json), std::vector<std::string>{"two"});

  // Switching gives the other account's page; the first token keeps its own.
  Reply switched = post("/api/sidecar/auth/switch/" + sid_b, Json::object(), bearer(token_a));
  ASSERT_EQ(switched.status, 200) << switched.body;
  const std::string token_b = switched.json["token"];
  EXPECT_EQ(subjects(get(page, bearer(token_b)).json), std::vector<std::string>{"bee"});
  EXPECT_EQ(subjects(get(page, bearer(token_a)).json), std::vector<std::string>{"two"});

  // A removed account's token, verified a moment ago, is refused at once.
  Reply removed = del("/api/sidecar/auth/accounts/" + sid_b, bearer(token_a));
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(get(page, bearer(token_b)).status, 401);

  // So is the token of a session that logged out.
  ASSERT_EQ(post("/api/sidecar/auth/logout", Json::object(), bearer(token_a)).status, 200);
  Reply after_logout = get(page, bearer(token_a));
  EXPECT_EQ(after_logout.status, 401);
  EXPECT_EQ(after_logout.json["detail"], "Authentication required");
}

// The memory of verified tokens: only the signature check is skipped.
TEST(VerifiedTokenMemory, ExpiryKeyAndTamperingAreStillChecked) {
  config::Settings settings;
  settings.secret_key = "memory-key-a";
  config::set_current_for_tests(settings);
  session_tokens::forget_verified_tokens();
  const std::int64_t t0 = 1'800'000'000;
  const std::string token = session_tokens::create_token("sid-1", "a@example.test", "other", t0);
  auto claims = session_tokens::verify_token(token, t0);
  ASSERT_TRUE(claims);
  const std::int64_t exp = claims->exp;
  ASSERT_GT(exp, t0);

  // Expiry on a remembered token, and a fresh check after it.
  EXPECT_TRUE(session_tokens::verify_token(token, exp - 1));
  EXPECT_FALSE(session_tokens::verify_token(token, exp));
  EXPECT_FALSE(session_tokens::verify_token(token, exp + 3600));
  EXPECT_TRUE(session_tokens::verify_token(token, t0));

  // "nbf" on a remembered token.
  const std::string later = session_tokens::sign_hs256(
      {{"session_id", "sid-2"}, {"user_email", "b@example.test"}, {"exp", t0 + 100}, {"nbf", t0 + 10}},
      settings.secret_key);
  EXPECT_TRUE(session_tokens::verify_token(later, t0 + 10));
  EXPECT_FALSE(session_tokens::verify_token(later, t0 + 5));

  // Another key refuses what the old one accepted.
  settings.secret_key = "memory-key-b";
  config::set_current_for_tests(settings);
  EXPECT_FALSE(session_tokens::verify_token(token, t0));
  settings.secret_key = "memory-key-a";
  config::set_current_for_tests(settings);
  EXPECT_TRUE(session_tokens::verify_token(token, t0));

  // Tokens that differ from a remembered one in any segment are checked in full.
  const std::size_t dot = token.rfind('.');
  std::string bad_signature = token;
  bad_signature[dot + 3] = bad_signature[dot + 3] == 'A' ? 'B' : 'A';
  std::string bad_payload = token;
  bad_payload[token.find('.') + 3] = bad_payload[token.find('.') + 3] == 'A' ? 'B' : 'A';
  for (const std::string& forged : {bad_signature, bad_payload, token + "A", token.substr(0, token.size() - 1)})
    EXPECT_FALSE(session_tokens::verify_token(forged, t0)) << forged;

  // Many more tokens than the memory holds: each is still answered right.
  std::vector<std::string> many;
  for (int i = 0; i < 200; ++i)
    many.push_back(session_tokens::create_token("sid-" + std::to_string(i), "c@example.test", "other", t0));
  for (int pass = 0; pass < 2; ++pass)
    for (std::size_t i = 0; i < many.size(); ++i) {
      auto c = session_tokens::verify_token(many[i], t0 + 1);
      ASSERT_TRUE(c) << i;
      EXPECT_EQ(c->session_id, "sid-" + std::to_string(i));
      EXPECT_FALSE(session_tokens::verify_token(many[i], exp + 1));
    }
  session_tokens::forget_verified_tokens();
}

}  // namespace
}  // namespace postwarden::testing
