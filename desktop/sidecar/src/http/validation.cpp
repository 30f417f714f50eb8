/*
 * Turns untrusted text and JSON into typed values, recording each problem as an Issue instead of
 * stopping at the first. Params reads query or path parameters into its own Issues, while
 * ObjectReader reads the fields of one JSON object into an Issues shared with readers of nested
 * objects. A reader that fails still returns a placeholder such as an empty string, 0 or nullopt,
 * so results may be used only after finish() has returned without throwing. json_body is the
 * exception: it throws at once, because without a JSON object there are no fields to read.
 */
#include "http/validation.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace postwarden::http::inline server {

namespace {

// The casts to unsigned char matter: std::isspace is undefined for negative values, which bytes of
// non-ASCII text can be where char is signed.
std::string trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

std::size_t char_count(std::string_view text) {
  // UTF-8 continuation bytes have the bit pattern 10xxxxxx, so counting the other bytes counts
  // code points: "é" is two bytes but counts as one.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Gives "1 character" but "0 characters" and "3 characters".
std::string plural(std::size_t n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

constexpr int kMaxBodyDepth = 128;
constexpr const char* kMissing = "Field required";
constexpr const char* kNotString = "Input should be a valid string";
constexpr const char* kNotInteger = "Input should be a valid integer";
constexpr const char* kIntegerParse =
    "Input should be a valid integer, unable to parse string as an integer";
constexpr const char* kNotBool = "Input should be a valid boolean";
constexpr const char* kBoolParse = "Input should be a valid boolean, unable to interpret input";
constexpr const char* kNotList = "Input should be a valid list";
constexpr const char* kNotObject = "Input should be a valid dictionary or object to extract fields from";

}  // namespace

void Issues::add(std::string type, Json loc, std::string msg, Json input) {
  items_.push_back(Issue{std::move(type), std::move(loc), std::move(msg), std::move(input)});
}

// Throws with a copy of the items, so the collector keeps its contents. With no items it simply
// returns.
void Issues::finish() const {
  if (!items_.empty()) throw ValidationError(items_);
}

// Blanks around the word and its case are ignored, so " Yes " gives true. Other text, including an
// empty string, gives nullopt, which differs from a parsed false.
std::optional<bool> parse_flag_text(std::string_view text) {
  std::string value = trim(text);
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (value == "true" || value == "1" || value == "yes" || value == "on") return true;
  if (value == "false" || value == "0" || value == "no" || value == "off") return false;
  return std::nullopt;
}

std::optional<std::int64_t> parse_integer_text(std::string_view text) {
  std::string value = trim(text);
  std::string_view digits = value;
  // std::from_chars accepts a minus sign but no plus sign, so one leading plus is removed first: "
  // +42 " is trimmed to "+42" and read as 42.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // The whole text must be consumed: "12a" stops at the "a" and is refused, as is "1.5". A number
  // outside the 64-bit range sets ec and is refused too.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return out;
}

// --- Params -----------------------------------------------------------------

Params::Params(const Request& request, std::string place)
    : request_(&request), place_(std::move(place)) {}

Params Params::query(const Request& request) { return Params(request, "query"); }
Params Params::path(const Request& request) { return Params(request, "path"); }

// Looks up the unparsed value and records nothing when it is absent; the callers decide whether
// absence is a problem. The place string chosen by query() or path() selects the source here and
// also starts each issue's location.
std::optional<std::string> Params::raw(std::string_view name) const {
  if (place_ == "path") {
    auto it = request_->path_params.find(std::string(name));
    if (it == request_->path_params.end()) return std::nullopt;
    return it->second;
  }
  return request_->query_param(name);
}

bool Params::check_length(std::string_view name, const std::string& value, std::size_t min_len,
                          std::size_t max_len) {
  // Limits apply to characters, not bytes, and both ends are inclusive. At most one issue is added
  // per value, since the check for too short returns first.
  const std::size_t n = char_count(value);
  Json loc = Json::array({place_, std::string(name)});
  if (n < min_len) {
    issues_.add("string_too_short", loc, "String should have at least " + plural(min_len, "character"),
                value);
    return false;
  }
  // npos stands for no upper limit.
  if (max_len != std::string::npos && n > max_len) {
    issues_.add("string_too_long", loc, "String should have at most " + plural(max_len, "character"),
                value);
    return false;
  }
  return true;
}

bool Params::check_range(std::string_view name, std::int64_t value,
                         std::optional<std::int64_t> min, std::optional<std::int64_t> max,
                         const std::string& input) {
  // Both bounds are inclusive and either may be absent. The issue echoes the original text rather
  // than the parsed number, so " 500 " is reported as it was sent.
  Json loc = Json::array({place_, std::string(name)});
  if (min && value < *min) {
    issues_.add("greater_than_equal", loc,
                "Input should be greater than or equal to " + std::to_string(*min), input);
    return false;
  }
  if (max && value > *max) {
    issues_.add("less_than_equal", loc,
                "Input should be less than or equal to " + std::to_string(*max), input);
    return false;
  }
  return true;
}

std::optional<std::string> Params::text(std::string_view name) { return raw(name); }

std::string Params::text(std::string_view name, std::string fallback) {
  return raw(name).value_or(std::move(fallback));
}

std::optional<std::string> Params::text(std::string_view name, std::size_t min_len,
                                        std::size_t max_len) {
  // An absent parameter and one of the wrong length both give nullopt, but only the wrong length
  // leaves an issue, so finish() tells them apart.
  auto value = raw(name);
  if (!value || !check_length(name, *value, min_len, max_len)) return std::nullopt;
  return value;
}

std::string Params::required_text(std::string_view name, std::size_t min_len, std::size_t max_len) {
  auto value = raw(name);
  // Only absence counts as missing. A parameter that is present but empty goes on to the length
  // check and passes when min_len is 0.
  if (!value) {
    issues_.add("missing", Json::array({place_, std::string(name)}), kMissing, nullptr);
    return {};
  }
  if (!check_length(name, *value, min_len, max_len)) return {};
  return *value;
}

std::optional<std::int64_t> Params::integer(std::string_view name, std::optional<std::int64_t> min,
                                            std::optional<std::int64_t> max) {
  auto value = raw(name);
  if (!value) return std::nullopt;
  // Parsing comes before the range check, so text that is not a number yields one int_parsing
  // issue and no range issue.
  auto number = parse_integer_text(*value);
  if (!number) {
    issues_.add("int_parsing", Json::array({place_, std::string(name)}), kIntegerParse, *value);
    return std::nullopt;
  }
  if (!check_range(name, *number, min, max, *value)) return std::nullopt;
  return number;
}

std::int64_t Params::integer(std::string_view name, std::int64_t fallback,
                             std::optional<std::int64_t> min, std::optional<std::int64_t> max) {
  // An absent parameter gives the fallback without a range check. With fallback 25 and limits 1 to
  // 100, a value of 500 also returns 25, but the issue recorded on the way makes finish() throw.
  if (!raw(name)) return fallback;
  return integer(name, min, max).value_or(fallback);
}

std::int64_t Params::required_integer(std::string_view name, std::optional<std::int64_t> min,
                                      std::optional<std::int64_t> max) {
  // Absence is handled here because integer() treats it as acceptable and would return nullopt
  // without an issue. The 0 returned on failure is a placeholder.
  if (!raw(name)) {
    issues_.add("missing", Json::array({place_, std::string(name)}), kMissing, nullptr);
    return 0;
  }
  return integer(name, min, max).value_or(0);
}

std::optional<bool> Params::flag(std::string_view name) {
  auto value = raw(name);
  if (!value) return std::nullopt;
  auto parsed = parse_flag_text(*value);
  // Unreadable text returns nullopt just as absence does; the issue added here is what makes
  // finish() fail.
  if (!parsed) issues_.add("bool_parsing", Json::array({place_, std::string(name)}), kBoolParse, *value);
  return parsed;
}

bool Params::flag(std::string_view name, bool fallback) { return flag(name).value_or(fallback); }

// --- ObjectReader ------------------------------------------------------------

ObjectReader::ObjectReader(const Json& object, Json loc, Issues& issues)
    : object_(&object), loc_(std::move(loc)), issues_(&issues) {}

Json ObjectReader::loc(std::string_view key) const {
  // Extends a copy, so the reader's own location stays valid for its other fields: ["body"] and
  // "to" give ["body", "to"].
  Json out = loc_;
  out.push_back(std::string(key));
  return out;
}

// Treats null like a missing key, which is the rule for optional fields. The required readers look
// the key up themselves so that null reaches their type check. The pointer refers into the object
// being read and lives no longer than it.
const Json* ObjectReader::present(std::string_view key) const {
  auto it = object_->find(std::string(key));
  if (it == object_->end() || it->is_null()) return nullptr;
  return &*it;
}

void ObjectReader::missing(std::string_view key) {
  // There is no value to echo for a missing key, so the item carries the whole enclosing object as
  // its input.
  issues_->add("missing", loc(key), kMissing, *object_);
}

void ObjectReader::not_an_object(const Json& where, const Json& input) {
  // The location arrives complete, already ending in the list index, so no key is appended.
  issues_->add("model_attributes_type", where, kNotObject, input);
}

std::string ObjectReader::text(std::string_view key) {
  auto it = object_->find(std::string(key));
  if (it == object_->end()) {
    missing(key);
    return {};
  }
  // A null value reaches this check and is reported as string_type, not as missing. Numbers are
  // not converted to text.
  if (!it->is_string()) {
    issues_->add("string_type", loc(key), kNotString, *it);
    return {};
  }
  return it->get<std::string>();
}

std::optional<std::string> ObjectReader::opt_text(std::string_view key) {
  const Json* value = present(key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) {
    issues_->add("string_type", loc(key), kNotString, *value);
    return std::nullopt;
  }
  return value->get<std::string>();
}

std::string ObjectReader::text_or(std::string_view key, std::string fallback) {
  // A value of the wrong type also yields the fallback, but opt_text has recorded the issue by
  // then.
  return opt_text(key).value_or(std::move(fallback));
}

std::string ObjectReader::choice(std::string_view key, const std::vector<std::string>& choices) {
  auto it = object_->find(std::string(key));
  if (it == object_->end()) {
    missing(key);
    return {};
  }
  // The comparison is exact, including case. Null and values that are not strings fall through to
  // the same literal_error as an unknown word.
  if (it->is_string() &&
      std::find(choices.begin(), choices.end(), it->get<std::string>()) != choices.end())
    return it->get<std::string>();
  std::string expected;
  // Builds the list for the message, with "or" before the last entry: three choices a, b and c
  // read as 'a', 'b' or 'c'.
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) expected += i + 1 == choices.size() ? " or " : ", ";
    expected += "'" + choices[i] + "'";
  }
  issues_->add("literal_error", loc(key), "Input should be " + expected, *it);
  return {};
}

namespace {

// JSON integers, or text that reads as one.
std::optional<std::int64_t> integer_of(const Json& value, Issues& issues, const Json& where) {
  if (value.is_number_integer()) {
    // An unsigned value above INT64_MAX, such as 9223372036854775808, would not survive conversion
    // to int64_t, so it is refused before the conversion.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      issues.add("int_parsing", where, kIntegerParse, value);
      return std::nullopt;
    }
    return value.get<std::int64_t>();
  }
  // Text follows the same rules as a query parameter, so "42" is accepted. Floating-point numbers,
  // even 3.0, booleans and null end in int_type below.
  if (value.is_string()) {
    auto parsed = parse_integer_text(value.get<std::string>());
    if (!parsed) issues.add("int_parsing", where, kIntegerParse, value);
    return parsed;
  }
  issues.add("int_type", where, kNotInteger, value);
  return std::nullopt;
}

}  // namespace

std::int64_t ObjectReader::integer(std::string_view key) {
  auto it = object_->find(std::string(key));
  if (it == object_->end()) {
    missing(key);
    return 0;
  }
  return integer_of(*it, *issues_, loc(key)).value_or(0);
}

std::optional<std::int64_t> ObjectReader::opt_integer(std::string_view key) {
  const Json* value = present(key);
  if (value == nullptr) return std::nullopt;
  return integer_of(*value, *issues_, loc(key));
}

bool ObjectReader::flag(std::string_view key) {
  auto it = object_->find(std::string(key));
  if (it == object_->end()) {
    missing(key);
    return false;
  }
  // Stricter than Params::flag: only JSON true and false pass, while 1 or "yes" is a bool_type
  // issue.
  if (!it->is_boolean()) {
    issues_->add("bool_type", loc(key), kNotBool, *it);
    return false;
  }
  return it->get<bool>();
}

std::optional<bool> ObjectReader::opt_flag(std::string_view key) {
  const Json* value = present(key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_boolean()) {
    issues_->add("bool_type", loc(key), kNotBool, *value);
    return std::nullopt;
  }
  return value->get<bool>();
}

bool ObjectReader::flag_or(std::string_view key, bool fallback) {
  return opt_flag(key).value_or(fallback);
}

std::optional<Json> ObjectReader::opt_object(std::string_view key) {
  const Json* value = present(key);
  if (value == nullptr) return std::nullopt;
  // Only the outer type is checked; the members of the returned copy are left unchecked for the
  // caller.
  if (!value->is_object()) {
    issues_->add("dict_type", loc(key), "Input should be a valid dictionary", *value);
    return std::nullopt;
  }
  return *value;
}

// Returns null when there is no array to read. For an optional list, a missing key or null does so
// without an issue; a required list reports a missing key as missing and null as list_type.
const Json* ObjectReader::list_at(std::string_view key, bool required) {
  auto it = object_->find(std::string(key));
  if (it == object_->end() || (!required && it->is_null())) {
    if (required && it == object_->end()) missing(key);
    if (required && it != object_->end()) issues_->add("list_type", loc(key), kNotList, *it);
    return nullptr;
  }
  if (!it->is_array()) {
    issues_->add("list_type", loc(key), kNotList, *it);
    return nullptr;
  }
  return &*it;
}

namespace {

std::vector<std::string> texts_of(const Json& items, const Json& where, Issues& issues) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // A bad item is reported under its index in the input and skipped, so one pass finds all bad
    // items. The result can then be shorter than the input, and its positions need not match.
    if (!items[i].is_string()) {
      Json item_loc = where;
      item_loc.push_back(i);
      issues.add("string_type", item_loc, kNotString, items[i]);
      continue;
    }
    out.push_back(items[i].get<std::string>());
  }
  return out;
}

}  // namespace

std::vector<std::string> ObjectReader::text_list(std::string_view key) {
  const Json* items = list_at(key, true);
  if (items == nullptr) return {};
  return texts_of(*items, loc(key), *issues_);
}

std::optional<std::vector<std::string>> ObjectReader::opt_text_list(std::string_view key) {
  const Json* items = list_at(key, false);
  // Keeps an absent list (nullopt) apart from an empty one, which gives an empty vector.
  if (items == nullptr) return std::nullopt;
  return texts_of(*items, loc(key), *issues_);
}

// --- Bodies -----------------------------------------------------------------

Json json_body(const Request& request) {
  const Json body_loc = Json::array({"body"});
  // A request without a Content-Type is accepted. When the header is present, its parameters and
  // case are ignored, so "Application/JSON; charset=utf-8" passes.
  if (request.has_header("Content-Type")) {
    std::string type = request.header("Content-Type");
    type = trim(type.substr(0, type.find(';')));
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (type != "application/json") {
      throw ValidationError({Issue{"model_attributes_type", body_loc,
                                   "Input should be a JSON object sent as application/json",
                                   request.body}});
    }
  }
  // A body of nothing but blanks is reported as missing rather than as a JSON syntax error.
  if (trim(request.body).empty()) {
    throw ValidationError({Issue{"missing", body_loc, kMissing, nullptr}});
  }
  // Writing a value back (a 422 item echoes its input) recurses once per
  // level: bodies nested deeper than any record are refused while parsing.
  struct TooDeep {};
  Json parsed;
  try {
    parsed = Json::parse(
        request.body,
        [](int depth, Json::parse_event_t, Json&) {
          // Throwing is what stops the parse; returning false would merely drop the value and
          // carry on. The callback runs during parsing, so the limit takes effect before the whole
          // document has been built.
          if (depth > kMaxBodyDepth) throw TooDeep{};
          return true;
        },
        false);
  } catch (const TooDeep&) {
    throw ValidationError({Issue{"json_invalid", body_loc,
                                 "JSON decode error: nested deeper than " +
                                     std::to_string(kMaxBodyDepth) + " levels",
                                 Json::object()}});
  }
  // The false passed to parse turns off its exceptions, so a syntax error arrives as a discarded
  // value that must be tested before use.
  if (parsed.is_discarded()) {
    throw ValidationError(
        {Issue{"json_invalid", body_loc, "JSON decode error", Json::object()}});
  }
  if (!parsed.is_object()) {
    throw ValidationError({Issue{"model_attributes_type", body_loc, kNotObject, parsed}});
  }
  return parsed;
}

}  // namespace postwarden::http::inline server
