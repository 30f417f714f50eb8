#include "mail_headers.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <map>

#include "mail_records.h"
#include "text_util.h"

namespace postwarden {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

using text::hex_value;

std::string ascii_lower(std::string_view value) { return text::lower(std::string(value)); }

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

// Plain text between words: folding line breaks dropped, valid UTF-8.
void append_plain(std::string& out, std::string_view text) {
  if (text.find_first_of("\r\n") == std::string_view::npos) {
    out += to_valid_utf8(text);
    return;
  }
  std::string kept;
  kept.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') kept.push_back(c);
  out += to_valid_utf8(kept);
}

void append_converted(std::string& out, std::string_view bytes, std::string_view charset) {
  out += convert_charset(bytes, charset).value_or(std::string());
}

// Decoded text for a subject, a name or a file name: CR, LF and TAB read as
// a space, every other control (C0, DEL, C1) is dropped, so no decoded value
// can split a header line, cut a C string or steer a terminal. `text` is
// valid UTF-8, where C1 controls are C2 80 to C2 9F.
void strip_controls(std::string& text) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n' || c == '\t') {
      text[kept++] = ' ';
    } else if (c < 0x20 || c == 0x7F) {
      continue;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      ++i;
    } else {
      text[kept++] = text[i];
    }
  }
  text.resize(kept);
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

// The run of encoded words at `pos` (words with nothing but white space
// between them), decoded into `out`; the end of the run, or nothing when no
// word starts at `pos`.
std::optional<std::size_t> decode_run(WordReader& reader, std::string_view v, std::size_t pos, std::string& out) {
  std::optional<Word> word = reader.read(pos);
  if (!word) return std::nullopt;
  std::string charset = ascii_lower(word->charset);
  std::string bytes;
  std::size_t end = 0;
  while (word) {
    const std::string next_charset = ascii_lower(word->charset);
    if (next_charset != charset) {
      append_converted(out, bytes, charset);
      bytes.clear();
      charset = next_charset;
    }
    decode_word(*word, bytes);
    end = word->end;
    std::size_t next = end;
    while (next < v.size() && is_space(v[next])) ++next;
    word = next < v.size() ? reader.read(next) : std::nullopt;
  }
  append_converted(out, bytes, charset);
  return end;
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

struct Section {
  std::string value;
  bool extended = false;
};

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
  std::size_t plain = 0;  // start of the text not yet written
  std::size_t pos = 0;
  while ((pos = value.find("=?", pos)) != std::string_view::npos) {
    std::string decoded;
    if (std::optional<std::size_t> end = decode_run(reader, value, pos, decoded)) {
      append_plain(out, value.substr(plain, pos - plain));
      out += decoded;
      plain = pos = *end;
    } else {
      ++pos;
    }
  }
  append_plain(out, value.substr(plain));
  strip_controls(out);
  return out;
}

std::string quote_encoded_words(std::string_view v) {
  if (v.find("=?") == std::string_view::npos) return std::string(v);
  std::string out;
  out.reserve(v.size() + 8);
  WordReader reader(v);
  bool quoted = false, angle = false;
  int comment = 0;
  for (std::size_t i = 0; i < v.size();) {
    const char c = v[i];
    if (!angle && comment == 0 && c == '=') {
      std::string decoded;
      if (std::optional<std::size_t> end = decode_run(reader, v, i, decoded)) {
        strip_controls(decoded);
        if (!quoted) out.push_back('"');
        for (char d : decoded) {
          if (d == '"' || d == '\\') out.push_back('\\');
          out.push_back(d);
        }
        if (!quoted) out.push_back('"');
        i = *end;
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
  const std::string wanted = ascii_lower(name);
  std::optional<std::string> plain;
  std::optional<Section> extended;    // name*=
  std::map<int, Section> sections;    // name*N= and name*N*=
  std::size_t i = 0;
  // The type or disposition itself comes before the first ";".
  bool in_quotes = false;
  for (; i < value.size(); ++i) {
    if (value[i] == '"') in_quotes = !in_quotes;
    if (value[i] == ';' && !in_quotes) break;
  }
  while (i < value.size()) {
    ++i;  // past ";"
    while (i < value.size() && is_space(value[i])) ++i;
    const std::size_t name_start = i;
    while (i < value.size() && value[i] != '=' && value[i] != ';') ++i;
    std::string key = ascii_lower(value.substr(name_start, i - name_start));
    while (!key.empty() && is_space(key.back())) key.pop_back();
    if (i >= value.size() || value[i] == ';') continue;  // no value
    ++i;  // past "="
    while (i < value.size() && is_space(value[i])) ++i;
    std::string text;
    if (i < value.size() && value[i] == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        if (value[i] != '\r' && value[i] != '\n') text.push_back(value[i]);
      }
      if (i < value.size()) ++i;  // the closing quote
      while (i < value.size() && value[i] != ';') ++i;
    } else {
      // Unquoted: up to ";", blanks kept inside (file names with blanks, as sent).
      const std::size_t start = i;
      while (i < value.size() && value[i] != ';') ++i;
      std::string_view raw = value.substr(start, i - start);
      while (!raw.empty() && is_space(raw.back())) raw.remove_suffix(1);
      for (char c : raw)
        if (c != '\r' && c != '\n') text.push_back(c);
    }
    if (key.compare(0, wanted.size(), wanted) != 0) continue;
    const std::string_view rest = std::string_view(key).substr(wanted.size());
    if (rest.empty()) {
      if (!plain) plain = std::move(text);
    } else if (rest == "*") {
      if (!extended) extended = Section{std::move(text), true};
    } else if (rest.size() >= 2 && rest[0] == '*') {
      std::string_view digits = rest.substr(1);
      const bool star = digits.back() == '*';
      if (star) digits.remove_suffix(1);
      if (digits.empty() || digits.size() > 4 ||
          !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      sections.try_emplace(std::stoi(std::string(digits)), Section{std::move(text), star});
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
  if (extended) {
    std::string charset, bytes;
    percent_decode(split_charset(extended->value, charset), bytes);
    std::string out;
    append_converted(out, bytes, charset);
    strip_controls(out);
    return out;
  }
  if (!sections.empty() && sections.begin()->first == 0) {
    std::string charset, bytes;
    int expected = 0;
    for (const auto& [n, section] : sections) {
      if (n != expected++) break;  // a gap ends the value
      if (!section.extended) {
        bytes += section.value;
      } else if (n == 0) {
        percent_decode(split_charset(section.value, charset), bytes);
      } else {
        percent_decode(section.value, bytes);
      }
    }
    if (charset.empty()) return decode_header_value(bytes);
    std::string out;
    append_converted(out, bytes, charset);
    strip_controls(out);
    return out;
  }
  if (plain) return decode_header_value(*plain);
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
