/*
 * Pulls calendar events out of a message in one of three shapes: Gmail JSON, Graph JSON or a
 * parsed GMime tree. Each entry point walks its shape, keeps the parts that is_calendar_mime
 * accepts, decodes them and hands the text to an InviteCollector made for that call. The collector
 * drops texts without an event and repeats of a text already taken, then stores the text with its
 * method and summary. Gmail and Graph parts that cannot be fetched or decoded are skipped, so one
 * bad attachment does not lose the others.
 */
#include "calendar_invites.h"

#include <cstdint>
#include <optional>
#include <set>

#include <openssl/evp.h>

#include "logging/logging.h"
#include "mail_headers.h"

namespace postwarden {

using nlohmann::json;

namespace {

void log_warning(const std::string& message) { log::warning("calendar_invites", message); }

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim_view(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = upper(c);
  return out;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(s[i]) != lower(prefix[i])) return false;
  return true;
}

bool contains_nocase(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i)
    if (starts_with_nocase(haystack.substr(i), needle)) return true;
  return false;
}

// Base64 with either alphabet; padding optional, blanks skipped. Any other
// character or an impossible length fails.
std::optional<std::string> decode_base64(std::string_view in, bool url_safe) {
  std::string out;
  out.reserve(in.size() * 3 / 4);
  // acc gathers six bits per symbol and bits counts those not yet written. For "TWE=", T and W
  // give 12 bits, so one byte goes out and 4 bits stay; E makes 10, a second byte goes out and the
  // last 2 bits are dropped, giving "Ma". Older bits shift out of the unsigned acc without harm,
  // because each byte is masked from the low end.
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t symbols = 0;
  bool padding = false;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == (url_safe ? '-' : '+')) v = 62;
    else if (c == (url_safe ? '_' : '/')) v = 63;
    else if (c == '=') {
      padding = true;
      continue;
    } else if (is_blank(c)) continue;
    else return std::nullopt;
    if (padding) return std::nullopt;  // data after padding
    ++symbols;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // One symbol left over carries 6 bits, too few for a byte; two or three left over give one or
  // two bytes and are accepted without padding.
  if (symbols % 4 == 1) return std::nullopt;
  return out;
}

// One collector serves one extraction call; invites keeps the order in which parts were met, and
// seen holds the fingerprints of the texts already stored.
struct InviteCollector {
  std::vector<CalendarInvite> invites;
  std::set<std::string> seen;

  void consider_ics(const std::string& text, const std::string& method) {
    if (text.empty() || !contains_nocase(text, "BEGIN:VEVENT")) return;
    // insert reports false for a repeat, so when the same text comes as both a calendar part and
    // an .ics file, the first one met decides the method.
    if (!seen.insert(ics_fingerprint(text)).second) return;
    invites.push_back(CalendarInvite{text, method.empty() ? "REQUEST" : method,
                                     summary_hint_from_ics(text)});
  }
};

// Gives an empty string for a non-object, a missing key or a non-string value, so the walkers need
// no type checks before reading a field.
std::string json_text(const json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// --- Gmail ------------------------------------------------------------------

std::string gmail_part_method(const json& part) {
  auto headers = part.find("headers");
  if (headers == part.end() || !headers->is_array()) return {};
  for (const auto& h : *headers) {
    if (ascii_lower(json_text(h, "name")) != "content-type") continue;
    std::string method = method_from_content_type(json_text(h, "value"));
    if (!method.empty()) return method;
  }
  return {};
}

void walk_gmail_part(const std::string& message_id, const json& part,
                     const std::function<std::string(const std::string&)>& fetch,
                     InviteCollector& out) {
  if (!part.is_object()) return;
  if (is_calendar_mime(json_text(part, "mimeType"), json_text(part, "filename"))) {
    std::string text;
    const json empty = json::object();
    auto body_it = part.find("body");
    const json& body = body_it != part.end() && body_it->is_object() ? *body_it : empty;
    const std::string data = json_text(body, "data");
    const std::string attachment_id = json_text(body, "attachmentId");
    // Inline data is preferred, and fetch is called just for a part that has an attachment id
    // instead. Gmail writes inline data in the URL-safe alphabet, hence true. Text that cannot be
    // had stays empty, and the part is skipped while its children are still walked.
    if (!data.empty()) {
      if (auto bytes = decode_base64(data, true)) text = to_valid_utf8(*bytes);
    } else if (!attachment_id.empty() && fetch) {
      try {
        text = to_valid_utf8(fetch(attachment_id));
      } catch (const std::exception& e) {
        log_warning("Gmail calendar attachment fetch failed message_id=" + message_id + ": " +
                    e.what());
      } catch (...) {
        log_warning("Gmail calendar attachment fetch failed message_id=" + message_id +
                    ": unknown error");
      }
    }
    if (!text.empty()) out.consider_ics(text, gmail_part_method(part));
  }
  auto parts = part.find("parts");
  if (parts != part.end() && parts->is_array())
    for (const auto& child : *parts) walk_gmail_part(message_id, child, fetch, out);
}

// --- MIME -------------------------------------------------------------------

std::string mime_part_text(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return {};
  // The streams created here are owned and must be unreffed; content and raw belong to the part.
  // Each byte array belongs to its stream, so the bytes are copied out before the unref.
  GMimeStream* decoded = g_mime_stream_mem_new();
  std::string bytes;
  if (g_mime_data_wrapper_write_to_stream(content, decoded) >= 0) {
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(decoded));
    bytes.assign(reinterpret_cast<const char*>(array->data), array->len);
  } else if (GMimeStream* raw = g_mime_data_wrapper_get_stream(content)) {
    // Undecodable transfer encoding: take the payload as it stands.
    GMimeStream* copy = g_mime_stream_mem_new();
    g_mime_stream_reset(raw);
    if (g_mime_stream_write_to_stream(raw, copy) >= 0) {
      GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(copy));
      bytes.assign(reinterpret_cast<const char*>(array->data), array->len);
    }
    g_object_unref(copy);
  }
  g_object_unref(decoded);
  return to_valid_utf8(bytes);
}

// Goes depth-first through forwarded messages and multiparts down to the leaf parts. The depth
// limit bounds the recursion on deeply nested input; a forwarded message uses two levels, one for
// the message part and one for the message inside it.
void walk_mime(GMimeObject* object, InviteCollector& out, int depth) {
  if (!object || depth > 64) return;
  if (GMIME_IS_MESSAGE(object)) {
    walk_mime(g_mime_message_get_mime_part(GMIME_MESSAGE(object)), out, depth + 1);
    return;
  }
  if (GMIME_IS_MESSAGE_PART(object)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    if (inner) walk_mime(GMIME_OBJECT(inner), out, depth + 1);
    return;
  }
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    const int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) walk_mime(g_mime_multipart_get_part(multipart, i), out, depth + 1);
    return;
  }
  if (!GMIME_IS_PART(object)) return;

  std::string mime_type;
  if (GMimeContentType* type = g_mime_object_get_content_type(object)) {
    if (char* t = g_mime_content_type_get_mime_type(type)) {
      mime_type = t;
      g_free(t);
    }
  }
  if (!is_calendar_mime(mime_type, mime_part_filename(object))) return;

  const std::string text = mime_part_text(GMIME_PART(object));
  if (text.empty()) return;
  // A missing parameter comes back as null; the empty string passed on then makes the collector
  // use REQUEST.
  const char* method = g_mime_object_get_content_type_parameter(object, "method");
  out.consider_ics(text, method ? ascii_upper(method) : std::string());
}

}  // namespace

// Either the type or the name is enough: application/octet-stream named "Invite.ICS" passes
// through the suffix test after lower-casing.
bool is_calendar_mime(std::string_view mime_type, std::string_view filename) {
  const std::string type = ascii_lower(trim_view(mime_type));
  if (type.find("calendar") != std::string::npos || type == "application/ics") return true;
  const std::string name = ascii_lower(trim_view(filename));
  return name.size() >= 4 && name.compare(name.size() - 4, 4, ".ics") == 0;
}

std::string ics_fingerprint(std::string_view text) {
  const std::string utf8 = to_valid_utf8(text);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(utf8.data(), utf8.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < 16 && i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

// Tries every position, so the parameter may stand anywhere, and a "method" not followed by = and
// a letter is passed over. For text/calendar; method="request" the opening quote is skipped,
// letters are read up to the closing one, and REQUEST is returned.
std::string method_from_content_type(std::string_view ct) {
  for (std::size_t i = 0; i + 6 <= ct.size(); ++i) {
    if (!starts_with_nocase(ct.substr(i), "method")) continue;
    std::size_t p = i + 6;
    while (p < ct.size() && is_blank(ct[p])) ++p;
    if (p >= ct.size() || ct[p] != '=') continue;
    ++p;
    while (p < ct.size() && is_blank(ct[p])) ++p;
    if (p < ct.size() && ct[p] == '"') ++p;
    std::size_t start = p;
    while (p < ct.size() && ((ct[p] >= 'A' && ct[p] <= 'Z') || (ct[p] >= 'a' && ct[p] <= 'z'))) ++p;
    if (p > start) return ascii_upper(ct.substr(start, p - start));
  }
  return {};
}

std::string summary_hint_from_ics(std::string_view ics) {
  if (ics.empty()) return {};
  std::string unfolded;
  unfolded.reserve(ics.size());
  // Long iCalendar lines are folded as a line break plus a space or tab, which must go before the
  // text is split into lines, or a long summary would be cut. In "Te\r\n am" the step of 2 and the
  // loop's own ++i pass over all three characters, leaving "Team".
  for (std::size_t i = 0; i < ics.size(); ++i) {
    auto folded_after = [&](std::size_t at) {
      return at < ics.size() && (ics[at] == ' ' || ics[at] == '\t');
    };
    if (ics[i] == '\r' && i + 1 < ics.size() && ics[i + 1] == '\n' && folded_after(i + 2)) {
      i += 2;
      continue;
    }
    if (ics[i] == '\n' && folded_after(i + 1)) {
      i += 1;
      continue;
    }
    unfolded.push_back(ics[i]);
  }

  std::string_view rest = unfolded;
  std::string value;
  bool found = false;
  while (!rest.empty() && !found) {
    const std::size_t end = rest.find_first_of("\r\n");
    std::string_view line = rest.substr(0, end);
    if (starts_with_nocase(line, "SUMMARY:")) {
      value = std::string(trim_view(line.substr(8)));
      found = true;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (!found) return {};

  auto replace_all = [](std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
      out.append(s, pos, hit - pos);
      out.append(to);
    }
    out.append(s, pos, std::string::npos);
    s = std::move(out);
  };
  // These are two-character escapes, a backslash and then a letter or comma: Lunch\, room 2\nFloor
  // 3 becomes Lunch, room 2 Floor 3.
  replace_all(value, "\\n", " ");
  replace_all(value, "\\,", ",");
  return utf8_prefix(to_valid_utf8(value), 500);
}

std::vector<CalendarInvite> extract_gmail_calendar_invites(
    const std::string& message_id, const json& payload,
    const std::function<std::string(const std::string&)>& fetch_attachment) {
  InviteCollector out;
  if (!payload.is_object()) return {};
  auto parts = payload.find("parts");
  // With child parts, the payload itself is a container and is not tested; without them the
  // payload is the single part.
  if (parts != payload.end() && parts->is_array() && !parts->empty()) {
    for (const auto& part : *parts) walk_gmail_part(message_id, part, fetch_attachment, out);
  } else {
    walk_gmail_part(message_id, payload, fetch_attachment, out);
  }
  // The move is needed because invites is a member, which a plain return would copy.
  return std::move(out.invites);
}

std::vector<CalendarInvite> extract_graph_calendar_invites(const json& message) {
  InviteCollector out;
  if (!message.is_object()) return {};
  auto attachments = message.find("attachments");
  if (attachments == message.end() || !attachments->is_array()) return {};
  for (const auto& a : *attachments) {
    // Matched by suffix, so "#microsoft.graph.fileAttachment" passes; other attachment kinds are
    // skipped.
    const std::string odata_type = json_text(a, "@odata.type");
    static constexpr std::string_view kFile = "fileAttachment";
    if (odata_type.size() < kFile.size() ||
        odata_type.compare(odata_type.size() - kFile.size(), kFile.size(), kFile) != 0)
      continue;
    const std::string content_type = json_text(a, "contentType");
    if (!is_calendar_mime(content_type, json_text(a, "name"))) continue;
    auto bytes_it = a.find("contentBytes");
    if (bytes_it == a.end() || !bytes_it->is_string() || bytes_it->get_ref<const std::string&>().empty())
      continue;
    // Graph sends contentBytes in the standard alphabet, with + and /, unlike Gmail.
    auto bytes = decode_base64(bytes_it->get_ref<const std::string&>(), false);
    if (!bytes) {
      log_warning("Graph calendar attachment decode failed: contentBytes is not valid Base64");
      continue;
    }
    out.consider_ics(to_valid_utf8(*bytes), method_from_content_type(content_type));
  }
  return std::move(out.invites);
}

std::vector<CalendarInvite> extract_calendar_invites_from_mime(GMimeObject* object) {
  InviteCollector out;
  walk_mime(object, out, 0);
  return std::move(out.invites);
}

}  // namespace postwarden
