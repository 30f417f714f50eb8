/*
 * Packs many message reads into one multipart POST and unpacks the multipart answer. The request
 * numbers its parts by position in the id list, and the answer's Content-ID carries that number
 * back, so parts can arrive in any order. Parsing works on views into the reply text: it finds the
 * delimiter lines, splits each part into its own headers and an embedded HTTP answer, then splits
 * that into status and body. Parts that failed or cannot be read are left out of the result, while
 * a failure of the whole batch throws.
 */
#include "gmail_api_service/batch.h"

#include <openssl/rand.h>

#include <cctype>

#include "gmail_api_service/api_client.h"

namespace postwarden::gmail {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// 18 random bytes become 36 hex digits, so the boundary has 42 characters, within the 70 that
// multipart allows, and is practically certain not to occur in the parts.
std::string random_boundary() {
  unsigned char bytes[18];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw GmailServiceError("No randomness for a batch boundary");
  static const char* hex = "0123456789abcdef";
  std::string out = "batch_";
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Splits at the first blank line (CRLF CRLF, or LF LF): {head, rest}.
std::pair<std::string_view, std::string_view> split_head(std::string_view text) {
  // "A: 1\r\n\r\n{}" gives "A: 1\r\n" and "{}". Without a blank line the whole text is the head
  // and the rest is empty.
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) return {text, {}};
    std::string_view line = text.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return {text.substr(0, pos), text.substr(eol + 1)};
    pos = eol + 1;
  }
  return {text, {}};
}

// The returned views point into the text behind head, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view head) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < head.size()) {
    std::size_t eol = head.find('\n', pos);
    std::string_view line = head.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (eol == std::string_view::npos) break;
    pos = eol + 1;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// "<response-item-12>" gives 12. Text of another form gives -1, and the limit of six digits keeps
// the number well within int.
int item_index(std::string_view content_id) {
  content_id = trim(content_id);
  if (!content_id.empty() && content_id.front() == '<') content_id.remove_prefix(1);
  if (!content_id.empty() && content_id.back() == '>') content_id.remove_suffix(1);
  const std::string_view prefix = "response-item-";
  if (content_id.substr(0, prefix.size()) != prefix) return -1;
  content_id.remove_prefix(prefix.size());
  if (content_id.empty() || content_id.size() > 6) return -1;
  int n = 0;
  for (char c : content_id) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

// The fields value is already percent-encoded (%2C is a comma, %2F a slash), so only the id still
// needs encoding.
std::string metadata_request_path(const std::string& message_id) {
  return "/gmail/v1/users/me/messages/" + url_encode(message_id) +
         "?format=metadata&fields=id%2CthreadId%2ClabelIds%2Csnippet%2Cpayload%2Fheaders"
         "&metadataHeaders=Subject&metadataHeaders=From&metadataHeaders=To&metadataHeaders=Cc"
         "&metadataHeaders=Date";
}

std::string build_batch_body(const std::vector<std::string>& ids, const std::string& boundary) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    out += "--" + boundary + "\r\n";
    out += "Content-Type: application/http\r\n";
    out += "Content-ID: <item-" + std::to_string(i) + ">\r\n\r\n";
    out += "GET " + metadata_request_path(ids[i]) + "\r\n\r\n";
  }
  // The trailing "--" marks the end of the multipart body.
  out += "--" + boundary + "--\r\n";
  return out;
}

std::string boundary_of(std::string_view content_type) {
  // Lowercasing keeps the length, so positions found in the copy are valid in the original, from
  // which the value is read because boundaries are case-sensitive.
  const std::string lowered = lower(content_type);
  std::size_t pos = 0;
  while ((pos = lowered.find("boundary", pos)) != std::string::npos) {
    // Only a parameter name: after ";" or a blank.
    if (pos > 0 && lowered[pos - 1] != ';' && lowered[pos - 1] != ' ' && lowered[pos - 1] != '\t') {
      pos += 8;
      continue;
    }
    std::size_t i = pos + 8;
    while (i < lowered.size() && (lowered[i] == ' ' || lowered[i] == '\t')) ++i;
    if (i >= lowered.size() || lowered[i] != '=') {
      pos = i;
      continue;
    }
    ++i;
    while (i < lowered.size() && (lowered[i] == ' ' || lowered[i] == '\t')) ++i;
    std::string value;
    if (i < content_type.size() && content_type[i] == '"') {
      ++i;
      while (i < content_type.size() && content_type[i] != '"') {
        // A backslash in a quoted value is dropped and the character after it kept, so an escaped
        // quote does not end the value.
        if (content_type[i] == '\\' && i + 1 < content_type.size()) ++i;
        value += content_type[i++];
      }
    } else {
      while (i < content_type.size() && content_type[i] != ';' && !std::isspace(static_cast<unsigned char>(content_type[i])))
        value += content_type[i++];
    }
    return value;
  }
  return {};
}

std::vector<BatchItem> parse_batch_response(std::string_view content_type, std::string_view body) {
  const std::string boundary = boundary_of(content_type);
  if (boundary.empty()) throw GmailServiceError("Batch reply without a multipart boundary");
  const std::string delimiter = "--" + boundary;
  std::vector<BatchItem> items;

  // Delimiters stand at the start of a line.
  std::vector<std::size_t> starts;
  std::size_t pos = 0;
  bool closed = false;
  while ((pos = body.find(delimiter, pos)) != std::string_view::npos) {
    if (pos == 0 || body[pos - 1] == '\n') {
      const std::size_t after = pos + delimiter.size();
      starts.push_back(pos);
      if (body.substr(after, 2) == "--") {
        closed = true;
        break;
      }
    }
    pos += delimiter.size();
  }
  if (starts.empty()) throw GmailServiceError("Batch reply holds no parts");
  // The closing delimiter opens no part but ends the last one: three starts with a close make two
  // parts. In a reply cut off before the close, the last part runs to the end of the body.
  const std::size_t count = closed ? starts.size() - 1 : starts.size();
  for (std::size_t k = 0; k < count; ++k) {
    std::size_t begin = body.find('\n', starts[k]);
    if (begin == std::string_view::npos) break;
    ++begin;
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] : body.size();
    std::string_view part = body.substr(begin, end - begin);

    auto [head, rest] = split_head(part);
    // Starts with index -1 and status 0, which remain when the part has no usable Content-ID or
    // status line.
    BatchItem item;
    for (std::string_view line : lines_of(head)) {
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (lower(trim(line.substr(0, colon))) == "content-id") item.index = item_index(line.substr(colon + 1));
    }
    // The inner answer: status line, headers, blank line, JSON.
    auto [inner_head, inner_body] = split_head(rest);
    auto inner_lines = lines_of(inner_head);
    std::size_t first = 0;
    while (first < inner_lines.size() && trim(inner_lines[first]).empty()) ++first;
    if (first < inner_lines.size()) {
      std::string_view status_line = inner_lines[first];
      auto sp = status_line.find(' ');
      if (status_line.substr(0, 5) == "HTTP/" && sp != std::string_view::npos) {
        // "HTTP/1.1 200 OK" has its first space at position 8, so the three characters from
        // position 9 give 200.
        item.status = std::strtol(std::string(status_line.substr(sp + 1, 3)).c_str(), nullptr, 10);
      }
    }
    item.body = std::string(trim(inner_body));
    items.push_back(std::move(item));
  }
  return items;
}

std::map<std::string, nlohmann::json> fetch_metadata_batch(GmailService& service, const AccountContext& account,
                                                           const std::vector<std::string>& ids) {
  if (ids.size() > kMaxBatchParts) throw GmailServiceError("Batch of more than 100 requests");
  const std::string boundary = random_boundary();
  ApiCall call;
  call.method = "POST";
  call.url = gmail_api_base() + "/batch/gmail/v1";
  call.body = build_batch_body(ids, boundary);
  call.content_type = "multipart/mixed; boundary=" + boundary;
  ApiReply reply = gmail_raw(service, account, call);
  if (!reply.ok()) throw error_of(reply, "POST", "/batch/gmail/v1");
  std::vector<BatchItem> items = parse_batch_response(reply.content_type, reply.body);

  std::map<std::string, nlohmann::json> out;
  for (std::size_t k = 0; k < items.size(); ++k) {
    const BatchItem& item = items[k];
    // A part without a readable number is matched by its place in the reply, so the first part
    // goes to ids[0].
    const std::size_t index = item.index >= 0 ? static_cast<std::size_t>(item.index) : k;
    // The index may come from the server's text, so it is checked before it is used on ids.
    if (index >= ids.size() || item.status < 200 || item.status >= 300) continue;
    nlohmann::json message = nlohmann::json::parse(item.body, nullptr, false);
    if (!message.is_object()) continue;
    // emplace keeps the first answer when two parts map to the same id.
    out.emplace(ids[index], std::move(message));
  }
  return out;
}

}  // namespace postwarden::gmail
