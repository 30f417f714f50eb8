// Password sign-in on Dovecot, the desktop OAuth bridge end to end, the poll
// and the warm-up of a sign-in start.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>

#include "admin_backend_transport.h"
#include "imap_service/imap_wire.h"
#include "logging/logging.h"
#include "support/log_capture.h"
#include "signin_fixture.h"

namespace postwarden::testing {
namespace {

// Wraps a plain function as a shared, read-only Transport, the form set_transport_for_tests takes,
// so a test can fail, count or forward the requests to the admin backend with one lambda.
std::shared_ptr<const admin_backend::Transport> transport(
    std::function<http::outbound::Result(const http::outbound::Request&)> send) {
  return std::make_shared<const admin_backend::Transport>(admin_backend::Transport{std::move(send)});
}

// Follows one password sign-in from the login reply to later requests. The reply itself must carry
// the token and the first mailbox page, and the same token must then open the mailbox as a bearer
// token, for paging as well as for search.
TEST_F(SigninFixture, PasswordSignInAnswersTokenMailboxAndCookie) {
  const std::string user = dovecot_user("pw", {"First note", "Second note"});
  // The block is set first so that the check further down proves the sign-in cleared it; without
  // this line that check would pass on an unset key.
  db::set_app_state("auth.auto_restore_blocked", true);
  Reply r = password_login(user, "secret-pw");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["message"], "Authentication successful");
  EXPECT_EQ(r.json["provider"], "other");
  EXPECT_EQ(r.json["user_email"], user);
  const std::string token = r.json["token"];
  const Json& mailbox = r.json["mailbox"];
  EXPECT_EQ(mailbox["folder"], "inbox");
  EXPECT_EQ(mailbox["max_results"], 25);
  EXPECT_EQ(subjects(mailbox), (std::vector<std::string>{"First note", "Second note"}));
  EXPECT_EQ(mailbox["profile"]["email"], user);
  EXPECT_TRUE(mailbox["labels"].is_array() && !mailbox["labels"].empty());
  EXPECT_TRUE(mailbox.contains("prefetchedFolders"));

  const std::string cookie = r.header("Set-Cookie");
  // The cookie has to hold the very token the body returned, so that a client using either one
  // lands in the same session.
  EXPECT_NE(cookie.find("session_token=" + token), std::string::npos);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Lax"), std::string::npos);
  // Max-Age counts seconds: 100 years of 365 days are 100 * 365 * 86400 = 3153600000. The value
  // does not fit in 32 bits.
  EXPECT_NE(cookie.find("Max-Age=3153600000"), std::string::npos);
  EXPECT_FALSE(db::get_app_state("auth.auto_restore_blocked")) << "a sign-in lifts the restore block";

  // Two messages with a page size of one: the page must hold one message and, as another is left,
  // a non-null nextPageToken.
  Reply page = get("/api/sidecar/mailbox/messages?max_results=1", bearer(token));
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.json["messages"].size(), 1u);
  EXPECT_FALSE(page.json["nextPageToken"].is_null());
  // Of the two subjects just "Second note" contains the word, so getting that one alone shows that
  // the query filtered the list.
  Reply search = get("/api/mailbox/messages?context_type=QUERY&query=Second", bearer(token));
  ASSERT_EQ(search.status, 200) << search.body;
  EXPECT_EQ(subjects(search.json), std::vector<std::string>{"Second note"});
}

// The reply, the token and the stored session row must all say gmail_imap. The mailbox is then
// read once more with the token alone, which shows that a later request finds its way to the IMAP
// session.
TEST_F(SigninFixture, GmailAppPasswordIsAnImapSessionThatLaterRequestsResolve) {
  const std::string user = dovecot_user("app", {"Via app password"});
  Reply r = password_login(user, "secret-pw", "gmail");
  ASSERT_EQ(r.status, 200) << r.body;
  // "gmail" names a Google sign-in; the web interface sends this one to the IMAP routes.
  EXPECT_EQ(r.json["provider"], "gmail_imap");
  const std::string token = r.json["token"];
  EXPECT_EQ(session_tokens::verify_token(token)->provider, std::optional<std::string>("gmail_imap"));
  EXPECT_EQ(subjects(r.json["mailbox"]), std::vector<std::string>{"Via app password"});
  Reply page = get("/api/sidecar/mailbox/messages", bearer(token));
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(subjects(page.json), std::vector<std::string>{"Via app password"});
  // The row is looked up by the session_id from the reply, so this also checks that the reply
  // names a session that was really stored.
  auto row = db::get_auth_session(r.json["session_id"]);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->provider, "gmail_imap");
}

// Runs a table of bad logins through the same endpoint. Malformed requests answer 422, missing or
// unsupported input 400, and failures while talking to the mail server 401; no case may set a
// cookie or leave a session behind.
TEST_F(SigninFixture, LoginRefusals) {
  const std::string user = dovecot_user("bad", {});
  // Taken from a socket that was bound and closed again, so nothing should be listening there and
  // the connection attempt fails. The number is kept because it reappears in the expected message.
  const int closed = free_loopback_port();
  struct Case {
    const char* name;
    std::string body;
    int status;
    // Left empty where the wording is not checked, as in the two 422 cases.
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"no email", Json{{"provider", "other"}, {"password", "x"}}.dump(), 400, "Email address is required"},
      {"no password", Json{{"provider", "other"}, {"email", user}}.dump(), 400, "Password is required"},
      {"capital Outlook is a password sign-in", Json{{"provider", "Outlook"}}.dump(), 400,
       "Email address is required"},
      {"outlook with a password", Json{{"provider", "outlook"}, {"email", user}, {"password", "x"}}.dump(), 400,
       "Outlook password sign-in is no longer supported. Use Microsoft sign-in instead."},
      {"wrong password",
       Json{{"provider", "other"}, {"email", user}, {"password", "wrong"}, {"imap_server", "127.0.0.1"},
            {"imap_port", dovecot().imaps_port()}}.dump(),
       401, "Invalid email or password."},
      {"closed port",
       Json{{"provider", "other"}, {"email", user}, {"password", "x"}, {"imap_server", "127.0.0.1"},
            {"imap_port", closed}}.dump(),
       401, "Could not connect to 127.0.0.1:" + std::to_string(closed) + " \u2014 check your network connection"},
      {"not JSON", "email=a", 422, ""},
      {"port not a number", Json{{"email", user}, {"password", "x"}, {"imap_port", "x"}}.dump(), 422, ""},
  };
  // The bodies are posted as raw text rather than through the JSON helper, since one of them is
  // deliberately not JSON.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = reply_of(client->Post("/api/auth/login", c.body, "application/json"));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.json["detail"], c.detail);
    }
    EXPECT_TRUE(r.header("Set-Cookie").empty());
  }
  // Checked once after the loop, so a session left by any one of the cases would show here.
  EXPECT_TRUE(db::list_auth_sessions(10).empty()) << "no session is kept for a refused sign-in";
}

// Signing in again and again as a user would never fills the server's
// connection limit; a server that is full refuses for that reason, which is
// no wrong password.
TEST_F(SigninFixture, RepeatedSignInsStayWithinTheServersConnectionLimit) {
  // A server of its own, because the low limit of three would disturb tests that use the shared
  // one. Being static, it is started once and lives until the process ends.
  static DovecotServer limited(DovecotOptions{.max_userip_connections = 3});
  const std::string user = limited.add_user("full" + std::to_string(::getpid()));
  limited.save(user, "INBOX", eml("Kept"));
  const std::string body = Json{{"provider", "other"}, {"email", user}, {"password", "secret-pw"},
                                {"imap_server", "127.0.0.1"}, {"imap_port", limited.imaps_port()}}
                               .dump();
  // Ten sign-ins against a limit of three: if each one left a single connection open, the fourth
  // would already be refused.
  for (int i = 0; i < 10; ++i) {
    Reply r = reply_of(client->Post("/api/auth/login", body, "application/json"));
    ASSERT_EQ(r.status, 200) << "sign-in " << i << ": " << r.body;
    EXPECT_EQ(subjects(r.json["mailbox"]), std::vector<std::string>{"Kept"});
  }

  // Another client takes every connection left.
  std::vector<std::unique_ptr<imap::Connection>> held;
  // Four attempts are one more than the limit, so the server has to refuse by the fourth even if
  // the service holds no connection at that moment. Fewer succeed when the service still holds
  // some.
  for (int i = 0; i < 4; ++i) {
    auto c = std::make_unique<imap::Connection>("127.0.0.1", limited.imaps_port(), imap::Limits{});
    try {
      c->login(user, "secret-pw");
    } catch (const imap::CommandError&) {
      // The refused connection is dropped here and never reaches the list; the refusal is the sign
      // that the server is full.
      break;
    }
    // Keeping the object alive keeps its login open, and so keeps the server full for the sign-in
    // below.
    held.push_back(std::move(c));
  }
  // At least one login must have worked; otherwise the refusal could have a cause other than the
  // limit.
  ASSERT_FALSE(held.empty());
  Reply full = reply_of(client->Post("/api/auth/login", body, "application/json"));
  // The password is correct, so the answer is 503 and not the 401 of a wrong password, and the
  // server's own text is passed on in the detail.
  EXPECT_EQ(full.status, 503) << full.body;
  EXPECT_EQ(full.json["detail"],
            "The mail server refused the connection: Maximum number of connections from user+IP exceeded "
            "(mail_max_userip_connections=3)");
  EXPECT_TRUE(full.header("Set-Cookie").empty());
}

// Plays the browser: the consent page redirects to our landing page.
std::string consent_redirect(const std::string& auth_url) {
  const std::size_t path = auth_url.find('/', auth_url.find("://") + 3);
  httplib::Client browser(auth_url.substr(0, path));
  auto r = browser.Get(auth_url.substr(path));
  EXPECT_TRUE(r);
  // EXPECT_TRUE records the failure but does not stop the function, so this return keeps the null
  // result from being dereferenced.
  if (!r) return {};
  // httplib does not follow redirects unless told to, so the 302 itself is seen here and its
  // target can be requested by the test.
  EXPECT_EQ(r->status, 302);
  const std::string location = r->get_header_value("Location");
  // Drops the origin and keeps the path with its query, because the caller requests it through the
  // fixture's own client.
  return location.substr(location.find("/api/"));
}

// Runs the whole desktop OAuth path once for each provider: start, a poll while pending, consent,
// the landing page, the poll that hands over the session, and a mailbox request with the new
// token. Both passes share one database, so the second starts with the session of the first in
// place.
TEST_F(SigninFixture, MicrosoftAndGoogleBridgeEndToEnd) {
  for (const std::string provider : {"outlook", "gmail"}) {
    SCOPED_TRACE(provider);
    // The login route and the admin backend use different names for the same provider: "outlook"
    // here is "microsoft" there, while "gmail" is the same on both sides.
    const std::string bridge = provider == "outlook" ? "microsoft" : "gmail";
    const std::string email = provider == "outlook" ? "mia@contoso.test" : "gus@example.com";
    admin->set_consent_account(bridge, email);
    // Set again in each pass, since the previous pass has cleared it and each provider must be
    // shown to lift the block.
    db::set_app_state("auth.auto_restore_blocked", true);

    Reply start = post("/api/sidecar/auth/login", {{"provider", provider}});
    ASSERT_EQ(start.status, 200) << start.body;
    const std::string pending = start.json["pending_token"];
    EXPECT_EQ(start.json["provider"], provider == "outlook" ? "outlook_graph" : "gmail");
    // A start yields just a pending token; there is no session yet that a cookie could stand for.
    EXPECT_TRUE(start.header("Set-Cookie").empty());
    // The fake keeps the start requests of both passes, so the last entry is the one that belongs
    // to this pass.
    auto starts = admin->requests_to("/api/mail-oauth/desktop/start");
    ASSERT_FALSE(starts.empty());
    Json sent = Json::parse(starts.back().body);
    EXPECT_EQ(sent["pending_token"], pending);
    EXPECT_EQ(sent["provider"], bridge);
    // The origin must carry the port this test's server really listens on, because the consent
    // page sends the browser back there.
    EXPECT_EQ(sent["sidecar_origin"], "http://127.0.0.1:" + std::to_string(frame->port()));
    EXPECT_EQ(starts.back().header("X-Mail-OAuth-Bridge"), kBridge);

    // Before consent the poll answers normally with pending set, which tells the client to keep
    // asking.
    Reply waiting = get("/api/sidecar/auth/poll/" + pending);
    EXPECT_EQ(waiting.json, (Json{{"authenticated", false}, {"pending", true}}));

    const std::string landing = consent_redirect(start.json["auth_url"]);
    Reply page = get(landing);
    EXPECT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find("You're signed in!"), std::string::npos);
    // The block is gone as soon as the landing page has completed the sign-in, before any poll has
    // collected the result.
    EXPECT_FALSE(db::get_app_state("auth.auto_restore_blocked"));

    // The first poll after completion hands over the session and uses up the pending token, so the
    // same poll repeated answers 404.
    Reply done = get("/api/sidecar/auth/poll/" + pending);
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.json["authenticated"], true);
    EXPECT_EQ(done.json["user_email"], email);
    // Unlike a password sign-in, this reply brings no mailbox page; the client loads it with a
    // request of its own, as done below.
    EXPECT_TRUE(done.json["mailbox"].is_null());
    const std::string token = done.json["token"];
    Reply again = get("/api/sidecar/auth/poll/" + pending);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.json["detail"], "Unknown pending token");

    Reply info = get("/api/sidecar/auth/session", bearer(token));
    ASSERT_EQ(info.status, 200) << info.body;
    EXPECT_EQ(info.json["user_email"], email);
    if (provider == "outlook") {
      auto session = graph::get_microsoft_graph_mail_service().get_user_session(done.json["session_id"]);
      ASSERT_TRUE(session);
      std::string access;
      {
        // access_token_locked() is called with the session's mutex held. The token is copied out
        // and the lock released before the mailbox request, which works on the same session.
        std::lock_guard lock(session->mutex);
        access = session->access_token_locked();
      }
      // The fake Graph has to know the token before the request is made, since the mailbox is
      // registered under exactly that token.
      graph_fake->add_mailbox(access, email);
      graph_fake->add_message(access, "inbox", {{"subject", "Graph hello"}});
      Reply inbox = get("/api/sidecar/mailbox/messages", bearer(token));
      ASSERT_EQ(inbox.status, 200) << inbox.body;
      EXPECT_EQ(subjects(inbox.json), std::vector<std::string>{"Graph hello"});
    } else {
      // The fake Gmail learns the token Google issued at consent.
      auto session = gmail::get_gmail_service().get_user_session(done.json["session_id"]);
      ASSERT_TRUE(session);
      gmail_fake->add_token(*session->credentials.token, email, {kGmailRead});
      gmail_fake->add_simple(email, "g-1", {"INBOX"}, "Bridged mail");
      Reply inbox = get("/api/sidecar/mailbox/messages", bearer(token));
      ASSERT_EQ(inbox.status, 200) << inbox.body;
      EXPECT_EQ(subjects(inbox.json), std::vector<std::string>{"Bridged mail"});
    }
    // The exchange is one-shot: a replayed landing changes nothing.
    Reply replay = get(landing);
    EXPECT_EQ(replay.status, 400);
    // Outlook runs first, so one session exists after its pass and two after Gmail's. A replay
    // that created a session would raise the count.
    EXPECT_EQ(db::list_auth_sessions(10).size(), provider == "outlook" ? 1u : 2u);
  }
}

// Takes the landing page through its failures in the order they can occur: a malformed id, a
// refused pickup, a pickup for an unknown pending token, and a pickup with unusable credentials.
// None of them may leave a session.
TEST_F(SigninFixture, LandingPageFailures) {
  // Seven characters are too few and 301 too many. Both answer 422 for the form of the id, unlike
  // the 400 given when the pickup itself fails.
  Reply bad_short = get("/api/auth/oauth-complete?exchange_id=1234567");
  EXPECT_EQ(bad_short.status, 422);
  Reply bad_long = get("/api/auth/oauth-complete?exchange_id=" + std::string(301, 'a'));
  EXPECT_EQ(bad_long.status, 422);

  // A pickup refused with a hostile body: the page shows it escaped.
  admin->set_fault("POST /api/mail-oauth/pickup", Fault{404, "<script>x", false, {}, false, 1});
  Reply refused = get("/api/auth/oauth-complete?exchange_id=exchange-404");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("Sign-in could not be completed: "), std::string::npos);
  // The status of the refused pickup is shown to the user, while the raw tag from its body must
  // not appear in the page.
  EXPECT_NE(refused.body.find("HTTP 404"), std::string::npos);
  EXPECT_EQ(refused.body.find("<script>x"), std::string::npos);

  // A pickup for a pending token that is not ours (forged or from before a restart).
  admin->set_fault("POST /api/mail-oauth/pickup",
                   Fault{200, Json{{"pending_token", "forged"}, {"provider", "gmail"}, {"user_email", "x@y.test"},
                                   {"credentials", {{"token", "t"}}}}.dump(), false, {}, false, 1});
  Reply forged = get("/api/auth/oauth-complete?exchange_id=exchange-forged");
  EXPECT_EQ(forged.status, 400);
  EXPECT_NE(forged.body.find("Sign-in session expired. Close this tab and try again from Ostrafen."),
            std::string::npos);
  EXPECT_TRUE(db::list_auth_sessions(10).empty());

  // A Microsoft pickup without an access token fails the sign-in for the poll.
  Reply start = post("/api/auth/login", {{"provider", "outlook"}});
  ASSERT_EQ(start.status, 200) << start.body;
  const std::string pending = start.json["pending_token"];
  admin->set_fault("POST /api/mail-oauth/pickup",
                   Fault{200, Json{{"pending_token", pending}, {"provider", "microsoft"}, {"user_email", "m@x.test"},
                                   {"token_result", {{"refresh_token", "r"}}}}.dump(), false, {}, false, 1});
  Reply failed = get("/api/auth/oauth-complete?exchange_id=exchange-nomsal");
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("Sign-in failed: Invalid Microsoft token payload"), std::string::npos);
  // The failure is stored under the pending token, so the waiting client learns the same reason
  // from its poll that the browser page has shown.
  Reply poll = get("/api/auth/poll/" + pending);
  EXPECT_EQ(poll.status, 401);
  EXPECT_EQ(poll.json["detail"], "Invalid Microsoft token payload");
  EXPECT_TRUE(db::list_auth_sessions(10).empty());
}

// --- Warm-up ---------------------------------------------------------------------

struct FakeClock {
  std::mutex mutex;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  int sleeps = 0;
  // Both functions hold a pointer to this object, so it must outlive every call made through the
  // returned clock.
  signin::WarmupClock clock() {
    return {[this] {
              std::lock_guard lock(mutex);
              return now;
            },
            [this](std::chrono::duration<double> d) {
              std::lock_guard lock(mutex);
              // The sleep comes in as fractional seconds, and the steady clock counts whole ticks,
              // so the conversion has to be explicit.
              now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
              ++sleeps;
            }};
  }
};

// Checks three outcomes of a start: a definite "not ready" fails at once, a backend that keeps
// timing out is retried until the deadline, and one that recovers in time succeeds. The number of
// sleeps tells them apart.
TEST_F(SigninFixture, WarmupOnAFakeClock) {
  FakeClock clock;
  signin::set_warmup_clock_for_tests(clock.clock());

  // The remote service answers but lacks Google: no waiting at all.
  admin->set_status(false, true);
  Reply not_ready = post("/api/auth/login", Json::object());
  EXPECT_EQ(not_ready.status, 400);
  EXPECT_EQ(not_ready.json["detail"],
            "Google sign-in is not ready. Admin backend reports gmail=false. The running backend does not have gmail "
            "OAuth credentials loaded, or it has not restarted with backend/.env.production.");
  // Zero sleeps show that a clear answer from the backend is final and is not treated like a
  // network failure.
  EXPECT_EQ(clock.sleeps, 0);
  EXPECT_EQ(signin::pending_signins().pending_count(), 0u) << "a failed start leaves no pending sign-in";

  // The status probe keeps timing out: one attempt a second until 75 s have passed.
  admin_backend::set_transport_for_tests(transport([](const http::outbound::Request&) {
    http::outbound::Result r;
    r.failure = http::outbound::Failure::Network;
    r.error = "Request timed out after 5 s";
    return r;
  }));
  Reply starting = post("/api/auth/login", {{"provider", "outlook"}});
  EXPECT_EQ(starting.status, 503);
  const std::string detail = starting.json["detail"];
  // rfind with position 0 matches at the very start or not at all, so this tests for a prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(detail.rfind("Microsoft sign-in is still starting. The sidecar timed out while contacting " +
                             admin->base() + "/api/mail-oauth/status.",
                         0),
            0u)
      << detail;
  // Each sleep moves the fake clock by one second, so reaching the 75 s deadline takes exactly 75
  // of them.
  EXPECT_EQ(clock.sleeps, 75);

  // Starts refused while the remote service comes up are retried each second.
  clock.sleeps = 0;
  std::atomic<int> refused_starts{0};
  admin_backend::set_transport_for_tests(transport([&](const http::outbound::Request& request) {
    // Fails the first three start requests and lets everything else, the status probe included,
    // through to the fake backend.
    if (request.url.find("/desktop/start") != std::string::npos && refused_starts < 3) {
      ++refused_starts;
      http::outbound::Result r;
      r.failure = http::outbound::Failure::Network;
      r.error = "Connection refused";
      return r;
    }
    return http::outbound::perform(request);
  }));
  // Undoes the missing Google of the first step; otherwise this start would be turned down as not
  // ready before any retry.
  admin->set_status(true, true);
  Reply started = post("/api/auth/login", Json::object());
  EXPECT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(refused_starts, 3);
  // One sleep follows each of the three refusals, and the fourth attempt goes through.
  EXPECT_EQ(clock.sleeps, 3);
  // Removes the stub before the test ends, since its lambda refers to local variables.
  admin_backend::set_transport_for_tests(nullptr);
}

// Holds one start inside its warm-up sleep and polls another sign-in meanwhile. If the waiting
// start blocked the server, the poll would get no answer.
TEST_F(SigninFixture, PollsAreAnsweredWhileAWarmupWaits) {
  std::mutex mutex;
  std::condition_variable cv;
  bool waiting = false;
  bool release = false;
  // Shared ownership, because the clock functions keep their own copy and may still be installed
  // when this test's locals are gone.
  auto now = std::make_shared<std::atomic<long>>(0);
  signin::set_warmup_clock_for_tests(
      {[now] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now->load())); },
       [&, now](std::chrono::duration<double>) {
         std::unique_lock lock(mutex);
         // The fake sleep reports that the warm-up has reached it, then blocks until the test sets
         // release; waiting on cv gives up the mutex, so the test can take it meanwhile.
         waiting = true;
         cv.notify_all();
         cv.wait(lock, [&] { return release; });
         *now += 100;  // past the deadline
       }});
  // Created directly, so that there is something to poll without a second start that would run
  // into the warm-up too.
  const std::string other = signin::pending_signins().create();
  admin->set_status(false, false);
  admin_backend::set_transport_for_tests(transport([](const http::outbound::Request&) {
    http::outbound::Result r;
    r.failure = http::outbound::Failure::Network;
    r.error = "Connection refused";
    return r;
  }));
  // The login call returns only when the warm-up ends, so it runs on a thread of its own with its
  // own client, leaving the fixture's client free for the poll.
  auto slow = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", frame->port());
    c.set_read_timeout(30, 0);
    return reply_of(c.Post("/api/auth/login", "{}", "application/json"));
  });
  {
    std::unique_lock lock(mutex);
    // Makes sure the start really is inside its sleep before the poll is sent. The limit of 20 s
    // turns a warm-up that never sleeps into a failure.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return waiting; }));
  }
  Reply poll = get("/api/auth/poll/" + other);
  EXPECT_EQ(poll.json, (Json{{"authenticated", false}, {"pending", true}}));
  {
    // The flag is changed under the mutex, so the sleeping thread cannot miss it between testing
    // the condition and going to wait.
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  Reply slow_reply = slow.get();
  // The fake sleep moved the time by 100 s, past the 75 s deadline, so the start gives up after
  // this one wait.
  EXPECT_EQ(slow_reply.status, 503);
  // The stub is removed only after slow.get() has returned, when the start no longer sends through
  // it.
  admin_backend::set_transport_for_tests(nullptr);
}

}  // namespace
}  // namespace postwarden::testing

namespace postwarden::testing {
namespace {

// Runs the bridge, the OAuth callback and a password sign-in under one log capture, collects every
// secret that passed through them, and then searches the whole log for each.
TEST_F(SigninFixture, SignInSecretsStayOutOfTheLog) {
  LogCapture capture;
  admin->set_consent_account("microsoft", "log@contoso.test");
  Reply start = post("/api/sidecar/auth/login", {{"provider", "outlook"}});
  ASSERT_EQ(start.status, 200) << start.body;
  const std::string pending = start.json["pending_token"];
  EXPECT_EQ(get("/api/sidecar/auth/poll/" + pending).status, 200);
  const std::string landing = consent_redirect(start.json["auth_url"]);
  EXPECT_EQ(get(landing).status, 200);
  Reply done = get("/api/sidecar/auth/poll/" + pending);
  ASSERT_EQ(done.status, 200);
  // Made-up values in the query string: they would show up if a request were logged with its full
  // URL.
  EXPECT_EQ(get("/api/auth/callback?code=secret-code-123&state=secret-state-456").status, 200);

  const std::string user = dovecot_user("logpw", {}, "very-secret-pw");
  ASSERT_EQ(password_login(user, "very-secret-pw").status, 200);

  // The test never sees the provider's tokens in a reply, so it reads them from the live session
  // to know what to search for.
  auto session = graph::get_microsoft_graph_mail_service().get_user_session(done.json["session_id"]);
  ASSERT_TRUE(session);
  std::string access, refresh;
  {
    std::lock_guard lock(session->mutex);
    access = session->access_token_locked();
    refresh = session->refresh_token_locked();
  }
  std::string text;
  for (const auto& line : capture.lines()) text += line + "\n";
  // Proves that the capture works and that sign-ins do log something; with an empty log, every
  // search below would pass without meaning.
  EXPECT_NE(text.find("pending_signins="), std::string::npos);
  // "exchange_id=" is 12 characters long, so this keeps what follows it in the landing URL.
  const std::string exchange = landing.substr(landing.find("exchange_id=") + 12);
  for (const std::string& secret : {pending, exchange, access, refresh, std::string("secret-code-123"),
                                    std::string("secret-state-456"), std::string("very-secret-pw"),
                                    done.json["token"].get<std::string>()})
    EXPECT_EQ(text.find(secret), std::string::npos) << "logged: " << secret;
}

}  // namespace
}  // namespace postwarden::testing
