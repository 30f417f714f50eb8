/*
 * Turns .env text into name/value pairs in one forward pass over a single index. read_file loads
 * the bytes and hands them to parse, which handles at most one assignment per turn of its main
 * loop. A line that does not fit is skipped and reading goes on at the next one, so no error is
 * reported. Duplicates stay in the result, which leaves the choice between them to the caller.
 */
#include "config/dotenv.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace postwarden::config::dotenv {
namespace {

// Leaves out '\n', so skipping blanks never crosses into the next line: "A=\nB=1" gives A an empty
// value and B "1". Counting '\r' as blank trims CRLF endings.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  const size_t n = text.size();
  auto skip_to_line_end = [&] {
    while (i < n && text[i] != '\n') ++i;
    if (i < n) ++i;
  };
  while (i < n) {
    while (i < n && (is_blank(text[i]) || text[i] == '\n')) ++i;
    if (i >= n) break;
    if (text[i] == '#') {
      skip_to_line_end();
      continue;
    }
    if (text.substr(i, 7) == "export " || text.substr(i, 7) == "export\t") {
      i += 7;
      while (i < n && is_blank(text[i])) ++i;
    }
    size_t name_start = i;
    while (i < n && text[i] != '=' && text[i] != '\n' && !is_blank(text[i])) ++i;
    std::string name(text.substr(name_start, i - name_start));
    while (i < n && is_blank(text[i])) ++i;
    // A name with a space inside fails here: "MY VAR=1" reads MY as the name, then finds V instead
    // of '='.
    if (i >= n || text[i] != '=' || !valid_name(name)) {
      skip_to_line_end();
      continue;
    }
    ++i;  // '='
    while (i < n && is_blank(text[i])) ++i;
    std::string value;
    if (i < n && (text[i] == '\'' || text[i] == '"')) {
      const char quote = text[i++];
      bool closed = false;
      while (i < n) {
        char c = text[i++];
        if (c == quote) {
          closed = true;
          break;
        }
        if (quote == '"' && c == '\\' && i < n) {
          char e = text[i++];
          switch (e) {
            case 'n': value.push_back('\n'); break;
            case 't': value.push_back('\t'); break;
            case 'r': value.push_back('\r'); break;
            case '"': value.push_back('"'); break;
            case '\\': value.push_back('\\'); break;
            // An unknown escape keeps its backslash, so "\d" stays two characters.
            default: value.push_back('\\'); value.push_back(e); break;
          }
          continue;
        }
        value.push_back(c);
      }
      // The pair being read is dropped; those already in out are still returned.
      if (!closed) break;  // an unterminated quote ends the file's usable part
      skip_to_line_end();  // whatever follows the closing quote (a comment)
    } else {
      size_t start = i;
      while (i < n && text[i] != '\n') {
        // " #" starts a comment; a "#" inside a word is part of the value.
        if (text[i] == '#' && i > start && is_blank(text[i - 1])) break;
        ++i;
      }
      // For "A=b#c # d" the scan stops at the second '#', leaving "b#c ", which the trim cuts to
      // "b#c".
      std::string_view raw = text.substr(start, i - start);
      while (!raw.empty() && is_blank(raw.back())) raw.remove_suffix(1);
      value.assign(raw);
      skip_to_line_end();
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return parse(buffer.str());
}

}  // namespace postwarden::config::dotenv
