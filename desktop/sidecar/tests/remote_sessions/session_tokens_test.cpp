// Session tokens: what verification accepts and refuses, and the cookie.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "config/config.h"
#include "session_tokens.h"

namespace postwarden {
namespace {

using Json = nlohmann::json;
namespace st = session_tokens;

// Checks token signing, token verification, the cookie strings and the base64url coding directly,
// without HTTP. The verification table gets its tokens from a local signer that calls OpenSSL
// itself, so verification is not merely compared with the production signer. The fixture installs
// the signing key in the current settings before each of its tests, and the tests pass this fixed
// time in, so results do not depend on the real clock.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr const char* kKey = "token-test-key";

// Joins the encoded header and payload with a dot and appends the MAC. The digest is chosen by md,
// not by the header, so a token can name one algorithm and be signed with another. A null md
// leaves the signature empty but keeps the second dot.
std::string sign_with(const Json& header, const Json& payload, const std::string& key, const EVP_MD* md) {
  std::string input = st::base64url_encode(header.dump()) + "." + st::base64url_encode(payload.dump());
  if (!md) return input + ".";
  // The buffer fits the largest digest; len tells how much was written, 32 bytes for SHA-256 and
  // 64 for SHA-512.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()), input.size(),
       mac, &len);
  // The length is passed along because a MAC may contain zero bytes, which would cut a C string
  // short.
  return input + "." + st::base64url_encode(std::string(reinterpret_cast<char*>(mac), len));
}

class SessionTokens : public ::testing::Test {
 protected:
  // The settings are shared by the whole process, so installing them anew keeps the key changed in
  // one test from reaching the next.
  void SetUp() override {
    config::Settings settings;
    settings.secret_key = kKey;
    config::set_current_for_tests(settings);
  }
};

TEST_F(SessionTokens, VerificationTable) {
  const Json hs256 = {{"alg", "HS256"}, {"typ", "JWT"}};
  const Json claims = {{"session_id", "sid-1"}, {"user_email", "a@example.com"}, {"provider", "gmail"},
                       {"iat", kNow - 10}, {"exp", kNow + 3600}};
  // Changes one claim in a copy and leaves the base claims as they are. A null value removes the
  // claim, so nullptr in the table means missing rather than null.
  auto with = [&](const char* key, Json value) {
    Json c = claims;
    if (value.is_null()) c.erase(key);
    else c[key] = value;
    return c;
  };
  const std::string good = sign_with(hs256, claims, kKey, EVP_sha256());
  std::string tampered = good;
  {
    // Same header and signature, payload naming another session.
    const auto first = good.find('.');
    const auto second = good.find('.', first + 1);
    // The first part keeps its dot and the last part starts at the second dot, so the token still
    // has three segments and only the MAC can give the change away.
    tampered = good.substr(0, first + 1) + st::base64url_encode(with("session_id", "sid-2").dump()) +
               good.substr(second);
  }
  struct Case {
    const char* name;
    std::string token;
    bool accepted;
  };
  // Expiry must lie strictly after now, so a value equal to kNow is refused. The value
  // 6,000,000,000 cut to 32 bits would be 1,705,032,704, which is before kNow, so that row fails
  // if the number is narrowed. The HS512 row carries a correct signature and is refused for its
  // algorithm.
  const Case cases[] = {
      {"valid", good, true},
      {"other key", sign_with(hs256, claims, "another-key", EVP_sha256()), false},
      {"alg none", sign_with({{"alg", "none"}, {"typ", "JWT"}}, claims, kKey, nullptr), false},
      {"alg HS512 validly signed", sign_with({{"alg", "HS512"}, {"typ", "JWT"}}, claims, kKey, EVP_sha512()), false},
      {"alg RS256 with an HS256 mac", sign_with({{"alg", "RS256"}, {"typ", "JWT"}}, claims, kKey, EVP_sha256()), false},
      {"alg missing", sign_with({{"typ", "JWT"}}, claims, kKey, EVP_sha256()), false},
      {"exp passed", sign_with(hs256, with("exp", kNow - 1), kKey, EVP_sha256()), false},
      {"exp equals now", sign_with(hs256, with("exp", kNow), kKey, EVP_sha256()), false},
      {"exp beyond 2^32", sign_with(hs256, with("exp", 6'000'000'000LL), kKey, EVP_sha256()), true},
      {"exp missing", sign_with(hs256, with("exp", nullptr), kKey, EVP_sha256()), false},
      {"exp as text", sign_with(hs256, with("exp", "9999999999"), kKey, EVP_sha256()), false},
      {"nbf ahead", sign_with(hs256, with("nbf", kNow + 60), kKey, EVP_sha256()), false},
      {"nbf passed", sign_with(hs256, with("nbf", kNow - 60), kKey, EVP_sha256()), true},
      {"session_id empty", sign_with(hs256, with("session_id", ""), kKey, EVP_sha256()), false},
      {"session_id missing", sign_with(hs256, with("session_id", nullptr), kKey, EVP_sha256()), false},
      {"payload not an object", sign_with(hs256, Json::array({1, 2}), kKey, EVP_sha256()), false},
      {"two segments", good.substr(0, good.rfind('.')), false},
      {"four segments", good + ".x", false},
      {"bad base64", "eyJ!!!." + good.substr(good.find('.') + 1), false},
      {"tampered payload", tampered, false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(st::verify_token(c.token, kNow).has_value(), c.accepted) << c.name;
  }
}

TEST_F(SessionTokens, IssuedTokenCarriesClaimsAndLivesACentury) {
  const std::string token = st::create_token("sid-9", "Person@Example.com", "outlook_graph", kNow);
  auto claims = st::verify_token(token, kNow);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->session_id, "sid-9");
  EXPECT_EQ(claims->user_email, "Person@Example.com");  // as signed in, not normalised
  EXPECT_EQ(claims->provider, "outlook_graph");
  EXPECT_EQ(claims->iat, kNow);
  // 52,560,000 minutes are 36,500 days, or 100 years of 365 days. From kNow this gives
  // 4,953,600,000, past the unsigned 32-bit range checked next.
  EXPECT_EQ(claims->exp, kNow + 52560000LL * 60);
  EXPECT_GT(claims->exp, 4294967296LL);

  // Header names HS256 and JWT.
  auto header = st::base64url_decode(token.substr(0, token.find('.')));
  ASSERT_TRUE(header);
  // Compares parsed JSON, so the order of keys in the header does not matter.
  EXPECT_EQ(Json::parse(*header), (Json{{"alg", "HS256"}, {"typ", "JWT"}}));

  // A token without a provider claim resolves as Gmail later: the claim stays absent.
  Json no_provider = {{"session_id", "sid-3"}, {"user_email", "x@y.z"}, {"exp", kNow + 5}, {"iat", kNow}};
  auto old = st::verify_token(st::sign_hs256(no_provider, kKey), kNow);
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->provider.has_value());

  // The key is the setting: after a change the old token is refused.
  config::Settings other;
  other.secret_key = "rotated";
  config::set_current_for_tests(other);
  // The token is still in date at kNow, so only the changed key can cause the refusal.
  EXPECT_FALSE(st::verify_token(token, kNow));
}

TEST_F(SessionTokens, CookieAttributes) {
  EXPECT_EQ(st::session_cookie_value("abc"),
            "session_token=abc; HttpOnly; Max-Age=3153600000; Path=/; SameSite=Lax");
  const std::string removal = st::expired_session_cookie_value();
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(removal.rfind("session_token=", 0), 0u);
  EXPECT_NE(removal.find("Max-Age=0"), std::string::npos);
  // A browser replaces a cookie only when the path matches too; with another path the removal
  // would leave the session cookie in place.
  EXPECT_NE(removal.find("Path=/"), std::string::npos);
  EXPECT_EQ(removal.find("Secure"), std::string::npos);
}

TEST(Base64Url, RoundTripsEveryLengthAndRejectsForeignAlphabet) {
  std::string bytes;
  for (int i = 0; i < 40; ++i) {
    // The values wrap around a byte, 250 and then 31, so high and low bytes both occur. Lengths 1
    // to 40 cover the three remainders modulo 3, where the encoding ends differently.
    bytes.push_back(static_cast<char>(i * 37 + 250));
    auto encoded = st::base64url_encode(bytes);
    EXPECT_EQ(encoded.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(st::base64url_decode(encoded), bytes);
  }
  EXPECT_FALSE(st::base64url_decode("ab+/"));
  // Four characters give three bytes; the fifth adds only 6 bits, too few for another byte.
  EXPECT_FALSE(st::base64url_decode("abcde"));  // impossible length
}

}  // namespace
}  // namespace postwarden
