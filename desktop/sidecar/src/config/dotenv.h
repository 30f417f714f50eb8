#pragma once
// A small .env reader: NAME=value lines, "#" comments, an optional
// "export " prefix, single quotes (literal) and double quotes (with \n, \t,
// \", \\ escapes), values may span lines inside quotes. No expansion of
// other variables. Lines that do not fit are skipped.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace postwarden::config::dotenv {

// Name/value pairs in file order (a later duplicate follows an earlier one).
std::vector<std::pair<std::string, std::string>> parse(std::string_view text);

// Missing or unreadable files give no pairs.
std::vector<std::pair<std::string, std::string>> read_file(const std::filesystem::path& file);

}  // namespace postwarden::config::dotenv
