/*
 * Issues and checks signed session tokens and builds the cookie values that carry them. Creating a
 * token turns the claims into JSON, encodes header and payload, and signs the joined text;
 * verifying looks in a process-wide memory of verified tokens first, then runs the full signature
 * and time check, reads the typed claims and remembers them. Both directions read the key from the
 * current configuration on each call, so a token remembered under an earlier key no longer
 * matches. The memory is shared between threads and guarded by its own mutex.
 */
#include "session_tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "config/config.h"

namespace postwarden::session_tokens {
namespace {

// A character's position is its 6-bit value, so the order must agree with decode_char.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The reverse of kAlphabet: 'a' gives 26 and '9' gives 61. The '+' and '/' of ordinary Base64 give
// -1.
int decode_char(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &length);
  // The buffer has room for the largest digest; HMAC reports how much it wrote, 32 bytes for
  // SHA-256, and the string is cut to that.
  return std::string(reinterpret_cast<const char*>(out.data()), length);
}

const std::string& header_segment() {
  static const std::string segment = base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
  return segment;
}

// A JSON number as whole seconds; fractions round down so that a token is
// never accepted after its expiry.
std::optional<std::int64_t> seconds(const Json& value) {
  if (value.is_number_integer()) {
    // is_number_integer() is true for unsigned values too, and those above the int64 maximum would
    // turn negative in the cast.
    if (value.is_number_unsigned()) {
      auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // Converting a double outside the int64 range is undefined, so the limits sit just inside
    // 2^63, about 9.223e18.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
    // 1700.9 becomes 1700 and -1.5 becomes -2.
    return static_cast<std::int64_t>(std::floor(d));
  }
  return std::nullopt;
}

// Tokens whose signature verified moments ago. A client sends the same
// token with every request, and HMAC plus two JSON parses cost more than the
// rest of a cached page. What a signature proves never changes for a given
// key, so only the key is compared again; `exp` and `nbf` are checked on
// every use, and the caller still looks the session up each time. Only
// tokens that verified are kept, so a forged one always takes the full path,
// and a token is compared with those kept in constant time.
class VerifiedTokens {
 public:
  static constexpr std::size_t kCapacity = 64;

  std::optional<SessionTokenClaims> find(std::string_view token, std::string_view key, std::int64_t now) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(token);
    if (it == entries_.end()) return std::nullopt;
    const Entry& e = it->second;
    // The entry stays on a key mismatch; once the token verifies under the new key, add()
    // overwrites it.
    if (e.key != key) return std::nullopt;
    // The same bound as in verify_hs256: a token whose `exp` equals `now` has expired.
    if (now >= e.claims.exp) {
      entries_.erase(it);
      return std::nullopt;
    }
    // Reached when `now` is earlier than at the first check, for instance after the clock was set
    // back. The entry is kept, as it becomes valid again.
    if (e.nbf && now < *e.nbf) return std::nullopt;
    return e.claims;
  }

  void add(std::string_view token, std::string_view key, const SessionTokenClaims& claims,
           std::optional<std::int64_t> nbf) {
    std::lock_guard lock(mu_);
    // Makes room by dropping whichever entry the map lists first, not the oldest. Overwriting a
    // token already kept needs no room, so nothing is dropped then.
    if (entries_.size() >= kCapacity && !entries_.contains(token)) entries_.erase(entries_.begin());
    entries_[std::string(token)] = Entry{std::string(key), claims, nbf};
  }

  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  struct Entry {
    std::string key;
    SessionTokenClaims claims;
    std::optional<std::int64_t> nbf;
  };
  // Hash and Equal both need is_transparent so that find() takes a string_view without building a
  // string.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
      // The lengths must match first, because CRYPTO_memcmp reads the same number of bytes from
      // both sides.
      return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
    }
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry, Hash, Equal> entries_;
};

VerifiedTokens& verified_tokens() {
  static VerifiedTokens cache;
  return cache;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended over their neighbours.
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == bytes.size()) {
    // One byte left gives two characters, the second padded with four zero bits: "f" becomes "Zg".
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single leftover character holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = decode_char(c);
    if (v < 0) return std::nullopt;
    // Old bits shift out at the top of the unsigned buffer harmlessly; at most 12 pending bits
    // matter at a time.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

std::string sign_hs256(const Json& payload, std::string_view key) {
  std::string signing_input = header_segment();
  signing_input += '.';
  // Invalid UTF-8 in a claim is replaced instead of making dump() throw.
  signing_input += base64url_encode(payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  std::string signature = base64url_encode(hmac_sha256(key, signing_input));
  signing_input += '.';
  signing_input += signature;
  return signing_input;
}

std::optional<Json> verify_hs256(std::string_view token, std::string_view key, std::int64_t now) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = token.find('.', first + 1);
  // Exactly two dots are accepted.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return std::nullopt;
  const std::string_view header_b64 = token.substr(0, first);
  const std::string_view payload_b64 = token.substr(first + 1, second - first - 1);
  const std::string_view signature_b64 = token.substr(second + 1);
  if (header_b64.empty() || payload_b64.empty() || signature_b64.empty()) return std::nullopt;

  auto header_text = base64url_decode(header_b64);
  if (!header_text) return std::nullopt;
  // With exceptions off, bad JSON gives a discarded value, which the is_object() test refuses.
  Json header = Json::parse(*header_text, nullptr, false);
  if (!header.is_object()) return std::nullopt;
  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string() || alg->get_ref<const std::string&>() != "HS256")
    return std::nullopt;

  auto signature = base64url_decode(signature_b64);
  if (!signature) return std::nullopt;
  // Computed over the segments as received, not re-encoded, so the signer's key order and spacing
  // do not matter.
  const std::string expected = hmac_sha256(key, token.substr(0, second));
  if (signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0)
    return std::nullopt;

  auto payload_text = base64url_decode(payload_b64);
  if (!payload_text) return std::nullopt;
  Json payload = Json::parse(*payload_text, nullptr, false);
  if (!payload.is_object()) return std::nullopt;
  auto exp_it = payload.find("exp");
  if (exp_it == payload.end()) return std::nullopt;
  auto exp = seconds(*exp_it);
  if (!exp || now >= *exp) return std::nullopt;
  if (auto nbf_it = payload.find("nbf"); nbf_it != payload.end()) {
    auto nbf = seconds(*nbf_it);
    // An `nbf` that is present but not a usable number refuses the token rather than being
    // ignored.
    if (!nbf || now < *nbf) return std::nullopt;
  }
  return payload;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string create_token(const std::string& session_id, const std::string& user_email, const std::string& provider) {
  return create_token(session_id, user_email, provider, unix_now());
}

std::string create_token(const std::string& session_id, const std::string& user_email, const std::string& provider,
                         std::int64_t now) {
  const auto& settings = config::current();
  // The lifetime is set in minutes and `exp` is in seconds: 30 minutes at now = 1000 gives 2800.
  Json claims = {{"session_id", session_id},
                 {"user_email", user_email},
                 {"provider", provider},
                 {"exp", now + settings.session_expire_minutes * 60},
                 {"iat", now}};
  return sign_hs256(claims, settings.secret_key);
}

std::optional<SessionTokenClaims> verify_token(std::string_view token) { return verify_token(token, unix_now()); }

std::optional<SessionTokenClaims> verify_token(std::string_view token, std::int64_t now) {
  const std::string& key = config::current().secret_key;
  // Anyone could compute an HMAC under an empty key, so without a key no token is valid.
  if (key.empty()) return std::nullopt;
  if (auto cached = verified_tokens().find(token, key, now)) return cached;
  auto payload = verify_hs256(token, key, now);
  if (!payload) return std::nullopt;
  SessionTokenClaims claims;
  auto sid = payload->find("session_id");
  if (sid == payload->end() || !sid->is_string() || sid->get_ref<const std::string&>().empty()) return std::nullopt;
  claims.session_id = sid->get<std::string>();
  // A missing address leaves the claim empty, while one of another type refuses the token.
  if (auto email = payload->find("user_email"); email != payload->end()) {
    if (!email->is_string()) return std::nullopt;
    claims.user_email = email->get<std::string>();
  }
  // A null provider counts as absent.
  if (auto provider = payload->find("provider"); provider != payload->end() && !provider->is_null()) {
    if (!provider->is_string()) return std::nullopt;
    claims.provider = provider->get<std::string>();
  }
  claims.exp = seconds(payload->at("exp")).value_or(0);
  // `iat` is informative here: an unusable value becomes 0 and does not refuse the token.
  if (auto iat = payload->find("iat"); iat != payload->end()) claims.iat = seconds(*iat).value_or(0);
  std::optional<std::int64_t> nbf;
  // Kept beside the claims, which have no field for it, so that later hits can check it.
  if (auto it = payload->find("nbf"); it != payload->end()) nbf = seconds(*it);
  verified_tokens().add(token, key, claims, nbf);
  return claims;
}

void forget_verified_tokens() { verified_tokens().clear(); }

std::string session_cookie_value(const std::string& token) {
  // The same lifetime as the token's `exp`, so cookie and token run out together.
  const long long max_age = config::current().session_expire_minutes * 60;
  return std::string(kCookieName) + "=" + token + "; HttpOnly; Max-Age=" + std::to_string(max_age) +
         "; Path=/; SameSite=Lax";
}

std::string expired_session_cookie_value() {
  // Name and path must equal those of the session cookie, or the browser would keep the original.
  return std::string(kCookieName) +
         "=\"\"; expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; Max-Age=0; Path=/; SameSite=Lax";
}

}  // namespace postwarden::session_tokens
