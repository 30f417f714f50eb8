// Turning compose attachments into bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/attachments.h"

namespace models = postwarden::models;
using ::testing::StartsWith;

namespace {

// All three parameters are strings, so the compiler accepts them in any order; pass name, type and
// Base64 text in that order.
models::EmailAttachmentUpload upload(std::string filename, std::string mime_type, std::string data) {
  models::EmailAttachmentUpload u;
  u.filename = std::move(filename);
  u.mime_type = std::move(mime_type);
  u.data = std::move(data);
  return u;
}

// An absent list and an empty list both give an empty optional, so "no attachments" has a single
// form in the result.
TEST(DecodeOutgoingAttachments, NothingForNoAttachments) {
  EXPECT_FALSE(models::decode_outgoing_attachments(std::nullopt));
  EXPECT_FALSE(models::decode_outgoing_attachments(std::vector<models::EmailAttachmentUpload>{}));
}

TEST(DecodeOutgoingAttachments, DataDecodesLeniently) {
  // "Hello, world!!" in Base64, with what mail clients and browsers add.
  struct Case {
    std::string name;
    std::string data;
    std::string bytes;
  };
  // Dropping "-" and "_" from the url-safe row leaves "SGVsbG8=", which is "Hello"; translating
  // them to "+" and "/" would give other bytes. The binary row passes an explicit length of 3
  // because its first byte is NUL, which would otherwise end the string at once.
  const std::vector<Case> cases = {
      {"plain", "SGVsbG8sIHdvcmxkISE=", "Hello, world!!"},
      {"line breaks", "SGVs\r\nbG8s\nIHdv cmxk\tISE=", "Hello, world!!"},
      {"url-safe characters are dropped, not translated", "-SGVs_bG8=_", "Hello"},
      {"two pads", "YQ==", "a"},
      {"no pad needed", "YWJj", "abc"},
      {"empty", "", ""},
      {"binary", "AP8Q", std::string("\x00\xff\x10", 3)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto out = models::decode_outgoing_attachments(
        std::vector{upload("a.bin", "application/octet-stream", tc.data)});
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].data, tc.bytes);
  }

  // 76-character lines decode like the same text without breaks.
  std::string joined(300, 'Q');
  std::string wrapped;
  // 300 characters split into lines of 76, 76, 76 and 72, as substr stops at the end of the text.
  // Each line, the last included, gets a line end.
  for (std::size_t i = 0; i < joined.size(); i += 76) wrapped += joined.substr(i, 76) + "\r\n";
  auto a = models::decode_outgoing_attachments(std::vector{upload("x", "text/plain", joined)});
  auto b = models::decode_outgoing_attachments(std::vector{upload("x", "text/plain", wrapped)});
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)[0].data, (*b)[0].data);
  // 300 characters are 75 groups of four, and each group gives three bytes, so 225. Without this
  // check two equally truncated results would still pass the comparison above.
  EXPECT_EQ((*a)[0].data.size(), 225u);
}

TEST(DecodeOutgoingAttachments, BadLengthOrPaddingFailsNamingTheFile) {
  const std::vector<std::string> bad = {
      "abcde",      // five data characters
      "YQ",         // padding missing
      "YQ=",        // padding short
      "YWJj=",      // padding where none belongs
      "YQ===",      // too much padding
      "YQ==YQ==",   // data after padding
      "Y",
  };
  // Each bad text comes second, after a valid "ok.txt", so the message has to name the entry that
  // failed and not simply the first one.
  for (const auto& data : bad) {
    SCOPED_TRACE(data);
    try {
      models::decode_outgoing_attachments(
          std::vector{upload("ok.txt", "text/plain", "YQ=="), upload("report.pdf", "application/pdf", data)});
      // Reached only when nothing was thrown. The failure is not fatal, so the remaining inputs
      // still run.
      ADD_FAILURE() << "accepted";
    } catch (const models::AttachmentDataError& e) {
      EXPECT_THAT(e.what(), StartsWith("Invalid attachment data for 'report.pdf': "));
      // The longer size means that a reason follows the fixed prefix.
      EXPECT_GT(std::string(e.what()).size(), std::string("Invalid attachment data for 'report.pdf': ").size());
      EXPECT_EQ(e.status(), 400);
      EXPECT_EQ(e.detail(), e.what());
    }
  }
}

TEST(DecodeOutgoingAttachments, TypesAndNamesAreNormalised) {
  struct Case {
    std::string filename, mime_type;
    std::string want_name, want_type;
  };
  // The type is cut at the first ";", trimmed and lower-cased, and falls back to
  // application/octet-stream when it is empty or has no slash, as with "txt". The name keeps its
  // case; only an empty one is replaced.
  const std::vector<Case> cases = {
      {"photo.PNG", " Image/PNG; name=\"photo.PNG\"", "photo.PNG", "image/png"},
      {"notes", "txt", "notes", "application/octet-stream"},
      {"notes", ";", "notes", "application/octet-stream"},
      {"notes", "", "notes", "application/octet-stream"},
      {"notes", "text/plain ; charset=utf-8", "notes", "text/plain"},
      {"", "application/pdf", "attachment", "application/pdf"},
  };
  std::vector<models::EmailAttachmentUpload> uploads;
  // All rows go through one call, so the loop below also checks that the output keeps the input
  // order.
  for (const auto& tc : cases) uploads.push_back(upload(tc.filename, tc.mime_type, "YQ=="));
  auto out = models::decode_outgoing_attachments(uploads);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].mime_type);
    EXPECT_EQ((*out)[i].filename, cases[i].want_name);
    EXPECT_EQ((*out)[i].mime_type, cases[i].want_type);
    EXPECT_EQ((*out)[i].data, "a");
  }
}

}  // namespace
