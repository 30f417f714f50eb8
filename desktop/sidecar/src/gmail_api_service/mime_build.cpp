/*
 * Writes an outgoing message as MIME text with GMime and encodes bytes as Base64url.
 * build_mime_message sets the headers, adds the body and then the attachments to one
 * multipart/mixed container, and prints the tree with CRLF line ends. All header text taken from
 * the message, including attachment names, passes through header_safe before GMime sees it. GMime
 * objects are held in GPtr, which drops only the reference held here; containers keep references
 * of their own.
 */
#include "gmail_api_service/mime_build.h"

#include <gmime/gmime.h>

#include <memory>

#include "gmail_api_service/sessions.h"
#include "mail_records.h"

namespace postwarden::gmail {
namespace {

// Releases one GObject reference rather than freeing the object, so a part added to a container
// lives on after its GPtr is gone.
template <class T>
struct GUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

bool is_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

// Content wrapped as the part's raw (not yet encoded) content.
void set_content(GMimePart* part, const std::string& bytes) {
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  // DEFAULT tells GMime that the stream is not encoded yet. The Base64 encoding set on the part
  // below is then applied when the message is written; naming Base64 here would make GMime take
  // the raw bytes as already encoded.
  GPtr<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part, wrapper.get());
  g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
}

// Puts a backslash before quotes and backslashes, so a name such as a"b cannot close the quoted
// string early.
std::string quoted_param(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Bytes outside the listed set become %XX with the high half first: é is C3 A9 in UTF-8 and gives
// UTF-8''%C3%A9, and a blank gives %20. The percent sign and the apostrophe are escaped too, as
// both have a meaning in this syntax.
std::string rfc2231_encoded(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "UTF-8''";
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '!' || c == '#' || c == '$' || c == '&' || c == '+' || c == '-' || c == '.' ||
        c == '^' || c == '_' || c == '`' || c == '|' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string header_safe(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return out;
}

std::string build_mime_message(const OutgoingMessage& message) {
  ensure_gmime_initialized();
  GPtr<GMimeMessage> mime(g_mime_message_new(FALSE));
  GMimeObject* root = GMIME_OBJECT(mime.get());
  // `root` is borrowed from `mime`, so no header may be set after that is released. A charset is
  // named only for non-ASCII values.
  auto set_header = [&](const char* name, const std::string& value) {
    const std::string safe = header_safe(value);
    g_mime_object_set_header(root, name, safe.c_str(), is_ascii(safe) ? nullptr : "utf-8");
  };
  set_header("to", message.to);
  set_header("subject", message.subject);
  if (!message.cc.empty()) set_header("cc", message.cc);
  if (!message.bcc.empty()) set_header("bcc", message.bcc);

  GPtr<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));

  // The body from its UTF-8 bytes: the text-part helper would pick Latin-1
  // for some texts and re-encode them.
  GPtr<GMimeTextPart> body(g_mime_text_part_new_with_subtype(message.is_html ? "html" : "plain"));
  // Declared from the actual bytes, so the label agrees with what set_content stores unchanged.
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(body.get()), "charset",
                                           is_ascii(message.body) ? "us-ascii" : "utf-8");
  set_content(GMIME_PART(body.get()), message.body);
  g_mime_multipart_add(mixed.get(), GMIME_OBJECT(body.get()));

  for (const auto& attachment : message.attachments) {
    // Splits at the first slash: image/png gives image and png. A type without a slash becomes
    // application/octet-stream, and an empty half is filled from the same default.
    std::string type = attachment.mime_type;
    const auto slash = type.find('/');
    std::string main = slash == std::string::npos ? "application" : type.substr(0, slash);
    std::string sub = slash == std::string::npos ? "octet-stream" : type.substr(slash + 1);
    if (main.empty()) main = "application";
    if (sub.empty()) sub = "octet-stream";
    GPtr<GMimePart> part(g_mime_part_new_with_type(main.c_str(), sub.c_str()));
    set_content(part.get(), attachment.data);
    // Disposition written by us: ASCII names quoted, others as RFC 2231 UTF-8.
    const std::string name = header_safe(attachment.filename.empty() ? "attachment" : attachment.filename);
    const std::string disposition =
        "attachment; " + (is_ascii(name) ? std::string("filename=") + quoted_param(name) : std::string("filename*=") + rfc2231_encoded(name));
    g_mime_object_set_header(GMIME_OBJECT(part.get()), "Content-Disposition", disposition.c_str(), nullptr);
    g_mime_multipart_add(mixed.get(), GMIME_OBJECT(part.get()));
  }
  g_mime_message_set_mime_part(mime.get(), GMIME_OBJECT(mixed.get()));

  GMimeFormatOptions* options = g_mime_format_options_clone(g_mime_format_options_get_default());
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  char* text = g_mime_object_to_string(root, options);
  g_mime_format_options_free(options);
  if (!text) throw GmailServiceError("Could not write the message");
  // Reading up to the first NUL loses no content, because body and attachments are Base64 at this
  // point. The buffer belongs to GLib and must go back through g_free.
  std::string out(text);
  g_free(text);
  return out;
}

std::string base64url_with_padding(std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Four characters for every started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One or two bytes are left over. A lone "M" (0x4D) gives the indices 19 and 16 and so "TQ==",
  // while "Ma" gives "TWE=". The output length is always a multiple of four.
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace postwarden::gmail
