// The records' JSON forms and the reader of one recorder status line.
#include <gtest/gtest.h>

#include <variant>

#include "support_recording/recorder_threads.h"
#include "support_recording/records.h"

namespace ostrafen {
namespace {

using Payload = SupportRecordingStatusPayload;

// Checks the text side of recording without starting a process: records written as JSON, one
// status line read back into a payload, and the helpers that trim and repair text. The reader
// returns a variant holding either the payload or a description of the error with its position.
// The recorder-line parser trims Unicode white space first, then reads the rest the same way and
// puts its own sentence before a failure. Written records are compared as text, because comparing
// parsed JSON would not notice a changed key order.
TEST(RecordingRecords, WriteEveryKeyInOrderWithNullsAndPlainSolidus) {
  EXPECT_EQ(to_json_text(Payload{"stopping", {}, {}, {}}),
            R"({"status":"stopping","path":null,"fileName":null,"detail":null})");
  EXPECT_EQ(to_json_text(Payload{"error", "/home/zoë/Downloads/a \"b\".mp4", "a \"b\".mp4",
                                 "tab\there\\ line\nend\x01"}),
            "{\"status\":\"error\",\"path\":\"/home/zoë/Downloads/a \\\"b\\\".mp4\","
            "\"fileName\":\"a \\\"b\\\".mp4\",\"detail\":\"tab\\there\\\\ line\\nend\\u0001\"}");
  EXPECT_EQ(to_json_text(SupportRecordingStateResult{}), R"({"active":false,"path":null,"fileName":null})");
  EXPECT_EQ(to_json_text(SupportRecordingStateResult{true, "/d/x.mp4", "x.mp4"}),
            R"({"active":true,"path":"/d/x.mp4","fileName":"x.mp4"})");
  // The initializer follows the key order of this record, directory, fileName, path; the state
  // record puts path before fileName.
  EXPECT_EQ(to_json_text(SupportRecordingResult{"/d", "x.png", "/d/x.png"}),
            R"({"directory":"/d","fileName":"x.png","path":"/d/x.png"})");
}

TEST(RecordingRecords, ReadsObjectsAndArraysOfTheFourFields) {
  struct Case {
    const char* text;
    Payload expected;
  };
  const Case cases[] = {
      {R"({"status":"started","path":"/d/a.mp4","fileName":"a.mp4"})", {"started", "/d/a.mp4", "a.mp4", {}}},
      {R"({"extra":{"deep":[1,{"x":[null,true]}],"n":2.5},"fileName":"a.mp4","status":"finished","path":"/d/a.mp4"})",
       {"finished", "/d/a.mp4", "a.mp4", {}}},
      {R"({"status":"error","detail":"No window."})", {"error", {}, {}, "No window."}},
      {R"({"status":"error","path":null,"fileName":null,"detail":null,"status2":5})", {"error", {}, {}, {}}},
      {R"({"st\u0061tus":"x\/y"})", {"x/y", {}, {}, {}}},
      {R"(["finished","/d/a.mp4","a.mp4",null])", {"finished", "/d/a.mp4", "a.mp4", {}}},
      {" \t{\"status\":\"started\"}\r\n ", {"started", {}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_status_payload(c.text);
    ASSERT_TRUE(std::holds_alternative<Payload>(r)) << std::get<std::string>(r);
    EXPECT_EQ(std::get<Payload>(r), c.expected);
  }
}

TEST(RecordingRecords, RefusesMalformedStatusLinesWithAPosition) {
  struct Case {
    const char* text;
    const char* description;  // the start of the reader's description
  };
  // Only status must be present and not null. A repeated key is refused even if its first value
  // was null, and an array needs exactly four elements: one gives a length error, a fifth counts
  // as trailing text.
  const Case cases[] = {
      {R"({"path":"/d/a.mp4"})", "missing field `status`"},
      {R"({"status":null})", "invalid type: null, expected a string"},
      {R"({"status":5})", "invalid type: integer `5`, expected a string"},
      {R"({"status":"a","status":"b"})", "duplicate field `status`"},
      {R"({"status":"a","path":null,"path":"/x"})", "duplicate field `path`"},
      {R"({"status":"a","detail":["x"]})", "invalid type: sequence, expected a string"},
      {R"({"status":"a","fileName":false})", "invalid type: boolean `false`, expected a string"},
      {R"(["finished"])", "invalid length 1, expected struct SupportRecordingStatusPayload with 4 elements"},
      {R"(["finished","/p","f",null,"more"])", "trailing characters"},
      {R"("finished")", "invalid type: string \"finished\", expected struct SupportRecordingStatusPayload"},
      {"12", "invalid type: integer `12`, expected struct SupportRecordingStatusPayload"},
      {R"({"status":"a"}{"status":"b"})", "trailing characters"},
      {R"({"status":"a"} x)", "trailing characters"},
      {R"({"status" "a"})", "syntax error"},
      {R"({"status":"a")", "syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_status_payload(c.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    const std::string& d = std::get<std::string>(r);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the position follows the description.
    EXPECT_EQ(d.rfind(c.description, 0), 0u) << d;
    EXPECT_NE(d.find(" at line 1 column "), std::string::npos) << d;
  }
  // The position follows the text across lines.
  auto r = read_status_payload("{\"status\":\"a\",\n\"path\":3}");
  // On the second line "path" with its quotes fills columns 1 to 6 and the colon 7, so the 3
  // stands at column 8.
  EXPECT_EQ(std::get<std::string>(r), "invalid type: integer `3`, expected a string at line 2 column 8");
}

TEST(RecordingRecords, ParsesOneTrimmedRecorderLine) {
  // No-break and ideographic spaces are trimmed too, so nothing is left and the answer is the
  // empty-response sentence, not a syntax error.
  EXPECT_EQ(std::get<std::string>(parse_support_recording_event(" \t\u00a0\u3000 ")),
            "Received an empty response from the support recorder.");
  auto bad = std::get<std::string>(parse_support_recording_event("recording..."));
  EXPECT_EQ(bad.rfind("Could not parse the support recorder response: syntax error", 0), 0u) << bad;
  // JSON itself does not accept U+2003 or U+00A0 as white space, so this line parses only because
  // it is trimmed first.
  auto ok = parse_support_recording_event("\u2003{\"status\":\"started\"}\u00a0");
  EXPECT_EQ(std::get<Payload>(ok).status, "started");
}

TEST(RecordingRecords, TextHelpers) {
  // The stray byte and the cut-off three-byte sequence each become one U+FFFD. The literal is
  // split because \xff would otherwise take the b as another hex digit.
  EXPECT_EQ(lossy_text("a\xff" "b\xe2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(lossy_text("zoë/x"), "zoë/x");
  EXPECT_EQ(trim_unicode_space("\u2028 x y \u00a0"), "x y");
  EXPECT_EQ(trim_unicode_space("\v\u0085x\u0085\v"), "x");
  EXPECT_EQ(trim_unicode_space_end("\v x\u0085\v"), "\v x");
  // Trimming stops at a broken byte: it is no white space.
  EXPECT_EQ(trim_unicode_space(" \xff x \xc2"), "\xff x \xc2");
  EXPECT_EQ(file_name_text("/d/Ostrafen-support-recording-5.mp4"), "Ostrafen-support-recording-5.mp4");
  // A name that is not valid UTF-8 gives no text at all instead of a repaired one, and a path
  // ending in .. has no file name.
  EXPECT_EQ(file_name_text("/d/bad\xff.mp4"), std::nullopt);
  EXPECT_EQ(file_name_text("/d/.."), std::nullopt);
}

}  // namespace
}  // namespace ostrafen
