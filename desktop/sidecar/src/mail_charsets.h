// Charset conversion onto a text being built, for callers that join many
// pieces (the words of a header): convert_charset without its copies.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace postwarden {

// convert_charset(bytes, charset) appended to `out`.
void append_charset_text(std::string& out, std::string_view bytes, std::string_view charset);

// True when convert_charset(bytes, charset) gives `bytes` as they are:
// valid UTF-8 labelled so (or not labelled), ASCII in a set that agrees with it.
bool reads_as_itself(std::string_view bytes, std::string_view charset);

// The UTF-8 form of one code point; U+FFFD for NUL, surrogates and values
// past U+10FFFF.
void append_utf8(std::string& out, char32_t c);

// How many of `bytes` are valid UTF-8 from the start.
std::size_t valid_utf8_prefix(std::string_view bytes);

// to_valid_utf8(bytes) appended to `out`; valid bytes are copied in one go.
void append_valid_utf8(std::string& out, std::string_view bytes);

}  // namespace postwarden
