/*
 * Converts between the recorder's JSON and the shell's records. PayloadReader is the handler of a
 * SAX parse: the parser calls its event methods, which follow the nesting depth, pick the target
 * field by key name in an object or by position in an array, and store up to four strings. The
 * first error is kept with its position and ends the parse by returning false; run() then yields
 * the payload or that error with line and column. In the other direction the records become JSON
 * objects with a fixed key order.
 */
#include "support_recording/records.h"

#include <cstdint>
#include <iterator>

#include "app_handle.h"

namespace ostrafen {

using ordered = nlohmann::ordered_json;

namespace {

// A missing value is written as null, so its key is present in the output either way.
ordered opt(const std::optional<std::string>& s) { return s ? ordered(*s) : ordered(nullptr); }

// ---- status line reader ------------------------------------------------------

constexpr const char* kStruct = "struct SupportRecordingStatusPayload";
// The order matters: the index is the position in the array form and the slot in seen_ and
// values_, and index 0 is the one required field.
constexpr const char* kFields[4] = {"status", "path", "fileName", "detail"};

// Hands the text to the parser one byte at a time and remembers the last
// byte read, so the handler knows where in the text each event happened.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* p, const char** last) : p_(p), last_(last) {}
  // Reading is what records the position. The end iterator has no place to record to, hence the
  // null check.
  const char& operator*() const {
    if (last_) *last_ = p_;
    return *p_;
  }
  TrackingIterator& operator++() {
    ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator t = *this;
    ++p_;
    return t;
  }
  // Compares positions only, because the begin and end iterators differ in last_.
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const TrackingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  const char** last_ = nullptr;
};

class PayloadReader {
 public:
  using json = nlohmann::json;

  PayloadReader(std::string_view text) : text_(text), last_(text.data() - 1) {}

  std::variant<SupportRecordingStatusPayload, std::string> run() {
    TrackingIterator first(text_.data(), &last_);
    TrackingIterator end(text_.data() + text_.size(), nullptr);
    // The strict flag (true) makes the parser report anything after the first complete value; the
    // last flag (false) means that comments are not accepted.
    bool ok = json::sax_parse(first, end, this, json::input_format_t::json, true, false);
    if (!ok || error_) {
      std::string what = error_ ? *error_ : "EOF while parsing a value";
      return what + position_text(error_pos_);
    }
    SupportRecordingStatusPayload p;
    // A successful parse has set the status: a missing key, a null and a short array have all
    // failed before this point.
    p.status = values_[0].value_or("");
    p.path = values_[1];
    p.fileName = values_[2];
    p.detail = values_[3];
    return p;
  }

  // SAX events.
  bool null() { return scalar(Kind::Null, "null"); }
  bool boolean(bool v) { return scalar(Kind::Other, std::string("boolean `") + (v ? "true" : "false") + "`"); }
  // A number is only known to end once the byte after it was read.
  bool number_integer(json::number_integer_t v) {
    return scalar(Kind::Number, "integer `" + std::to_string(v) + "`");
  }
  bool number_unsigned(json::number_unsigned_t v) {
    return scalar(Kind::Number, "integer `" + std::to_string(v) + "`");
  }
  bool number_float(json::number_float_t, const std::string& s) {
    return scalar(Kind::Number, "floating point `" + s + "`");
  }
  bool string(std::string& v) { return scalar(Kind::String, "string \"" + v + "\"", &v); }
  bool binary(json::binary_t&) { return scalar(Kind::Other, "bytes"); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    lookahead_ = false;
    // Keys of nested objects belong to a value that is being skipped.
    if (depth_ != 1) return true;
    // An unknown key leaves -1, which makes the next value be ignored.
    field_ = -1;
    for (int i = 0; i < 4; ++i) {
      if (k == kFields[i]) {
        if (seen_[i]) return fail(std::string("duplicate field `") + kFields[i] + "`");
        seen_[i] = true;
        field_ = i;
      }
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_) return false;
    error_pos_ = position;
    // For {"status":"finished"} x the closing brace has set done_, so the parser's complaint about
    // the x becomes this text.
    if (done_) {
      error_ = "trailing characters";
      return false;
    }
    // "[json.exception.parse_error.101] parse error at line 1, column 2: <what>"
    std::string msg = ex.what();
    // Cuts off the library's prefix with its own position, since run() appends one; a message of
    // another shape is kept whole.
    auto col = msg.find("column ");
    auto colon = col == std::string::npos ? std::string::npos : msg.find(": ", col);
    error_ = colon == std::string::npos ? msg : msg.substr(colon + 2);
    return false;
  }

 private:
  enum class Kind { Null, String, Number, Other };
  enum class Top { None, Object, Array };

  // The count of bytes read so far: with the last one at offset 4 this is 5.
  std::size_t here() const { return static_cast<std::size_t>(last_ - text_.data()) + 1; }

  bool fail(std::string what) {
    if (!error_) {
      error_ = std::move(what);
      // Steps back over the byte read to find the end of a number. In [7,"a"] the comma at offset
      // 2 has been read, so here() is 3 and the error is placed at 2, on the digit.
      error_pos_ = here() - (lookahead_ && here() > 0 ? 1 : 0);
    }
    return false;
  }

  std::string position_text(std::size_t pos) const {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < pos && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
  }

  // Which field the next value at depth 1 belongs to: -1 skips it.
  int slot_for_value() {
    if (top_ == Top::Object) {
      int f = field_;
      // Used up by one value; the next key sets it again.
      field_ = -1;
      return f;
    }
    // A fifth array element has no field; the callers turn -2 into an error.
    if (index_ >= 4) return -2;
    return index_++;
  }

  bool scalar(Kind kind, const std::string& desc, std::string* text = nullptr) {
    // When the text ends with the number, the last byte read is still part of it and no step back
    // is due.
    lookahead_ = kind == Kind::Number && last_ >= text_.data() &&
                 std::string_view("0123456789+-.eE").find(*last_) == std::string_view::npos;
    if (depth_ == 0) {
      done_ = true;
      return fail("invalid type: " + desc + ", expected " + kStruct);
    }
    // Only the value of an unknown key can nest this deep, so its contents are skipped unchecked.
    if (depth_ > 1) return true;
    int f = slot_for_value();
    if (f == -2) return fail("trailing characters");
    if (f < 0) return true;
    if (kind == Kind::String) {
      values_[f] = std::move(*text);
      return true;
    }
    // Null is accepted for path, fileName and detail, but not for the status.
    if (kind == Kind::Null && f > 0) {
      values_[f].reset();
      return true;
    }
    return fail("invalid type: " + desc + ", expected a string");
  }

  bool open(bool object) {
    lookahead_ = false;
    if (depth_ == 0) {
      top_ = object ? Top::Object : Top::Array;
    } else if (depth_ == 1) {
      int f = slot_for_value();
      if (f == -2) return fail("trailing characters");
      // A known field must hold a string; only an object or array under an unknown key is entered.
      if (f >= 0)
        return fail(std::string("invalid type: ") + (object ? "map" : "sequence") +
                    ", expected a string");
    }
    ++depth_;
    return true;
  }

  bool close() {
    lookahead_ = false;
    --depth_;
    if (depth_ != 0) return true;
    done_ = true;
    // The two forms differ in strictness: an object needs only its status, while an array needs
    // all four elements, with null for the absent ones.
    if (top_ == Top::Object && !seen_[0]) return fail("missing field `status`");
    if (top_ == Top::Array && index_ < 4)
      return fail("invalid length " + std::to_string(index_) + ", expected " + kStruct +
                  " with 4 elements");
    return true;
  }

  std::string_view text_;
  const char* last_;
  int depth_ = 0;
  Top top_ = Top::None;
  int field_ = -1;
  int index_ = 0;
  bool seen_[4] = {};
  bool done_ = false;
  bool lookahead_ = false;
  std::optional<std::string> values_[4];
  std::optional<std::string> error_;
  std::size_t error_pos_ = 0;
};

}  // namespace

ordered to_ordered_json(const SupportRecordingResult& r) {
  // ordered_json keeps the order of insertion, so the assignments below fix the order of the keys
  // in the text.
  ordered o = ordered::object();
  o["directory"] = r.directory;
  o["fileName"] = r.fileName;
  o["path"] = r.path;
  return o;
}

ordered to_ordered_json(const SupportRecordingStateResult& r) {
  ordered o = ordered::object();
  o["active"] = r.active;
  o["path"] = opt(r.path);
  o["fileName"] = opt(r.fileName);
  return o;
}

ordered to_ordered_json(const SupportRecordingStatusPayload& p) {
  ordered o = ordered::object();
  o["status"] = p.status;
  o["path"] = opt(p.path);
  o["fileName"] = opt(p.fileName);
  o["detail"] = opt(p.detail);
  return o;
}

std::variant<SupportRecordingStatusPayload, std::string> read_status_payload(std::string_view text) {
  return PayloadReader(text).run();
}

bool emit_support_recording_status(AppHandle& app, SupportRecordingStatusPayload payload,
                                   std::string* error) {
  // The handle sends to every listener, whether or not "main" still exists.
  return app.emit_event(kSupportRecordingStatusEvent, to_ordered_json(payload), error);
}

std::optional<std::string> file_name_text(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/a/b/" has become "/a/b" here and gives "b"; "/" keeps its slash, leaves an empty last part
  // and gives nothing.
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == ".." || last == "." || !is_valid_utf8(last)) return std::nullopt;
  return std::string(last);
}

}  // namespace ostrafen
