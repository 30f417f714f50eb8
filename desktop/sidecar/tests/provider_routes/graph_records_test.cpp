// Pure mappings of the Graph mailbox: message previews, outgoing messages
// and events made from invitations.
#include <gtest/gtest.h>

#include "microsoft_graph_mail_service/mailbox.h"
#include "support/scoped_local_zone.h"

namespace postwarden::graph {
namespace {

// Each row gives a Graph message and the preview expected from it, from fully filled down to
// almost empty.
TEST(GraphRecords, PreviewMapping) {
  struct Case {
    const char* name;
    Json message;
    std::string thread_id, subject, from, to, date;
    std::vector<std::string> labels;
    bool unread, starred, important;
  };
  const Case cases[] = {
      {"full",
       Json::parse(R"({"id":"m1","conversationId":"c1","subject":"","from":{"emailAddress":{"name":"Ann","address":"ann@x.test"}},
          "toRecipients":[{"emailAddress":{"name":"","address":"b@x.test"}},{"emailAddress":{"name":"No Address"}},
                          {"emailAddress":{"name":"Cy","address":"cy@x.test"}}],
          "receivedDateTime":"2026-03-01T10:00:00Z","sentDateTime":"2026-02-01T10:00:00Z","isRead":false,
          "flag":{"flagStatus":"FLAGGED"},"importance":"High","bodyPreview":"hi","size":42})"),
       "c1", "(No Subject)", "Ann <ann@x.test>", "b@x.test, Cy", "2026-03-01T10:00:00Z", {"UNREAD", "STARRED"},
       true, true, false},
      {"sparse",
       Json::parse(R"({"id":"m2","subject":"Hi","from":{"emailAddress":{"address":"a@x.test"}},
          "sentDateTime":"2026-02-01T10:00:00Z","importance":"high","flag":{"flagStatus":"notFlagged"}})"),
       "m2", "Hi", "a@x.test", "", "2026-02-01T10:00:00Z", {}, false, false, true},
      {"name only, read", Json::parse(R"({"id":"m3","from":{"emailAddress":{"name":"Bea"}},"isRead":true})"), "m3",
       "(No Subject)", "Bea", "", "", {}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MailMessage m = graph_message_to_preview(c.message);
    EXPECT_EQ(m.thread_id, c.thread_id);
    EXPECT_EQ(m.subject, c.subject);
    EXPECT_EQ(m.from, c.from);
    EXPECT_EQ(m.to, c.to);
    EXPECT_EQ(m.date, c.date);
    EXPECT_EQ(m.labels, c.labels);
    EXPECT_EQ(m.is_unread, c.unread);
    EXPECT_EQ(m.is_starred, c.starred);
    EXPECT_EQ(m.is_important, c.important);
    EXPECT_TRUE(m.is_preview);
    EXPECT_TRUE(m.attachments.empty());
  }
  EXPECT_EQ(graph_message_to_preview(cases[0].message).size_estimate, 42);
}

// Checks how comma-separated address strings become Graph recipient lists, then how a body and
// attachments are encoded.
TEST(GraphRecords, OutgoingRecipientsAndAttachments) {
  struct Case {
    std::string to, cc, bcc;
    bool draft;
    Json to_list;  // null: no toRecipients
    bool has_cc, has_bcc;
  };
  auto addr = [](std::initializer_list<const char*> list) {
    Json out = Json::array();
    for (const char* a : list) out.push_back({{"emailAddress", {{"address", a}}}});
    return out;
  };
  const Case cases[] = {
      {"a@x.test,, b@x.test ,", "", "", false, addr({"a@x.test", "b@x.test"}), false, false},
      {"a@x.test", "c@x.test", "d@x.test, e@x.test", false, addr({"a@x.test"}), true, true},
      {"  ", "", "", true, nullptr, false, false},
      {"", "", "", false, Json::array(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to + "|" + c.cc + "|" + c.bcc);
    Json m = graph_outgoing_message(c.to, "S", "B", c.cc, c.bcc, {}, false, c.draft);
    if (c.to_list.is_null())
      EXPECT_FALSE(m.contains("toRecipients"));
    else
      EXPECT_EQ(m["toRecipients"], c.to_list);
    EXPECT_EQ(m.contains("ccRecipients"), c.has_cc);
    EXPECT_EQ(m.contains("bccRecipients"), c.has_bcc);
    EXPECT_FALSE(m.contains("attachments"));
  }
  // The explicit length 4 keeps the NUL and the byte after it, which a plain literal would cut off
  // at "hi". The bytes 68 69 00 ff encode to "aGkA/w==". The empty name and type show the
  // defaults.
  Json m = graph_outgoing_message("a@x.test", "S", "<b>B</b>", "", "",
                                  {{"", "", std::string("hi\0\xff", 4)}, {"r.pdf", "application/pdf", "ab"}}, true,
                                  false);
  EXPECT_EQ(m["body"], (Json{{"contentType", "HTML"}, {"content", "<b>B</b>"}}));
  ASSERT_EQ(m["attachments"].size(), 2u);
  EXPECT_EQ(m["attachments"][0], (Json{{"@odata.type", "#microsoft.graph.fileAttachment"},
                                       {"name", "attachment"},
                                       {"contentType", "application/octet-stream"},
                                       {"contentBytes", "aGkA/w=="}}));
  EXPECT_EQ(m["attachments"][1]["contentBytes"], "YWI=");
}

// `extra` goes before the events, so a time zone is defined ahead of the event that refers to it.
std::string ics(const std::string& events, const std::string& extra = "") {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nMETHOD:REQUEST\r\n" + extra + events +
         "END:VCALENDAR\r\n";
}

// Defines the zone as two hours ahead all year, although the real one is only one hour ahead in
// winter. A March event at 09:00 thus becomes 07:00 UTC only if this definition is used, since the
// real rules would give 08:00.
const char* kPlusTwo =
    "BEGIN:VTIMEZONE\r\nTZID:W. Europe Standard Time\r\nBEGIN:STANDARD\r\nDTSTART:16010101T000000\r\n"
    "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0200\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

TEST(GraphRecords, EventsFromInvitations) {
  struct Case {
    const char* name;
    std::string text;
    Json start, end;
    bool all_day;
  };
  auto at = [](const char* t) { return Json{{"dateTime", t}, {"timeZone", "UTC"}}; };
  // Without DTEND a timed event lasts one hour and an all-day event one day. The zone name without
  // a definition is tested in July, when Central Europe is two hours ahead, so 09:00 becomes 07:00
  // UTC. In the last row the end has no zone: 00:30 in New York is 05:30 UTC.
  const Case cases[] = {
      {"first VEVENT without DTSTART is skipped; document zone (Windows name) at UTC+2",
       ics("BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:No start\r\nEND:VEVENT\r\n"
           "BEGIN:VEVENT\r\nUID:b\r\nSUMMARY:Standup\r\nDTSTART;TZID=W. Europe Standard Time:20260310T090000\r\n"
           "END:VEVENT\r\n",
           kPlusTwo),
       at("2026-03-10T07:00:00"), at("2026-03-10T08:00:00"), false},
      {"all-day without DTEND ends the next day",
       ics("BEGIN:VEVENT\r\nUID:c\r\nSUMMARY:Offsite\r\nDTSTART;VALUE=DATE:20260305\r\nEND:VEVENT\r\n"),
       at("2026-03-05T00:00:00"), at("2026-03-06T00:00:00"), true},
      {"IANA zone from the system data",
       ics("BEGIN:VEVENT\r\nUID:d\r\nDTSTART;TZID=Europe/Berlin:20260701T090000\r\n"
           "DTEND;TZID=Europe/Berlin:20260701T093000\r\nEND:VEVENT\r\n"),
       at("2026-07-01T07:00:00"), at("2026-07-01T07:30:00"), false},
      {"Windows zone name without its definition",
       ics("BEGIN:VEVENT\r\nUID:w\r\nDTSTART;TZID=W. Europe Standard Time:20260701T090000\r\nEND:VEVENT\r\n"),
       at("2026-07-01T07:00:00"), at("2026-07-01T08:00:00"), false},
      {"unknown zone is taken as UTC",
       ics("BEGIN:VEVENT\r\nUID:e\r\nDTSTART;TZID=Mars/Olympus:20260701T090000\r\nEND:VEVENT\r\n"),
       at("2026-07-01T09:00:00"), at("2026-07-01T10:00:00"), false},
      {"UTC, and floating in this machine's zone",
       ics("BEGIN:VEVENT\r\nUID:f\r\nDTSTART:20261231T233000Z\r\nDTEND:20270101T003000\r\nEND:VEVENT\r\n"),
       at("2026-12-31T23:30:00"), at("2027-01-01T05:30:00"), false},
  };
  // Must stay alive during the loop, because the floating time is read in the local zone.
  postwarden::testing::ScopedLocalZone here("America/New_York");  // -05:00 in January
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json event = graph_event_from_ics(c.text);
    EXPECT_EQ(event["start"], c.start);
    EXPECT_EQ(event["end"], c.end);
    EXPECT_EQ(event.value("isAllDay", false), c.all_day);
  }
  // This event has no SUMMARY, so the subject falls back to "Event".
  Json event = graph_event_from_ics(ics(
      "BEGIN:VEVENT\r\nUID:g\r\nDTSTART:20260101T100000Z\r\nLOCATION:Room 1\r\nDESCRIPTION:Agenda\r\nEND:VEVENT\r\n"));
  EXPECT_EQ(event["subject"], "Event");
  EXPECT_EQ(event["location"], (Json{{"displayName", "Room 1"}}));
  EXPECT_EQ(event["body"], (Json{{"contentType", "text"}, {"content", "Agenda"}}));

  // Text that is no calendar, an event without DTSTART and a calendar holding only a VTODO all end
  // in the same error.
  for (const std::string& bad : {std::string("not a calendar"),
                                ics("BEGIN:VEVENT\r\nUID:h\r\nSUMMARY:x\r\nEND:VEVENT\r\n"),
                                ics("BEGIN:VTODO\r\nUID:i\r\nDTSTART:20260101T100000Z\r\nEND:VTODO\r\n")}) {
    // Caught by hand so that the message can be compared as well as the type. An exception of
    // another type passes this handler and fails the test.
    try {
      graph_event_from_ics(bad);
      ADD_FAILURE() << bad;
    } catch (const MicrosoftGraphMailError& e) {
      EXPECT_STREQ(e.what(), "No VEVENT found in calendar data");
    }
  }
}

// "starred" has no folder of its own and gives no name. In an id, "/" must be escaped or it would
// split the URL path, and "+" and "=" are escaped too.
TEST(GraphRecords, FolderNamesAndPathSegments) {
  EXPECT_EQ(graph_folder_name("junk"), "junkemail");
  EXPECT_EQ(graph_folder_name("sent"), "sentitems");
  EXPECT_EQ(graph_folder_name("starred"), std::nullopt);
  EXPECT_EQ(graph_path_segment("AAMk/a+b=="), "AAMk%2Fa%2Bb%3D%3D");
}

}  // namespace
}  // namespace postwarden::graph
