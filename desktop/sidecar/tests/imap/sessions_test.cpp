// Sign-in probe, sessions and the connection rules, against a real Dovecot.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "imap_test_env.h"

namespace postwarden::imap_test {
namespace {

using namespace std::chrono_literals;

// A listener that accepts connections in the kernel and never says a word.
class SilentListener {
 public:
  // No accept() follows. The kernel completes the TCP handshake from the backlog, so a client
  // connects at once and then waits for TLS bytes that do not come. That is why the "silent
  // server" row ends in a timeout and not in a refused connection.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the address leaves sin_port at 0, which asks bind() for a free port; getsockname()
    // has to come after it to learn which one was given.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

class ImapSignIn : public ImapTest {};

// Each row runs one probe. The text of a caught ImapClientError is compared with the expected one,
// and a successful probe leaves it empty, so one comparison covers both outcomes. An exception of
// another type escapes the catch and fails the test.
TEST_F(ImapSignIn, ProbeOutcomesAndTexts) {
  // A quote, a backslash, spaces and a two-byte UTF-8 letter need escaping or a literal on the
  // wire, so a slip in the encoding shows up as a refused login.
  const std::string awkward = "p\"w\\ x \xc3\xb6";
  const std::string awkward_user = server().add_user("awkward" + std::to_string(::getpid()), awkward);
  const int closed = testing::free_loopback_port();
  SilentListener silent;
  const std::string cert = server().cert_file().string();
  const std::string no_connect_suffix = " \u2014 check your network connection";

  struct Case {
    const char* name;
    std::string user, password, provider;
    std::optional<std::string> host;
    // 0 means that no port is given; the call below turns it into nullopt.
    int port;
    std::string ca_file;
    std::string error;       // empty: success
    const char* log_line;    // a fragment of the log, or nullptr
  } cases[] = {
      {"ok", user_, password_, "other", "127.0.0.1", server().imaps_port(), "", "", nullptr},
      {"other without host", user_, password_, "other", std::nullopt, 0, "",
       "IMAP server not configured for 'other'. Please provide the IMAP server address.", nullptr},
      {"closed port", user_, password_, "other", "127.0.0.1", closed, "",
       "Could not connect to 127.0.0.1:" + std::to_string(closed) + no_connect_suffix,
       "ERROR:imap_service:IMAP connection error: "},
      {"bridge closed", user_, password_, "proton", "127.0.0.1", closed, "",
       "Could not connect to ProtonMail Bridge. Make sure ProtonMail Bridge is running on your computer.",
       "ERROR:imap_service:IMAP connection error: "},
      {"TLS to the plain port", user_, password_, "other", "127.0.0.1", server().plain_port(), "",
       "Could not connect to 127.0.0.1:" + std::to_string(server().plain_port()) + no_connect_suffix, nullptr},
      {"untrusted name", user_, password_, "other", "localhost", server().imaps_port(), "",
       "Could not connect to localhost:" + std::to_string(server().imaps_port()) + no_connect_suffix,
       "certificate verify failed"},
      {"trusted with the CA setting", user_, password_, "other", "localhost", server().imaps_port(), cert, "",
       nullptr},
      {"silent server", user_, password_, "other", "127.0.0.1", silent.port(), "",
       "Could not connect to 127.0.0.1:" + std::to_string(silent.port()) + no_connect_suffix, "timed out"},
      {"awkward password", awkward_user, awkward, "other", "127.0.0.1", server().imaps_port(), "", "", nullptr},
      // Refused logins last: the server slows down later logins from the same address.
      {"wrong password, yahoo hint", user_, "nope", "yahoo", "127.0.0.1", server().imaps_port(), "",
       "Invalid email or password. If you have 2-step verification enabled, generate an app password at "
       "https://login.yahoo.com/account/security/app-passwords",
       "WARNING:imap_service:IMAP auth failed for "},
      {"wrong password, other", user_, "nope", "other", "127.0.0.1", server().imaps_port(), "",
       "Invalid email or password.", "WARNING:imap_service:IMAP auth failed for "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the silent server needs a short wait; a busy machine may take
    // longer than that for a real handshake.
    limits_.tls = c.port == silent.port() ? 300ms : 15s;
    // Set or cleared anew for each row, because the environment outlives a row. The two localhost
    // rows differ in this setting: without the server's certificate as CA file the connection
    // fails, with it the sign-in succeeds.
    if (c.ca_file.empty()) {
      ::unsetenv("OSTRAFEN_MAIL_CA_FILE");
    } else {
      ::setenv("OSTRAFEN_MAIL_CA_FILE", c.ca_file.c_str(), 1);
    }
    clear_commands();
    // With the old service gone, service() has to make a new one, which can take up the limits of
    // this row.
    service_.reset();
    std::string error;
    try {
      EXPECT_TRUE(service().test_connection(c.user, c.password, c.provider, c.host,
                                            c.port ? std::optional<int>(c.port) : std::nullopt));
    } catch (const ImapClientError& e) {
      error = e.what();
    }
    // The newest log line is printed with a mismatch, as the user's text hides the cause: a closed
    // port and a failed certificate check read the same but for host and port.
    EXPECT_EQ(error, c.error) << (logs().empty() ? std::string() : logs().back());
    if (c.log_line) {
      EXPECT_TRUE(logged(c.log_line)) << c.log_line;
    }
    // A missing host has to be noticed before anything is sent, so the record for this row stays
    // empty.
    if (!c.host) {
      EXPECT_TRUE(commands().empty());
    }
  }
  ::unsetenv("OSTRAFEN_MAIL_CA_FILE");
  // The password never reaches the command record or the log.
  for (const auto& line : commands()) {
    EXPECT_EQ(line.find(awkward), std::string::npos);
    EXPECT_EQ(line.find(password_), std::string::npos);
  }
  for (const auto& line : logs()) {
    EXPECT_EQ(line.find(awkward), std::string::npos) << line;
    EXPECT_EQ(line.find(password_), std::string::npos) << line;
  }
}

// The server's text counts before the provider: a yahoo account whose server asks for an App
// Password gets the Google text, not the Yahoo link. The provider picks the link when the text
// holds no known phrase, as with "bad"; proton and other have no link and get the bare sentence.
TEST(ImapLoginFailureText, ServerTextAndProviderChooseTheHint) {
  const std::string invalid = "Invalid email or password.";
  const std::string hint = " If you have 2-step verification enabled, generate an app password at ";
  struct Case {
    std::string provider, server_text, expected;
  } cases[] = {
      {"other", "[AUTHENTICATIONFAILED] Application-specific password required: https://x",
       "Google requires an app password for this sign-in method. Go to https://myaccount.google.com/apppasswords to "
       "generate one, then use that instead of your regular password."},
      {"yahoo", "Please use an App Password",
       "Google requires an app password for this sign-in method. Go to https://myaccount.google.com/apppasswords to "
       "generate one, then use that instead of your regular password."},
      {"gmail", "[ALERT] Web login required",
       "Your provider requires you to allow IMAP access first. Sign in to your email in a browser and enable "
       "IMAP/third-party app access, then try again."},
      {"other", "[WELOGIN] needed",
       "Your provider requires you to allow IMAP access first. Sign in to your email in a browser and enable "
       "IMAP/third-party app access, then try again."},
      {"gmail", "bad", invalid + hint + "https://myaccount.google.com/apppasswords"},
      {"outlook", "bad", invalid + hint + "https://account.live.com/proofs/AppPassword"},
      {"icloud", "bad",
       invalid + hint + "https://appleid.apple.com \u2014 Sign In & Security \u2192 App-Specific Passwords"},
      {"apple_mail", "bad",
       invalid + hint + "https://appleid.apple.com \u2014 Sign In & Security \u2192 App-Specific Passwords"},
      {"proton", "bad", invalid},
      {"other", "", invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(login_failure_text(c.provider, c.server_text), c.expected) << c.provider;
}

// The response code helps decide whether the password is to blame. "[LIMIT] Too many logins" gives
// credentials == false and a text with the code cut off; "[inuse]" shows that letter case does not
// matter. With nothing after the code, as in a bare "[UNAVAILABLE]", the code itself is kept so
// that the message still names a cause.
TEST(ImapLoginRefusal, ResponseCodesNamingAnotherCauseAreNotAboutCredentials) {
  const std::string invalid = "Invalid email or password.";
  const std::string refused = "The mail server refused the connection: ";
  struct Case {
    std::string server_text;
    bool credentials;
    std::string expected;
  } cases[] = {
      {"[UNAVAILABLE] Maximum number of connections from user+IP exceeded (mail_max_userip_connections=10)", false,
       refused + "Maximum number of connections from user+IP exceeded (mail_max_userip_connections=10)"},
      {"[LIMIT] Too many logins", false, refused + "Too many logins"},
      {"[inuse] Mailbox is locked", false, refused + "Mailbox is locked"},
      {"[EXPIRED] Password expired", false, refused + "Password expired"},
      {"[UNAVAILABLE]", false, refused + "[UNAVAILABLE]"},
      {"[AUTHENTICATIONFAILED] Authentication failed.", true, invalid},
      {"[AUTHORIZATIONFAILED] Not allowed", true, invalid},
      // ALERT only asks to show the text; servers use it on wrong passwords too.
      {"[ALERT] Invalid credentials", true, invalid},
      {"Authentication failed.", true, invalid},
      {"", true, invalid},
      // The known phrases keep their own texts whatever the code.
      {"[UNAVAILABLE] Application-specific password required", true,
       "Google requires an app password for this sign-in method. Go to https://myaccount.google.com/apppasswords to "
       "generate one, then use that instead of your regular password."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_text);
    const LoginRefusal r = login_refusal("other", c.server_text);
    EXPECT_EQ(r.credentials, c.credentials);
    EXPECT_EQ(r.text, c.expected);
  }
}

class ImapSessions : public ImapTest {};

// Signing in again to the same account closes the live connections of its
// older sessions, which reconnect when next used.
TEST_F(ImapSessions, NewSessionClosesTheAccountsOlderConnections) {
  server().save(user_, "INBOX", eml("hello"));
  const std::string other_user = server().add_user("other" + std::to_string(::getpid()), password_);
  // Creating the session is followed by a real request, so that there is a live connection for
  // has_connection() to report.
  auto signed_in = [&](const std::string& user) {
    const std::string sid =
        service().create_session(user, password_, "other", "127.0.0.1", std::nullopt, server().imaps_port());
    service().get_labels(sid);
    return sid;
  };
  const std::string first = signed_in(user_);
  const std::string second = signed_in(user_);
  const std::string elsewhere = signed_in(other_user);
  // The second sign-in to the account has closed the first one's connection, while the later
  // sign-in of other_user left the second alone.
  EXPECT_FALSE(service().has_connection(first));
  EXPECT_TRUE(service().has_connection(second));
  const std::string third = signed_in(user_);
  EXPECT_FALSE(service().has_connection(second));
  EXPECT_TRUE(service().has_connection(third));
  EXPECT_TRUE(service().has_connection(elsewhere)) << "another account keeps its connection";
  // The older session still works: it connects again.
  EXPECT_EQ(service().get_folder_messages(first, "inbox").messages.size(), 1u);
  EXPECT_TRUE(service().has_connection(first));
}

// Neither host nor ports are passed for this session, so the values checked below come from the
// icloud preset.
TEST_F(ImapSessions, CreatedSessionKeepsPasswordOutOfTheRow) {
  const std::string sid = service().create_session(user_, password_, "icloud");
  auto row = db::get_auth_session(sid);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->provider, "icloud");
  EXPECT_EQ(row->user_email, user_);
  const auto& data = row->session_data;
  // The complete key list is compared, so a field added to the row fails here until someone has
  // decided that it may be kept outside the credential store.
  std::vector<std::string> keys;
  for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "imap_host", "imap_port", "last_accessed", "smtp_host",
                                            "smtp_port", "smtp_starttls"}));
  EXPECT_EQ(data["imap_host"], "imap.mail.me.com");
  EXPECT_EQ(data["imap_port"], 993);
  EXPECT_EQ(data["smtp_port"], 587);
  EXPECT_EQ(data["smtp_starttls"], true);
  EXPECT_EQ(row->session_data.dump().find(password_), std::string::npos);
  // This check has to come first: operator[] would add an empty item for a missing id, and parsing
  // that would throw instead of giving a clear failure.
  ASSERT_TRUE(store_->items.count(sid));
  EXPECT_EQ(nlohmann::json::parse(store_->items[sid])["password"], password_);

  // A given switch wins over the preset.
  const std::string plain = service().create_session(user_, password_, "icloud", std::nullopt, std::nullopt,
                                                     std::nullopt, std::nullopt, false);
  EXPECT_EQ(db::get_auth_session(plain)->session_data["smtp_starttls"], false);
}

TEST_F(ImapSessions, RowsAreReadAfterARestart) {
  // A row of an older build: port as text and the password in the row.
  db::save_auth_session("legacy", "other", user_,
                        {{"imap_host", "127.0.0.1"}, {"imap_port", "993"}, {"smtp_port", " 465 "},
                         {"password", "from-row"}, {"created_at", "2026-01-02T03:04:05.250000"}});
  db::save_auth_session("gmail-row", "gmail", user_, {{"imap_host", "imap.gmail.com"}, {"password", "x"}});
  db::save_auth_session("no-password", "other", user_, {{"imap_host", "127.0.0.1"}});
  const std::string created = service().create_session(user_, password_, "yahoo");

  ImapService fresh;  // as after a restart: nothing in memory
  auto legacy = fresh.get_session("legacy");
  ASSERT_TRUE(legacy);
  // Ports stored as text become numbers, and blanks around them are dropped: " 465 " gives 465.
  // The row has no smtp_starttls at all, and the missing switch reads as true.
  EXPECT_EQ(legacy->imap_port, 993);
  EXPECT_EQ(legacy->smtp_port, 465);
  EXPECT_EQ(legacy->password, "from-row");
  EXPECT_TRUE(legacy->smtp_starttls);
  EXPECT_EQ(local_iso_time(legacy->created_at), "2026-01-02T03:04:05.250000");
  // The gmail row gives no session although it holds a password; nor does a row without a password
  // in either place, nor an unknown id. These are empty results, not exceptions.
  EXPECT_FALSE(fresh.get_session("gmail-row"));
  EXPECT_FALSE(fresh.get_session("no-password"));
  EXPECT_FALSE(fresh.get_session("missing"));
  // This service has not seen the session before, so it has to join the row with the password item
  // that the first service stored.
  auto restored = fresh.get_session(created);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->password, password_);
  EXPECT_EQ(restored->imap_host, "imap.mail.yahoo.com");

  fresh.remove_session(created);
  EXPECT_FALSE(db::get_auth_session(created));
  EXPECT_FALSE(store_->items.count(created));
  EXPECT_FALSE(fresh.get_session(created));

  // A locked store is reported, not taken for a missing password.
  store_->unavailable = true;
  // A new service again, so that nothing remembered by the other one can stand in for asking the
  // store. The same id gave an empty result above; now it has to throw, as a password may be there
  // that cannot be read.
  ImapService locked;
  EXPECT_THROW(locked.get_session("no-password"), std::exception);
}

// 1500 microseconds are written as .001500, padded to six digits; a whole second gets no fraction.
TEST(ImapSessionTimes, LocalIsoTextHasMicrosecondsOnlyWhenSet) {
  auto base = *parse_local_iso_time("2026-05-06T07:08:09");
  EXPECT_EQ(local_iso_time(base), "2026-05-06T07:08:09");
  EXPECT_EQ(local_iso_time(base + std::chrono::microseconds(1500)), "2026-05-06T07:08:09.001500");
  // A blank is accepted in place of the T. The texts refused below include missing seconds, month
  // 13 and a zone suffix.
  EXPECT_EQ(parse_local_iso_time("2026-05-06 07:08:09"), base);
  for (const char* bad : {"", "yesterday", "2026-05-06T07:08", "2026-13-06T07:08:09", "2026-05-06T07:08:09Z"})
    EXPECT_FALSE(parse_local_iso_time(bad)) << bad;
}

class ImapConnections : public ImapTest {};

// The clock is moved by hand and each wait counts from the previous step's request, so the order
// of the steps matters. Together they bracket two limits: a check stays good for 5 s but not for
// 30 s, and a connection may idle for 9 min but not for 11.
TEST_F(ImapConnections, ProbeAndReuseFollowTheClock) {
  const std::string sid = session();
  service().get_labels(sid);
  EXPECT_EQ(count("LOGIN"), 1);

  struct Step {
    std::chrono::milliseconds wait;
    int noops;
    int logins;
  } steps[] = {
      {5s, 0, 0},          // checked moments ago: no probe
      {9min, 1, 0},        // idle 9 min, last check long ago: probe, reuse
      {30s, 1, 0},         // 30 s after that probe: probe again
      {11min, 0, 1},       // idle past the limit: new login, no probe
  };
  for (const Step& s : steps) {
    clear_commands();
    clock_.advance(s.wait);
    service().get_labels(sid);
    EXPECT_EQ(count("NOOP"), s.noops) << s.wait.count();
    EXPECT_EQ(count("LOGIN"), s.logins) << s.wait.count();
  }

  // No second selection of a mailbox already selected in the same mode.
  clear_commands();
  service().get_messages(sid, "INBOX");
  // With the caches left in place, the second call could be answered from memory and would prove
  // nothing about the connection. One EXAMINE, which opens a mailbox read-only, has to serve both
  // calls.
  service().clear_caches();
  service().get_messages(sid, "INBOX");
  EXPECT_EQ(count("EXAMINE"), 1);
  EXPECT_EQ(count("SELECT"), 0);
}

// Restarting the server kills the connection behind the service's back. The next operation fails
// and is not repeated on a new connection, but it drops the dead one, so the operation after it
// signs in afresh, once.
TEST_F(ImapConnections, LostServerFailsOneOperationThenReconnects) {
  const std::string sid = session();
  service().get_labels(sid);
  server().stop();
  server().start();
  EXPECT_THROW(service().get_labels(sid), imap::StreamError);
  EXPECT_FALSE(service().has_connection(sid));
  clear_commands();
  EXPECT_NO_THROW(service().get_labels(sid));
  EXPECT_EQ(count("LOGIN"), 1);

  // A refused login on reconnection (a changed password) fails the
  // operation as an unexpected error; the session stays.
  const std::string stale = service().create_session(user_, "changed-elsewhere", "other", "127.0.0.1", std::nullopt,
                                                     server().imaps_port());
  // create_session() took the wrong password without complaint; the refusal appears at the first
  // request.
  EXPECT_THROW(service().get_labels(stale), imap::CommandError);
  EXPECT_TRUE(service().get_session(stale));
  EXPECT_THROW(service().get_labels("no-such-session"), ImapClientError);
}

TEST_F(ImapConnections, OneSessionNeverInterleavesTwoSessionsRunTogether) {
  server().save(user_, "INBOX", eml("one"));
  const std::string a = session();
  const std::string b = session();
  service().get_labels(a);
  service().get_labels(b);

  // Same session from two threads: every STORE directly follows its own locate FETCH.
  std::mutex m;
  // The hook runs on the thread that sends the command, so the recorded id tells who sent it. Both
  // threads append here, hence the lock.
  std::vector<std::pair<std::thread::id, std::string>> seen;
  on_command = [&](const std::string& line) {
    std::lock_guard lock(m);
    seen.emplace_back(std::this_thread::get_id(), line);
  };
  std::thread t1([&] {
    for (int i = 0; i < 15; ++i) EXPECT_TRUE(service().mark_as_read(a, "1", "INBOX"));
  });
  std::thread t2([&] {
    for (int i = 0; i < 15; ++i) service().get_labels(a);
  });
  t1.join();
  t2.join();
  int stores = 0;
  // Both threads use session a, so the list shows the order within that one session. A label
  // command slipping in between would sit at i - 1 and fail both the text and the thread check.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].second.rfind("UID STORE", 0) != 0) continue;
    ++stores;
    ASSERT_GT(i, 0u);
    EXPECT_EQ(seen[i - 1].second, "UID FETCH 1 (UID)");
    EXPECT_EQ(seen[i - 1].first, seen[i].first);
  }
  // One STORE per call, also for the fourteen calls that find the message already marked. The
  // count also keeps the loop from passing because it matched nothing.
  EXPECT_EQ(stores, 15);

  // Two sessions: a command of session a waits until session b has sent
  // one; b is started only once a is inside its operation.
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool a_inside = false;
  bool b_sent = false;
  bool a_saw_b = false;
  std::thread::id a_thread;
  // wait_for() gives up gate_mutex while it waits, so b's command can enter the hook, set b_sent
  // and wake a. If the sessions shared one lock, b could not send while a is held here, and the
  // wait would end after 5 s with a_saw_b false. Later commands of a pass at once, as b_sent stays
  // true.
  on_command = [&](const std::string&) {
    std::unique_lock lock(gate_mutex);
    if (std::this_thread::get_id() == a_thread) {
      a_inside = true;
      gate.notify_all();
      a_saw_b = gate.wait_for(lock, 5s, [&] { return b_sent; });
    } else {
      b_sent = true;
      gate.notify_all();
    }
  };
  std::thread ta([&] {
    {
      // The thread names itself before its first command, so the hook can tell a from b. The block
      // releases the lock before get_labels(), whose hook locks the same non-recursive mutex.
      std::lock_guard lock(gate_mutex);
      a_thread = std::this_thread::get_id();
    }
    service().get_labels(a);
  });
  {
    std::unique_lock lock(gate_mutex);
    // Bounded, so that a command of a that does not come ends in a failed check and not in a hang.
    gate.wait_for(lock, 5s, [&] { return a_inside; });
  }
  std::thread tb([&] { service().get_labels(b); });
  ta.join();
  tb.join();
  // The hook refers to locals of this test, so it has to be gone before they are.
  on_command = nullptr;
  EXPECT_TRUE(a_saw_b);
}

}  // namespace
}  // namespace postwarden::imap_test
