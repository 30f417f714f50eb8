// Typed reading of request bodies, query and path parameters. Every reader
// collects all problems first and then fails once with a 422 ValidationError
// whose items name the offending place ("body", "query" or "path" first).
//
// Query and path:
//   http::Params q = http::Params::query(req);
//   auto folder = q.text("folder", "inbox");
//   auto limit  = q.integer("max_results", 25, 1, 100);
//   auto email  = q.required_text("email", 3, 254);
//   q.finish();                  // throws ValidationError when any failed
//
// Bodies (records provide `static T read(ObjectReader&)`):
//   auto body = http::read_body<models::SendEmailRequest>(req);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/frame.h"

namespace postwarden::http::inline server {

// Collects validation items and throws them together.
class Issues {
 public:
  void add(std::string type, Json loc, std::string msg, Json input);
  bool empty() const { return items_.empty(); }
  const std::vector<Issue>& items() const { return items_; }
  // Throws ValidationError when anything was added.
  void finish() const;

 private:
  std::vector<Issue> items_;
};

// Query booleans: true/false/1/0/yes/no/on/off, any case.
std::optional<bool> parse_flag_text(std::string_view text);
// Whole numbers written as text: optional blanks around, optional sign.
std::optional<std::int64_t> parse_integer_text(std::string_view text);

// Query ("query") or path ("path") parameters of one request.
class Params {
 public:
  static Params query(const Request& request);
  static Params path(const Request& request);

  std::optional<std::string> text(std::string_view name);
  std::string text(std::string_view name, std::string fallback);
  // Length limits count characters (UTF-8 code points).
  std::optional<std::string> text(std::string_view name, std::size_t min_len, std::size_t max_len);
  std::string required_text(std::string_view name, std::size_t min_len = 0,
                            std::size_t max_len = std::string::npos);
  // Without a fallback pass the limits as optionals: integer("n", 1, 100)
  // picks the overload below (fallback 1, min 100).
  std::optional<std::int64_t> integer(std::string_view name,
                                      std::optional<std::int64_t> min = std::nullopt,
                                      std::optional<std::int64_t> max = std::nullopt);
  std::int64_t integer(std::string_view name, std::int64_t fallback,
                       std::optional<std::int64_t> min = std::nullopt,
                       std::optional<std::int64_t> max = std::nullopt);
  std::int64_t required_integer(std::string_view name,
                                std::optional<std::int64_t> min = std::nullopt,
                                std::optional<std::int64_t> max = std::nullopt);
  std::optional<bool> flag(std::string_view name);
  bool flag(std::string_view name, bool fallback);

  Issues& issues() { return issues_; }
  void finish() const { issues_.finish(); }

 private:
  Params(const Request& request, std::string place);
  std::optional<std::string> raw(std::string_view name) const;
  bool check_length(std::string_view name, const std::string& value, std::size_t min_len,
                    std::size_t max_len);
  bool check_range(std::string_view name, std::int64_t value, std::optional<std::int64_t> min,
                   std::optional<std::int64_t> max, const std::string& input);

  const Request* request_;
  std::string place_;
  Issues issues_;
};

// Reads the fields of one JSON object; problems go to the shared Issues.
// Optional fields accept a missing key or null.
class ObjectReader {
 public:
  ObjectReader(const Json& object, Json loc, Issues& issues);

  const Json& object() const { return *object_; }
  Issues& issues() { return *issues_; }
  Json loc(std::string_view key) const;

  std::string text(std::string_view key);  // required
  std::optional<std::string> opt_text(std::string_view key);
  std::string text_or(std::string_view key, std::string fallback);
  // Required text that must be one of `choices` (e.g. a source kind).
  std::string choice(std::string_view key, const std::vector<std::string>& choices);

  std::int64_t integer(std::string_view key);  // required
  std::optional<std::int64_t> opt_integer(std::string_view key);

  bool flag(std::string_view key);  // required
  std::optional<bool> opt_flag(std::string_view key);
  bool flag_or(std::string_view key, bool fallback);

  std::optional<Json> opt_object(std::string_view key);  // any JSON object
  std::vector<std::string> text_list(std::string_view key);  // required
  std::optional<std::vector<std::string>> opt_text_list(std::string_view key);

  // Lists of records: T provides `static T read(ObjectReader&)`.
  template <class T>
  std::optional<std::vector<T>> opt_list(std::string_view key) {
    const Json* items = list_at(key, false);
    if (items == nullptr) return std::nullopt;
    return read_items<T>(key, *items);
  }
  template <class T>
  std::vector<T> list(std::string_view key) {
    const Json* items = list_at(key, true);
    if (items == nullptr) return {};
    return read_items<T>(key, *items);
  }

 private:
  const Json* present(std::string_view key) const;  // null when missing or null
  void missing(std::string_view key);
  const Json* list_at(std::string_view key, bool required);
  template <class T>
  std::vector<T> read_items(std::string_view key, const Json& items) {
    std::vector<T> out;
    for (std::size_t i = 0; i < items.size(); ++i) {
      Json item_loc = loc(key);
      item_loc.push_back(i);
      if (!items[i].is_object()) {
        not_an_object(item_loc, items[i]);
        continue;
      }
      ObjectReader nested(items[i], item_loc, *issues_);
      out.push_back(T::read(nested));
    }
    return out;
  }
  void not_an_object(const Json& loc, const Json& input);

  const Json* object_;
  Json loc_;
  Issues* issues_;
};

// The request body as a JSON object, or ValidationError: no body, a
// Content-Type other than application/json, text that is not JSON, or JSON
// that is not an object.
Json json_body(const Request& request);

template <class T>
T read_body(const Request& request) {
  Json body = json_body(request);
  Issues issues;
  ObjectReader reader(body, Json::array({"body"}), issues);
  T record = T::read(reader);
  issues.finish();
  return record;
}

}  // namespace postwarden::http::inline server
