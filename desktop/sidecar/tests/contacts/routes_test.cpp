// The contacts routes over HTTP: the service's frame on 127.0.0.1:0 with the
// contacts group mounted, sessions from the clients' own session creation,
// and a loopback Gmail fake for the Sent scan.

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/route_groups.h"
#include "contacts_fixture.h"
#include "db_correspondents.h"
#include "fake_sent_mailbox.h"
#include "gmail_api_service/sessions.h"
#include "http/frame.h"
#include "imap_service/imap_service.h"
#include "routers/contacts.h"
#include "routers/dependencies.h"
#include "session_tokens.h"
#include "support/log_capture.h"

namespace postwarden::testing {
namespace {

using Json = nlohmann::json;
constexpr const char* kOwner = "owner@x.example";

// Status 0 means that no HTTP answer came back.
struct Reply {
  int status = 0;
  Json json;
};

// Message 12 goes to person2 with a copy to friend12; message 13 goes to person3 with copies to
// the owner and a no-reply address. The owner is written in capitals, so leaving it out has to
// ignore case.
std::vector<FakeSentMailbox::Message> sent_messages(int n) {
  std::vector<FakeSentMailbox::Message> out;
  for (int i = 0; i < n; ++i) {
    // Ten recipients that recur, one per message, the owner and a no-reply copy.
    out.push_back({"m" + std::to_string(i),
                   "\"Person " + std::to_string(i % 10) + "\" <person" + std::to_string(i % 10) + "@x.example>",
                   i % 2 ? "Owner <OWNER@x.example>, noreply@x.example" : "friend" + std::to_string(i) + "@y.example"});
  }
  return out;
}

// Runs requests through a real server and client on loopback. SetUp builds from the inside out:
// store, Gmail fake, settings that point to the fake, then the frame with the routes, and last the
// client that needs the frame's port.
class ContactsRoutes : public ContactsFixture {
 protected:
  void SetUp() override {
    // Checked before anything else is set up, so a run without the bus stops with this hint and
    // not with a later, less clear failure.
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run inside with-secret-service.sh";
    ContactsFixture::SetUp();
    // More than the 500 messages one list call asks for, so a full scan needs a second page.
    gmail_fake = std::make_unique<FakeSentMailbox>(sent_messages(700));
    settings.gmail_api_base = gmail_fake->base();
    // The base SetUp made the settings current before the fake had an address, so they have to be
    // made current again.
    config::set_current_for_tests(settings);
    // The service outlives a single test, so it is reset here and again in TearDown to keep
    // sessions from leaking between tests.
    gmail::get_gmail_service().reset_for_tests();
    routers::set_imap_session_lookup([](const std::string& sid) { return get_imap_service().get_session(sid); });

    http::FrameOptions options;
    // Port 0 lets the system pick a free port, which is known only after start() and is read back
    // for the client.
    options.port = 0;
    frame = std::make_unique<http::Frame>(options);
    app::RouteGroupTable table;
    // The start needs a sign-in group; these tests call none of its routes.
    table.mounts[static_cast<int>(app::RouteGroupId::Auth)] = [](http::RouteGroup&) {};
    table.mounts[static_cast<int>(app::RouteGroupId::Contacts)] = routers::mount_contacts_routes;
    ASSERT_TRUE(app::mount_route_groups(frame->router(), table));
    std::string error;
    ASSERT_TRUE(frame->start(&error)) << error;
    client = std::make_unique<httplib::Client>("127.0.0.1", frame->port());
    client->set_read_timeout(30, 0);
  }

  // The frame stops first, so no handler is still running when the session lookup, the Gmail
  // service and the fake go away. The base comes last because it removes the directory that holds
  // the database.
  void TearDown() override {
    client.reset();
    frame->stop();
    frame.reset();
    routers::set_imap_session_lookup({});
    gmail::get_gmail_service().reset_for_tests();
    gmail_fake.reset();
    ContactsFixture::TearDown();
  }

  // A session of the IMAP client (no server is contacted); the token names
  // `email` as its user.
  std::string imap_token(const std::string& email = kOwner) {
    // The session belongs to kOwner whatever `email` says. A test can therefore hand the routes a
    // blank or oddly written owner through the token while the session itself stays valid.
    const std::string sid =
        get_imap_service().create_session(kOwner, "app-password", "other", "127.0.0.1", "127.0.0.1", 1, 1);
    return session_tokens::create_token(sid, email, "other");
  }

  // A negative ttl makes credentials that have already expired, and with_refresh = false leaves
  // them without a way to be renewed. The token address points to the fake, so a renewal would
  // stay on loopback too.
  std::string gmail_token(const std::string& email, std::chrono::seconds ttl = std::chrono::hours(1),
                          bool with_refresh = true) {
    gmail::GoogleCredentials c;
    c.token = "access-for-" + email;
    if (with_refresh) c.refresh_token = "refresh-for-" + email;
    c.token_uri = gmail_fake->base() + "/token";
    c.client_id = "contacts-test-client";
    c.scopes = gmail::gmail_signin_scopes();
    c.expiry = std::chrono::system_clock::now() + ttl;
    const std::string sid = gmail::get_gmail_service().create_user_session(email, c);
    return session_tokens::create_token(sid, email, "gmail");
  }

  static httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

  static Reply reply_of(const httplib::Result& r) {
    Reply out;
    if (!r) return out;
    out.status = r->status;
    // With exceptions off, a body that is not JSON becomes a discarded value, so the test fails on
    // its own comparison instead of on a parse exception.
    out.json = Json::parse(r->body, nullptr, false);
    return out;
  }
  Reply get(const std::string& path, const httplib::Headers& headers) { return reply_of(client->Get(path, headers)); }
  Reply post(const std::string& path, const httplib::Headers& headers, const Json& body = Json::object()) {
    return reply_of(client->Post(path, headers, body.dump(), "application/json"));
  }

  // Asks for 100000 rows, the largest limit the export accepts, so the set is the owner's whole
  // visible list. Order is lost, which suits the membership and size checks.
  std::set<std::string> exported(const std::string& token) {
    Reply r = get("/api/contacts/correspondents/export?limit=100000", bearer(token));
    std::set<std::string> out;
    for (const auto& row : r.json["contacts"]) out.insert(row["email"].get<std::string>());
    return out;
  }

  std::unique_ptr<FakeSentMailbox> gmail_fake;
  std::unique_ptr<http::Frame> frame;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(ContactsRoutes, RefusalsAndOutOfRangeQueries) {
  const std::string token = imap_token();
  // The token is valid but its user is only blanks. That has to give 400 for the missing owner,
  // not 401.
  const std::string nameless = imap_token("  ");
  const std::string search = "/api/contacts/correspondents";
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    httplib::Headers headers;
    int status;
    Json detail;  // null: not checked
  };
  // The 401 rows differ in what is wrong: no token, a valid token sent only as a cookie, a damaged
  // token, and a well-formed token whose session does not exist. The 422 rows step just outside a
  // range, such as limit 0 and 501 for 1 to 500. The ingest row relies on post() sending an empty
  // object by default.
  const Case cases[] = {
      {"no token", "GET", search, {}, 401, "Authentication required"},
      {"cookie only", "GET", search, {{"Cookie", "session_token=" + token}}, 401, "Authentication required"},
      {"bad token", "POST", search + "/sync-sent", bearer(token + "x"), 401, "Authentication required"},
      {"session of a deleted row", "GET", search, bearer(session_tokens::create_token("gone", kOwner, "other")), 401,
       "Authentication required"},
      {"empty owner", "GET", search, bearer(nameless), 400, "Missing user email on session"},
      {"empty owner, export", "GET", search + "/export", bearer(nameless), 400, "Missing user email on session"},
      {"limit 0", "GET", search + "?limit=0", bearer(token), 422, nullptr},
      {"limit 501", "GET", search + "?limit=501", bearer(token), 422, nullptr},
      {"limit not a number", "GET", search + "?limit=ten", bearer(token), 422, nullptr},
      {"q of 501 characters", "GET", search + "?q=" + std::string(501, 'a'), bearer(token), 422, nullptr},
      {"export limit 100001", "GET", search + "/export?limit=100001", bearer(token), 422, nullptr},
      {"max_messages 0", "POST", search + "/sync-sent?max_messages=0", bearer(token), 422, nullptr},
      {"max_messages 50001", "POST", search + "/sync-sent?max_messages=50001", bearer(token), 422, nullptr},
      {"ingest without addresses", "POST", search + "/ingest", bearer(token), 422, nullptr},
  };
  for (const Case& c : cases) {
    Reply r = c.method == "GET" ? get(c.path, c.headers) : post(c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.detail.is_null()) {
      EXPECT_EQ(r.json["detail"], c.detail) << c.name;
    }
  }
  // The other side of the limits: a query of exactly 500 characters and a limit of exactly 500 are
  // accepted, and a search without matches answers 200 with an empty list.
  Reply ok = get(search + "?q=" + std::string(500, 'a') + "&limit=500", bearer(token));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json, Json({{"contacts", Json::array()}}));
}

TEST_F(ContactsRoutes, IngestFiltersAndMerges) {
  // The owner has blanks and capitals in the token and is spelled differently in the body. Both
  // have to be normalized before they are compared, or the owner would be stored as their own
  // correspondent.
  const std::string token = imap_token("  Owner@X.Example ");
  Reply own = post("/api/contacts/correspondents/ingest", bearer(token),
                   {{"addresses", {{{"email", "OWNER@x.example"}, {"display_name", "Me"}}}}});
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.json, Json({{"upserted", 0}}));

  // Opened after the first ingest, so only the log line of the second one can be counted below.
  LogCapture log;
  // Of six entries, Anna and both copies of bob are kept; the no-reply address, the newsletter
  // name and the blank address are dropped. Both counts are therefore 3 although only two rows
  // exist afterwards, since a repeated address counts each time. A missing name and a null name
  // are both accepted and read back as an empty string.
  Reply r = post("/api/contacts/correspondents/ingest", bearer(token),
                 {{"addresses",
                   {{{"email", " Anna@X.example "}, {"display_name", " Anna Berg "}},
                    {{"email", "bob@y.example"}},
                    {{"email", "bob@y.example"}, {"display_name", nullptr}},
                    {{"email", "noreply@x.example"}, {"display_name", "Anna"}},
                    {{"email", "carl@z.example"}, {"display_name", "The Weekly Newsletter"}},
                    {{"email", "  "}}}}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json, Json({{"upserted", 3}}));
  EXPECT_EQ(log.matching("^INFO:routers\\.contacts:contacts\\.ingest done owner=owner@x\\.example "
                         "kept_after_filter=3 upserted_rows=3$").size(),
            1u);

  Reply listed = get("/api/contacts/correspondents", bearer(token));
  EXPECT_EQ(listed.status, 200);
  std::set<std::pair<std::string, std::string>> rows;
  for (const auto& row : listed.json["contacts"]) rows.insert({row["email"].get<std::string>(), row["display_name"].get<std::string>()});
  EXPECT_EQ(rows, (std::set<std::pair<std::string, std::string>>{{"anna@x.example", "Anna Berg"}, {"bob@y.example", ""}}));
}

TEST_F(ContactsRoutes, SearchAndExportHideRejectedRows) {
  const std::string token = imap_token();
  // 600 correspondents; 40 written before the classifier knew better.
  std::vector<db::CorrespondentRow> rows;
  // Every fifteenth address, from 0 to 585, is one the classifier rejects: 40 of 600. They go
  // straight into the store because the ingest route would filter them out.
  for (int i = 0; i < 600; ++i)
    rows.push_back({i % 15 == 0 ? "bounces-" + std::to_string(i) + "@x.example" : "p" + std::to_string(i) + "@x.example",
                    "Person " + std::to_string(i)});
  for (const auto& row : rows) {
    // One row per call with a second between them gives each row its own updated_at, so "newest"
    // has a single answer.
    db::upsert_sent_correspondents(kOwner, {row});
    advance(std::chrono::seconds(1));
  }
  // Written last and for another owner, so it would come first in the results if the queries did
  // not separate owners.
  db::upsert_sent_correspondents("other@x.example", {{"stranger@x.example", ""}});

  // The limit is applied before the classifier, so a page can be shorter than asked. Of rows 100
  // to 599, the 33 multiples of 15 from 105 to 585 are hidden and 467 remain.
  Reply search = get("/api/contacts/correspondents?limit=500", bearer(token));
  ASSERT_EQ(search.status, 200);
  const Json& found = search.json["contacts"];
  // The 500 newest rows (100..599) less the rejected ones among them.
  int expected = 0;
  for (int i = 100; i < 600; ++i) expected += i % 15 != 0;
  EXPECT_EQ(found.size(), static_cast<std::size_t>(expected));
  EXPECT_EQ(found.front(), Json({{"email", "p599@x.example"}, {"display_name", "Person 599"}}));

  const auto all = exported(token);
  // The limit does not cut the export here, so it holds all 600 rows less the 40 rejected ones.
  EXPECT_EQ(all.size(), 560u);
  EXPECT_FALSE(all.count("stranger@x.example"));
  EXPECT_FALSE(all.count("bounces-0@x.example"));

  // No address or name here contains "_", yet the query finds as many rows as no query at all: the
  // character matches any single character, as in SQL LIKE.
  Reply underscore = get("/api/contacts/correspondents?q=_&limit=500", bearer(token));
  EXPECT_EQ(underscore.json["contacts"].size(), found.size());
  // "%40" is the encoded "@". It ties the match to the end of the local part, so p420 to p429 are
  // not found, and the capital P shows that case is ignored.
  Reply one = get("/api/contacts/correspondents?q=P42%40", bearer(token));
  EXPECT_EQ(one.json, Json({{"contacts", {{{"email", "p42@x.example"}, {"display_name", "Person 42"}}}}}));
}

TEST_F(ContactsRoutes, SentScanPagesThroughTheSentLabel) {
  const std::string token = gmail_token("Owner@x.example");
  Reply r = post("/api/contacts/correspondents/sync-sent?max_messages=700", bearer(token));
  ASSERT_EQ(r.status, 200) << r.json.dump();
  // Ten recurring people and 350 friends; the owner and no-reply copies are left out.
  EXPECT_EQ(r.json, Json({{"scanned_messages", 700}, {"upserted", 360}, {"provider", "gmail"}}));
  // The second call asks only for the 200 still wanted, not for another full page.
  EXPECT_EQ(gmail_fake->list_page_sizes(), (std::vector<std::string>{"500", "200"}));

  const auto all = exported(token);
  EXPECT_EQ(all.size(), 360u);
  EXPECT_TRUE(all.count("person3@x.example"));
  EXPECT_FALSE(all.count("owner@x.example"));
  // The name arrives as "Person 3" in quotes within the To header, and the stored name no longer
  // has them.
  Reply person = get("/api/contacts/correspondents?q=person3", bearer(token));
  EXPECT_EQ(person.json, Json({{"contacts", {{{"email", "person3@x.example"}, {"display_name", "Person 3"}}}}}));

  // A smaller scan stops at its count.
  Reply small = post("/api/contacts/correspondents/sync-sent?max_messages=30", bearer(token));
  EXPECT_EQ(small.json["scanned_messages"], 30);
  // The fake keeps the sizes of all calls, the two from the first scan included, so only the last
  // entry belongs to this one.
  EXPECT_EQ(gmail_fake->list_page_sizes().back(), "30");
}

TEST_F(ContactsRoutes, SentScanReadsSinglyWhenBatchesFail) {
  const std::string token = gmail_token(kOwner);
  Fault fault;
  fault.status = 503;
  // Only the batch route is made to fail; listing and single reads still work, so the scan has
  // another way to the same headers.
  gmail_fake->set_fault("POST /batch/gmail/v1", fault);
  Reply r = post("/api/contacts/correspondents/sync-sent?max_messages=20", bearer(token));
  ASSERT_EQ(r.status, 200) << r.json.dump();
  // Ten people and ten friends (m0, m2, ... m18).
  EXPECT_EQ(r.json, Json({{"scanned_messages", 20}, {"upserted", 20}, {"provider", "gmail"}}));
  // Exactly one read per message: the fallback neither skips a message nor fetches one twice.
  EXPECT_EQ(gmail_fake->round_trips("GET /gmail/v1/users/me/messages/([^/]+)"), 20);
}

TEST_F(ContactsRoutes, SentScanFailuresStoreNothing) {
  const std::string token = gmail_token(kOwner);
  // The first page of 500 ids succeeds and the second call fails. The empty export below shows
  // that the part already listed leaves no rows behind, so a failed scan cannot store half a
  // result.
  gmail_fake->fail_list_call(2);
  Reply failed = post("/api/contacts/correspondents/sync-sent?max_messages=700", bearer(token));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json["detail"], "Internal Server Error");
  EXPECT_TRUE(exported(token).empty());

  // Credentials that expired without a refresh token cannot be activated.
  const std::string stale = gmail_token("stale@x.example", -std::chrono::hours(1), false);
  Reply refused = post("/api/contacts/correspondents/sync-sent", bearer(stale));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.json["detail"], "Invalid or expired session");

  // Any other provider has nothing to scan.
  Reply other = post("/api/contacts/correspondents/sync-sent", bearer(imap_token()));
  // An IMAP session is not an error here: the answer is 200 with zero counts and the provider's
  // name.
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.json, Json({{"scanned_messages", 0}, {"upserted", 0}, {"provider", "other"}}));
  // Both calls belong to the first, failed scan. The failing page was not asked for again, and
  // neither the stale session nor the IMAP one reached the mailbox.
  EXPECT_EQ(gmail_fake->list_page_sizes().size(), 2u);
}

}  // namespace
}  // namespace postwarden::testing
