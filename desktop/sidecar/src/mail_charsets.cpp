// Charset labels as mail writes them, read the way the WHATWG Encoding
// Standard reads them: the labels say "iso-8859-1", "shift_jis" or "gb2312"
// while the senders wrote Windows-1252, Windows-31J and GBK, and browsers
// (and the mail programs that show HTML) read them so. iconv does the work
// for the multibyte sets; ISO-2022-JP, UTF-16 and Windows-1252 are read here.
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "mail_charsets.h"
#include "mail_headers.h"

namespace postwarden {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
const iconv_t kNoIconv = reinterpret_cast<iconv_t>(-1);


bool is_ascii(std::string_view bytes) {
  for (char c : bytes)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The UTF-8 sequence that starts at `i` with a byte over 0x7F: how long it
// is, and whether it is valid. An invalid one covers the bytes that could
// still have been part of a valid one (one replacement character for all).
std::pair<std::size_t, bool> sequence_at(const unsigned char* p, std::size_t n, std::size_t i) {
  const unsigned char b = p[i];
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    need = 2;
  } else if (b == 0xED) {
    need = 2, hi = 0x9F;  // no surrogates
  } else if (b == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    need = 3;
  } else if (b == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t j = i + 1, got = 0;
  while (got < need && j < n && (got == 0 ? p[j] >= lo && p[j] <= hi : p[j] >= 0x80 && p[j] <= 0xBF)) ++j, ++got;
  return {j - i, got == need};
}

void windows_1252(std::string_view bytes, std::string& out) {
  static constexpr char16_t k80[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  out.reserve(out.size() + bytes.size() + bytes.size() / 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      append_utf8(out, b < 0xA0 ? k80[b - 0x80] : b);
    }
  }
}

// Text that claims ASCII or names no charset we know: most often UTF-8 sent
// unlabelled, else a Windows code page; Windows-1252 reads every byte.
void utf8_else_1252(std::string_view bytes, std::string& out) {
  if (valid_utf8_prefix(bytes) == bytes.size()) {
    out.append(bytes);
  } else {
    windows_1252(bytes, out);
  }
}

void utf16(std::string_view bytes, bool big_endian, std::string& out) {
  out.reserve(out.size() + bytes.size() * 3 / 2);
  char32_t lead = 0;  // a lead surrogate waiting for its trail
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const auto b0 = static_cast<unsigned char>(bytes[i]), b1 = static_cast<unsigned char>(bytes[i + 1]);
    const char32_t unit = big_endian ? (b0 << 8 | b1) : (b1 << 8 | b0);
    if (lead != 0) {
      const char32_t high = lead;
      lead = 0;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      out += kReplacement;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += kReplacement;
    } else {
      append_utf8(out, unit);
    }
  }
  if (lead != 0 || i < bytes.size()) out += kReplacement;
}

// One character of a stateless iconv charset; 0 when it has none there.
char32_t one_character(iconv_t cd, const char* bytes, std::size_t size) {
  char in_buf[4];
  std::copy(bytes, bytes + size, in_buf);
  unsigned char out_buf[8];
  char* in = in_buf;
  char* out = reinterpret_cast<char*>(out_buf);
  std::size_t in_left = size, out_left = sizeof out_buf;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (iconv(cd, &in, &in_left, &out, &out_left) == static_cast<std::size_t>(-1) || in_left != 0 ||
      sizeof out_buf - out_left != 4)
    return 0;
  const char32_t c = out_buf[0] | out_buf[1] << 8 | out_buf[2] << 16 | static_cast<char32_t>(out_buf[3]) << 24;
  return c >= 0xE000 && c <= 0xF8FF ? 0 : c;  // vendors' user-defined rows mean nothing elsewhere
}

// JIS X 0208 by row and cell (0x21-0x7E each), as Windows reads it: NEC's
// row 13 (①, ㍻) and NEC's selection of IBM kanji in rows 89-92 (髙, 﨑,
// common in names) included. Windows-31J holds the same table behind Shift_JIS
// arithmetic; EUC-JP-MS has row 13 but puts rows 89-92 in the private use
// area, so it is only the fallback.
const std::array<char32_t, 94 * 94>& jis0208() {
  static const std::array<char32_t, 94 * 94> table = [] {
    std::array<char32_t, 94 * 94> t{};
    bool shift_jis = true;
    iconv_t cd = iconv_open("UTF-32LE", "CP932");
    if (cd == kNoIconv) {
      shift_jis = false;
      cd = iconv_open("UTF-32LE", "EUC-JP-MS");
    }
    if (cd == kNoIconv) cd = iconv_open("UTF-32LE", "EUC-JP");
    if (cd == kNoIconv) return t;
    for (int row = 1; row <= 94; ++row) {
      for (int cell = 1; cell <= 94; ++cell) {
        char pair[2];
        if (shift_jis) {
          pair[0] = static_cast<char>(((row - 1) >> 1) + (row <= 62 ? 0x81 : 0xC1));
          pair[1] = static_cast<char>(row % 2 == 1 ? cell + (cell <= 63 ? 0x3F : 0x40) : cell + 0x9E);
        } else {
          pair[0] = static_cast<char>(row + 0xA0);
          pair[1] = static_cast<char>(cell + 0xA0);
        }
        t[static_cast<std::size_t>((row - 1) * 94 + cell - 1)] = one_character(cd, pair, 2);
      }
    }
    iconv_close(cd);
    return t;
  }();
  return table;
}

// ISO-2022-JP as the WHATWG decoder reads it, with one difference: an escape
// right after another is no error, because the words of one header are
// joined before they are read and each of them ends by returning to ASCII.
// An undecodable pair keeps the shift state; an unknown escape is replaced
// and never passed on.
void iso_2022_jp(std::string_view bytes, std::string& out) {
  enum class State { ascii, roman, katakana, lead, trail, escape_start, escape };
  State state = State::ascii, output = State::ascii;
  unsigned lead = 0;
  const auto& jis = jis0208();
  out.reserve(out.size() + bytes.size() * 3 / 2);
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i <= n; ++i) {
    const bool end = i == n;
    const unsigned b = end ? 0 : static_cast<unsigned char>(bytes[i]);
    if (state == State::escape_start) {
      if (!end && (b == 0x24 || b == 0x28)) {
        lead = b;
        state = State::escape;
        continue;
      }
      state = output;
      out += kReplacement;
      if (!end) --i;  // read again in the state before the escape
      continue;
    }
    if (state == State::escape) {
      std::optional<State> next;
      if (!end && lead == 0x28 && b == 0x42) next = State::ascii;
      if (!end && lead == 0x28 && b == 0x4A) next = State::roman;
      if (!end && lead == 0x28 && b == 0x49) next = State::katakana;
      if (!end && lead == 0x24 && (b == 0x40 || b == 0x42)) next = State::lead;
      if (next) {
        state = output = *next;
        continue;
      }
      state = output;
      out += kReplacement;
      i -= 2;  // "$" or "(" and what followed, read again
      continue;
    }
    if (state == State::trail) {
      state = State::lead;
      if (end || b == 0x1B) {
        out += kReplacement;
        if (!end) state = State::escape_start;
        continue;
      }
      const char32_t c = b >= 0x21 && b <= 0x7E ? jis[(lead - 0x21) * 94 + b - 0x21] : 0;
      if (c != 0) {
        append_utf8(out, c);
      } else {
        out += kReplacement;
      }
      continue;
    }
    if (end) break;
    if (b == 0x1B) {
      state = State::escape_start;
      continue;
    }
    const bool single = b <= 0x7F && b != 0x0E && b != 0x0F;
    switch (state) {
      case State::roman:
        if (b == 0x5C || b == 0x7E) {
          append_utf8(out, b == 0x5C ? U'\u00A5' : U'\u203E');
          break;
        }
        [[fallthrough]];
      case State::ascii:
        if (single) {
          out.push_back(static_cast<char>(b));
        } else {
          out += kReplacement;
        }
        break;
      case State::katakana:
        if (b >= 0x21 && b <= 0x5F) {
          append_utf8(out, 0xFF61 - 0x21 + b);
        } else {
          out += kReplacement;
        }
        break;
      default:  // the lead byte of a pair
        if (b >= 0x21 && b <= 0x7E) {
          lead = b;
          state = State::trail;
        } else {
          out += kReplacement;
        }
        break;
    }
  }
}

enum class Reader { utf8, utf8_else_1252, windows_1252, utf16le, utf16be, iso_2022_jp, iconv };

struct LabelGroup {
  Reader reader;
  const char* iconv_names;  // "A|B": the first one iconv has
  const char* labels;
};

// The Encoding Standard's labels, each with what reads it. Two departures:
// US-ASCII (and its registered aliases) reads as UTF-8 when the bytes are
// valid UTF-8, since bytes over 0x7F are no ASCII and mail so labelled is
// mostly unlabelled UTF-8; and the sets the standard reads as a single
// replacement character (ISO-2022-KR, ISO-2022-CN) are not listed, so iconv
// reads them: mail archives hold real text in them.
const LabelGroup kLabels[] = {
    {Reader::utf8, nullptr, "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    {Reader::utf8_else_1252, nullptr,
     "ansi_x3.4-1968 ascii us-ascii 646 ansi_x3.4-1986 cp367 csascii ibm367 iso-ir-6 iso646-us iso_646.irv:1991 us"},
    {Reader::windows_1252, nullptr,
     "cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 iso88591 iso_8859-1 iso_8859-1:1987 l1 "
     "latin1 windows-1252 x-cp1252"},
    {Reader::iconv, "IBM866", "866 cp866 csibm866 ibm866"},
    {Reader::iconv, "ISO-8859-2",
     "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    {Reader::iconv, "ISO-8859-3",
     "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    {Reader::iconv, "ISO-8859-4",
     "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    {Reader::iconv, "ISO-8859-5",
     "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 iso_8859-5:1988"},
    {Reader::iconv, "ISO-8859-6",
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e iso-8859-6-i "
     "iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    {Reader::iconv, "ISO-8859-7",
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 iso_8859-7 "
     "iso_8859-7:1987 sun_eu_greek"},
    {Reader::iconv, "ISO-8859-8",
     "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 iso_8859-8 "
     "iso_8859-8:1988 visual csiso88598i iso-8859-8-i logical"},
    {Reader::iconv, "ISO-8859-10", "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    {Reader::iconv, "ISO-8859-13", "iso-8859-13 iso8859-13 iso885913"},
    {Reader::iconv, "ISO-8859-14", "iso-8859-14 iso8859-14 iso885914"},
    {Reader::iconv, "ISO-8859-15", "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    {Reader::iconv, "ISO-8859-16", "iso-8859-16"},
    {Reader::iconv, "KOI8-R", "cskoi8r koi koi8 koi8-r koi8_r"},
    {Reader::iconv, "KOI8-RU|KOI8-U", "koi8-ru koi8-u"},
    {Reader::iconv, "MACINTOSH", "csmacintosh mac macintosh x-mac-roman"},
    {Reader::iconv, "CP874|TIS-620", "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    {Reader::iconv, "CP1250", "cp1250 windows-1250 x-cp1250"},
    {Reader::iconv, "CP1251", "cp1251 windows-1251 x-cp1251"},
    {Reader::iconv, "CP1253", "cp1253 windows-1253 x-cp1253"},
    {Reader::iconv, "CP1254",
     "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 latin5 "
     "windows-1254 x-cp1254"},
    {Reader::iconv, "CP1255", "cp1255 windows-1255 x-cp1255"},
    {Reader::iconv, "CP1256", "cp1256 windows-1256 x-cp1256"},
    {Reader::iconv, "CP1257", "cp1257 windows-1257 x-cp1257"},
    {Reader::iconv, "CP1258", "cp1258 windows-1258 x-cp1258"},
    {Reader::iconv, "MAC-CYRILLIC", "x-mac-cyrillic x-mac-ukrainian"},
    {Reader::iconv, "GB18030|GBK",
     "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk gb18030"},
    {Reader::iconv, "BIG5-HKSCS|BIG5", "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    {Reader::iconv, "EUC-JP-MS|EUC-JP", "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    {Reader::iso_2022_jp, nullptr, "csiso2022jp iso-2022-jp"},
    {Reader::iconv, "CP932|SHIFT_JIS",
     "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    {Reader::iconv, "CP949|EUC-KR",
     "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 ksc_5601 windows-949"},
    {Reader::utf16be, nullptr, "unicodefffe utf-16be"},
    {Reader::utf16le, nullptr, "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
};

const LabelGroup* label_group(std::string_view label) {
  static const std::unordered_map<std::string_view, const LabelGroup*> by_label = [] {
    std::unordered_map<std::string_view, const LabelGroup*> map;
    for (const LabelGroup& group : kLabels) {
      std::string_view labels = group.labels;
      while (!labels.empty()) {
        const std::size_t space = labels.find(' ');
        map.emplace(labels.substr(0, space), &group);
        labels = space == std::string_view::npos ? std::string_view() : labels.substr(space + 1);
      }
    }
    return map;
  }();
  const auto it = by_label.find(label);
  return it == by_label.end() ? nullptr : it->second;
}

struct Converter {
  Reader reader = Reader::utf8_else_1252;
  iconv_t cd = kNoIconv;
  bool ascii_compatible = true;  // ASCII bytes read as themselves
  bool shift_codes = false;      // ESC, SO and SI belong to the charset: none is text
};

// Converters of this thread by label, unknown labels included: a header with
// thousands of words switching charsets opens each converter once. Bounded,
// since labels come from mail.
class Converters {
 public:
  Converters() = default;
  Converters(const Converters&) = delete;
  Converters& operator=(const Converters&) = delete;
  ~Converters() { clear(); }

  const Converter& get(const std::string& label) {
    static const Converter utf8{Reader::utf8};
    static const Converter unknown;
    if (label.empty()) return utf8;
    if (label.size() > kLongestLabel) return unknown;
    if (auto it = by_label_.find(label); it != by_label_.end()) return it->second;
    if (by_label_.size() >= kMostLabels) clear();
    return by_label_.emplace(label, open(label)).first->second;
  }

 private:
  static constexpr std::size_t kLongestLabel = 64;
  static constexpr std::size_t kMostLabels = 64;

  static Converter open(const std::string& label) {
    Converter c;
    if (const LabelGroup* group = label_group(label)) {
      c.reader = group->reader;
      c.ascii_compatible = group->reader != Reader::utf16le && group->reader != Reader::utf16be &&
                           group->reader != Reader::iso_2022_jp;
      if (group->reader != Reader::iconv) return c;
      std::string_view names = group->iconv_names;
      while (c.cd == kNoIconv && !names.empty()) {
        const std::size_t bar = names.find('|');
        c.cd = iconv_open("UTF-8", std::string(names.substr(0, bar)).c_str());
        names = bar == std::string_view::npos ? std::string_view() : names.substr(bar + 1);
      }
      if (c.cd == kNoIconv) c.reader = Reader::utf8_else_1252;
      return c;
    }
    // Not a label of the standard: iconv may still know it (UTF-7, IBM850,
    // ISO-2022-KR...). Such a set need not agree with ASCII.
    const bool name_like = std::all_of(label.begin(), label.end(), [](char ch) {
      return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' || ch == '.' ||
             ch == ':' || ch == '+';
    });
    if (name_like) c.cd = iconv_open("UTF-8", label.c_str());
    if (c.cd == kNoIconv) return c;
    c.reader = Reader::iconv;
    c.ascii_compatible = false;
    c.shift_codes = label.find("2022") != std::string::npos || label.rfind("hz", 0) == 0;
    return c;
  }

  void clear() {
    for (auto& [label, c] : by_label_)
      if (c.cd != kNoIconv) iconv_close(c.cd);
    by_label_.clear();
  }

  std::unordered_map<std::string, Converter> by_label_;
};

thread_local Converters converters;

void through_iconv(const Converter& c, std::string_view bytes, std::string& out) {
  iconv(c.cd, nullptr, nullptr, nullptr, nullptr);  // the last text may have left it shifted
  const std::size_t start = out.size();
  out.reserve(start + bytes.size() + bytes.size() / 2);
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char buf[8192];
  while (in_left > 0) {
    char* o = buf;
    std::size_t o_left = sizeof buf;
    const std::size_t rc = iconv(c.cd, &in, &in_left, &o, &o_left);
    out.append(buf, sizeof buf - o_left);
    if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
      // Undecodable: replaced, and a stateful set stays in its shift state.
      out += kReplacement;
      ++in;
      --in_left;
    }
  }
  const std::string_view text = std::string_view(out).substr(start);
  const bool stray_codes = c.shift_codes && text.find_first_of("\x1B\x0E\x0F") != std::string_view::npos;
  if (!stray_codes && valid_utf8_prefix(text) == text.size()) return;
  // An escape the converter did not know comes out as it was written.
  std::string kept;
  for (char ch : text) {
    if (c.shift_codes && (ch == '\x1B' || ch == '\x0E' || ch == '\x0F')) {
      kept += kReplacement;
    } else {
      kept.push_back(ch);
    }
  }
  out.resize(start);
  append_valid_utf8(out, kept);
}

std::string normalized_label(std::string_view charset) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; };
  while (!charset.empty() && blank(charset.front())) charset.remove_prefix(1);
  while (!charset.empty() && blank(charset.back())) charset.remove_suffix(1);
  std::string label(charset);
  for (char& c : label)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return label;
}

}  // namespace

void append_utf8(std::string& out, char32_t c) {
  if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::size_t valid_utf8_prefix(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const auto [length, valid] = sequence_at(p, n, i);
    if (!valid) return i;
    i += length;
  }
  return n;
}

void append_valid_utf8(std::string& out, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  out.reserve(out.size() + n);
  std::size_t from = 0;  // the valid bytes not yet copied
  for (std::size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const auto [length, valid] = sequence_at(p, n, i);
    if (!valid) {
      out.append(bytes, from, i - from);
      out += kReplacement;
      from = i + length;
    }
    i += length;
  }
  out.append(bytes, from);
}

bool reads_as_itself(std::string_view bytes, std::string_view charset) {
  const std::string label = normalized_label(charset);
  const Converter& c = converters.get(label);
  if (c.reader == Reader::utf8 || c.reader == Reader::utf8_else_1252) return valid_utf8_prefix(bytes) == bytes.size();
  return c.ascii_compatible && is_ascii(bytes);
}

void append_charset_text(std::string& out, std::string_view bytes, std::string_view charset) {
  const Converter& c = converters.get(normalized_label(charset));
  if (c.ascii_compatible && is_ascii(bytes)) {
    out.append(bytes);
    return;
  }
  switch (c.reader) {
    case Reader::utf8:
      return append_valid_utf8(out, bytes);
    case Reader::utf8_else_1252:
      return utf8_else_1252(bytes, out);
    case Reader::windows_1252:
      return windows_1252(bytes, out);
    case Reader::iso_2022_jp:
      return iso_2022_jp(bytes, out);
    case Reader::utf16le:
    case Reader::utf16be:
      // A byte order mark outweighs the label.
      if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return append_valid_utf8(out, bytes.substr(3));
      if (bytes.substr(0, 2) == "\xFE\xFF") return utf16(bytes.substr(2), true, out);
      if (bytes.substr(0, 2) == "\xFF\xFE") return utf16(bytes.substr(2), false, out);
      return utf16(bytes, c.reader == Reader::utf16be, out);
    case Reader::iconv:
      return through_iconv(c, bytes, out);
  }
}

std::optional<std::string> convert_charset(std::string_view bytes, std::string_view charset) {
  std::string out;
  append_charset_text(out, bytes, charset);
  return out;
}

}  // namespace postwarden
