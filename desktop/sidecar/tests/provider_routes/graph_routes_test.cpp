// The /api/graph routes against the strict Graph fake.
#include <openssl/evp.h>

#include <set>
#include <thread>

#include "db_correspondents.h"
#include "fixture.h"

namespace postwarden::testing {
namespace {

using GraphRoutes = ProviderRoutes;

// Builds one Graph message from the fields the tests vary; the sender is fixed. The flag becomes
// Graph's nested flagStatus text, which the starred filter compares against, and the time decides
// the place in a newest-first listing.
Json msg(const std::string& id, const std::string& subject, bool read, bool flagged, const std::string& when) {
  return {{"id", id},
          {"subject", subject},
          {"isRead", read},
          {"flag", {{"flagStatus", flagged ? "flagged" : "notFlagged"}}},
          {"receivedDateTime", when},
          {"from", {{"emailAddress", {{"name", "Sender"}, {"address", "s@example.test"}}}}}};
}

// Keeps the order of the page, so comparing the result with a list checks the sorting as well as
// the selection. The page must hold "messages", which is why callers assert a 200 status first.
std::vector<std::string> ids(const Json& page) {
  std::vector<std::string> out;
  for (const Json& m : page["messages"]) out.push_back(m["id"]);
  return out;
}

// Standard base64 for attachment bytes. The buffer takes four characters for each started group of
// three bytes: "hello" has 5 bytes, (5 + 2) / 3 = 2 groups, so 8 characters.
std::string b64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a closing NUL, which its return value does not count; it falls on
  // the string's own terminator, just past the sized part.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The marker text keeps a parameter that was not sent apart from one sent with an empty value, so
// a stray empty "$filter=" would fail the comparison.
std::string param(const LoggedRequest& r, const std::string& name) {
  auto it = r.params.find(name);
  return it == r.params.end() ? "<absent>" : it->second;
}

// Calls each route and then reads the last request the fake logged, so a case checks both sides:
// what Graph was asked, and what the route made of its answer.
TEST_F(GraphRoutes, FoldersFiltersAndSearchesAskGraphInFormsItAccepts) {
  Account a = graph_account("ann@example.test");
  // The messages are dated one day apart, newest first, so each expected list runs in the order of
  // insertion. They are spread so that a wrong scope shows: arch1 is flagged but outside the
  // inbox, while junk1 and draft1 are unread but must not turn up in the unread list.
  graph->add_message(a.token, "inbox", msg("in1", "Lunch", false, false, "2026-03-05T10:00:00Z"));
  graph->add_message(a.token, "inbox", msg("in2", "Quarterly report", true, true, "2026-03-04T10:00:00Z"));
  graph->add_message(a.token, "junkemail", msg("junk1", "Pills", false, false, "2026-03-03T10:00:00Z"));
  graph->add_message(a.token, "sentitems", msg("sent1", "Re: report", true, false, "2026-03-02T10:00:00Z"));
  graph->add_message(a.token, "archive", msg("arch1", "Old", false, true, "2026-03-01T10:00:00Z"));
  graph->add_message(a.token, "drafts", msg("draft1", "Notes: \"Q1\" plan\\draft", false, false, "2026-02-28T10:00:00Z"));

  // Graph wants the property it sorts by to come first in the filter as well. This condition holds
  // for each message here, so it satisfies that rule without dropping one.
  const std::string ordered = "receivedDateTime ge 1900-01-01T00:00:00Z and ";
  // One route with the request it must cause and the ids it must return. "<absent>" in filter,
  // search or orderby means the parameter must not be sent at all.
  struct Case {
    std::string route;
    std::string path;
    std::string filter, search, orderby;
    std::vector<std::string> ids;
  };
  // The folder name is matched without regard to case and an unknown one falls back to the inbox.
  // A search replaces both the filter and the sort order, so folder=starred with query=report also
  // finds sent1, which is not flagged. A query of blanks counts as no query and leaves the plain
  // sorted listing.
  const Case cases[] = {
      {"/api/graph/messages?folder=junk", "/v1.0/me/mailFolders/junkemail/messages", "<absent>", "<absent>",
       "receivedDateTime desc", {"junk1"}},
      {"/api/graph/messages?folder=JUNK", "/v1.0/me/mailFolders/junkemail/messages", "<absent>", "<absent>",
       "receivedDateTime desc", {"junk1"}},
      {"/api/graph/messages?folder=misc", "/v1.0/me/mailFolders/inbox/messages", "<absent>", "<absent>",
       "receivedDateTime desc", {"in1", "in2"}},
      {"/api/graph/starred", "/v1.0/me/messages", ordered + "flag/flagStatus eq 'flagged'", "<absent>",
       "receivedDateTime desc", {"in2", "arch1"}},
      {"/api/graph/unread", "/v1.0/me/mailFolders/inbox/messages", ordered + "isRead eq false", "<absent>",
       "receivedDateTime desc", {"in1"}},
      {"/api/graph/messages?folder=starred&query=report", "/v1.0/me/messages", "<absent>", "\"report\"", "<absent>",
       {"in2", "sent1"}},
      {"/api/graph/messages?folder=Sent&query=%20%20", "/v1.0/me/mailFolders/sentitems/messages", "<absent>",
       "<absent>", "receivedDateTime desc", {"sent1"}},
      // Quotes and backslashes of the query travel escaped inside the quoted value.
      {"/api/graph/messages?folder=starred&query=%22Q1%22%20plan%5C", "/v1.0/me/messages", "<absent>",
       "\"\\\"Q1\\\" plan\\\\\"", "<absent>", {"draft1"}},
      {"/api/graph/spam", "/v1.0/me/mailFolders/junkemail/messages", "<absent>", "<absent>", "receivedDateTime desc",
       {"junk1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    Reply r = call("GET", c.route, a);
    ASSERT_EQ(r.status, 200) << r.body;
    // The newest entry is taken to be the listing call, so a route that sent Graph another request
    // after it would be compared with the wrong one.
    const LoggedRequest last = graph->requests().back();
    EXPECT_EQ(last.path, c.path);
    EXPECT_EQ(param(last, "$filter"), c.filter);
    EXPECT_EQ(param(last, "$search"), c.search);
    EXPECT_EQ(param(last, "$orderby"), c.orderby);
    EXPECT_EQ(param(last, "$top"), "25");
    // Graph's search needs this header with the value "eventual"; plain listings must go out
    // without it.
    EXPECT_EQ(last.header("ConsistencyLevel"), c.search == "<absent>" ? "" : "eventual");
    EXPECT_EQ(ids(r.body), c.ids);
    // The estimate is the number of messages on this page, not a total for the folder.
    EXPECT_EQ(r.body["resultSizeEstimate"], c.ids.size());
  }
}

// Walks a 60-message inbox by handing each reply's token to the next call, then offers a
// well-formed token that leads to a different server.
TEST_F(GraphRoutes, PagesFollowGraphsLinksAndIgnoreForeignOnes) {
  Account a = graph_account("ann@example.test");
  for (int i = 0; i < 60; ++i) graph->add_message(a.token, "inbox", {{"subject", "n" + std::to_string(i)}});
  std::vector<std::size_t> sizes;
  std::string token;
  std::set<std::string> seen;
  // Three rounds are enough for 60 messages at 25 a page. The fourth ends the loop if the token
  // never becomes null, and the extra entry in sizes then fails the check below.
  for (int round = 0; round < 4; ++round) {
    // The token goes into the URL as it stands, so it has to consist of characters that need no
    // escaping in a query.
    Reply r = call("GET", "/api/graph/inbox" + (token.empty() ? "" : "?page_token=" + token), a);
    ASSERT_EQ(r.status, 200) << r.body;
    sizes.push_back(r.body["messages"].size());
    for (const auto& id : ids(r.body)) seen.insert(id);
    EXPECT_EQ(r.body["resultSizeEstimate"], r.body["messages"].size());
    // A null token marks the last page; asking again without one would start over at the first.
    if (r.body["nextPageToken"].is_null()) break;
    token = r.body["nextPageToken"];
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{25, 25, 10}));
  // The sizes alone would also fit a page served twice; 60 different ids show that nothing was
  // repeated or skipped.
  EXPECT_EQ(seen.size(), 60u);
  // The link went back exactly as Graph wrote it.
  const auto targets = graph->targets();
  // The raw target is searched because decoded parameters would hide the difference: a link taken
  // apart and rebuilt could carry "$skip" instead of "%24skip". The value 50 is the start of the
  // third page, after two of 25.
  EXPECT_NE(targets.back().find("%24skip=50"), std::string::npos) << targets.back();

  // A token whose link points at another server gives the first page; the
  // other server hears nothing.
  GraphFake other;
  // The second server knows the same token and address, so a request sent there would find a
  // mailbox and not merely be turned away.
  other.add_mailbox(a.token, a.email);
  // Encoding accepts the foreign link, since the result is dereferenced here. The refusal
  // therefore has to happen when the token comes back with a request.
  const std::string foreign =
      *graph::encode_page(other.graph_base() + "/me/mailFolders/inbox/messages?%24top=25&%24skip=25");
  graph->clear_targets();
  Reply r = call("GET", "/api/graph/inbox?page_token=" + foreign, a);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["messages"].size(), 25u);
  // The link is dropped as a whole. Keeping its query and only swapping the host would have sent a
  // skip of 25 to the account's own server.
  EXPECT_EQ(param(graph->requests().back(), "$skip"), "<absent>");
  EXPECT_EQ(other.total_round_trips(), 0);
}

// Opens one message through its full route and checks the encoding of its id, the choice of
// attachments, the extracted invitation, and a cache that is kept per account and expires.
TEST_F(GraphRoutes, FullMessageKeepsAttachmentsInvitesAndItsCache) {
  Account a = graph_account("ann@example.test");
  Account b = graph_account("bob@example.test");
  // Slash, plus and equals sign each change meaning in a URL when left bare, so this id breaks any
  // step that forgets to encode or decode it.
  const std::string id = "AAMk/x+y==";
  const std::string invite =
      "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:u1\r\nSUMMARY:Review\r\n"
      "DTSTART:20260310T090000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  Json m = msg(id, "Invite", false, false, "2026-03-05T10:00:00Z");
  m["body"] = {{"contentType", "HTML"}, {"content", "<p>Ann's body</p>"}};
  // One attachment of each Graph kind, plus a calendar file. The reference attachment is the one
  // that must disappear, so four go in and three come out.
  m["attachments"] = Json::array(
      {{{"@odata.type", "#microsoft.graph.fileAttachment"}, {"id", "att1"}, {"name", "notes.txt"},
        {"contentType", "text/plain"}, {"size", 5}, {"contentBytes", "aGVsbG8="}, {"isInline", false}},
       {{"@odata.type", "#microsoft.graph.itemAttachment"}, {"id", "att2"}, {"name", "Forwarded"}},
       {{"@odata.type", "#microsoft.graph.referenceAttachment"}, {"id", "att3"}, {"name", "Link"}},
       {{"@odata.type", "#microsoft.graph.fileAttachment"}, {"id", "att4"}, {"name", "invite.ics"},
        {"contentType", "text/calendar"}, {"contentBytes", b64(invite)}, {"contentId", "cid1"}}});
  graph->add_message(a.token, "inbox", m);
  // Bob's message has the very same id as Ann's, so a cache keyed by message id alone would hand
  // him her body.
  Json other = msg(id, "Bob's", true, false, "2026-03-05T10:00:00Z");
  other["body"] = {{"contentType", "text"}, {"content", "Bob's body"}};
  graph->add_message(b.token, "inbox", other);

  const std::string route = "/api/graph/messages/AAMk%2Fx%2By%3D%3D";
  Reply r = call("GET", route, a);
  ASSERT_EQ(r.status, 200) << r.body;
  // The id was decoded from the route and is encoded again for Graph. The closing question mark in
  // the expected text shows that the path ends with the id and the query follows directly.
  EXPECT_NE(graph->targets().back().find("/v1.0/me/messages/AAMk%2Fx%2By%3D%3D?"), std::string::npos)
      << graph->targets().back();
  EXPECT_EQ(r.body["body_html"], "<p>Ann's body</p>");
  EXPECT_EQ(r.body["is_preview"], false);
  // A forwarded message is offered as its MIME text; a link has no bytes to offer.
  ASSERT_EQ(r.body["attachments"].size(), 3u);
  EXPECT_EQ(r.body["attachments"][0]["attachment_id"], "att1");
  EXPECT_EQ(r.body["attachments"][1]["attachment_id"], "att2");
  // The forwarded message had only the name "Forwarded" and no content type; the extension and the
  // MIME type are supplied by the route.
  EXPECT_EQ(r.body["attachments"][1]["filename"], "Forwarded.eml");
  EXPECT_EQ(r.body["attachments"][1]["mime_type"], "message/rfc822");
  // Position 2 holds att4, because the reference attachment att3 before it was left out.
  EXPECT_EQ(r.body["attachments"][2]["content_id"], "cid1");
  // Graph attachments are fetched by their id, so no index is offered that a caller could use
  // instead.
  EXPECT_FALSE(r.body["attachments"][0].contains("attachment_index"));
  ASSERT_EQ(r.body["calendar_invites"].size(), 1u);
  EXPECT_NE(r.body["calendar_invites"][0]["ics_text"].get<std::string>().find("UID:u1"), std::string::npos);

  // Same id, other account: its own message, not the cached one.
  Reply rb = call("GET", route, b);
  EXPECT_EQ(rb.body["body_text"], "Bob's body");

  // Counts fetches of single messages: the pattern demands something after "messages/", so the
  // mark-read call, which is no GET, leaves the count alone.
  const auto gets = [&] { return graph->round_trips("GET /v1.0/me/messages/(.+)"); };
  const int before = gets();
  // Marking as read changes the message at Graph but leaves the cached copy as it was, which the
  // next reads rely on to tell a cached answer from a fresh one.
  EXPECT_EQ(call("POST", "/api/graph/messages/mark-read", a, {{"message_id", id}}).body, (Json{{"success", true}}));
  EXPECT_EQ(graph->message(a.token, id)["isRead"], true);
  // The cached copy is still served at exactly ten minutes: the message shows as unread and no new
  // request goes out. One millisecond later it has expired, and a single new fetch brings the read
  // state.
  advance(std::chrono::minutes(10));
  EXPECT_EQ(call("GET", route, a).body["is_unread"], true);
  EXPECT_EQ(gets(), before);
  advance(std::chrono::milliseconds(1));
  EXPECT_EQ(call("GET", route, a).body["is_unread"], false);
  EXPECT_EQ(gets(), before + 1);

  Reply missing = call("GET", "/api/graph/messages/nope", a);
  // An unknown id is answered with status 500 and its text under "error", not under "detail" as in
  // the failed sends and imports.
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body["error"], "Message not found");
}

// Calls the service function directly instead of going through a route, so its failures arrive as
// exceptions whose texts are compared exactly.
TEST_F(GraphRoutes, AttachmentContentByIdOnly) {
  Account a = graph_account("ann@example.test");
  Json m = msg("m/1", "Files", true, false, "2026-03-05T10:00:00Z");
  m["attachments"] = Json::array({{{"@odata.type", "#microsoft.graph.fileAttachment"}, {"id", "a+1"},
                                   {"name", "r.txt"}, {"contentType", "text/plain; charset=utf-8"},
                                   {"contentBytes", b64("hello")}}});
  graph->add_message(a.token, "inbox", m);
  auto& service = graph::get_microsoft_graph_mail_service();
  // Without a file name from the caller the payload is called "attachment", although Graph knows
  // it as r.txt. The charset parameter is cut from the MIME type.
  AttachmentPayload p = graph::get_attachment_bytes(service, a.session_id, "m/1", "a+1", std::nullopt);
  EXPECT_EQ(p.data, "hello");
  EXPECT_EQ(p.mime_type, "text/plain");
  EXPECT_EQ(p.filename, "attachment");
  // Both ids are encoded, each as one path segment, while the "$value" that asks Graph for the raw
  // bytes stays literal.
  EXPECT_NE(graph->targets().back().find("/v1.0/me/messages/m%2F1/attachments/a%2B1/$value"), std::string::npos)
      << graph->targets().back();

  struct Case {
    std::string session, attachment;
    std::string text;
  };
  // Each case spoils one argument and leaves the other valid, so the text shows which check
  // refused it. The empty id gets its own message, distinct from that for an id Graph does not
  // know.
  const Case cases[] = {
      {a.session_id, "", "attachment_id required for Graph attachments"},
      {a.session_id, "nope", "Attachment not found"},
      {"no-such-session", "a+1", "Invalid session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      graph::get_attachment_bytes(service, c.session, "m/1", c.attachment, "r.txt");
      // Adds a failure without leaving the test, so the remaining cases still run when one call
      // unexpectedly succeeds.
      ADD_FAILURE();
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.text);
    }
  }
}

// One successful send records three correspondents. The count must stay at three through a saved
// draft, rejected input and refused sends, so the steps build on each other in this order.
TEST_F(GraphRoutes, SendAndDraftRecordRecipientsOnlyWhenSomethingWasSent) {
  Account a = graph_account("ann@example.test");
  Reply r = call("POST", "/api/graph/send", a,
                 {{"to", "x@example.test,, y@example.test"},
                  {"subject", "Hi"},
                  {"body", "Body"},
                  {"bcc", "hidden@example.test"},
                  {"attachments", Json::array({{{"filename", "a.txt"}, {"mime_type", "text/plain"}, {"data", "aGk="}}})}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["success"], true);
  EXPECT_TRUE(r.body["thread_id"].is_null());
  EXPECT_EQ(r.body["message_id"].get<std::string>().size(), 36u);
  auto sent = graph->sent(a.token);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["saveToSentItems"], true);
  EXPECT_EQ(sent[0]["message"]["toRecipients"].size(), 2u);
  // No cc was given, so the key is left out altogether instead of being sent as an empty list.
  EXPECT_FALSE(sent[0]["message"].contains("ccRecipients"));
  // The base64 text reaches Graph unchanged.
  EXPECT_EQ(sent[0]["message"]["attachments"][0]["contentBytes"], "aGk=");
  std::set<std::string> recorded;
  for (const auto& row : db::list_all_sent_correspondents(a.email)) recorded.insert(row.email);
  // The bcc address is recorded like the others. Using a set leaves the order of the rows out of
  // the comparison.
  EXPECT_EQ(recorded, (std::set<std::string>{"x@example.test", "y@example.test", "hidden@example.test"}));

  // A draft may lack a usable recipient: the blank "to" and the empty body are accepted, and the
  // stored message gets no toRecipients list.
  Reply d = call("POST", "/api/graph/drafts/save", a, {{"to", " "}, {"subject", "Draft"}, {"body", ""}, {"cc", "c@example.test"}});
  ASSERT_EQ(d.status, 200) << d.body;
  // Finding the prefix with rfind from position 0 is a starts-with test. The same id then finds
  // the draft in the fake, so it is the one Graph gave out.
  EXPECT_EQ(d.body["message_id"].get<std::string>().rfind("draft-", 0), 0u);
  EXPECT_EQ(d.body["thread_id"].get<std::string>().rfind("conv-draft-", 0), 0u);
  EXPECT_FALSE(graph->message(a.token, d.body["message_id"])["toRecipients"].is_array());
  // The draft's cc address is not recorded, because nothing was sent to it.
  EXPECT_EQ(db::list_all_sent_correspondents(a.email).size(), 3u);

  struct Bad {
    Json body;
    int status;
    std::string detail_prefix;
  };
  // Five base64 characters leave one over after a group of four, and a single one cannot make up a
  // byte, so decoding fails with 400 and names the file. The second body lacks its subject and is
  // stopped with 422; its empty prefix means that the detail text is not compared.
  const Bad bad[] = {
      {{{"to", "x@example.test"}, {"subject", "S"}, {"body", "B"},
        {"attachments", Json::array({{{"filename", "x.bin"}, {"mime_type", "application/octet-stream"}, {"data", "abcde"}}})}},
       400, "Invalid attachment data for 'x.bin': "},
      {{{"to", "x@example.test"}, {"body", "B"}}, 422, ""},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.body.dump());
    Reply res = call("POST", "/api/graph/send", a, c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (!c.detail_prefix.empty()) {
      EXPECT_EQ(res.body["detail"].get<std::string>().rfind(c.detail_prefix, 0), 0u);
    }
  }
  // Still the one message from the start: both bad bodies were stopped before Graph was asked to
  // send.
  EXPECT_EQ(graph->sent(a.token).size(), 1u);

  // Graph's error body is passed on word for word as the detail. When the body is empty, as in the
  // next refusal, a fixed text takes its place so that the detail is not blank.
  graph->refuse_sends(400, R"({"error":{"code":"ErrorInvalidRecipients"}})");
  Reply refused = call("POST", "/api/graph/send", a, {{"to", "z@example.test"}, {"subject", "S"}, {"body", "B"}});
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body["detail"], R"({"error":{"code":"ErrorInvalidRecipients"}})");
  graph->refuse_sends(500, "");
  Reply empty = call("POST", "/api/graph/drafts/save", a, {{"to", "z@example.test"}, {"subject", "S"}, {"body", "B"}});
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(empty.body["detail"], "draft save failed");
  EXPECT_EQ(db::list_all_sent_correspondents(a.email).size(), 3u);
}

TEST_F(GraphRoutes, CalendarsAndInvitationImport) {
  Account a = graph_account("ann@example.test");
  Reply list = call("GET", "/api/graph/calendar/list", a);
  ASSERT_EQ(list.status, 200) << list.body;
  // The second calendar appears with its id as its summary, and neither is marked as primary.
  EXPECT_EQ(list.body["calendars"],
            Json::parse(R"([{"id":"cal-1","summary":"Calendar","primary":false},
                            {"id":"AAMk/cal+2=","summary":"AAMk/cal+2=","primary":false}])"));

  // The start is a bare date and there is no end, so the event lasts the whole day. The end is
  // exclusive: a start on 5 March gives an end at midnight on 6 March.
  const std::string ics =
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\nSUMMARY:Offsite\r\nDTSTART;VALUE=DATE:20260305\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n";
  Reply r = call("POST", "/api/graph/calendar/import", a, {{"calendar_id", "AAMk/cal+2="}, {"ics_text", ics}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["success"], true);
  auto events = graph->events(a.token);
  ASSERT_EQ(events.size(), 1u);
  // The calendar id contains a slash, a plus and an equals sign and must still name the same
  // calendar after its trip through the URL.
  EXPECT_EQ(events[0]["calendarId"], "AAMk/cal+2=");
  EXPECT_EQ(events[0]["isAllDay"], true);
  EXPECT_EQ(events[0]["end"]["dateTime"], "2026-03-06T00:00:00");
  EXPECT_EQ(r.body["event"]["id"], events[0]["id"]);

  // Text that parses but holds no event is a 400 with a reason, whereas a body without ics_text is
  // refused as incomplete with 422.
  Reply none = call("POST", "/api/graph/calendar/import", a, {{"calendar_id", "cal-1"}, {"ics_text", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"}});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body["detail"], "No VEVENT found in calendar data");
  EXPECT_EQ(call("POST", "/api/graph/calendar/import", a, {{"calendar_id", "cal-1"}}).status, 422);
}

// Checks three outcomes in turn: everything answers, the profile fails and takes the whole reply
// with it, and a slow preview costs only the previews.
TEST_F(GraphRoutes, BootstrapFetchesTogetherAndCapsThePreviews) {
  Account a = graph_account("ann@example.test");
  graph->add_message(a.token, "inbox", msg("in1", "Hello", false, true, "2026-03-05T10:00:00Z"));
  Reply r = call("GET", "/api/graph/bootstrap?include_profile=true&include_labels=true", a);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ids(r.body), (std::vector<std::string>{"in1"}));
  EXPECT_EQ(r.body["profile"]["email"], a.email);
  EXPECT_EQ(r.body["labels"].size(), 6u);
  std::vector<std::string> keys;
  for (const auto& [key, _] : r.body["prefetchedFolders"].items()) keys.push_back(key);
  // The object yields its keys in sorted order, hence the alphabetical list. The inbox is not
  // among them, as its messages stand at the top level of the reply.
  EXPECT_EQ(keys, (std::vector<std::string>{"drafts", "sent", "spam", "starred", "unread"}));
  // The one message is flagged as well, so it appears both in the inbox and in the starred
  // preview.
  EXPECT_EQ(ids(r.body["prefetchedFolders"]["starred"]), (std::vector<std::string>{"in1"}));

  Fault down;
  down.status = 503;
  // The profile was asked for, so its failure is not papered over: the reply is a 500 even though
  // the inbox could have been read.
  graph->set_fault("GET /v1.0/me", down);
  EXPECT_EQ(call("GET", "/api/graph/bootstrap?include_profile=true", a).status, 500);
  graph->clear_faults();

  // The previews get 100 ms and the starred one takes 400 ms. It would still answer properly, as
  // the fault passes through, so lateness alone is tested here.
  graph::set_bootstrap_deadline_for_tests(std::chrono::milliseconds(100));
  Fault slow;
  slow.pass_through = true;
  slow.delay = std::chrono::milliseconds(400);
  graph->set_fault("GET /v1.0/me/messages", slow);  // the starred preview
  r = call("GET", "/api/graph/bootstrap", a);
  ASSERT_EQ(r.status, 200) << r.body;
  // One late preview empties the whole set, including folders that may have answered in time,
  // while the inbox is still delivered.
  EXPECT_EQ(r.body["prefetchedFolders"], Json::object());
  EXPECT_EQ(ids(r.body), (std::vector<std::string>{"in1"}));
}

// The status comes from the session alone; the zero round trips show that neither the mailbox nor
// the profile was consulted.
TEST_F(GraphRoutes, StatusAsksGraphNothing) {
  Account a = graph_account("ann@example.test");
  Reply r = call("GET", "/api/graph/status", a);
  EXPECT_EQ(r.body, (Json{{"available", true}, {"authenticated", true}, {"user_email", a.email}, {"provider", "outlook_graph"}}));
  EXPECT_EQ(graph->total_round_trips(), 0);

  // A session that cannot be activated still has its status; everything
  // else refuses it.
  Account stale;
  stale.email = "stale@example.test";
  // The session is stored with nothing but a refresh token and without a mailbox at the fake. The
  // bearer token is made to match it, so a refusal comes from the session and not from a malformed
  // token.
  stale.session_id =
      graph::get_microsoft_graph_mail_service().create_user_session(stale.email, Json{{"refresh_token", "rt"}});
  stale.bearer = session_tokens::create_token(stale.session_id, stale.email, "outlook_graph");
  EXPECT_EQ(call("GET", "/api/graph/status", stale).body["authenticated"], true);
  Reply refused = call("GET", "/api/graph/inbox", stale);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body["detail"], "Invalid session");
  // The IMAP routes recognise the provider and point to the right endpoints instead of reporting
  // an invalid session.
  EXPECT_EQ(call("GET", "/api/imap/inbox", stale).body["detail"],
            "Use the /api/graph endpoints for Microsoft sign-in accounts");
  // Even the refused requests were decided before anything was sent to Graph.
  EXPECT_EQ(graph->total_round_trips(), 0);
}

// Eight threads, four for each account, send 50 requests apiece to the same server. The subjects
// carry the owner's name, so a message shows whose mailbox it came from.
TEST_F(GraphRoutes, ConcurrentAccountsEachSeeOnlyTheirOwnMail) {
  Account a = graph_account("ann@example.test");
  Account b = graph_account("bob@example.test");
  for (int i = 0; i < 3; ++i) {
    graph->add_message(a.token, "inbox", {{"subject", "ann-" + std::to_string(i)}});
    graph->add_message(b.token, "inbox", {{"subject", "bob-" + std::to_string(i)}});
  }
  // The result is not used. The call is made here, on one thread, so that whatever it sets up is
  // in place before the workers read the port.
  client();
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  // The thread number is captured by value because the loop goes on changing it; a reference could
  // give a thread the wrong account. Odd numbers are Ann, even ones Bob.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each thread has its own connection, so the requests really overlap at the server instead
      // of queuing in a shared client.
      httplib::Client c("127.0.0.1", frame->port());
      const Account& who = t % 2 ? a : b;
      const std::string prefix = t % 2 ? "ann-" : "bob-";
      for (int i = 0; i < 50; ++i) {
        auto res = c.Get("/api/graph/inbox", who.headers());
        if (!res || res->status != 200) {
          // Failures are counted instead of asserted, so one bad reply does not cut short the load
          // from this thread.
          ++failed;
          continue;
        }
        for (const Json& m : Json::parse(res->body)["messages"])
          if (m["subject"].get<std::string>().rfind(prefix, 0) != 0) ++wrong;
      }
    });
  // The counters are read only after each thread has finished, and the threads hold references to
  // locals of this test.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace postwarden::testing
