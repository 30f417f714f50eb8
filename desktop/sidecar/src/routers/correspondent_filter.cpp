/*
 * Classifies mail addresses with fixed word lists and with length, digit-share and hex-share
 * rules. The public predicates trim and lower-case the address once and hand that view to two rule
 * chains, one for bulk senders and one for machine-made mailboxes, where the first matching rule
 * decides. An address without "@" matches both chains, so it never counts as a normal contact. The
 * smaller token tests share one character table and keep no state between calls.
 */
#include "routers/correspondent_filter.h"

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace postwarden::routers {
namespace {

// Character classes; upper-case letters count as letters (comparisons ignore case).
enum : std::uint8_t { kLetter = 1, kDigit = 2, kHexLetter = 4, kSep = 8 /* "-" and "_" */ };

// Built at compile time. Letters a to f carry both kLetter and kHexLetter, while digits carry only
// kDigit, so hex tests must ask for both kDigit and kHexLetter. Bytes left at zero, such as ".",
// "+", "=" and all non-ASCII bytes, belong to no class.
struct ClassTable {
  std::uint8_t bits[256] = {};
  constexpr ClassTable() {
    for (int c = 'a'; c <= 'z'; ++c) bits[c] = bits[c - 'a' + 'A'] = kLetter;
    for (int c = 'a'; c <= 'f'; ++c) {
      bits[c] |= kHexLetter;
      bits[c - 'a' + 'A'] |= kHexLetter;
    }
    for (int c = '0'; c <= '9'; ++c) bits[c] = kDigit;
    bits[static_cast<unsigned char>('-')] = kSep;
    bits[static_cast<unsigned char>('_')] = kSep;
  }
};
constexpr ClassTable kClasses;

// The cast matters where char is signed: a byte of 0x80 or above would otherwise become a negative
// index.
inline std::uint8_t cls(char c) { return kClasses.bits[static_cast<unsigned char>(c)]; }
inline bool is_letter(char c) { return cls(c) & kLetter; }
inline bool is_digit(char c) { return cls(c) & kDigit; }
inline bool is_alnum(char c) { return cls(c) & (kLetter | kDigit); }
inline bool is_hex(char c) { return cls(c) & (kDigit | kHexLetter); }
inline bool is_word_char(char c) { return is_alnum(c) || c == '_'; }
inline bool is_token_char(char c) { return cls(c) != 0; }  // letter, digit, "-" or "_"
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

template <class Pred>
bool all_of(std::string_view text, Pred pred) {
  for (char c : text)
    if (!pred(c)) return false;
  return true;
}

std::size_t count_digits(std::string_view text) {
  std::size_t d = 0;
  for (char c : text) d += is_digit(c) ? 1 : 0;
  return d;
}
std::size_t count_hex(std::string_view text) {
  std::size_t h = 0;
  for (char c : text) h += is_hex(c) ? 1 : 0;
  return h;
}

// lo <= num/den <= hi with the bounds given in hundredths, without rounding.
bool share_within(std::size_t num, std::size_t den, int lo_pct, int hi_pct) {
  // Cross-multiplying keeps the bounds exact. For 11 digits in 42 characters with bounds 11 and
  // 53, it checks 1100 >= 462 and 1100 <= 2226.
  return num * 100 >= den * static_cast<std::size_t>(lo_pct) && num * 100 <= den * static_cast<std::size_t>(hi_pct);
}

// Only the text is folded, so the prefix must be given in lower case.
bool istarts_with(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (ascii_lower(text[i]) != prefix[i]) return false;
  return true;
}

// Calls fn(piece) for every non-empty piece between separator characters;
// stops early (returning true) when fn returns true.
template <class IsSep, class Fn>
bool any_segment(std::string_view text, IsSep is_sep, Fn fn) {
  std::size_t start = 0;
  // The loop runs one step past the last character so that the final piece is delivered too. Empty
  // pieces are skipped: "a..b" yields "a" and "b", and the segment counts of the callers never
  // include empty ones.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || is_sep(text[i])) {
      if (i > start && fn(text.substr(start, i - start))) return true;
      start = i + 1;
    }
  }
  return false;
}

std::string without(std::string_view text, std::string_view drop) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (drop.find(c) == std::string_view::npos) out.push_back(c);
  return out;
}

bool has_non_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

// A lower-cased copy kept on the stack for the usual short ASCII texts.
class Lowered {
 public:
  explicit Lowered(std::string_view text) {
    // Folding single bytes is enough for ASCII and keeps the length, so up to 256 bytes fit the
    // buffer. Other texts go through lower_text, whose result may differ in length.
    if (text.size() <= sizeof(buffer_) && !has_non_ascii(text)) {
      for (std::size_t i = 0; i < text.size(); ++i) buffer_[i] = ascii_lower(text[i]);
      view_ = std::string_view(buffer_, text.size());
    } else {
      heap_ = lower_text(text);
      view_ = heap_;
    }
  }
  std::string_view view() const { return view_; }

 private:
  char buffer_[256];
  std::string heap_;
  // Points into this object's own buffer_ or heap_. An instance must therefore stay where it was
  // built and outlive every view taken from it; a copy would still refer to the first object's
  // storage.
  std::string_view view_;
};

constexpr std::string_view kSystemLocalParts[] = {"root",      "daemon",     "nobody",       "uploader",
                                                  "anonymous", "postmaster", "mailer-daemon"};
constexpr std::string_view kBulkNamePhrases[] = {"no reply",          "do not reply",    "donotreply",
                                                 "automated message", "automated email", "mailing list",
                                                 "newsletter",        "do not respond"};
constexpr std::string_view kBulkLocalFragments[] = {"noreply",        "no-reply",         "donotreply", "mailer-daemon",
                                                    "newsletter",     "list-subscribe",   "list-unsubscribe"};
constexpr std::string_view kBulkWholeWords[] = {"bounce",    "bounces",    "bulk",     "promo",
                                                "promotions", "marketing", "mailing",  "automated",
                                                "automation", "campaign",  "transactional"};
constexpr std::string_view kListVerbs[] = {"unsubscribe", "optout", "opt-out",      "opt_out",      "leave",
                                           "bounce",      "confirm", "notification", "notifications"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Digits and "_" count as word characters, "-", "." and "+" do not. So "promo" is found in
// "promo-july" but not in "promotion" or "promo_july". After a failed hit the search resumes one
// character further on.
bool contains_whole_word(std::string_view text, std::string_view word) {
  for (std::size_t pos = text.find(word); pos != std::string_view::npos; pos = text.find(word, pos + 1)) {
    const bool before_ok = pos == 0 || !is_word_char(text[pos - 1]);
    const std::size_t end = pos + word.size();
    const bool after_ok = end == text.size() || !is_word_char(text[end]);
    if (before_ok && after_ok) return true;
  }
  return false;
}

// "do", "not", "reply" run together, each joint with or without one "-".
bool contains_do_not_reply(std::string_view local) {
  // Each "do" is tried in turn, because an early one may be part of another word. In
  // "dodo-not-reply" the first is followed by "do" and fails, the second matches.
  for (std::size_t pos = local.find("do"); pos != std::string_view::npos; pos = local.find("do", pos + 1)) {
    std::string_view rest = local.substr(pos + 2);
    if (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
    if (rest.substr(0, 3) != "not") continue;
    rest.remove_prefix(3);
    if (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
    if (rest.substr(0, 5) == "reply") return true;
  }
  return false;
}

// A subdomain counts only when a dot stands before the listed name: "mail.github.com" matches,
// "notgithub.com" does not, because the character before the suffix is "t".
bool is_trusted_notification_domain(std::string_view domain) {
  for (std::string_view trusted : kTrustedNotificationDomains) {
    if (domain == trusted) return true;
    if (domain.size() > trusted.size() && domain.substr(domain.size() - trusted.size()) == trusted &&
        domain[domain.size() - trusted.size() - 1] == '.')
      return true;
  }
  return false;
}

// Expects the address trimmed and lower-cased, since the comparisons with the lists are
// case-sensitive. The display name may come in raw, as it is trimmed and folded here. The address
// is split at the last "@", so an earlier one stays in the local part.
bool bulk_sender(std::string_view address, std::string_view display_name) {
  if (address.empty()) return true;
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos) return true;
  const std::string_view local = address.substr(0, at);
  const std::string_view domain = address.substr(at + 1);

  for (std::string_view system : kSystemLocalParts)
    if (local == system) return true;

  for (std::string_view fragment : kBulkLocalFragments)
    if (contains(local, fragment)) return true;
  if (contains_do_not_reply(local)) return true;
  // Covers forms such as "postmaster.eu", which the exact comparison with the system names misses,
  // without catching a longer word that merely begins the same way.
  if (local.substr(0, 10) == "postmaster" && (local.size() == 10 || local[10] == '.')) return true;
  for (std::string_view word : kBulkWholeWords)
    if (contains_whole_word(local, word)) return true;

  const std::string_view name = strip_blanks(display_name);
  if (!name.empty()) {
    Lowered lowered(name);
    for (std::string_view phrase : kBulkNamePhrases)
      if (contains(lowered.view(), phrase)) return true;
  }

  // A listed domain only lifts this one rule. The checks before it and the service hints after it
  // still apply to such an address.
  if (contains(local, "notification") && !is_trusted_notification_domain(domain)) return true;

  // Substring matching also catches the customer subdomains of these services, and the hint
  // "mailjet" matches under any top-level domain.
  for (std::string_view hint : kBulkServiceHints)
    if (contains(domain, hint)) return true;
  return false;
}

// Base: 1 to 8 digits, ".", then at least 24 letters and digits.
bool digits_dot_long_alnum(std::string_view base) {
  std::size_t i = 0;
  while (i < base.size() && is_digit(base[i])) ++i;
  // The digit run is taken greedily, which is enough because "." is not a digit and no shorter run
  // could match. Testing i against the size comes before reading base[i], so an all-digit base
  // ends here.
  if (i < 1 || i > 8 || i == base.size() || base[i] != '.') return false;
  std::string_view rest = base.substr(i + 1);
  return rest.size() >= 24 && all_of(rest, is_alnum);
}

// Base: 2 to 14 letters and digits, "-", then at least 8 digits.
bool alnum_dash_long_digits(std::string_view base) {
  std::size_t i = 0;
  while (i < base.size() && is_alnum(base[i])) ++i;
  // With "ab12-12345678" the first run is 4 characters long and 8 digits follow, so it matches;
  // with 7 digits it would not.
  if (i < 2 || i > 14 || i == base.size() || base[i] != '-') return false;
  std::string_view rest = base.substr(i + 1);
  return rest.size() >= 8 && all_of(rest, is_digit);
}

// Base: 3 to 8 letters, "-", at least 16 letters and digits, ".", at least 4 digits.
bool letters_dash_alnum_dot_digits(std::string_view base) {
  std::size_t i = 0;
  while (i < base.size() && is_letter(base[i])) ++i;
  if (i < 3 || i > 8 || i == base.size() || base[i] != '-') return false;
  std::size_t j = i + 1;
  while (j < base.size() && is_alnum(base[j])) ++j;
  // j - (i + 1) is the length of the middle run, without the dash at i.
  if (j - (i + 1) < 16 || j == base.size() || base[j] != '.') return false;
  std::string_view rest = base.substr(j + 1);
  return rest.size() >= 4 && all_of(rest, is_digit);
}

// At least four "." segments: a first of 20 or more letters and digits, the others digits only.
bool long_alnum_then_numeric_segments(std::string_view base) {
  int count = 0;
  bool ok = true;
  // The callback returns true to stop at the first bad segment. The count is then too low, but ok
  // is already false and settles the result. Twenty letters followed by ".1.2.3" give four
  // segments and match; with ".1.2" there are only three.
  any_segment(base, [](char c) { return c == '.'; }, [&](std::string_view seg) {
    if (count++ == 0) ok = seg.size() >= 20 && all_of(seg, is_alnum);
    else ok = ok && all_of(seg, is_digit);
    return !ok;
  });
  return ok && count >= 4;
}

bool has_hashlike_segment(std::string_view base) {
  // One suspicious piece condemns the whole base, so "jane-19840512" matches through its eight
  // digits. A piece of 16 characters passes the 85 percent test with 14 hex characters (1400 >=
  // 1360) but not with 13.
  return any_segment(
      base, [](char c) { return c == '-' || c == '.' || c == '_'; },
      [](std::string_view seg) {
        if (seg.size() >= 8 && all_of(seg, is_digit)) return true;
        const std::size_t hex = count_hex(seg);
        if (seg.size() >= 12 && hex == seg.size()) return true;
        return seg.size() >= 16 && hex * 100 >= seg.size() * 85;
      });
}

// After the last "-": 10 or more hex digits; before it 1 to 29 letters,
// digits, "_" or "-", the first a letter.
bool word_dash_hex_tail(std::string_view base) {
  const std::size_t dash = base.rfind('-');
  if (dash == std::string_view::npos) return false;
  std::string_view head = base.substr(0, dash);
  std::string_view tail = base.substr(dash + 1);
  if (tail.size() < 10 || !all_of(tail, is_hex)) return false;
  return !head.empty() && head.size() <= 29 && is_letter(head.front()) && all_of(head, is_token_char);
}

// Expects a trimmed, lower-cased address. The base is the local part before the first "+", or all
// of it when there is none. Most rules look at the base, while the list-verb and "=" rules need
// the whole local part.
bool non_human_mailbox(std::string_view address) {
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos) return true;
  const std::string_view local = address.substr(0, at);
  if (local.empty()) return true;
  const std::size_t plus = local.find('+');
  const std::string_view base = local.substr(0, plus);
  if (base.empty()) return true;

  if (is_list_style_letter_prefix_opaque_tail_local(base)) return true;
  // Takes the whole local part because "+" may itself join the verb to its token; the base would
  // then be the bare verb and the token would be lost.
  if (is_known_list_verb_opaque_local(local)) return true;
  if (plus != std::string_view::npos) {
    const std::string_view suffix = local.substr(plus + 1);
    if (!suffix.empty() && (is_likely_numeric_dotted_plus_tracking_tag(suffix) ||
                            is_likely_dotted_hex_cookie_suffix(suffix) || is_opaque_mailbox_token(suffix, true)))
      return true;
    // "+" belongs to no character class, so a suffix with further plus signs fails the token test
    // above. Here they are removed and the joined text is tested again.
    if (contains(suffix, "+") && is_opaque_mailbox_token(without(suffix, "+"), true)) return true;
  }
  if (is_opaque_mailbox_token(base, false)) return true;
  // Matches local parts that embed another address with "=" in place of "@", as variable envelope
  // return paths do.
  if (contains(local, "=")) return true;
  if (digits_dot_long_alnum(base)) return true;
  if (alnum_dash_long_digits(base)) return true;
  if (letters_dash_alnum_dot_digits(base)) return true;
  if (long_alnum_then_numeric_segments(base)) return true;
  if (base.size() >= 12 && all_of(base, is_hex)) return true;
  if (has_hashlike_segment(base)) return true;
  if (word_dash_hex_tail(base)) return true;
  // Last resort for long bases that no pattern fits. At 49 characters the strict comparison needs
  // at least 37 hex characters (3700 > 3675).
  return base.size() > 48 && count_hex(base) * 100 > base.size() * 75;
}

}  // namespace

// Returns a view into the caller's text, so that text must outlive the result. Blank or empty
// input gives an empty view.
std::string_view strip_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const std::size_t start = text.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kBlanks) - start + 1);
}

std::string lower_text(std::string_view text) {
  // Text that is not valid UTF-8 takes the ASCII path below, which leaves its other bytes
  // unchanged. Validation with an explicit length also refuses embedded NUL bytes, so building the
  // string from the C string GLib returns cannot cut the text short.
  if (has_non_ascii(text) && g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    std::string out(lowered);
    g_free(lowered);
    return out;
  }
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Longer texts need less evidence. Above 63 characters the alphabet check alone is enough. From 52
// characters, 8 digits suffice if they make up at most 55 percent; from 42 characters, at least 11
// digits are needed and at most 53 percent. A text of 42 characters thus matches with 11 to 22
// digits. Any character outside the permitted classes fails it at once.
bool is_opaque_mailbox_token(std::string_view text, bool allow_separators) {
  const std::size_t n = text.size();
  if (n < 42) return false;
  std::size_t d = 0;
  for (char c : text) {
    const std::uint8_t k = cls(c);
    if (k & kDigit) ++d;
    else if (!(k & kLetter) && !(allow_separators && k == kSep)) return false;
  }
  if (n > 63) return true;
  if (n >= 52 && d >= 8 && share_within(d, n, 7, 55)) return true;
  return d >= 11 && share_within(d, n, 11, 53);
}

bool has_encoded_alphanumeric_mix(std::string_view text) {
  if (text.size() < 18 || !all_of(text, is_token_char)) return false;
  const std::size_t d = count_digits(text);
  // At the minimum length of 18 this accepts 4 to 9 digits; a tenth would exceed 55 percent (1000
  // > 990).
  return d >= 4 && share_within(d, text.size(), 3, 55);
}

bool is_list_style_letter_prefix_opaque_tail_local(std::string_view base) {
  std::size_t i = 0;
  while (i < base.size() && is_letter(base[i])) ++i;
  // The letter run must end at a "-" or "_" with at least one character after it; the bounds test
  // precedes the read of base[i].
  if (i < 3 || i > 18 || i + 1 >= base.size() || cls(base[i]) != kSep) return false;
  const std::string_view tail = base.substr(i + 1);
  if (!all_of(tail, is_token_char) || tail.size() < 18) return false;
  if (is_opaque_mailbox_token(tail, true)) return true;
  // Fills the gap below the 42 characters is_opaque_mailbox_token requires. Tails of 28 to 41
  // characters are judged by the looser digit mix, and shorter ones do not match.
  return tail.size() >= 28 && tail.size() <= 41 && has_encoded_alphanumeric_mix(tail);
}

bool is_likely_numeric_dotted_plus_tracking_tag(std::string_view text) {
  if (text.size() < 10 || !contains(text, ".")) return false;
  std::size_t segments = 0, numeric = 0, longest = 0, sum = 0;
  std::string_view last;
  any_segment(text, [](char c) { return c == '.'; }, [&](std::string_view seg) {
    ++segments;
    last = seg;
    // longest and sum cover the all-digit segments only, while segments counts the others too. The
    // callback returns false throughout so that every segment is seen.
    if (all_of(seg, is_digit)) {
      ++numeric;
      longest = std::max(longest, seg.size());
      sum += seg.size();
    }
    return false;
  });
  if (segments == 2) return numeric == 2 && longest >= 12;
  if (segments < 3 || numeric < 2) return false;
  const bool hex_tail = last.size() >= 4 && last.size() <= 16 && all_of(last, is_hex) &&
                        std::any_of(last.begin(), last.end(), [](char c) { return cls(c) & kHexLetter; });
  // The fewer numeric segments there are, the more digits are required. "20240115.123.4567"
  // matches with three numeric segments and 15 digits. "1234567890.1.x.ab3f" has only 11 digits in
  // two of them and matches through its hex tail, which must contain a letter from a to f.
  return longest >= 12 || (numeric >= 3 && sum >= 15) || (longest >= 9 && sum >= 12 && segments >= 4) ||
         (longest >= 10 && hex_tail && segments >= 4);
}

bool is_likely_dotted_hex_cookie_suffix(std::string_view text) {
  if (text.size() < 12 || !contains(text, ".")) return false;
  std::size_t segments = 0, with_letter = 0;
  // Here a true result from the callback means an unfit segment: shorter than 2, longer than 16 or
  // not all hex. It ends the walk and rejects the text.
  const bool bad = any_segment(text, [](char c) { return c == '.'; }, [&](std::string_view seg) {
    ++segments;
    if (seg.size() < 2 || seg.size() > 16 || !all_of(seg, is_hex)) return true;
    if (std::any_of(seg.begin(), seg.end(), [](char c) { return cls(c) & kHexLetter; })) ++with_letter;
    return false;
  });
  if (bad || segments < 5) return false;
  return (segments >= 6 && with_letter >= 1) || with_letter >= 2;
}

bool is_known_list_verb_opaque_local(std::string_view local) {
  std::string_view tail;
  bool found = false;
  for (std::string_view verb : kListVerbs) {
    // The length test guarantees a separator position and at least one character behind it, so the
    // reads below stay in range.
    if (local.size() > verb.size() + 1 && istarts_with(local, verb)) {
      const char sep = local[verb.size()];
      // When a verb is only the beginning of a longer one, the separator test fails and the loop
      // goes on: "notifications-..." is passed over at "notification" and taken at
      // "notifications".
      if (sep == '-' || sep == '_' || sep == '+') {
        tail = local.substr(verb.size() + 1);
        found = true;
        break;
      }
    }
  }
  if (!found || tail.size() < 10) return false;
  if (!all_of(tail, [](char c) { return is_token_char(c) || c == '.'; })) return false;
  if (is_likely_numeric_dotted_plus_tracking_tag(tail) || is_likely_dotted_hex_cookie_suffix(tail)) return true;
  if (tail.size() < 16) return false;
  const std::string compact = without(tail, "._-");
  if (compact.size() < 14) return false;
  // The first test sees the token with all separators removed. The second keeps "-" and "_", which
  // then count towards the required length and the digit share.
  if (is_opaque_mailbox_token(compact, false) || is_opaque_mailbox_token(without(tail, "."), true)) return true;
  // Dots and underscores are dropped, but "-" stays since the mix test accepts it.
  // "abcd1234efgh5678ijkl" has 8 digits in 20 characters, 40 percent, and matches.
  return tail.size() >= 20 && has_encoded_alphanumeric_mix(without(tail, "._"));
}

bool is_likely_bulk_or_newsletter_sender(std::string_view address, std::string_view display_name) {
  Lowered lowered(strip_blanks(address));
  return bulk_sender(lowered.view(), display_name);
}

bool is_likely_non_human_correspondent_mailbox(std::string_view address) {
  Lowered lowered(strip_blanks(address));
  return non_human_mailbox(lowered.view());
}

// Folds the address once for both chains. The display name matters only to the bulk-sender rules.
bool is_normal_correspondent_contact(std::string_view address, std::string_view display_name) {
  Lowered lowered(strip_blanks(address));
  return !bulk_sender(lowered.view(), display_name) && !non_human_mailbox(lowered.view());
}

}  // namespace postwarden::routers
