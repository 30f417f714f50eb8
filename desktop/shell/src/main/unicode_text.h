// UTF-8 helpers shared by the shell: validity, lossy decoding and the trim
// of Unicode white space that every command and log line uses.
#pragma once

#include <string>
#include <string_view>

namespace ostrafen {

bool is_valid_utf8(std::string_view bytes);
// Bytes to text with invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_text(std::string_view bytes);

// Characters with the Unicode White_Space property (U+000B and U+0085 too).
bool is_unicode_space(char32_t c);
// Removes Unicode white space from both ends of UTF-8 text. Invalid bytes
// are not white space: trimming stops at them.
std::string_view trim_unicode_space(std::string_view text);
// The same, at the end only.
std::string_view trim_unicode_space_end(std::string_view text);

}  // namespace ostrafen
