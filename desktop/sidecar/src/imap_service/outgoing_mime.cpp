/*
 * Builds the text of an outgoing message with GMime. build_outgoing_mime flattens line breaks in
 * the header fields, sets the headers, puts the body and then the attachments into a
 * multipart/mixed, and writes the finished tree out as a string. GMime objects are reference
 * counted: a container takes its own reference to what is added, so the local one is dropped
 * straight afterwards, and releasing the message at the end frees the whole tree.
 */
#include "imap_service/outgoing_mime.h"

#include <gmime/gmime.h>

#include <algorithm>

#include "mail_records.h"

namespace postwarden {

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Checks for a MIME token: visible ASCII without the separator characters, and at least one
// character long. "x-foo" passes, while "a b" and "a/b" do not.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

// Addresses keep their display names; names outside US-ASCII are written
// as UTF-8 encoded words (GMime would otherwise pick ISO-8859-1 where it fits).
void set_address_header(GMimeMessage* msg, GMimeAddressType type, const char* name, const std::string& text) {
  if (text.empty()) return;
  InternetAddressList* parsed = internet_address_list_parse(nullptr, text.c_str());
  // Text in which GMime finds no address is written as a plain header value instead of being
  // dropped.
  if (!parsed || internet_address_list_length(parsed) == 0) {
    if (parsed) g_object_unref(parsed);
    g_mime_object_set_header(GMIME_OBJECT(msg), name, text.c_str(), "utf-8");
    return;
  }
  const int count = internet_address_list_length(parsed);
  for (int i = 0; i < count; ++i) internet_address_set_charset(internet_address_list_get_address(parsed, i), "utf-8");
  // Appending makes the message's own list hold the addresses too, so the parsed list can be
  // released.
  internet_address_list_append(g_mime_message_get_addresses(msg, type), parsed);
  g_object_unref(parsed);
}

GMimeDataWrapper* wrap_bytes(const std::string& bytes) {
  // The stream copies the bytes, so the caller's string need not outlive the wrapper. The default
  // encoding below marks them as not yet encoded.
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
  GMimeDataWrapper* wrapper = g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
  g_object_unref(stream);
  return wrapper;
}

}  // namespace

std::string collapse_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Remembers that the current run already has its blank, so "a\r\n\r\nb" becomes "a b" and not "a
  // b".
  bool in_run = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      if (!in_run) out += ' ';
      in_run = true;
      continue;
    }
    in_run = false;
    out += c;
  }
  return out;
}

std::string build_outgoing_mime(const OutgoingMessage& message) {
  ensure_gmime_initialized();
  GMimeMessage* msg = g_mime_message_new(FALSE);
  // Another view of msg, not a second reference, so only msg is released at the end.
  GMimeObject* top = GMIME_OBJECT(msg);
  const std::string from = collapse_line_breaks(message.from);
  const std::string to = collapse_line_breaks(message.to);
  const std::string cc = collapse_line_breaks(message.cc);
  const std::string subject = collapse_line_breaks(message.subject);

  // The list takes a reference of its own; ours is dropped.
  InternetAddress* sender = internet_address_mailbox_new(nullptr, from.c_str());
  internet_address_list_add(g_mime_message_get_from(msg), sender);
  g_object_unref(sender);
  set_address_header(msg, GMIME_ADDRESS_TYPE_TO, "To", to);
  set_address_header(msg, GMIME_ADDRESS_TYPE_CC, "Cc", cc);
  // GMime would pick ISO-8859-1 for text that fits it; the encoded words are UTF-8.
  g_mime_message_set_subject(msg, subject.c_str(), "utf-8");
  GDateTime* date = g_date_time_new_now_local();
  g_mime_message_set_date(msg, date);
  g_date_time_unref(date);

  GMimeMultipart* mixed = g_mime_multipart_new_with_subtype("mixed");

  GMimeTextPart* body = g_mime_text_part_new_with_subtype(message.is_html ? "html" : "plain");
  const std::string text = to_valid_utf8(message.body);
  GMimeDataWrapper* body_content = wrap_bytes(text);
  g_mime_part_set_content(GMIME_PART(body), body_content);
  g_object_unref(body_content);
  g_mime_text_part_set_charset(body, "utf-8");
  // The best-encoding call scans the part's content, so the content must be set before this point.
  // ASCII text gets whatever keeps it within 7-bit limits; other text is always base64.
  g_mime_part_set_content_encoding(GMIME_PART(body),
                                   is_ascii(text) ? g_mime_part_get_best_content_encoding(
                                                        GMIME_PART(body), GMIME_ENCODING_CONSTRAINT_7BIT)
                                                  : GMIME_CONTENT_ENCODING_BASE64);
  g_mime_multipart_add(mixed, GMIME_OBJECT(body));
  g_object_unref(body);

  for (const models::OutgoingAttachment& a : message.attachments) {
    // These defaults stand unless the given type is well formed.
    std::string type = "application", subtype = "octet-stream";
    const std::size_t slash = a.mime_type.find('/');
    if (slash != std::string::npos) {
      std::string t = a.mime_type.substr(0, slash);
      std::string s = a.mime_type.substr(slash + 1);
      // Parameters are cut off: "text/plain; charset=x" yields "text" and "plain".
      if (std::size_t semi = s.find(';'); semi != std::string::npos) s.erase(semi);
      while (!s.empty() && s.back() == ' ') s.pop_back();
      // Both halves must be tokens or neither is used, so a bad subtype never ends up under the
      // given main type.
      if (is_token(t) && is_token(s)) {
        type = t;
        subtype = s;
      }
    }
    GMimePart* part = g_mime_part_new_with_type(type.c_str(), subtype.c_str());
    GMimeDataWrapper* content = wrap_bytes(a.data);
    g_mime_part_set_content(part, content);
    g_object_unref(content);
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    GMimeContentDisposition* disposition = g_mime_content_disposition_new();
    g_mime_content_disposition_set_disposition(disposition, "attachment");
    // The name is made valid UTF-8 before its line breaks are collapsed, since it becomes a header
    // parameter. An empty one gets a fixed name.
    const std::string name = a.filename.empty() ? "attachment" : collapse_line_breaks(to_valid_utf8(a.filename));
    g_mime_content_disposition_set_parameter(disposition, "filename", name.c_str());
    // The charset belongs to the parameter, which exists only once the file name is set, so it is
    // looked up again here.
    if (GMimeParam* param =
            g_mime_param_list_get_parameter(g_mime_content_disposition_get_parameters(disposition), "filename"))
      g_mime_param_set_charset(param, "UTF-8");
    g_mime_object_set_content_disposition(GMIME_OBJECT(part), disposition);
    g_object_unref(disposition);
    g_mime_multipart_add(mixed, GMIME_OBJECT(part));
    g_object_unref(part);
  }

  g_mime_message_set_mime_part(msg, GMIME_OBJECT(mixed));
  g_object_unref(mixed);

  GMimeFormatOptions* options = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  // The caller owns the returned text. It is copied into a std::string and then freed with g_free.
  char* written = g_mime_object_to_string(top, options);
  std::string out = written ? written : "";
  g_free(written);
  g_mime_format_options_free(options);
  g_object_unref(msg);
  return out;
}

}  // namespace postwarden
