// Which sessions each family accepts, the 23 routes of each family against
// a real Dovecot, SMTP sink and Radicale or the Graph fake, and the input
// rules they share.
#include <openssl/evp.h>

#include <functional>
#include <map>
#include <set>

#include "db_correspondents.h"
#include "fixture.h"
#include "fixtures/radicale_server.h"
#include "gmail_api_service/sessions.h"
#include "http_client/http_client.h"
#include "support/log_capture.h"

namespace postwarden::testing {
namespace {

using Families = ProviderRoutes;

// The replies are compared with these texts character for character, so a change to a route's
// wording must be repeated here.
const char* kGmailText = "Use the /api/gmail endpoints for Gmail accounts";
const char* kGraphText = "Use the /api/graph endpoints for Microsoft sign-in accounts";
const char* kAppleText = "Use the /api/apple endpoints for Apple Mail (iCloud IMAP) sessions";
const char* kAppleOnly =
    "These routes are for Apple Mail (iCloud IMAP) sessions only. Use /api/imap for other providers or /api/graph for "
    "Microsoft.";
const char* kGraphOnly = "Use /api/imap or /api/gmail for this account type";
const char* kICloudRule =
    "CalDAV calendar endpoints are only for accounts using the iCloud IMAP provider. For Apple Mail sign-in, use "
    "/api/apple/calendar/*.";

// Puts a Gmail session straight into the service, with no sign-in flow. The expiry lies an hour
// ahead so that the token counts as current during the test. The password and Graph token of the
// returned account stay empty.
Account gmail_account(const std::string& email) {
  gmail::GoogleCredentials c;
  c.token = "at-" + email;
  c.refresh_token = "rt-" + email;
  c.token_uri = "http://127.0.0.1:9/token";
  c.client_id = "client-id";
  c.scopes = gmail::gmail_signin_scopes();
  c.expiry = std::chrono::system_clock::now() + std::chrono::hours(1);
  Account a;
  a.email = email;
  a.session_id = gmail::get_gmail_service().create_user_session(email, c);
  a.bearer = session_tokens::create_token(a.session_id, email, "gmail");
  return a;
}

// Creates a calendar collection at `path` with HTTP Basic credentials and returns the status,
// which is 201 when the server made it. With an empty name no body is sent. Otherwise the name
// goes into the XML as it stands, so it must hold no markup characters.
int mkcalendar(const RadicaleServer& server, const Account& a, const std::string& path, const std::string& name) {
  http::outbound::Request req;
  req.method = "MKCALENDAR";
  req.url = server.base() + path;
  std::string raw = a.email + ":" + a.password;
  // Base64 turns each started group of 3 bytes into 4 characters, so 10 bytes need 4 * ((10 + 2) /
  // 3) = 16. EVP_EncodeBlock also writes a NUL after them, which lands on the string's own
  // terminator, and the length it returns leaves that NUL out.
  std::string b64(4 * ((raw.size() + 2) / 3), '\0');
  b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                                      reinterpret_cast<const unsigned char*>(raw.data()),
                                                      static_cast<int>(raw.size()))));
  req.headers = {{"Authorization", "Basic " + b64}, {"Content-Type", "application/xml"}};
  if (!name.empty())
    req.body = "<?xml version=\"1.0\"?><C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
               "<D:set><D:prop><D:displayname>" + name + "</D:displayname></D:prop></D:set></C:mkcalendar>";
  return static_cast<int>(http::perform(req).response.status);
}

// Sends sessions of five kinds, and one bad token, to routes that mostly belong to another family.
// A wrong family answers 400 with a text naming the right endpoints, a bad token 401 and a bad
// parameter 422. The fixture does not reset the Gmail service, so that happens here before the
// Gmail session is created.
TEST_F(Families, EachFamilyAcceptsOnlyItsSessions) {
  settings.gmail_client_id = "client-id";
  settings.gmail_client_secret = "client-secret";
  // The edited settings take effect only through this call, so it comes before the Gmail service
  // is reset and used.
  apply_settings();
  gmail::get_gmail_service().reset_for_tests();
  Account gm = gmail_account("g@example.test");
  Account ms = graph_account("m@example.test");
  Account yahoo = imap_account("yahoo");
  Account apple = imap_account("apple_mail");
  Account other = imap_account("other");
  dovecot().save(yahoo.email, "INBOX", eml("Yahoo hello"));
  // This account has no session and no address, so its trace line ends after "as".
  Account nobody;
  nobody.bearer = "not-a-token";

  // `who` points at the accounts above, which must outlive the table. An empty `detail` means that
  // only the status is compared.
  struct Case {
    const Account* who;
    std::string path;
    int status;
    std::string detail;
  };
  // The calendar rows show two separate refusals: an apple_mail session is sent to its own family,
  // while "other" is in the right family but is not iCloud. The last row expects 200 for a folder
  // that does not exist.
  const Case cases[] = {
      {&gm, "/api/imap/inbox", 400, kGmailText},
      {&ms, "/api/imap/inbox", 400, kGraphText},
      {&apple, "/api/imap/inbox", 400, kAppleText},
      {&apple, "/api/imap/calendar/list", 400, kAppleText},
      {&other, "/api/imap/calendar/list", 400, kICloudRule},
      {&yahoo, "/api/apple/inbox", 400, kAppleOnly},
      {&ms, "/api/apple/status", 400, kAppleOnly},
      {&yahoo, "/api/graph/inbox", 400, kGraphOnly},
      {&gm, "/api/graph/status", 400, kGraphOnly},
      {&nobody, "/api/graph/status", 401, "Authentication required"},
      {&nobody, "/api/imap/inbox", 401, "Authentication required"},
      {&yahoo, "/api/imap/inbox?max_results=0", 422, ""},
      {&yahoo, "/api/imap/inbox?max_results=ten", 422, ""},
      {&ms, "/api/graph/messages?max_results=-5", 422, ""},
      {&yahoo, "/api/imap/inbox", 200, ""},
      {&yahoo, "/api/imap/messages?folder=NoSuchFolder", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " as " + c.who->email);
    Reply r = call("GET", c.path, *c.who);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.body["detail"], c.detail);
    }
    // Validation errors carry a list in "detail", where the 400 and 401 replies above carry a
    // plain string.
    if (c.status == 422) {
      EXPECT_TRUE(r.body["detail"].is_array()) << r.body;
    }
  }
  // The Microsoft account took part in several rows, yet each was refused before anything was sent
  // to Graph. A Graph request made above this line would break the count.
  EXPECT_EQ(graph->total_round_trips(), 0);
  // The table checked only the status of this route. Here the content is checked too: the one
  // message saved for this user must come back.
  Reply inbox = call("GET", "/api/imap/inbox", yahoo);
  ASSERT_EQ(inbox.body["messages"].size(), 1u);
  EXPECT_EQ(inbox.body["messages"][0]["subject"], "Yahoo hello");
  // An unknown folder gives an empty array, not null and not an error.
  EXPECT_EQ(call("GET", "/api/imap/messages?folder=NoSuchFolder", yahoo).body["messages"], Json::array());
  // Previews are on by default and can be turned off.
  EXPECT_TRUE(call("GET", "/api/imap/bootstrap", yahoo).body.contains("prefetchedFolders"));
  // Switching previews off removes the key altogether instead of leaving it empty.
  Reply bare = call("GET", "/api/imap/bootstrap?include_folder_previews=false", yahoo);
  EXPECT_EQ(bare.status, 200);
  EXPECT_FALSE(bare.body.contains("prefetchedFolders")) << bare.body;

  // Bodies: not JSON, missing fields.
  auto post_raw = [&](const std::string& path, const std::string& body) {
    // Posts the text directly because `call` serializes a Json value and so could not send
    // malformed input. A lost connection gives 0, which fails the comparison with 422.
    auto res = client().Post(path, yahoo.headers(), body, "application/json");
    return res ? res->status : 0;
  };
  // The first body does not parse. The next three are valid JSON that lacks one field which the
  // steps further down do send: the subject, the message_id and the calendar_id.
  EXPECT_EQ(post_raw("/api/imap/send", "{not json"), 422);
  EXPECT_EQ(post_raw("/api/imap/send", R"({"to":"a@example.test","body":"x"})"), 422);
  EXPECT_EQ(post_raw("/api/imap/messages/mark-read", R"({"folder":"INBOX"})"), 422);
  EXPECT_EQ(post_raw("/api/imap/calendar/import", R"({"ics_text":"x"})"), 422);
}

// One family's 23 routes in order, each with what it must have done.
struct Step {
  // Only GET, POST and DELETE work here, because the fixture's `call` sends any other method as
  // DELETE.
  std::string method;
  std::string path;  // below the family prefix; "{id}" names the message
  // Null for requests without a body. A "message_id" holds a message's name, and a "calendar_id"
  // may hold "{calendar}". `run_steps` swaps both for real ids before sending.
  Json body;
  std::vector<std::string> keys;  // keys the reply must carry
  std::function<void()> check;    // the effect on the servers, when any
};

// Runs the steps in order against one account, so each step sees what the earlier ones did to the
// mailbox. `id_of` turns a name into the id the server knows, and `call` sends the request. A
// failed ASSERT leaves only this function, and the calling test goes on after it.
void run_steps(ProviderRoutes& t, const std::string& prefix, const Account& a, const std::vector<Step>& steps,
               const std::function<std::string(const std::string&)>& id_of,
               const std::function<Reply(const std::string&, const std::string&, const Json&)>& call) {
  std::set<std::string> routes;
  for (const Step& s : steps) {
    std::string path = s.path;
    // Swaps the first placeholder for an id and keeps the rest: "/messages/{Alpha}?folder=INBOX"
    // is cut into "/messages/", the name "Alpha" and "?folder=INBOX". The name is looked up
    // without its braces.
    if (auto at = path.find('{'); at != std::string::npos) {
      const auto end = path.find('}', at);
      path = path.substr(0, at) + id_of(path.substr(at + 1, end - at - 1)) + path.substr(end + 1);
    }
    Json body = s.body;
    if (body.is_object() && body.contains("message_id")) body["message_id"] = id_of(body["message_id"]);
    // Here the braces are passed on, unlike in the path, so `id_of` can tell the calendar from a
    // message subject. A literal id such as "cal-1" is left alone.
    if (body.is_object() && body.value("calendar_id", "") == "{calendar}") body["calendar_id"] = id_of("{calendar}");
    SCOPED_TRACE(s.method + " " + prefix + path);
    // Counts the route by its template, with the placeholder still in it and the query cut off.
    // "/messages?query=unseen" and "/messages?folder=" therefore both count as "GET /messages".
    routes.insert(s.method + " " + s.path.substr(0, s.path.find('?')));
    Reply r = call(s.method, prefix + path, body);
    // Later steps build on this one's effect, so the run stops at the first bad status. A missing
    // key below is only reported.
    ASSERT_EQ(r.status, 200) << r.body;
    for (const auto& key : s.keys) EXPECT_TRUE(r.body.contains(key)) << key << " in " << r.body.dump().substr(0, 300);
    if (s.check) s.check();
  }
  // A set ignores repeats, so the number shows that no route was left out even when a list holds
  // more steps than routes, as the IMAP list does with 24.
  EXPECT_EQ(routes.size(), 23u);
  (void)t;
  (void)a;
}

// Runs the same steps once for icloud under /api/imap and once for apple_mail under /api/apple.
// Each round has its own user, SMTP sink and Radicale, so the second starts with a full inbox and
// an empty sink.
TEST_F(Families, ImapAndAppleFamiliesDriveDovecotSmtpAndCalDav) {
  for (const std::string& provider : {std::string("icloud"), std::string("apple_mail")}) {
    SCOPED_TRACE(provider);
    const std::string prefix = provider == "icloud" ? "/api/imap" : "/api/apple";
    SmtpSinkOptions sink_options;
    Account a = imap_account(provider);
    sink_options.user = a.email;
    sink_options.password = a.password;
    SmtpSink sink(sink_options);
    // The sink needs the user's name and password, which exist only after `imap_account` has run,
    // and that call made a session with the default SMTP port. This second session points at the
    // sink. The bearer is made anew below because it is bound to the session id.
    a.session_id = get_imap_service().create_session(a.email, a.password, provider, "127.0.0.1", "127.0.0.1",
                                                     dovecot().imaps_port(), sink.port(), true);
    a.bearer = session_tokens::create_token(a.session_id, a.email, provider);
    // The save, spam and archive steps count messages in these folders of a user created moments
    // ago.
    dovecot().create_mailboxes(a.email, {"Sent Messages", "Drafts", "Junk", "Archive", "Deleted Messages"});
    for (const char* s : {"Alpha", "Bravo", "Charlie"}) dovecot().save(a.email, "INBOX", eml(s));

    RadicaleServer radicale({{a.email, a.password}});
    // The CalDAV address is a setting shared by the whole process, so each round must publish that
    // of its own Radicale before any calendar route runs.
    settings.icloud_caldav_url = radicale.base() + "/";
    apply_settings();
    ASSERT_EQ(mkcalendar(radicale, a, "/" + a.email + "/work/", "Work"), 201);

    // Filled from the inbox at the first message lookup and then kept. That lookup happens while
    // all three messages are still there, so an id stays available after other messages have
    // moved.
    std::map<std::string, std::string> ids;
    // Must exist before the steps run, because the message detail step searches the lines
    // collected here.
    LogCapture logs;
    const std::string calendar_url = radicale.base() + "/" + a.email + "/work/";
    auto id_of = [&](const std::string& subject) {
      // Asks the route for the calendar each time instead of building its id. The list must hold
      // just the calendar made above, and `rfind` with position 0 tests that the id begins with
      // this server's address.
      if (subject == "{calendar}") {
        Reply list = call("GET", prefix + "/calendar/list", a);
        EXPECT_EQ(list.body["calendars"].size(), 1u) << list.body;
        EXPECT_EQ(list.body["calendars"][0]["summary"], "Work");
        EXPECT_EQ(list.body["calendars"][0].value("id", std::string()).rfind(radicale.base() + "/", 0), 0u);
        return list.body["calendars"][0].value("id", std::string());
      }
      if (ids.empty()) {
        Reply inbox = call("GET", prefix + "/inbox", a);
        for (const Json& m : inbox.body["messages"]) ids[m["subject"]] = m["id"];
      }
      // Throws std::out_of_range for a subject that was not in the inbox, which fails the test
      // instead of sending an empty id.
      return ids.at(subject);
    };
    // Reads the flags from Dovecot itself, so the mark and star checks do not rely on what the
    // routes report.
    auto flags = [&](const std::string& subject) {
      return dovecot().fetch(a.email, "INBOX", "flags hdr.subject", "subject " + subject);
    };
    const std::string ics =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//T//EN\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:fam-1\r\n"
        "DTSTAMP:20260101T000000Z\r\nDTSTART:20260310T090000Z\r\nSUMMARY:Review\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    // Order matters. Reads that count three inbox messages come first, flag changes follow, and
    // each is undone by the next step. The steps that take Alpha, Bravo and Charlie out of the
    // inbox come last, ending with a check that it is empty.
    std::vector<Step> steps = {
        {"GET", "/status", nullptr, {"available", "authenticated", "user_email", "provider"}, {}},
        {"GET", "/profile", nullptr, {"email"}, {}},
        {"GET", "/calendar/list", nullptr, {"calendars"}, {}},
        {"POST", "/calendar/import", {{"calendar_id", "{calendar}"}, {"ics_text", ics}}, {"success", "event"}, {}},
        {"GET", "/bootstrap", nullptr, {"messages", "prefetchedFolders"}, {}},
        {"GET", "/messages?query=unseen", nullptr, {"messages", "nextPageToken"}, {}},
        // An empty folder is none: the inbox, as without the parameter.
        {"GET", "/messages?folder=", nullptr, {"messages"}, [&] {
           // All three messages must be listed, and the whole reply must equal the one without the
           // parameter, so the empty value changes nothing.
           Reply empty_folder = call("GET", prefix + "/messages?folder=", a);
           EXPECT_EQ(empty_folder.body["messages"].size(), 3u) << empty_folder.body;
           EXPECT_EQ(empty_folder.body, call("GET", prefix + "/messages", a).body);
         }},
        {"GET", "/messages/{Alpha}?folder=INBOX", nullptr, {"body_text", "attachments"}, [&] {
           // The two families log under different tags, and only the /api/imap start line names
           // the provider. The success line must report a message as present and must not mention
           // a thread_id.
           const std::string tag = provider == "icloud" ? "[imap.message_detail] " : "[apple.message_detail] ";
           const std::string start = tag + "start session_id=" + a.session_id +
                                     (provider == "icloud" ? " provider=icloud" : "") + " message_id=" + ids.at("Alpha") +
                                     " folder=INBOX";
           bool started = false, succeeded = false;
           for (const auto& line : logs.lines()) {
             if (line.find(start) != std::string::npos) started = true;
             if (line.find(tag + "success session_id=" + a.session_id) != std::string::npos &&
                 line.find("summary={'present': True") != std::string::npos &&
                 line.find("thread_id") == std::string::npos)
               succeeded = true;
           }
           EXPECT_TRUE(started && succeeded);
         }},
        {"POST", "/send", {{"to", "x@example.test"}, {"subject", "Out"}, {"body", "B"}, {"bcc", "h@example.test"}},
         {"success", "message_id"}, [&] {
           // One message reaches the sink, while two correspondents are stored: the To address and
           // the Bcc address.
           ASSERT_EQ(sink.messages().size(), 1u);
           EXPECT_EQ(db::list_all_sent_correspondents(a.email).size(), 2u);
         }},
        {"POST", "/drafts/save", {{"to", ""}, {"subject", "Draft"}, {"body", "B"}}, {"success"},
         [&] { EXPECT_EQ(dovecot().uids(a.email, "Drafts").size(), 1u); }},
        {"POST", "/messages/mark-read", {{"message_id", "Alpha"}, {"folder", "INBOX"}}, {"success"},
         [&] { EXPECT_NE(flags("Alpha").find("\\Seen"), std::string::npos); }},
        {"POST", "/messages/mark-unread", {{"message_id", "Alpha"}, {"folder", "INBOX"}}, {"success"},
         [&] { EXPECT_EQ(flags("Alpha").find("\\Seen"), std::string::npos); }},
        {"POST", "/messages/star", {{"message_id", "Bravo"}, {"folder", "INBOX"}}, {"success"},
         [&] { EXPECT_NE(flags("Bravo").find("\\Flagged"), std::string::npos); }},
        {"POST", "/messages/unstar", {{"message_id", "Bravo"}, {"folder", "INBOX"}}, {"success"},
         [&] { EXPECT_EQ(flags("Bravo").find("\\Flagged"), std::string::npos); }},
        {"GET", "/labels", nullptr, {"labels"}, {}},
        {"GET", "/inbox", nullptr, {"messages"}, {}},
        {"GET", "/sent", nullptr, {"messages"}, {}},
        {"GET", "/drafts", nullptr, {"messages"}, {}},
        {"GET", "/starred", nullptr, {"messages"}, {}},
        {"GET", "/spam", nullptr, {"messages"}, {}},
        {"GET", "/unread", nullptr, {"messages"}, {}},
        {"POST", "/messages/spam", {{"message_id", "Alpha"}, {"folder", "INBOX"}}, {"success"},
         [&] { EXPECT_EQ(dovecot().uids(a.email, "Junk").size(), 1u); }},
        {"POST", "/messages/archive", {{"message_id", "Bravo"}, {"folder", "INBOX"}}, {"success"},
         [&] { EXPECT_EQ(dovecot().uids(a.email, "Archive").size(), 1u); }},
        {"DELETE", "/messages/{Charlie}?folder=INBOX", nullptr, {"success"},
         [&] { EXPECT_TRUE(dovecot().uids(a.email, "INBOX").empty()); }},
    };
    run_steps(*this, prefix, a, steps, id_of,
              [&](const std::string& m, const std::string& p, const Json& b) { return call(m, p, a, b); });
    // Also reached when `run_steps` stopped early, so a failure there can bring a second one here
    // because messages are left in the inbox.
    EXPECT_EQ(dovecot().uids(a.email, "INBOX").size(), 0u);
  }
}

// Runs the steps against the Graph fake and checks either the request that was made or the state
// it left. Message ids equal their subjects here, so no lookup is needed.
TEST_F(Families, GraphFamilyMakesTheGraphCallOfEachRoute) {
  Account a = graph_account("ann@example.test");
  // Added as unread so that the mark-read step has something to change.
  for (const char* s : {"Alpha", "Bravo", "Charlie"}) graph->add_message(a.token, "inbox", {{"id", s}, {"subject", s}, {"isRead", false}});
  // Builds a check that the fake has seen the route at least once. A minimum is used because a
  // step may make several requests. The route is captured by value since the check runs long after
  // this call has returned.
  auto calls = [&](const std::string& route) { return std::function<void()>([this, route, before = -1]() mutable {
    (void)before;
    EXPECT_GE(graph->round_trips(route), 1) << route;
  }); };
  const std::string ics =
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:g\r\nDTSTART:20260310T090000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  // /status must stay first, since its check expects that Graph has not been called at all. Checks
  // on `requests().back()` look at the latest request, so they hold only directly after their own
  // step. Spam, archive and delete come last because the message can no longer be found under its
  // id afterwards.
  std::vector<Step> steps = {
      {"GET", "/status", nullptr, {"available", "authenticated", "user_email", "provider"},
       [&] { EXPECT_EQ(graph->total_round_trips(), 0); }},
      {"GET", "/profile", nullptr, {"email"}, calls("GET /v1.0/me")},
      {"GET", "/calendar/list", nullptr, {"calendars"}, calls("GET /v1.0/me/calendars")},
      {"POST", "/calendar/import", {{"calendar_id", "cal-1"}, {"ics_text", ics}}, {"success", "event"},
       calls("POST /v1.0/me/calendars/(.+)/events")},
      {"GET", "/bootstrap", nullptr, {"messages", "prefetchedFolders"}, calls("GET /v1.0/me/mailFolders/([^/]+)/messages")},
      {"GET", "/messages?query=Bravo", nullptr, {"messages", "nextPageToken"},
       [&] { EXPECT_EQ(graph->requests().back().params.count("$search"), 1u); }},
      {"GET", "/messages/{Alpha}", nullptr, {"body_text", "attachments"}, calls("GET /v1.0/me/messages/(.+)")},
      {"POST", "/send", {{"to", "x@example.test"}, {"subject", "Out"}, {"body", "B"}}, {"success", "message_id"},
       [&] { EXPECT_EQ(graph->sent(a.token).size(), 1u); }},
      {"POST", "/drafts/save", {{"to", ""}, {"subject", "Draft"}, {"body", "B"}}, {"success"},
       calls("POST /v1.0/me/messages")},
      {"POST", "/messages/mark-read", {{"message_id", "Alpha"}}, {"success"},
       [&] { EXPECT_EQ(graph->message(a.token, "Alpha")["isRead"], true); }},
      {"POST", "/messages/mark-unread", {{"message_id", "Alpha"}}, {"success"},
       [&] { EXPECT_EQ(graph->message(a.token, "Alpha")["isRead"], false); }},
      {"POST", "/messages/star", {{"message_id", "Bravo"}}, {"success"},
       [&] { EXPECT_EQ(graph->message(a.token, "Bravo")["flag"]["flagStatus"], "flagged"); }},
      {"POST", "/messages/unstar", {{"message_id", "Bravo"}}, {"success"},
       [&] { EXPECT_EQ(graph->message(a.token, "Bravo")["flag"]["flagStatus"], "notFlagged"); }},
      {"GET", "/labels", nullptr, {"labels"}, calls("GET /v1.0/me/mailFolders")},
      {"GET", "/inbox", nullptr, {"messages"}, {}},
      {"GET", "/sent", nullptr, {"messages"}, [&] { EXPECT_EQ(graph->requests().back().path, "/v1.0/me/mailFolders/sentitems/messages"); }},
      {"GET", "/drafts", nullptr, {"messages"}, [&] { EXPECT_EQ(graph->requests().back().path, "/v1.0/me/mailFolders/drafts/messages"); }},
      {"GET", "/starred", nullptr, {"messages"}, [&] { EXPECT_EQ(graph->requests().back().path, "/v1.0/me/messages"); }},
      {"GET", "/spam", nullptr, {"messages"}, [&] { EXPECT_EQ(graph->requests().back().path, "/v1.0/me/mailFolders/junkemail/messages"); }},
      {"GET", "/unread", nullptr, {"messages"}, [&] { EXPECT_EQ(graph->requests().back().params.count("$filter"), 1u); }},
      {"POST", "/messages/spam", {{"message_id", "Alpha"}}, {"success"},
       [&] { EXPECT_TRUE(graph->message(a.token, "Alpha").is_null()); }},
      {"POST", "/messages/archive", {{"message_id", "Bravo"}}, {"success"},
       [&] { EXPECT_TRUE(graph->message(a.token, "Bravo").is_null()); }},
      {"DELETE", "/messages/{Charlie}", nullptr, {"success"},
       [&] { EXPECT_TRUE(graph->message(a.token, "Charlie").is_null()); }},
  };
  // The names already are the ids, so they pass through unchanged.
  run_steps(*this, "/api/graph", a, steps, [](const std::string& s) { return s; },
            [&](const std::string& m, const std::string& p, const Json& b) { return call(m, p, a, b); });
  // Refused changes answer false, not a failure.
  EXPECT_EQ(call("POST", "/api/graph/messages/star", a, {{"message_id", "gone"}}).body, (Json{{"success", false}}));
  // No message with the id "gone" was ever added, so the fake has nothing to change or delete.
  EXPECT_EQ(call("DELETE", "/api/graph/messages/gone", a).body, (Json{{"success", false}}));
}

}  // namespace
}  // namespace postwarden::testing
