// Session token verification on arbitrary token text. Nothing but a token
// signed under the key may verify; the Base64url codec must round-trip.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session_tokens.h"

namespace st = postwarden::session_tokens;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kKey = "fuzz-secret-key";
  constexpr std::int64_t kNow = 1'800'000'000;

  // The input as a token: verifying must never throw, whatever it holds.
  auto payload = st::verify_hs256(text, kKey, kNow);
  if (payload && !payload->is_object()) std::abort();

  // A token whose payload comes from the input, signed and then verified.
  st::Json claims = st::Json::parse(text, nullptr, false);
  if (!claims.is_discarded() && claims.is_object()) {
    std::string token;
    try {
      token = st::sign_hs256(claims, kKey);
    } catch (const st::Json::exception&) {
      return 0;  // invalid UTF-8 text cannot be signed as JSON
    }
    auto verified = st::verify_hs256(token, kKey, kNow);
    auto exp = claims.find("exp");
    const bool live = exp != claims.end() && exp->is_number_integer() && exp->get<std::int64_t>() > kNow &&
                      !claims.contains("nbf");
    if (live && !verified) std::abort();
    // Under another key the same token never verifies.
    if (st::verify_hs256(token, "another-key", kNow)) std::abort();
  }

  // The codec: decoding any text never throws; encoding round-trips.
  (void)st::base64url_decode(text);
  auto back = st::base64url_decode(st::base64url_encode(text));
  if (!back || *back != text) std::abort();
  return 0;
}
