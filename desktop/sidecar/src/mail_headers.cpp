#include "mail_headers.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "mail_charsets.h"
#include "mail_records.h"
#include "text_util.h"

namespace postwarden {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

using text::hex_value;

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Charset names as mail writes them: letters, digits and a few marks.
bool charset_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ':' || c == '+' || c == '*';
}

// Makes decoded text (valid UTF-8, from `from` on) fit for a subject, a
// name or a file name: CR, LF and TAB read as a space, every other control
// (C0, DEL, C1) is dropped, so no decoded value can split a header line,
// cut a C string or steer a terminal. In plain text between words CR and LF
// fold the header and are dropped. In UTF-8, C1 controls are C2 80 to C2 9F.
void clean_controls(std::string& text, std::size_t from, bool folding = false) {
  const auto control = [&](std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    return c < 0x20 || c == 0x7F ||
           (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0);
  };
  std::size_t i = from;
  while (i < text.size() && !control(i)) ++i;
  std::size_t kept = i;
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!control(i)) {
      text[kept++] = text[i];
    } else if (c == '\t' || ((c == '\r' || c == '\n') && !folding)) {
      text[kept++] = ' ';
    } else if (c == 0xC2) {
      ++i;
    }
  }
  text.resize(kept);
}

// Plain text between words: folding line breaks dropped, valid UTF-8.
void append_plain(std::string& out, std::string_view text) {
  const std::size_t from = out.size();
  append_valid_utf8(out, text);
  clean_controls(out, from, true);
}

struct Word {
  std::string_view charset;  // without an RFC 2231 language
  bool base64 = false;
  std::string_view text;
  std::size_t end = 0;  // just past "?="
};

// Reads the encoded words of one text. The next "?=" and the next blank or
// control byte are remembered, so a long text full of "=?" that never closes
// costs one pass, not one per "=?".
class WordReader {
 public:
  explicit WordReader(std::string_view v) : v_(v) {}

  // "=?charset?B|Q?text?=" at `pos`; nothing when the text there is no word.
  std::optional<Word> read(std::size_t pos) {
    const std::string_view v = v_;
    if (v.compare(pos, 2, "=?") != 0) return std::nullopt;
    const std::size_t cs = pos + 2;
    std::size_t q = cs;
    while (q < v.size() && charset_char(v[q])) ++q;
    if (q == cs || q + 2 >= v.size() || v[q] != '?' || v[q + 2] != '?') return std::nullopt;
    const char encoding = static_cast<char>(v[q + 1] | 0x20);
    if (encoding != 'b' && encoding != 'q') return std::nullopt;
    const std::size_t start = q + 3;
    const std::size_t close = next(close_, start, [&](std::size_t from) { return v.find("?=", from); });
    if (close == std::string_view::npos) return std::nullopt;
    const std::size_t stop = next(break_, start, [&](std::size_t from) {
      for (std::size_t i = from; i < v.size(); ++i)
        if (is_space(v[i]) || static_cast<unsigned char>(v[i]) < 0x20 || v[i] == 0x7F) return i;
      return std::string_view::npos;
    });
    if (stop < close) return std::nullopt;  // no blank or control byte inside a word
    Word w;
    w.charset = v.substr(cs, q - cs);
    w.charset = w.charset.substr(0, w.charset.find('*'));
    if (w.charset.empty()) return std::nullopt;
    w.base64 = encoding == 'b';
    w.text = v.substr(start, close - start);
    w.end = close + 2;
    if (w.base64) {
      // Base64 digits, then nothing but "=" padding (looked at once, however long).
      const auto digit_end = std::find_if(w.text.begin(), w.text.end(), [](char c) { return base64_value(c) < 0; });
      const std::size_t padding = static_cast<std::size_t>(digit_end - w.text.begin());
      if (padding < w.text.size() && w.text.find_first_not_of('=', padding) != std::string_view::npos)
        return std::nullopt;
    }
    return w;
  }

 private:
  struct Found {
    std::size_t from = std::string_view::npos;  // searched from here...
    std::size_t at = 0;                         // ...and found here (npos: nowhere)
  };
  template <class Search>
  static std::size_t next(Found& found, std::size_t from, Search search) {
    if (found.from == std::string_view::npos || from < found.from || (found.at != std::string_view::npos && from > found.at)) {
      found.from = from;
      found.at = search(from);
    }
    return found.at;
  }

  std::string_view v_;
  Found close_, break_;
};

// Each word stands on its own: "=" padding, or the end of the word, ends
// its last group.
void decode_word(const Word& w, std::string& bytes) {
  if (w.base64) {
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : w.text) {
      const int value = base64_value(c);
      if (value < 0) break;  // the padding
      bits = (bits << 6) | static_cast<std::uint32_t>(value);
      count += 6;
      if (count >= 8) {
        count -= 8;
        bytes.push_back(static_cast<char>((bits >> count) & 0xFF));
      }
    }
    return;
  }
  for (std::size_t i = 0; i < w.text.size(); ++i) {
    const char c = w.text[i];
    if (c == '_') {
      bytes.push_back(' ');
    } else if (c == '=' && i + 2 < w.text.size() && hex_value(w.text[i + 1]) >= 0 &&
               hex_value(w.text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(w.text[i + 1]) * 16 + hex_value(w.text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);  // a stray "=" stays as written
    }
  }
}

// The run of encoded words that starts with `word` (words with nothing but
// white space between them), decoded onto `out`; the end of the run. The
// words' bytes are written to `out` and converted there, in place when they
// read as themselves (UTF-8, ASCII); `bytes` is room for the others.
std::size_t decode_run(WordReader& reader, std::string_view v, Word word, std::string& bytes, std::string& out) {
  std::string_view charset = word.charset;
  std::size_t from = out.size();  // the bytes of `charset`
  const auto flush = [&] {
    const std::string_view raw = std::string_view(out).substr(from);
    if (!reads_as_itself(raw, charset)) {
      bytes.assign(raw);
      out.resize(from);
      append_charset_text(out, bytes, charset);
    }
    clean_controls(out, from);
    from = out.size();
  };
  for (;;) {
    if (!ascii_equal_ignoring_case(word.charset, charset)) {
      flush();
      charset = word.charset;
    }
    decode_word(word, out);
    std::size_t next = word.end;
    while (next < v.size() && is_space(v[next])) ++next;
    std::optional<Word> following = next < v.size() ? reader.read(next) : std::nullopt;
    if (!following) break;
    word = *following;
  }
  flush();
  return word.end;
}

// RFC 2231 "%XX" escapes to bytes; a stray "%" stays.
void percent_decode(std::string_view text, std::string& bytes) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
}

// A parameter value as written: the text inside the quotes of a quoted one
// (escapes still in it), else the text up to ";" without trailing blanks.
struct RawValue {
  std::string_view text;
  bool quoted = false;
};

// The value's text: escapes resolved, folding line breaks dropped.
void append_raw(std::string& out, const RawValue& raw) {
  const std::string_view t = raw.text;
  std::size_t from = 0;  // the text not yet copied
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool escape = raw.quoted && t[i] == '\\' && i + 1 < t.size();
    if (!escape && t[i] != '\r' && t[i] != '\n') continue;
    out.append(t, from, i - from);
    if (escape) ++i;  // the escaped character stays, unless it is a line break
    from = escape && t[i] != '\r' && t[i] != '\n' ? i : i + 1;
  }
  out.append(t, from);
}

struct Parameter {
  std::string_view name;  // as written, blanks trimmed
  RawValue value;
};

// The parameter that starts at `i` (just past its ";"); `i` ends on the
// next ";" or the end. Nothing when it has no value.
std::optional<Parameter> read_parameter(std::string_view value, std::size_t& i) {
  while (i < value.size() && is_space(value[i])) ++i;
  const std::size_t name_start = i;
  while (i < value.size() && value[i] != '=' && value[i] != ';') ++i;
  Parameter p;
  p.name = value.substr(name_start, i - name_start);
  while (!p.name.empty() && is_space(p.name.back())) p.name.remove_suffix(1);
  if (i >= value.size() || value[i] == ';') return std::nullopt;
  ++i;  // past "="
  while (i < value.size() && is_space(value[i])) ++i;
  if (i < value.size() && value[i] == '"') {
    const std::size_t start = ++i;
    for (; i < value.size() && value[i] != '"'; ++i)
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
    p.value = {value.substr(start, i - start), true};
    while (i < value.size() && value[i] != ';') ++i;  // past the closing quote
  } else {
    // Unquoted: up to ";", blanks kept inside (file names with blanks, as sent).
    const std::size_t start = i;
    while (i < value.size() && value[i] != ';') ++i;
    p.value.text = value.substr(start, i - start);
    while (!p.value.text.empty() && is_space(p.value.text.back())) p.value.text.remove_suffix(1);
  }
  return p;
}

// True when the value is what it says: printable ASCII with no encoded
// word. One pass: a page reads three such headers for each of its messages.
bool plain_header_value(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x7F || c < 0x20 || (c == '=' && i + 1 < value.size() && value[i + 1] == '?')) return false;
  }
  return true;
}
}  // namespace

std::string decode_header_value(std::string_view value) {
  if (plain_header_value(value)) return std::string(value);
  std::string out;
  out.reserve(value.size());
  WordReader reader(value);
  std::string bytes;
  std::size_t plain = 0;  // start of the text not yet written
  std::size_t pos = 0;
  while ((pos = value.find("=?", pos)) != std::string_view::npos) {
    std::optional<Word> word = reader.read(pos);
    if (!word) {
      ++pos;
      continue;
    }
    append_plain(out, value.substr(plain, pos - plain));
    plain = pos = decode_run(reader, value, *word, bytes, out);
  }
  append_plain(out, value.substr(plain));
  return out;
}

std::string quote_encoded_words(std::string_view v) {
  if (v.find("=?") == std::string_view::npos) return std::string(v);
  std::string out;
  out.reserve(v.size() + 8);
  WordReader reader(v);
  std::string bytes, decoded;
  bool quoted = false, angle = false;
  int comment = 0;
  for (std::size_t i = 0; i < v.size();) {
    const char c = v[i];
    if (!angle && comment == 0 && c == '=') {
      if (std::optional<Word> word = reader.read(i)) {
        decoded.clear();
        i = decode_run(reader, v, *word, bytes, decoded);
        if (!quoted) out.push_back('"');
        for (char d : decoded) {
          if (d == '"' || d == '\\') out.push_back('\\');
          out.push_back(d);
        }
        if (!quoted) out.push_back('"');
        continue;
      }
    }
    if ((quoted || comment > 0) && c == '\\' && i + 1 < v.size()) {
      out.append(v.substr(i, 2));
      i += 2;
      continue;
    }
    if (quoted) {
      quoted = c != '"';
    } else if (comment > 0) {
      comment += c == '(' ? 1 : c == ')' ? -1 : 0;
    } else if (angle) {
      angle = c != '>';
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      comment = 1;
    } else if (c == '<') {
      angle = true;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::optional<std::string> mime_parameter(std::string_view value, std::string_view name) {
  std::optional<RawValue> plain;
  std::optional<RawValue> extended;  // name*=
  // Where name*N= or name*N*= starts, by N (at most 9999: a small index,
  // and the sections come out in order without sorting).
  std::vector<std::uint32_t> section_at;
  constexpr std::uint32_t kAbsent = 0;  // a section never starts at 0, before the first ";"
  std::size_t i = 0;
  // The type or disposition itself comes before the first ";".
  bool in_quotes = false;
  for (; i < value.size(); ++i) {
    if (value[i] == '"') in_quotes = !in_quotes;
    if (value[i] == ';' && !in_quotes) break;
  }
  while (i < value.size()) {
    const std::size_t start = ++i;  // past ";"
    const std::optional<Parameter> p = read_parameter(value, i);
    if (!p || p->name.size() < name.size() || !ascii_equal_ignoring_case(p->name.substr(0, name.size()), name))
      continue;
    const std::string_view rest = p->name.substr(name.size());
    if (rest.empty()) {
      if (!plain) plain = p->value;
    } else if (rest == "*") {
      if (!extended) extended = p->value;
    } else if (rest.size() >= 2 && rest[0] == '*') {
      std::string_view digits = rest.substr(1);
      if (digits.back() == '*') digits.remove_suffix(1);
      if (digits.empty() || digits.size() > 4 ||
          !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      std::size_t n = 0;
      for (char d : digits) n = n * 10 + static_cast<std::size_t>(d - '0');
      if (n >= section_at.size()) section_at.resize(n + 1, kAbsent);
      if (section_at[n] == kAbsent) section_at[n] = static_cast<std::uint32_t>(start);
    }
  }

  // charset'language'%XX... ; without the two quotes, escapes alone.
  auto split_charset = [](std::string_view text, std::string& charset) {
    const std::size_t a = text.find('\'');
    const std::size_t b = a == std::string_view::npos ? a : text.find('\'', a + 1);
    if (b == std::string_view::npos) return text;
    charset = std::string(text.substr(0, a));
    return text.substr(b + 1);
  };
  // The decoded bytes in `out` to text in `charset`, in place when they read
  // as themselves.
  auto convert = [](std::string& out, std::string_view charset) {
    if (!reads_as_itself(out, charset)) {
      const std::string bytes = std::move(out);
      out.clear();
      append_charset_text(out, bytes, charset);
    }
    clean_controls(out, 0);
  };
  if (extended) {
    std::string text, charset, out;
    append_raw(text, *extended);
    percent_decode(split_charset(text, charset), out);
    convert(out, charset);
    return out;
  }
  if (!section_at.empty() && section_at[0] != kAbsent) {
    std::string charset, out, text;
    for (std::size_t n = 0; n < section_at.size() && section_at[n] != kAbsent; ++n) {  // a gap ends the value
      std::size_t at = section_at[n];
      const Parameter section = *read_parameter(value, at);
      if (section.name.back() != '*') {
        append_raw(out, section.value);
        continue;
      }
      text.clear();
      append_raw(text, section.value);
      percent_decode(n == 0 ? split_charset(text, charset) : std::string_view(text), out);
    }
    if (charset.empty()) return decode_header_value(out);
    convert(out, charset);
    return out;
  }
  if (plain) {
    std::string text;
    append_raw(text, *plain);
    return decode_header_value(text);
  }
  return std::nullopt;
}

std::string raw_mime_header(GMimeObject* object, const char* name) {
  GMimeHeaderList* list = object ? g_mime_object_get_header_list(object) : nullptr;
  GMimeHeader* header = list ? g_mime_header_list_get_header(list, name) : nullptr;
  const char* raw = header ? g_mime_header_get_raw_value(header) : nullptr;
  return raw ? std::string(raw) : std::string();
}

std::string mime_part_filename(GMimeObject* object) {
  for (auto [header, parameter] : {std::pair{"Content-Disposition", "filename"}, std::pair{"Content-Type", "name"}}) {
    if (std::optional<std::string> value = mime_parameter(raw_mime_header(object, header), parameter)) {
      std::string_view v = *value;
      while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
      while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
      if (!v.empty()) return std::string(v);
    }
  }
  return {};
}

}  // namespace postwarden
