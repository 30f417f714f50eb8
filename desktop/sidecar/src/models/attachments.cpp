/*
 * Turns the uploads of a compose request into raw bytes with a normalised MIME type.
 * decode_outgoing_attachments runs each upload through decode_base64_lenient, which reports
 * failure by its return value, and turns the first failure into an AttachmentDataError. The lookup
 * table is built once and then only read, so calls share no changing state.
 */
#include "models/attachments.h"

#include <array>
#include <cctype>

namespace postwarden::models {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 marks a byte outside the alphabet; with 256 entries, every unsigned char is a valid index.
const std::array<int, 256>& decode_table() {
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
      t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
    return t;
  }();
  return table;
}

std::string strip(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

// Lower-cases the type and cuts its parameters: " Text/HTML; charset=x" becomes "text/html".
// Without a slash, or with nothing before the semicolon, the generic binary type is used.
std::string outgoing_mime_type(const std::string& given) {
  std::string type = strip(given);
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (type.find('/') == std::string::npos) return "application/octet-stream";
  type = strip(type.substr(0, type.find(';')));
  return type.empty() ? "application/octet-stream" : type;
}

}  // namespace

std::optional<std::string> decode_base64_lenient(const std::string& text, std::string* reason) {
  const auto& table = decode_table();
  std::string data;   // alphabet characters only
  std::size_t pads = 0;
  bool data_after_pad = false;
  for (unsigned char c : text) {
    if (c == '=') {
      ++pads;
    } else if (table[c] >= 0) {
      if (pads > 0) data_after_pad = true;
      data.push_back(static_cast<char>(c));
    }
  }
  auto fail = [&](std::string why) -> std::optional<std::string> {
    if (reason) *reason = std::move(why);
    return std::nullopt;
  };
  // One leftover character holds 6 bits, too few for a byte: 5 characters give 3 bytes and 6 spare
  // bits.
  if (data.size() % 4 == 1) {
    return fail("Invalid base64-encoded string: number of data characters (" +
                std::to_string(data.size()) + ") cannot be 1 more than a multiple of 4");
  }
  if (data_after_pad) return fail("Excess data after padding");
  // The outer % 4 turns 4 into 0 for complete groups; 3 characters need 1 pad, 2 need 2.
  const std::size_t needed = (4 - data.size() % 4) % 4;
  if (pads != needed) return fail("Incorrect padding");

  std::string out;
  out.reserve(data.size() / 4 * 3 + 2);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : data) {
    // For "TWE=", 19 and 22 make 12 bits, so 1238 >> 4 = 77 ('M') with 4 bits kept; 4 then makes
    // 10 bits and yields 97 ('a').
    buffer = (buffer << 6) | static_cast<std::uint32_t>(table[c]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

std::optional<std::vector<OutgoingAttachment>> decode_outgoing_attachments(
    const std::optional<std::vector<EmailAttachmentUpload>>& attachments) {
  if (!attachments || attachments->empty()) return std::nullopt;
  std::vector<OutgoingAttachment> out;
  out.reserve(attachments->size());
  for (const auto& upload : *attachments) {
    std::string reason;
    auto bytes = decode_base64_lenient(upload.data, &reason);
    if (!bytes) {
      throw AttachmentDataError("Invalid attachment data for '" + upload.filename + "': " + reason);
    }
    out.push_back(OutgoingAttachment{upload.filename.empty() ? "attachment" : upload.filename,
                                     outgoing_mime_type(upload.mime_type), std::move(*bytes)});
  }
  return out;
}

}  // namespace postwarden::models
