/*
 * Checks, decodes and trims UTF-8 held in byte strings. One scanner, utf8_sequence, decides what a
 * valid character is, and validation, lossy decoding and both trims rely on it, so they agree on
 * which bytes are broken. The trims return views into the caller's text, which must outlive them.
 */
#include "unicode_text.h"

namespace ostrafen {

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when it is not valid;
// `bad` then gets how many bytes make up the broken piece (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t* bad = nullptr) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len;
  // Only the second byte has a narrower range. The limits below refuse overlong forms after E0 and
  // F0, surrogates after ED, and values above U+10FFFF after F4.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    if (bad) *bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    bool ok = i + k < s.size();
    if (ok) {
      unsigned char d = b(i + k);
      ok = k == 1 ? (d >= lo && d <= hi) : (d >= 0x80 && d <= 0xBF);
    }
    if (!ok) {
      // k counts the bytes that fitted so far: for E2 82 41 it is 2, so lossy_text writes one
      // U+FFFD and keeps the "A".
      if (bad) *bad = k;
      return 0;
    }
  }
  return len;
}

// Needs the length utf8_sequence returned, as it checks nothing itself. E3 80 80 gives 3 << 12,
// which is U+3000.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  switch (len) {
    case 1: return b(i);
    case 2: return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3: return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default:
      return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
             (b(i + 3) & 0x3F);
  }
}

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = utf8_sequence(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_text(std::string_view bytes) {
  std::string out;
  // Only a first estimate: a single broken byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 1;
    std::size_t n = utf8_sequence(bytes, i, &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

std::size_t trimmed_start(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t n = utf8_sequence(text, start);
    if (n == 0 || !is_unicode_space(decode_at(text, start, n))) break;
    start += n;
  }
  return start;
}

std::size_t trimmed_end(std::string_view text, std::size_t start) {
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the lead byte of the last character.
    std::size_t lead = end - 1;
    // Goes back over at most three continuation bytes, the most a character can have.
    while (lead > start && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80 && end - lead < 4)
      --lead;
    std::size_t n = utf8_sequence(text, lead);
    // The character must reach exactly to the end. For "A" followed by a stray 80, lead lands on
    // "A" with length 1 against 2, and trimming stops.
    if (n != end - lead || !is_unicode_space(decode_at(text, lead, n))) break;
    end = lead;
  }
  return end;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  // The end search never passes start, so all-blank text gives an empty view and the length cannot
  // wrap below zero.
  std::size_t start = trimmed_start(text);
  return text.substr(start, trimmed_end(text, start) - start);
}

std::string_view trim_unicode_space_end(std::string_view text) {
  return text.substr(0, trimmed_end(text, 0));
}

}  // namespace ostrafen
