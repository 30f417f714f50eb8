// Sessions kept in the system credential store (a private Secret Service),
// surviving a restart of the service.
#include "imap_test_env.h"

namespace postwarden::imap_test {
namespace {

class ImapSessionsInKeyring : public ImapTest {
 protected:
  bool use_memory_store() const override { return false; }
};

TEST_F(ImapSessionsInKeyring, PasswordLivesOnlyInTheStoreAndSurvivesARestart) {
  const std::string sid = session("other");
  auto row = db::get_auth_session(sid);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->session_data.dump().find(password_), std::string::npos);
  credential_store::Lookup item = credential_store::system().get(sid);
  ASSERT_TRUE(item.found()) << item.error;
  EXPECT_EQ(nlohmann::json::parse(item.secret)["password"], password_);

  // A new service object, as after a restart, signs in with the stored password.
  ImapServiceOptions options;
  ImapService restarted(options);
  auto found = restarted.get_session(sid);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->password, password_);
  EXPECT_EQ(found->imap_port, server().imaps_port());
  EXPECT_NO_THROW(restarted.get_labels(sid));

  restarted.remove_session(sid);
  EXPECT_FALSE(db::get_auth_session(sid));
  EXPECT_FALSE(credential_store::system().get(sid).found());
  EXPECT_FALSE(ImapService().get_session(sid));
}

}  // namespace
}  // namespace postwarden::imap_test
