/*
 * Checks that calendar invites are extracted alike from a Gmail payload, a Graph message and a
 * parsed MIME message. Shared cases describe parts once; three builders encode them for each
 * source, and expect_invites compares the extracted results with a single expected list. Further
 * tests cover what differs by source, such as fetching attachments through a callback, Graph
 * attachment kinds and nested messages. Parts that cannot be fetched or decoded are expected to
 * drop out without losing the remaining invites. The last tests call the summary and calendar-type
 * helpers directly.
 */
#include "calendar_invites.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"

namespace postwarden {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Gmail data uses the URL-safe alphabet without padding, while Graph and MIME use the standard one
// with padding. For example, the two bytes of "hi" give aGk= padded and aGk unpadded.
std::string base64(std::string_view in, bool url_safe = false, bool pad = true) {
  const char* alphabet = url_safe
                             ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep bytes of 0x80 and above from being sign-extended over the other bits of the
    // group.
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  const std::size_t rest = in.size() - i;
  if (rest) {
    // One leftover byte gives two characters and two give three; the missing low bits stay zero.
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// The summary line goes in verbatim, so callers can pass folds, parameters or invalid bytes. Cases
// that expect two invites vary the uid and summary, because identical calendar text is reported
// once.
std::string ics(const std::string& summary_line, const std::string& uid = "u1",
                const std::string& component = "VEVENT") {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:" + component + "\r\nUID:" + uid + "\r\n" +
         summary_line + "\r\nDTSTART:20240102T100000Z\r\nEND:" + component + "\r\nEND:VCALENDAR\r\n";
}

// Drops the one reference held by the smart pointer, since GMime objects are reference counted
// GObjects and must not be deleted directly.
struct GObjectUnref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
using MessagePtr = std::unique_ptr<GMimeMessage, GObjectUnref>;

MessagePtr parse_message(const std::string& text) {
  // GMime must be initialized before any of its objects are created.
  ensure_gmime_initialized();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  // The parser and stream are needed only while the message is built, so their references are
  // dropped here and the caller owns just the message. The returned pointer can be null if parsing
  // failed.
  g_object_unref(parser);
  g_object_unref(stream);
  return MessagePtr(message);
}

std::vector<CalendarInvite> from_mime_text(const std::string& text) {
  auto message = parse_message(text);
  // A fatal ASSERT is not possible in a function that returns a value, hence EXPECT.
  EXPECT_TRUE(message) << "fixture does not parse";
  return extract_calendar_invites_from_mime(GMIME_OBJECT(message.get()));
}

// --- One table, three entry points ------------------------------------------

struct PartSpec {
  std::string content_type;  // the whole Content-Type text
  // Empty means unnamed: the MIME builder then leaves out Content-Disposition, while the two JSON
  // builders send an empty string.
  std::string filename;
  // The content before any transfer encoding; each builder applies its own base64 form.
  std::string bytes;
};

// Keeps what precedes the first semicolon, so "text/calendar; method=CANCEL" gives text/calendar.
// Without a semicolon the whole text is kept.
std::string mime_type_of(const std::string& content_type) {
  std::string t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

// The mimeType field carries only the bare type, so the method can be found only in the
// Content-Type header, as the extractor must do.
json gmail_payload(const std::vector<PartSpec>& parts) {
  json list = json::array();
  for (const auto& p : parts)
    list.push_back({{"mimeType", mime_type_of(p.content_type)},
                    {"filename", p.filename},
                    {"headers", json::array({{{"name", "Content-Type"}, {"value", p.content_type}}})},
                    {"body", {{"size", p.bytes.size()}, {"data", base64(p.bytes, true, false)}}}});
  return {{"mimeType", "multipart/mixed"}, {"filename", ""}, {"parts", list}};
}

// Unlike the Gmail form, contentType holds the full text with its parameters, and there are no
// part headers.
json graph_message(const std::vector<PartSpec>& parts) {
  json list = json::array();
  for (const auto& p : parts)
    list.push_back({{"@odata.type", "#microsoft.graph.fileAttachment"},
                    {"contentType", p.content_type},
                    {"name", p.filename},
                    {"contentBytes", base64(p.bytes)}});
  // The message body contains event text as a decoy: if it were read as a candidate, the invite
  // counts would be wrong.
  return {{"id", "AAMk"}, {"body", {{"content", "BEGIN:VEVENT in the body is ignored"}}},
          {"attachments", list}};
}

std::string mime_message(const std::vector<PartSpec>& parts) {
  std::string out =
      "From: a@example.com\r\nTo: b@example.com\r\nSubject: invite\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n";
  for (const auto& p : parts) {
    out += "--outer\r\nContent-Type: " + p.content_type + "\r\n";
    if (!p.filename.empty())
      out += "Content-Disposition: attachment; filename=\"" + p.filename + "\"\r\n";
    out += "Content-Transfer-Encoding: base64\r\n\r\n";
    const std::string encoded = base64(p.bytes);
    // Encoded text is broken into lines of at most 76 characters, the MIME limit for base64.
    for (std::size_t i = 0; i < encoded.size(); i += 76) out += encoded.substr(i, 76) + "\r\n";
  }
  return out + "--outer--\r\n";
}

// Only the fields that differ between cases; the calendar text itself gets a common check in
// expect_invites.
struct Expected {
  std::string method;
  std::string summary_hint;
};

struct InviteCase {
  const char* name;
  std::vector<PartSpec> parts;
  std::vector<Expected> expected;
};

const std::string kTeamSync = ics("SUMMARY:Team sync");
// 600 two-byte characters make 1200 bytes, so a cut at 500 characters leaves 1000 bytes, while a
// cut at 500 bytes would leave only 250 characters.
const std::string kLong = std::string("SUMMARY:") + [] {
  std::string s;
  for (int i = 0; i < 600; ++i) s += "\xC3\xA9";  // é, two bytes each
  return s;
}();

std::string repeat_e(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xC3\xA9";
  return s;
}

// The method comes from the Content-Type parameter, quoted or not and in either case, is
// upper-cased, and defaults to REQUEST. A part qualifies by its type or by a name ending in .ics,
// and must contain an event, so a lone VTODO gives nothing.
std::vector<InviteCase> invite_cases() {
  // In the folded summary the line break and one blank are removed, the second blank stays, the
  // escaped comma becomes a comma and the escaped n a space: "Budget, Q3 review now". In the
  // charset case a Latin-1 decoder would turn 0xE9 into an accented letter; the replacement
  // character shows that the text is read as UTF-8 regardless.
  return {
      {"inline part and .ics copy give one invite",
       {{"text/calendar; method=REQUEST", "", kTeamSync},
        {"application/octet-stream", "invite.ics", kTeamSync}},
       {{"REQUEST", "Team sync"}}},
      {"method CANCEL unquoted", {{"text/calendar; method=CANCEL", "", kTeamSync}}, {{"CANCEL", "Team sync"}}},
      {"method quoted, lower case, after other parameters",
       {{"text/calendar; charset=utf-8; METHOD = \"cancel\"", "", kTeamSync}},
       {{"CANCEL", "Team sync"}}},
      {"no method gives REQUEST", {{"text/calendar", "", kTeamSync}}, {{"REQUEST", "Team sync"}}},
      {"octet-stream named .ICS", {{"application/octet-stream", " Meeting.ICS ", kTeamSync}},
       {{"REQUEST", "Team sync"}}},
      {"application/ics and x-icalendar",
       {{"application/ics", "", ics("SUMMARY:One", "1")}, {"application/x-icalendar", "", ics("SUMMARY:Two", "2")}},
       {{"REQUEST", "One"}, {"REQUEST", "Two"}}},
      {"VTODO only is dropped", {{"text/calendar", "", ics("SUMMARY:Chore", "t", "VTODO")}}, {}},
      {"calendar text in a non-calendar part is not read", {{"text/plain", "notes.txt", kTeamSync}}, {}},
      {"folded and escaped SUMMARY",
       {{"text/calendar", "", ics("SUMMARY:Budget\\, Q3\r\n  review\\nnow")}},
       {{"REQUEST", "Budget, Q3 review now"}}},
      {"long multibyte SUMMARY is cut to 500 characters", {{"text/calendar", "", ics(kLong)}},
       {{"REQUEST", repeat_e(500)}}},
      {"SUMMARY with LANGUAGE gives no hint", {{"text/calendar", "", ics("SUMMARY;LANGUAGE=en:Lunch")}},
       {{"REQUEST", ""}}},
      {"two invites keep document order",
       {{"text/calendar; method=REQUEST", "", ics("SUMMARY:First", "1")},
        {"text/plain", "", "hello"},
        {"text/calendar; method=CANCEL", "", ics("SUMMARY:Second", "2")}},
       {{"REQUEST", "First"}, {"CANCEL", "Second"}}},
      {"invalid UTF-8 is replaced, declared charset ignored",
       {{"text/calendar; charset=iso-8859-1", "", ics("SUMMARY:Caf\xE9 \xFF")}},
       {{"REQUEST", "Caf\xEF\xBF\xBD \xEF\xBF\xBD"}}},
  };
}

void expect_invites(const std::vector<CalendarInvite>& got, const InviteCase& c) {
  // Must be fatal, because the loop indexes both lists by the same position.
  ASSERT_EQ(got.size(), c.expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].method, c.expected[i].method) << i;
    EXPECT_EQ(got[i].summary_hint, c.expected[i].summary_hint) << i;
    EXPECT_THAT(got[i].ics_text, HasSubstr("BEGIN:VEVENT"));
    // dump() throws on invalid UTF-8, so this proves that bad bytes were replaced in the text that
    // reaches the JSON.
    EXPECT_NO_THROW(json(got[i]).dump());
  }
}

TEST(CalendarInvites, SameResultsFromGmailGraphAndMime) {
  for (const auto& c : invite_cases()) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("gmail");
      // No fetch callback is needed, since these parts carry their data inline.
      expect_invites(extract_gmail_calendar_invites("m1", gmail_payload(c.parts), nullptr), c);
    }
    {
      SCOPED_TRACE("graph");
      expect_invites(extract_graph_calendar_invites(graph_message(c.parts)), c);
    }
    {
      SCOPED_TRACE("mime");
      expect_invites(from_mime_text(mime_message(c.parts)), c);
    }
  }
}

// Line endings must survive decoding unchanged. The fingerprint is the first 32 hex digits of the
// SHA-256 digest, checked against the well-known digest of "abc".
TEST(CalendarInvites, IcsTextIsKeptAsDecoded) {
  const auto got = from_mime_text(mime_message({{"text/calendar", "", kTeamSync}}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ics_text, kTeamSync);
  EXPECT_EQ(ics_fingerprint(kTeamSync).size(), 32u);
  EXPECT_EQ(ics_fingerprint("abc"), "ba7816bf8f01cfea414140de5dae2223");
}

// --- Gmail ------------------------------------------------------------------

TEST(CalendarInvites, GmailWalksNestedPartsAndFetchesOutsideAttachments) {
  const std::string fetched = ics("SUMMARY:Fetched", "f");
  // Holds four calendar candidates: one nested with inline data, one fetched successfully, one
  // whose fetch fails and one with undecodable data. The nested part's first Content-Type header
  // names no method, and the method in X-Other must be ignored, so the search has to continue to
  // REPLY.
  const json payload = json::parse(R"({
    "mimeType": "multipart/mixed",
    "parts": [
      {"mimeType": "multipart/alternative", "parts": [
        {"mimeType": "text/plain", "body": {"data": "aGk"}},
        {"mimeType": "text/calendar",
         "headers": [{"name": "X-Other", "value": "method=PUBLISH"},
                     {"name": "content-type", "value": "text/calendar; charset=utf-8"},
                     {"name": "CONTENT-TYPE", "value": "text/calendar; method=REPLY"},
                     {"name": "Content-Type", "value": "text/calendar; method=CANCEL"}],
         "body": {"data": ")" + base64(kTeamSync, true, false) + R"("}}]},
      {"mimeType": "application/octet-stream", "filename": "a.ics",
       "body": {"attachmentId": "ATT-1", "size": 300}},
      {"mimeType": "application/octet-stream", "filename": "broken.ics",
       "body": {"attachmentId": "ATT-BAD"}},
      {"mimeType": "text/calendar", "body": {"data": "@@not-base64@@"}}
    ]})");
  std::vector<std::string> asked;
  // Records each requested id and throws for one of them, to show that a failed fetch costs only
  // its own part.
  auto fetch = [&](const std::string& id) -> std::string {
    asked.push_back(id);
    if (id == "ATT-BAD") throw std::runtime_error("HTTP 500 from attachments.get");
    return fetched;
  };
  mail_basics_test::LogCapture log;
  const auto got = extract_gmail_calendar_invites("msg-7", payload, fetch);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].summary_hint, "Team sync");
  EXPECT_EQ(got[0].method, "REPLY");  // first Content-Type header that names a method
  EXPECT_EQ(got[1].summary_hint, "Fetched");
  EXPECT_THAT(asked, ElementsAre("ATT-1", "ATT-BAD"));
  // The single warning belongs to the failed fetch; the undecodable inline data is dropped without
  // a log line.
  EXPECT_THAT(log.lines(),
              ElementsAre("WARNING:calendar_invites:Gmail calendar attachment fetch failed "
                          "message_id=msg-7: HTTP 500 from attachments.get"));
}

TEST(CalendarInvites, GmailPayloadWithoutPartsIsItselfTheCandidate) {
  // The data is padded here, unlike in gmail_payload, so the decoder has to accept both forms. The
  // 124 bytes of kTeamSync leave one over after groups of three, so the padding is really present.
  const json single = {{"mimeType", "text/calendar"},
                       {"headers", json::array({{{"name", "Content-Type"}, {"value", "text/calendar; method=\"publish\""}}})},
                       {"body", {{"data", base64(kTeamSync, true, true)}}}};
  const auto got = extract_gmail_calendar_invites("m", single, nullptr);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "PUBLISH");
  // An object with neither type nor parts gives an empty list.
  EXPECT_TRUE(extract_gmail_calendar_invites("m", json::object(), nullptr).empty());
}

// --- Graph ------------------------------------------------------------------

TEST(CalendarInvites, GraphTakesOnlyDecodableFileAttachments) {
  json message = graph_message({{"text/calendar; method=CANCEL", "a.ics", ics("SUMMARY:Kept", "k")}});
  // A reference into the message, so the attachments appended below become part of the input.
  auto& list = message["attachments"];
  list.push_back({{"@odata.type", "#microsoft.graph.referenceAttachment"},
                  {"name", "shared.ics"},
                  {"contentType", "text/calendar"}});
  // Has decodable calendar bytes, so only its attachment kind can exclude it.
  list.push_back({{"@odata.type", "#microsoft.graph.itemAttachment"},
                  {"name", "forwarded.ics"},
                  {"contentType", "text/calendar"},
                  {"contentBytes", base64(ics("SUMMARY:Item", "i"))}});
  // The right kind and type, but the bytes are not base64; this is the entry behind the one
  // expected warning.
  list.push_back({{"@odata.type", "#microsoft.graph.fileAttachment"},
                  {"name", "bad.ics"},
                  {"contentType", "text/calendar"},
                  {"contentBytes", "%%%"}});
  // Without contentBytes there is nothing to decode, and the entry is passed over without a
  // warning.
  list.push_back({{"@odata.type", "#microsoft.graph.fileAttachment"},
                  {"name", "empty.ics"},
                  {"contentType", nullptr}});
  // A null content type leaves only the .ics name to qualify it. Placed last, it also shows that
  // the loop carries on after the failed entries.
  list.push_back({{"@odata.type", "#microsoft.graph.fileAttachment"},
                  {"name", "late.ics"},
                  {"contentType", nullptr},
                  {"contentBytes", base64(ics("SUMMARY:Late", "l"))}});
  mail_basics_test::LogCapture log;
  const auto got = extract_graph_calendar_invites(message);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].summary_hint, "Kept");
  EXPECT_EQ(got[0].method, "CANCEL");
  EXPECT_EQ(got[1].summary_hint, "Late");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], HasSubstr("WARNING:calendar_invites:Graph calendar attachment decode failed: "));
}

// --- Parsed messages ---------------------------------------------------------

TEST(CalendarInvites, MimeDescendsIntoAttachedMessagesAndDecodesTransferEncodings) {
  // The first invite sits inside an attached message and is quoted-printable: =C3=A9 decodes to
  // the two bytes of an accented e and =3D to an equals sign. The second has no
  // Content-Disposition, so its .ics name comes from the name parameter of Content-Type.
  const std::string text =
      "From: a@example.com\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"o\"\r\n\r\n"
      "--o\r\nContent-Type: text/plain\r\n\r\nSee the forwarded invite.\r\n"
      "--o\r\nContent-Type: message/rfc822\r\n\r\n"
      "From: c@example.com\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/alternative; boundary=\"i\"\r\n\r\n"
      "--i\r\nContent-Type: text/calendar; method=COUNTER\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:Caf=C3=A9 =3D meeting\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"
      "--i--\r\n"
      "--o\r\nContent-Type: application/octet-stream; name=\"x.ics\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      base64(ics("SUMMARY:Named by type parameter", "n")) + "\r\n--o--\r\n";
  const auto got = from_mime_text(text);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "COUNTER");
  EXPECT_EQ(got[0].summary_hint, "Caf\xC3\xA9 = meeting");
  EXPECT_EQ(got[1].summary_hint, "Named by type parameter");
}

TEST(CalendarInvites, MultipartWithoutBoundaryAndNonAsciiParameterNameFinishes) {
  // A parsed multipart like this sends GMime's boundary getter into an
  // endless loop; the walk must never touch boundaries.
  const std::string text = "From: a@example.com\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed;" +
                           std::string(36, '\xD1') + "=\"\xD1\"\r\n\r\n--x\r\nContent-Type: text/calendar\r\n\r\n" +
                           kTeamSync + "--x--\r\n";
  // Shared with the detached thread, which may still be running when this function ends. A future
  // from std::async would not do, because its destructor would wait for the stuck thread.
  auto done = std::make_shared<std::promise<std::size_t>>();
  auto finished = done->get_future();
  // Captures the promise and text by value, so the thread holds no reference to this test's
  // locals.
  std::thread([done, text] {
    auto message = parse_message(text);
    const auto got = message ? extract_calendar_invites_from_mime(GMIME_OBJECT(message.get()))
                             : std::vector<CalendarInvite>{};
    done->set_value(got.size());
  }).detach();
  if (finished.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fprintf(stderr, "calendar walk did not finish on a boundary-less multipart\n");
    std::_Exit(1);  // the stuck thread cannot be stopped any other way
  }
  // Zero or one invite is accepted, as the parser may or may not recognise the part; what matters
  // is that the walk ended.
  EXPECT_LE(finished.get(), 1u);
}

// --- Summary hint -------------------------------------------------------------

TEST(CalendarInvites, SummaryHintTextRules) {
  // A fold removes the line break and exactly one blank or tab, so "over" and "two" join when only
  // a tab follows. Of the escapes, only those for newline and comma are resolved; escaped
  // semicolons and backslashes stay as written. The name must start a line, in either case, and a
  // SUMMARY with parameters is passed over in favour of a later plain one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"BEGIN:VEVENT\nSUMMARY:  Plain  \nEND:VEVENT", "Plain"},
      {"BEGIN:VEVENT\r\nsummary:lower case name\r\nEND:VEVENT", "lower case name"},
      {"SUMMARY:Folded over\r\n\ttwo lines\r\n", "Folded overtwo lines"},
      {"SUMMARY:Folded\n  keeps one blank", "Folded keeps one blank"},
      {"SUMMARY:a\\nb\\,c\\;d\\\\e", "a b,c\\;d\\\\e"},
      {"DESCRIPTION:see SUMMARY:not this\nSUMMARY:This", "This"},
      {"SUMMARY;LANGUAGE=de:Mittag\nSUMMARY:Second", "Second"},
      {"SUMMARY;LANGUAGE=de:Mittag", ""},
      {"X-SUMMARY:no\nDTSTART:1", ""},
      {"SUMMARY:First\nSUMMARY:Second", "First"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(summary_hint_from_ics(in), out) << in;
  EXPECT_EQ(summary_hint_from_ics("SUMMARY:" + std::string(501, 'x')), std::string(500, 'x'));
}

TEST(CalendarInvites, CalendarPartTest) {
  // Types and names are compared after trimming and without regard to case. The type must match in
  // full, so application/ics2 fails, and the name must end in .ics, so a bare "ics" or
  // "invite.ics.txt" does not count.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {" Text/Calendar ", "", true},   {"application/x-icalendar", "", true},
      {"application/ics", "", true},   {"application/ics2", "", false},
      {"application/octet-stream", "A.ICS ", true}, {"text/plain", "ics", false},
      {"text/plain", "invite.ics.txt", false},      {"", "", false},
  };
  for (const auto& [type, name, want] : cases) EXPECT_EQ(is_calendar_mime(type, name), want) << type << "|" << name;
}

}  // namespace
}  // namespace postwarden
