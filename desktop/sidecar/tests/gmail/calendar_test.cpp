// Google calendars: scope checks, list and import, the add-on consent,
// exchange and merge into the session.
#include "gmail_fixture.h"
#include "support/scoped_local_zone.h"

namespace postwarden::testing {
namespace {

using CalendarTest = GmailFixture;
using Json = nlohmann::json;

const char* kIcs =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:evt-9@example.com\r\n"
    "SUMMARY:Design review\r\nLOCATION:Room 4\r\nSEQUENCE:2\r\nSTATUS:CONFIRMED\r\n"
    "DTSTART;TZID=Europe/Berlin:20270105T100000\r\nDTEND;TZID=Europe/Berlin:20270105T110000\r\n"
    "ORGANIZER;CN=Ann:mailto:ann@example.com\r\n"
    "ATTENDEE;CN=Bob;PARTSTAT=ACCEPTED:mailto:bob@example.com\r\n"
    "ATTENDEE;ROLE=OPT-PARTICIPANT:mailto:carl@example.com\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// Gives the empty string for a body that is not JSON, since the parse is told not to throw, and
// for a detail that is missing or a plain string. It reads through res, so a caller must first
// assert that there was a response.
std::string detail_code(const httplib::Result& res) {
  Json body = Json::parse(res->body, nullptr, false);
  return body.is_object() && body["detail"].is_object() ? body["detail"].value("code", "") : "";
}
std::string detail_message(const httplib::Result& res) {
  Json body = Json::parse(res->body, nullptr, false);
  return body.is_object() && body["detail"].is_object() ? body["detail"].value("message", "") : "";
}

TEST_F(CalendarTest, MissingScopesAreRefusedBeforeGoogleIsAsked) {
  TestAccount a = account("ann@example.com");
  auto res = client().Get("/api/gmail/calendar/list", bearer(a));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(detail_code(res), "google_calendar_scope_required");
  EXPECT_EQ(detail_message(res), "Connect Google Calendar in Settings to list calendars for this account.");
  res = client().Post("/api/gmail/calendar/import", bearer(a), Json{{"calendar_id", "primary"}, {"ics_text", kIcs}}.dump(),
                      "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(detail_message(res), "Connect Google Calendar in Settings before adding invites.");
  // A request that reached the fake and was refused there would give a 403 as well, so only the
  // zero count shows that the check comes first.
  EXPECT_EQ(fake->total_round_trips(), 0);
}

// Four calendars test the filter: the one with selected false and the one with the reader role
// must drop out, while the role Writer counts despite its capital letter. The last has no summary,
// so its id has to serve as the name.
TEST_F(CalendarTest, ReadOnlyListsButDoesNotImport) {
  TestAccount a = account("ann@example.com", with_scopes(signin_scopes(), {"calendar.readonly"}));
  fake->add_calendar(a.email, {{"id", "primary-id"}, {"summary", "Ann"}, {"accessRole", "owner"}, {"primary", true}});
  fake->add_calendar(a.email, {{"id", "hidden"}, {"summary", "Hidden"}, {"accessRole", "owner"}, {"selected", false}});
  fake->add_calendar(a.email, {{"id", "holidays"}, {"summary", "Holidays"}, {"accessRole", "reader"}});
  fake->add_calendar(a.email, {{"id", "team@group.example"}, {"accessRole", "Writer"}});
  auto res = client().Get("/api/gmail/calendar/list", bearer(a));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(Json::parse(res->body),
            (Json{{"calendars",
                   {{{"id", "primary-id"}, {"summary", "Ann"}, {"primary", true}},
                    {{"id", "team@group.example"}, {"summary", "team@group.example"}, {"primary", false}}}}}));
  // The fake gives two entries a page when no maxResults is sent, so four calendars take requests
  // at offsets 0 and 2. The team calendar is on the second page, so a client that ignored
  // nextPageToken would lose it.
  EXPECT_EQ(count("GET /calendar/v3/users/me/calendarList"), 2);  // two pages

  res = client().Post("/api/gmail/calendar/import", bearer(a), Json{{"calendar_id", "primary"}, {"ics_text", kIcs}}.dump(),
                      "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(detail_code(res), "google_calendar_scope_required");
}

// The scope is given with a trailing slash, a form that must count as calendar.events both in the
// session check and in the fake.
TEST_F(CalendarTest, ImportSendsTheEventOfTheInvitation) {
  TestAccount a = account("ann@example.com", with_scopes(signin_scopes(), {"calendar.events/"}));
  auto res = client().Post("/api/gmail/calendar/import", bearer(a),
                           Json{{"calendar_id", "team@group.example"}, {"ics_text", kIcs}}.dump(), "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  Json reply = Json::parse(res->body);
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(reply["event"]["calendarId"], "team@group.example");
  auto events = fake->imported_events();
  ASSERT_EQ(events.size(), 1u);
  const Json& e = events[0];
  EXPECT_EQ(e["iCalUID"], "evt-9@example.com");
  EXPECT_EQ(e["summary"], "Design review");
  EXPECT_EQ(e["location"], "Room 4");
  // Berlin is one hour ahead of UTC in January, so 10:00 becomes 09:00Z; the zone name still
  // travels along in timeZone.
  EXPECT_EQ(e["start"], (Json{{"dateTime", "2027-01-05T09:00:00Z"}, {"timeZone", "Europe/Berlin"}}));
  EXPECT_EQ(e["end"]["dateTime"], "2027-01-05T10:00:00Z");
  EXPECT_EQ(e["organizer"]["email"], "ann@example.com");
  EXPECT_EQ(e["attendees"][0], (Json{{"email", "bob@example.com"}, {"displayName", "Bob"}, {"responseStatus", "accepted"}}));
  EXPECT_EQ(e["attendees"][1]["optional"], true);
  EXPECT_EQ(e["sequence"], 2);
  EXPECT_EQ(e["status"], "confirmed");

  // An all-day event and a text without an event.
  Json all_day = gmail::ics_to_google_event(
      "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:d\nDTSTART;VALUE=DATE:20270301\nEND:VEVENT\nEND:VCALENDAR\n");
  EXPECT_EQ(all_day["start"], (Json{{"date", "2027-03-01"}}));
  // Without DTEND the event lasts one day, and Google's end date is exclusive, so 1 March ends on
  // 2 March.
  EXPECT_EQ(all_day["end"], (Json{{"date", "2027-03-02"}}));
  res = client().Post("/api/gmail/calendar/import", bearer(a),
                      Json{{"calendar_id", "primary"}, {"ics_text", "BEGIN:VCALENDAR\nBEGIN:VTODO\nEND:VTODO\nEND:VCALENDAR\n"}}.dump(),
                      "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

// Puts the given lines into a minimal invitation: zones before the VEVENT, times inside it. Both
// are pasted in as they are, so each line in them must bring its own CRLF, or it would run into
// the next property.
std::string invitation(const std::string& times, const std::string& zones = "") {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\n" + zones +
         "BEGIN:VEVENT\r\nUID:zone-case@example.com\r\nSUMMARY:Sync\r\n" + times + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Every way an invitation names its zone reaches Google in a form it accepts
// (the fake refuses a time without offset or zone, and zones that are not
// IANA names) and at the right instant.
TEST_F(CalendarTest, ImportedTimesAreInstantsGoogleAccepts) {
  // Fixes the zone for the floating case, which has neither Z nor TZID: 10:00 read at -05:00 is
  // 15:00Z. A zone other than UTC is needed, since a floating time mistaken for UTC would
  // otherwise pass.
  ScopedLocalZone here("America/New_York");  // -05:00 in January
  // Has a fixed +05:30 and a name that is not an IANA zone, so the offset can come only from this
  // block: 10:00 less 5:30 is 04:30Z, and the zone sent is UTC.
  const std::string custom_zone =
      "BEGIN:VTIMEZONE\r\nTZID:Customized Time Zone\r\nBEGIN:STANDARD\r\nDTSTART:16010101T000000\r\n"
      "TZOFFSETFROM:+0530\r\nTZOFFSETTO:+0530\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  // Summer time runs from the last Sunday of March to the last Sunday of October. The January case
  // falls outside it, so TZOFFSETTO +0100 applies and 10:00 becomes 09:00Z.
  const std::string windows_zone =
      "BEGIN:VTIMEZONE\r\nTZID:W. Europe Standard Time\r\nBEGIN:STANDARD\r\nDTSTART:16011028T030000\r\n"
      "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
      "BEGIN:DAYLIGHT\r\nDTSTART:16010325T020000\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\n"
      "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
  auto at = [](const char* instant, const char* zone) { return Json{{"dateTime", instant}, {"timeZone", zone}}; };
  struct Case {
    const char* name;
    std::string ics;
    Json start, end;
  };
  // The July case with no definition checks that the Windows name is mapped to Europe/Berlin and
  // that the summer offset is used: 10:00 at +02:00 is 08:00Z. The UTC case gives DURATION in
  // place of DTEND, so its end has to be worked out as 10:00 plus 30 minutes.
  const Case cases[] = {
      {"floating: this machine's zone", invitation("DTSTART:20270105T100000\r\nDTEND:20270105T110000\r\n"),
       at("2027-01-05T15:00:00Z", "UTC"), at("2027-01-05T16:00:00Z", "UTC")},
      {"UTC", invitation("DTSTART:20270105T100000Z\r\nDURATION:PT30M\r\n"), at("2027-01-05T10:00:00Z", "UTC"),
       at("2027-01-05T10:30:00Z", "UTC")},
      {"IANA zone", invitation("DTSTART;TZID=Asia/Tokyo:20270105T100000\r\nDTEND;TZID=Asia/Tokyo:20270105T110000\r\n"),
       at("2027-01-05T01:00:00Z", "Asia/Tokyo"), at("2027-01-05T02:00:00Z", "Asia/Tokyo")},
      {"Windows zone name without its definition",
       invitation("DTSTART;TZID=W. Europe Standard Time:20270705T100000\r\n"
                  "DTEND;TZID=W. Europe Standard Time:20270705T110000\r\n"),
       at("2027-07-05T08:00:00Z", "Europe/Berlin"), at("2027-07-05T09:00:00Z", "Europe/Berlin")},
      {"Windows zone name with its definition",
       invitation("DTSTART;TZID=W. Europe Standard Time:20270105T100000\r\n"
                  "DTEND;TZID=W. Europe Standard Time:20270105T110000\r\n",
                  windows_zone),
       at("2027-01-05T09:00:00Z", "Europe/Berlin"), at("2027-01-05T10:00:00Z", "Europe/Berlin")},
      {"custom zone defined in the invitation",
       invitation("DTSTART;TZID=Customized Time Zone:20270105T100000\r\n"
                  "DTEND;TZID=Customized Time Zone:20270105T110000\r\n",
                  custom_zone),
       at("2027-01-05T04:30:00Z", "UTC"), at("2027-01-05T05:30:00Z", "UTC")},
      {"all day", invitation("DTSTART;VALUE=DATE:20270105\r\n"), Json{{"date", "2027-01-05"}},
       Json{{"date", "2027-01-06"}}},
  };
  TestAccount a = account("ann@example.com", with_scopes(signin_scopes(), {"calendar.events"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client().Post("/api/gmail/calendar/import", bearer(a),
                             Json{{"calendar_id", "primary"}, {"ics_text", c.ics}}.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    // Has to be a copy: imported_events returns a temporary vector, and a reference from back()
    // into it would dangle after this line.
    const Json e = fake->imported_events().back();
    EXPECT_EQ(e["start"], c.start);
    EXPECT_EQ(e["end"], c.end);
  }
}

TEST_F(CalendarTest, GoogleScopeRefusalsBecomeTheReconnectCode) {
  // The session believes it holds the scopes; Google's token does not.
  TestAccount a = account("ann@example.com", with_scopes(signin_scopes(), {"calendar"}));
  // Registering the same token again replaces its scopes in the fake, while the session keeps its
  // own list. The local check then passes and Google is the one to refuse.
  fake->add_token(a.access_token, a.email, signin_scopes());
  auto res = client().Get("/api/gmail/calendar/list", bearer(a));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(detail_message(res), "Reconnect Google Calendar in Settings to refresh calendar permissions for this account.");
  res = client().Post("/api/gmail/calendar/import", bearer(a), Json{{"calendar_id", "primary"}, {"ics_text", kIcs}}.dump(),
                      "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(detail_message(res), "Reconnect Google Calendar in Settings before adding invites.");

  // Other Google failures answer 400 with their text.
  fake->add_token(a.access_token, a.email, with_scopes(signin_scopes(), {"calendar"}));
  fake->set_fault("GET /calendar/v3/users/me/calendarList", Fault{500, google_error(500, "Backend Error", "backendError").dump()});
  res = client().Get("/api/gmail/calendar/list", bearer(a));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  // Here detail is a plain string, unlike the scope refusals, whose detail is an object with code
  // and message.
  EXPECT_NE(Json::parse(res->body)["detail"].get<std::string>().find("Backend Error"), std::string::npos);
}

// Checks the search through a nested exception and a group, and the test for a single error.
// Exception pointers compare equal when they refer to the same exception object, so the search
// must hand back the original scope error and not a wrapper around it.
TEST(ScopeErrors, FoundThroughGroupsAndCauses) {
  auto scope_error = std::make_exception_ptr(
      gmail::GoogleApiError(403, "Request had insufficient authentication scopes.", {"insufficientPermissions"},
                            "Google API error 403: Request had insufficient authentication scopes."));
  auto other = std::make_exception_ptr(std::runtime_error("network down"));
  std::exception_ptr nested;
  try {
    try {
      std::rethrow_exception(scope_error);
    } catch (...) {
      std::throw_with_nested(std::runtime_error("calendar step failed"));
    }
  } catch (...) {
    nested = std::current_exception();
  }
  // The unrelated error comes first and the scope error sits one level down in the second, so the
  // search must go on after a miss and also look into causes.
  auto grouped = std::make_exception_ptr(gmail::GroupedErrors("two failures", {other, nested}));
  EXPECT_EQ(gmail::find_google_insufficient_scope_error(scope_error), scope_error);
  EXPECT_EQ(gmail::find_google_insufficient_scope_error(nested), scope_error);
  EXPECT_EQ(gmail::find_google_insufficient_scope_error(grouped), scope_error);
  EXPECT_FALSE(gmail::find_google_insufficient_scope_error(other));
  // No reason is listed, so the 403 together with the word scope in the text has to be enough; the
  // 404 below shows that the word alone is not.
  auto scope_403 = gmail::GoogleApiError(403, "Missing scope for calendar", {}, "Google API error 403: Missing scope");
  EXPECT_TRUE(gmail::is_google_insufficient_scope_error(scope_403));
  EXPECT_FALSE(gmail::is_google_insufficient_scope_error(gmail::GoogleApiError(404, "scope", {}, "404 scope")));
}

TEST_F(CalendarTest, AddOnConsentExchangeAndMerge) {
  TestAccount a = account("ann@example.com");
  auto& service = gmail::get_gmail_service();
  const std::string url = gmail::get_calendar_addon_auth_url(service, "pending-1");
  EXPECT_EQ(url.rfind(settings.google_auth_uri + "?", 0), 0u);
  for (const char* part : {"access_type=offline", "prompt=consent", "include_granted_scopes=true", "state=pending-1",
                           "code_challenge_method=S256", "calendar.events", "calendar.calendarlist.readonly"})
    EXPECT_NE(url.find(part), std::string::npos) << part;

  // The reply has no refresh token, one scope in the trailing slash form, and openid, which the
  // session already has: the three things that the merge below has to cope with.
  fake->add_code("code-1", {{"access_token", "cal-token"},
                            {"expires_in", 3599},
                            {"scope", kAuth + "calendar.events " + kAuth + "calendar.calendarlist.readonly/ openid"}});
  // The fake does not learn tokens from its own /token replies, so the new one must be registered
  // before validation can use it.
  fake->add_token("cal-token", a.email, with_scopes({}, {"calendar.events", "calendar.calendarlist.readonly"}));
  gmail::GoogleCredentials fresh = gmail::exchange_calendar_addon_code(service, "code-1", "pending-1");
  EXPECT_EQ(fresh.token, std::optional<std::string>("cal-token"));
  EXPECT_FALSE(fresh.refresh_token);
  auto token_call = fake->requests_to("/token").back();
  EXPECT_EQ(token_call.params.find("grant_type")->second, "authorization_code");
  EXPECT_EQ(token_call.params.find("code_verifier")->second.size(), 43u);
  EXPECT_NO_THROW(gmail::validate_google_calendar_access(fresh));

  gmail::apply_calendar_credentials_to_session(service, a.session_id, fresh);
  gmail::GoogleCredentials merged = service.credentials(a.context);
  // Google sent none this time, so the session must keep the one from sign-in; overwriting it
  // would end access once cal-token expires.
  EXPECT_EQ(merged.refresh_token, std::optional<std::string>("rt-ann@example.com"));
  std::vector<std::string> expected = signin_scopes();
  expected.push_back(kAuth + "calendar.events");
  expected.push_back(kAuth + "calendar.calendarlist.readonly");
  EXPECT_EQ(merged.scopes, expected);  // "openid" and the trailing "/" form kept once

  // The grant survives a restart.
  service.reset_for_tests();
  auto restored = service.get_user_session(a.session_id);
  ASSERT_TRUE(restored);
  EXPECT_TRUE(gmail::credentials_include_calendar_events(restored->credentials));
  EXPECT_EQ(restored->credentials.refresh_token, std::optional<std::string>("rt-ann@example.com"));

  // The state is used up; an unknown one finds nothing either.
  for (const char* state : {"pending-1", "never-issued"}) {
    try {
      gmail::exchange_calendar_addon_code(service, "code-1", state);
      ADD_FAILURE() << state;
    } catch (const gmail::GmailServiceError& e) {
      // The fake has dropped code-1 as well, yet the text is not that of a failed token exchange,
      // so the state is looked up before Google is asked. The literal is split after \x9C because
      // the C of Connect is a hex digit and would be read as part of the escape.
      EXPECT_STREQ(e.what(), "OAuth flow not found. Open Settings and start \xE2\x80\x9C" "Connect Google Calendar\xE2\x80\x9D again.");
    }
  }
}

TEST_F(CalendarTest, ExchangeAndValidationFailures) {
  auto& service = gmail::get_gmail_service();
  gmail::get_calendar_addon_auth_url(service, "s1");
  try {
    gmail::exchange_calendar_addon_code(service, "wrong-code", "s1");
    ADD_FAILURE();
  } catch (const gmail::GmailServiceError& e) {
    EXPECT_STREQ(e.what(), "Google token exchange failed (400): Bad Request");
  }
  gmail::get_calendar_addon_auth_url(service, "s2");
  fake->add_code("c2", {{"token_type", "Bearer"}});
  try {
    gmail::exchange_calendar_addon_code(service, "c2", "s2");
    ADD_FAILURE();
  } catch (const gmail::GmailServiceError& e) {
    EXPECT_STREQ(e.what(), "Google returned no access_token.");
  }
  // The token may write events but fails the fake's calendarList check, so validation has to
  // notice half a grant.
  fake->add_token("events-only", "ann@example.com", with_scopes({}, {"calendar.events"}));
  gmail::GoogleCredentials events_only;
  events_only.token = "events-only";
  try {
    gmail::validate_google_calendar_access(events_only);
    ADD_FAILURE();
  } catch (const gmail::GmailServiceError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Google did not grant calendar list permission.", 0), 0u);
  }
  // Comes last because the steps above use the same service object and need the credentials it had
  // before.
  service.set_oauth_credentials("client-id", "");
  EXPECT_THROW(gmail::get_calendar_addon_auth_url(service, "s3"), gmail::GmailServiceError);
}

}  // namespace
}  // namespace postwarden::testing
