// Request and response records: defaults, typing and what replies write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/records.h"

namespace http = postwarden::http;
namespace models = postwarden::models;
using http::Json;

namespace {

template <class T>
T read(const std::string& text) {
  // The second argument is the location prefix, which is why the locations checked below begin
  // with "body".
  return models::read_record<T>(Json::parse(text), Json::array({"body"}));
}

// The first validation item of reading `text` as T.
template <class T>
Json first_issue(const std::string& text) {
  // Only ValidationError is caught; other exceptions reach the test. A body that is accepted
  // yields null, so a missing rejection shows up as a failed comparison in the caller.
  try {
    read<T>(text);
  } catch (const http::ValidationError& e) {
    Json items = e.to_json()["detail"];
    return items.at(0);
  }
  return nullptr;
}

TEST(Records, LoginRequestDefaultsAndWholeNumbers) {
  auto empty = read<models::LoginRequest>("{}");
  EXPECT_EQ(empty.provider, "gmail");
  EXPECT_FALSE(empty.email);
  EXPECT_FALSE(empty.imap_port);
  // An explicit null counts as an absent field here and still gives the default.
  EXPECT_EQ(read<models::LoginRequest>(R"({"provider":null})").provider, "gmail");

  // The port 993 arrives as a string and is converted, while 587 is already a number. The unknown
  // key "surprise" is ignored, not rejected.
  auto full = read<models::LoginRequest>(
      R"({"email":"a@b.c","provider":"other","imap_port":"993","smtp_port":587,
          "smtp_starttls":true,"surprise":[1,2]})");
  EXPECT_EQ(full.provider, "other");
  EXPECT_EQ(full.imap_port, 993);
  EXPECT_EQ(full.smtp_port, 587);
  EXPECT_EQ(full.smtp_starttls, true);

  struct Case {
    std::string body;
    std::string type;
  };
  // A string that does not parse as a whole number is int_parsing, while a fraction or a boolean
  // is int_type. Conversion does not extend to booleans: the string "true" is refused, although
  // "993" passes as a port.
  const std::vector<Case> bad = {
      {R"({"imap_port":"99x"})", "int_parsing"},
      {R"({"imap_port":993.5})", "int_type"},
      {R"({"imap_port":true})", "int_type"},
      {R"({"smtp_starttls":"true"})", "bool_type"},
      {R"({"email":42})", "string_type"},
  };
  for (const auto& tc : bad) {
    SCOPED_TRACE(tc.body);
    Json issue = first_issue<models::LoginRequest>(tc.body);
    EXPECT_EQ(issue["type"], tc.type);
    EXPECT_EQ(issue["loc"][0], "body");
    // Each bad body has exactly one member, so its first value is the rejected input the issue
    // must echo unchanged, such as "99x" for the first case.
    EXPECT_EQ(issue["input"], Json::parse(tc.body).begin().value());
  }
}

TEST(Records, RequiredFieldsAndNestedLocations) {
  // The location names the absent key itself, although the body holds no value there.
  Json missing = first_issue<models::SendEmailRequest>(R"({"to":"a","body":"b"})");
  EXPECT_EQ(missing["loc"], Json::array({"body", "subject"}));
  EXPECT_EQ(missing["type"], "missing");
  EXPECT_EQ(missing["msg"], "Field required");

  // Required means present, not filled: the empty subject is accepted. The attachment gives no
  // mime_type, so the generic binary type is filled in.
  auto send = read<models::SendEmailRequest>(
      R"({"to":"a@b.c, d@e.f","subject":"","body":"b","attachments":[{"filename":"x","data":"YQ=="}]})");
  EXPECT_FALSE(send.is_html);
  ASSERT_TRUE(send.attachments);
  EXPECT_EQ((*send.attachments)[0].mime_type, "application/octet-stream");

  // The first source is valid on purpose. The error must then carry index 1, which shows that list
  // positions count from zero and that the path ends in the JSON key, sourceType.
  Json nested = first_issue<models::MessageVisualAnalysisRequest>(
      R"({"message_id":"m","sources":[{"sourceId":"1","sourceType":"attachment"},
                                      {"sourceId":"2","sourceType":"screenshot"}]})");
  EXPECT_EQ(nested["loc"], Json::array({"body", "sources", 1, "sourceType"}));
  EXPECT_EQ(nested["type"], "literal_error");
  EXPECT_EQ(nested["msg"], "Input should be 'external_url' or 'attachment'");

  // A bare string stands where an object is expected, so the location stops at the row index with
  // no field name after it.
  Json row = first_issue<models::CorrespondentIngestRequest>(R"({"addresses":["a@b.c"]})");
  EXPECT_EQ(row["loc"], Json::array({"body", "addresses", 0}));
  EXPECT_EQ(read<models::CorrespondentIngestRequest>(R"({"addresses":[{"email":"a@b.c"}]})")
                .addresses[0]
                .display_name,
            "");
}

TEST(Records, RepliesWriteEveryFieldNullIncluded) {
  models::AuthResponse auth;
  auth.success = true;
  auth.message = "ok";
  // The comparison is on the whole object, so leaving out an unset optional would fail just like a
  // wrong value. Clients get null for those keys, not a missing key.
  EXPECT_EQ(auth.to_json(), (Json{{"success", true},
                                  {"message", "ok"},
                                  {"auth_url", nullptr},
                                  {"pending_token", nullptr},
                                  {"session_id", nullptr},
                                  {"user_email", nullptr},
                                  {"token", nullptr},
                                  {"provider", nullptr},
                                  {"mailbox", nullptr}}));

  models::ConnectedAccountsResponse accounts;
  // The row is filled by position, so reordering the record's fields would change what this line
  // means. The nullopt is updated_at, which must come out as null below.
  accounts.accounts.push_back({"s1", "a@b.c", "gmail", std::nullopt, true});
  EXPECT_EQ(accounts.to_json(),
            (Json{{"active_session_id", nullptr},
                  {"accounts",
                   {{{"session_id", "s1"},
                     {"user_email", "a@b.c"},
                     {"provider", "gmail"},
                     {"updated_at", nullptr},
                     {"is_active", true}}}}}));

  models::MessageVisualAnalysisResponse visual;
  EXPECT_EQ(visual.to_json(), (Json{{"items", Json::array()}, {"warnings", Json::array()}}));
  // cacheHit and supported are left out and have opposite defaults, false and true. The last check
  // makes sure the defaulted true is also written back out.
  auto analysis = read<models::AttachmentAnalysisResponse>(
      R"({"filename":"a","mimeType":"image/png","description":"d","summary":"s","transcript":""})");
  EXPECT_FALSE(analysis.cacheHit);
  EXPECT_TRUE(analysis.supported);
  EXPECT_EQ(analysis.to_json()["supported"], true);
}

}  // namespace
