/*
 * Answers Gmail, Calendar and OAuth token requests from memory, so that tests can drive the client
 * code over HTTP. The constructor registers the routes and then starts the server. Handlers and
 * the test-side methods at the end work on the same accounts, tokens and records, so each takes
 * mutex_ first. All routes but /token go through authorize, which turns the bearer token into an
 * account and counts the round trip. A test therefore has to add a token before the client uses
 * it, then add mail or calendars, and can afterwards read back what the client sent.
 */
#include "fake_gmail.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>

namespace postwarden::testing {
namespace {

// What the Calendar API refuses in an event time: a date-time that carries
// neither an offset nor a zone, and a zone that is not an IANA name.
std::optional<std::string> event_time_refusal(const Json& time) {
  // No value means the time is accepted; otherwise the text is the start of an error message,
  // which the import route completes with, for example, "for start time".
  if (!time.is_object()) return "Missing time";
  if (time.contains("date")) return std::nullopt;
  const std::string date_time = time.value("dateTime", "");
  // 19 is the length of 2027-01-05T10:00:00, and a shorter text would make substr below throw.
  // Looking for + or - only in what follows keeps the hyphens of the date from passing as an
  // offset.
  if (date_time.size() < 19) return "Missing time zone definition";
  const std::string tail = date_time.substr(19);
  const bool has_offset = !tail.empty() && (tail.back() == 'Z' || tail.find_first_of("+-") != std::string::npos);
  const std::string zone = time.value("timeZone", "");
  // A zone that is given must be real even when the time has an offset: 10:00:00Z with W. Europe
  // Standard Time is still refused.
  if (!zone.empty()) {
    const std::filesystem::path file = std::filesystem::path("/usr/share/zoneinfo") / zone;
    std::ifstream in(file, std::ios::binary);
    char magic[4] = {};
    // A name counts as IANA if the host's zone database has a compiled file for it, which begins
    // with TZif. Directories such as Europe and text files in the same tree fail, and names with
    // .. or a leading slash are refused because they could lead out of the tree. On a host without
    // that database, every named zone is refused.
    const bool tzif = zone.find("..") == std::string::npos && zone.front() != '/' &&
                      std::filesystem::is_regular_file(file) && in.read(magic, 4) && std::string(magic, 4) == "TZif";
    if (!tzif) return "Invalid time zone definition";
  } else if (!has_offset) {
    return "Missing time zone definition";
  }
  return std::nullopt;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool has(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Takes short scope names and adds the prefix, with or without a slash at the end, since both
// forms occur in the tests. No scope implies another here, so a caller must list each one that
// will do.
bool has_any_scope(const std::vector<std::string>& scopes, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (has(scopes, std::string("https://www.googleapis.com/auth/") + n) ||
        has(scopes, std::string("https://www.googleapis.com/auth/") + n + "/"))
      return true;
  return false;
}

std::string header_of(const Json& payload, const std::string& name) {
  std::string out;
  if (payload.contains("headers"))
    for (const auto& h : payload["headers"])
      if (lower(h.value("name", "")) == lower(name)) out = h.value("value", "");
  return out;
}

}  // namespace

Json google_error(int status, const std::string& message, const std::string& reason) {
  return {{"error",
           {{"code", status},
            {"message", message},
            {"errors", Json::array({{{"message", message}, {"domain", "global"}, {"reason", reason}}})}}}};
}

// Uses the URL-safe alphabet and leaves out the padding. Three bytes give four characters; a rest
// of one byte gives two and a rest of two gives three, so Hello, five bytes, becomes the seven
// characters SGVsbG8.
std::string b64url(const std::string& bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += {a[(v >> 18) & 63], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    if (i + 1 < bytes.size()) out += a[(v >> 6) & 63];
  }
  return out;
}

// Collects six bits per character and puts out a byte whenever eight are there. Seven characters
// carry 42 bits, which gives five bytes; the two bits left over are dropped. Characters outside
// the URL-safe alphabet, such as = and line breaks, are skipped without an error.
std::string b64url_decode(const std::string& text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else continue;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

FakeGmail::FakeGmail() {
  const std::string msgs = "/gmail/v1/users/me/messages";
  // Pages are offsets into the list of matches, worked out anew for each request. With 150 matches
  // and no maxResults, the first answer holds 100 ids and the token page/100, the second the other
  // 50 and no token.
  route("GET", msgs, [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    Account* a = authorize(req, res, nullptr);
    if (!a) return;
    std::vector<std::string> label_ids;
    for (auto [it, end] = req.params.equal_range("labelIds"); it != end; ++it) label_ids.push_back(it->second);
    const std::string q = req.has_param("q") ? req.get_param_value("q") : "";
    for (const auto& f : failing_queries_)
      if (q.find(f) != std::string::npos) return reply_json(res, 500, google_error(500, "Backend Error", "backendError"));
    const bool include = req.get_param_value("includeSpamTrash") == "true";
    const int max = req.has_param("maxResults") ? std::stoi(req.get_param_value("maxResults")) : 100;
    std::size_t offset = 0;
    if (req.has_param("pageToken")) {
      const std::string token = req.get_param_value("pageToken");
      if (token.rfind("page/", 0) != 0) return reply_json(res, 400, google_error(400, "Invalid pageToken", "invalid"));
      offset = std::stoul(token.substr(5));
    }
    std::vector<const Message*> matching;
    for (const auto& m : a->messages)
      if (listed(m, label_ids, q, include)) matching.push_back(&m);
    Json body = {{"resultSizeEstimate", matching.size()}};
    Json list = Json::array();
    for (std::size_t i = offset; i < matching.size() && list.size() < static_cast<std::size_t>(max); ++i)
      list.push_back({{"id", matching[i]->id}});
    // Gmail leaves messages out of an empty listing, so clients have to cope with the missing key.
    if (!list.empty()) body["messages"] = list;
    if (offset + list.size() < matching.size()) body["nextPageToken"] = "page/" + std::to_string(offset + list.size());
    reply_json(res, 200, body);
  });
  route("POST", msgs + "/send", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    Account* a = authorize(req, res, nullptr);
    if (!a) return;
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("raw")) return reply_json(res, 400, google_error(400, "raw missing", "invalidArgument"));
    a->sent.push_back(b64url_decode(body["raw"].get<std::string>()));
    const std::string id = "sent-" + std::to_string(++counter_);
    reply_json(res, 200, {{"id", id}, {"threadId", "thread-" + id}, {"labelIds", {"SENT"}}});
  });
  // Looks only at the attachment id; the message id in the path is not checked, because
  // attachments are stored per account.
  route("GET", msgs + R"(/([^/]+)/attachments/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    Account* a = authorize(req, res, nullptr);
    if (!a) return;
    auto it = a->attachments.find(req.matches[2]);
    if (it == a->attachments.end()) return reply_json(res, 404, google_error(404, "Requested entity was not found.", "notFound"));
    reply_json(res, 200, {{"size", it->second.size()}, {"data", b64url(it->second)}});
  });
  route("POST", msgs + R"(/([^/]+)/modify)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    Account* a = authorize(req, res, nullptr);
    if (!a) return;
    Json body = Json::parse(req.body, nullptr, false);
    // Recorded before the lookup, so modify_bodies also shows changes that end in a 404.
    modify_bodies_.push_back(body);
    Message* m = find(*a, req.matches[1]);
    if (!m) return reply_json(res, 404, google_error(404, "Requested entity was not found.", "notFound"));
    // Removal comes first, so a label named in both lists ends up on the message.
    for (const auto& l : body.value("removeLabelIds", Json::array()))
      m->labels.erase(std::remove(m->labels.begin(), m->labels.end(), l.get<std::string>()), m->labels.end());
    for (const auto& l : body.value("addLabelIds", Json::array()))
      if (!has(m->labels, l.get<std::string>())) m->labels.push_back(l.get<std::string>());
    reply_json(res, 200, {{"id", m->id}, {"threadId", m->thread_id}, {"labelIds", m->labels}});
  });
  route("POST", msgs + R"(/([^/]+)/trash)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> scopes;
    Account* a = authorize(req, res, &scopes);
    if (!a) return;
    if (!has(scopes, kFullMailScope) && !has_any_scope(scopes, {"gmail.modify"}))
      return reply_json(res, 403, google_error(403, "Request had insufficient authentication scopes.", "insufficientPermissions"));
    Message* m = find(*a, req.matches[1]);
    if (!m) return reply_json(res, 404, google_error(404, "Requested entity was not found.", "notFound"));
    // The other labels stay; TRASH alone takes the message out of ordinary listings, as listed
    // decides.
    if (!has(m->labels, "TRASH")) m->labels.push_back("TRASH");
    reply_json(res, 200, {{"id", m->id}, {"threadId", m->thread_id}, {"labelIds", m->labels}});
  });
  route("GET", msgs + R"(/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    Account* a = authorize(req, res, nullptr);
    if (!a) return;
    Message* m = find(*a, req.matches[1]);
    if (!m) return reply_json(res, 404, google_error(404, "Requested entity was not found.", "notFound"));
    std::vector<std::string> headers;
    for (auto [it, end] = req.params.equal_range("metadataHeaders"); it != end; ++it) headers.push_back(it->second);
    reply_json(res, 200, message_resource(*m, req.has_param("format") ? req.get_param_value("format") : "full", headers));
  });
  route("DELETE", msgs + R"(/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> scopes;
    Account* a = authorize(req, res, &scopes);
    if (!a) return;
    if (!has(scopes, kFullMailScope))
      return reply_json(res, 403, google_error(403, "Request had insufficient authentication scopes.", "insufficientPermissions"));
    Message* m = find(*a, req.matches[1]);
    if (!m) return reply_json(res, 404, google_error(404, "Requested entity was not found.", "notFound"));
    // The id is copied because remove_if moves messages within the vector that m points into,
    // which could change m->id in the middle of the comparison.
    const std::string id = m->id;
    a->messages.erase(std::remove_if(a->messages.begin(), a->messages.end(), [&](const Message& x) { return x.id == id; }),
                      a->messages.end());
    res.status = 204;
  });
  route("GET", "/gmail/v1/users/me/labels", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    Account* a = authorize(req, res, nullptr);
    if (a) reply_json(res, 200, {{"labels", a->labels}});
  });
  route("GET", "/gmail/v1/users/me/profile", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    Account* a = authorize(req, res, nullptr);
    if (a) reply_json(res, 200, a->profile);
  });
  // Answers many message reads in one round trip. The body is cut into parts, the GET line of each
  // is taken apart, and the replies go into one multipart body in the same order. Failures are per
  // part: the whole answer is still 200 when a part says 404.
  route("POST", "/batch/gmail/v1", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    Account* a = authorize(req, res, nullptr);
    if (!a) return;
    const std::string type = req.get_header_value("Content-Type");
    const auto b = type.find("boundary=");
    if (type.rfind("multipart/mixed", 0) != 0 || b == std::string::npos)
      return reply_json(res, 400, google_error(400, "Bad batch", "badRequest"));
    // 9 is the length of boundary=. The rest of the header is taken as it is, so the client must
    // send the boundary unquoted and as the last parameter.
    const std::string boundary = "--" + type.substr(b + 9);
    std::vector<std::string> parts;
    std::size_t pos = req.body.find(boundary);
    while (pos != std::string::npos) {
      std::size_t start = pos + boundary.size();
      if (req.body.compare(start, 2, "--") == 0) break;
      std::size_t next = req.body.find(boundary, start);
      parts.push_back(req.body.substr(start, next == std::string::npos ? std::string::npos : next - start));
      pos = next;
    }
    // Recorded before the limit is checked, so batch_sizes shows refused batches too.
    batch_sizes_.push_back(static_cast<int>(parts.size()));
    if (parts.size() > 100) return reply_json(res, 400, google_error(400, "Too many requests in a batch", "badRequest"));
    const std::string out_boundary = "batch_fake_reply_b0undary";
    std::string out;
    for (const auto& part : parts) {
      if (lower(part).find("authorization:") != std::string::npos) batch_inner_auth_ = true;
      std::string content_id;
      auto cid = part.find("Content-ID: <");
      // 13 is the length of "Content-ID: <". The id comes back as response- plus the id that was
      // sent, which is how a client can match replies to requests.
      if (cid != std::string::npos) content_id = part.substr(cid + 13, part.find('>', cid) - cid - 13);
      auto get = part.find("GET ");
      std::string target = part.substr(get + 4, part.find_first_of("\r\n ", get + 4) - get - 4);
      httplib::Params params;
      std::string path = target.substr(0, target.find('?'));
      if (target.find('?') != std::string::npos) httplib::detail::parse_query_text(target.substr(target.find('?') + 1), params);
      // The false leaves a plus sign as it is, so m%201+x gives the id m 1+x. Only in a query does
      // a plus stand for a space.
      const std::string id = httplib::detail::decode_url(path.substr(path.rfind('/') + 1), false);
      std::vector<std::string> headers;
      for (auto [it, end] = params.equal_range("metadataHeaders"); it != end; ++it) headers.push_back(it->second);
      out += "--" + out_boundary + "\r\nContent-Type: application/http\r\nContent-ID: <response-" + content_id + ">\r\n\r\n";
      Message* m = find(*a, id);
      // An id in batch_failures_ fails here only; a single GET for it still succeeds, so the two
      // paths can be told apart.
      if (!m || batch_failures_.count(id)) {
        out += "HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
               google_error(404, "Requested entity was not found.", "notFound").dump() + "\r\n";
      } else {
        out += "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
               message_resource(*m, params.count("format") ? params.find("format")->second : "full", headers).dump() +
               "\r\n";
      }
    }
    out += "--" + out_boundary + "--\r\n";
    res.status = 200;
    res.set_content(out, "multipart/mixed; boundary=\"" + out_boundary + "\"");
  });
  route("GET", "/calendar/v3/users/me/calendarList", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> scopes;
    Account* a = authorize(req, res, &scopes);
    if (!a) return;
    if (!has_any_scope(scopes, {"calendar", "calendar.readonly", "calendar.calendarlist", "calendar.calendarlist.readonly"}))
      return reply_json(res, 403, google_error(403, "Request had insufficient authentication scopes.", "insufficientPermissions"));
    // Two entries a page by default make even a short list need a second request. The token is
    // cal/ plus the offset, and substr(4) cuts the prefix off.
    const std::size_t max = req.has_param("maxResults") ? std::stoul(req.get_param_value("maxResults")) : 2;
    const std::size_t offset = req.has_param("pageToken") ? std::stoul(req.get_param_value("pageToken").substr(4)) : 0;
    Json items = Json::array();
    for (std::size_t i = offset; i < a->calendars.size() && items.size() < max; ++i) items.push_back(a->calendars[i]);
    Json body = {{"kind", "calendar#calendarList"}, {"items", items}};
    if (offset + items.size() < a->calendars.size()) body["nextPageToken"] = "cal/" + std::to_string(offset + items.size());
    reply_json(res, 200, body);
  });
  route("POST", R"(/calendar/v3/calendars/([^/]+)/events/import)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> scopes;
    Account* a = authorize(req, res, &scopes);
    if (!a) return;
    if (!has_any_scope(scopes, {"calendar", "calendar.events"}))
      return reply_json(res, 403, google_error(403, "Request had insufficient authentication scopes.", "insufficientPermissions"));
    Json event = Json::parse(req.body, nullptr, false);
    if (!event.is_object() || !event.contains("iCalUID") || !event.contains("start") || !event.contains("end"))
      return reply_json(res, 400, google_error(400, "Missing iCalUID, start or end", "required"));
    for (const char* which : {"start", "end"}) {
      if (auto refusal = event_time_refusal(event[which]))
        return reply_json(res, 400, google_error(400, *refusal + " for " + which + " time.", "invalid"));
    }
    event["id"] = "evt-" + std::to_string(++counter_);
    event["calendarId"] = std::string(req.matches[1]);
    imported_.push_back(event);
    reply_json(res, 200, event);
  });
  route("POST", "/token", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    if (req.get_param_value("grant_type") != "authorization_code" || !codes_.count(req.get_param_value("code")))
      return reply_json(res, 400, {{"error", "invalid_grant"}, {"error_description", "Bad Request"}});
    // A code works once: its reply is copied and the entry erased, so a second exchange gets
    // invalid_grant. The reply does not register its access token; that takes add_token.
    Json reply = codes_[req.get_param_value("code")];
    codes_.erase(req.get_param_value("code"));
    reply_json(res, 200, reply);
  });
  // Comes after the routes, so no request can arrive before its handler is in place.
  start();
}

// Stops the server while the members still exist, since the handlers hold this and use them.
FakeGmail::~FakeGmail() { stop(); }

// Needs mutex_ to be held by the caller. On an unknown or absent token the 401 is already written
// and the caller just returns. The round trip is counted here, so requests refused later with 403
// or 404 count too, while a 401 does not. The returned pointer leads into accounts_ and is meant
// for use under the same lock.
FakeGmail::Account* FakeGmail::authorize(const httplib::Request& req, httplib::Response& res,
                                         std::vector<std::string>* scopes) {
  auto bearer = bearer_of(req);
  auto it = bearer ? tokens_.find(*bearer) : tokens_.end();
  if (it == tokens_.end()) {
    reply_json(res, 401, google_error(401, "Request had invalid authentication credentials.", "authError"));
    return nullptr;
  }
  if (scopes) *scopes = it->second.scopes;
  Account& a = accounts_[it->second.email];
  ++a.round_trips;
  return &a;
}

// The metadata format gives only the headers asked for, in the message's order, without body or
// sizeEstimate; with no metadataHeaders the list is empty. Any other format is answered in full.
Json FakeGmail::message_resource(const Message& m, const std::string& format,
                                 const std::vector<std::string>& headers) const {
  Json out = {{"id", m.id}, {"threadId", m.thread_id}, {"labelIds", m.labels}, {"snippet", m.snippet}};
  if (format == "metadata") {
    Json kept = Json::array();
    for (const auto& h : m.payload.value("headers", Json::array())) {
      const std::string name = lower(h.value("name", ""));
      for (const auto& wanted : headers)
        if (lower(wanted) == name) kept.push_back(h);
    }
    out["payload"] = {{"mimeType", m.payload.value("mimeType", "text/plain")}, {"headers", kept}};
    return out;
  }
  out["payload"] = m.payload;
  out["sizeEstimate"] = m.size_estimate;
  return out;
}

// The pointer leads into the vector, so it holds only until messages are added or erased.
FakeGmail::Message* FakeGmail::find(Account& a, const std::string& id) {
  for (auto& m : a.messages)
    if (m.id == id) return &m;
  return nullptr;
}

// A message must carry every label and meet every word of q. The query "in:trash report", for
// example, needs the TRASH label and report somewhere in subject or snippet.
bool FakeGmail::listed(const Message& m, const std::vector<std::string>& label_ids, const std::string& q,
                       bool include_spam_trash) const {
  for (const auto& l : label_ids)
    if (!has(m.labels, l)) return false;
  const bool spam = has(m.labels, "SPAM"), trash = has(m.labels, "TRASH");
  // Comes before q is read, so in:spam and in:trash find nothing unless the request also sets
  // includeSpamTrash.
  if (!include_spam_trash && (spam || trash)) return false;
  std::size_t pos = 0;
  while (pos < q.size()) {
    std::size_t end = q.find(' ', pos);
    if (end == std::string::npos) end = q.size();
    const std::string word = lower(q.substr(pos, end - pos));
    pos = end + 1;
    if (word.empty()) continue;
    if (word == "in:spam") {
      if (!spam) return false;
    } else if (word == "in:trash") {
      if (!trash) return false;
    } else if (word == "in:archive") {
      if (has(m.labels, "INBOX") || spam || trash) return false;
    } else {
      // Operators other than the three above are not understood: from:ann is searched for as plain
      // text.
      const std::string text = lower(header_of(m.payload, "Subject") + " " + m.snippet);
      if (text.find(word) == std::string::npos) return false;
    }
  }
  return true;
}

void FakeGmail::add_token(const std::string& token, const std::string& email, std::vector<std::string> scopes) {
  std::lock_guard lock(mutex_);
  tokens_[token] = {email, std::move(scopes)};
  // Creates the account if needed, and leaves an existing one with its mail.
  accounts_[email];
}

void FakeGmail::add_message(const std::string& email, Message message) {
  std::lock_guard lock(mutex_);
  if (message.thread_id.empty()) message.thread_id = "t-" + message.id;
  accounts_[email].messages.push_back(std::move(message));
}

FakeGmail::Message& FakeGmail::add_simple(const std::string& email, const std::string& id,
                                          std::vector<std::string> labels, const std::string& subject) {
  Message m;
  m.id = id;
  m.labels = std::move(labels);
  m.snippet = "snippet of " + id;
  m.payload = {{"mimeType", "text/plain"},
               {"headers",
                {{{"name", "Subject"}, {"value", subject}},
                 {{"name", "From"}, {"value", "Ann <ann@example.com>"}},
                 {{"name", "To"}, {"value", email}},
                 {{"name", "Date"}, {"value", "Tue, 15 Dec 2026 10:00:00 +0000"}}}},
               {"body", {{"size", 5}, {"data", b64url("Hello")}}}};
  // add_message takes mutex_ itself, so the lock below must come after it; the other way round one
  // thread would lock it twice.
  add_message(email, m);
  std::lock_guard lock(mutex_);
  // The reference is into the account's vector: the next message added to the account may move it,
  // so use it before then.
  return accounts_[email].messages.back();
}

void FakeGmail::add_attachment(const std::string& email, const std::string& id, const std::string& data) {
  std::lock_guard lock(mutex_);
  accounts_[email].attachments[id] = data;
}
void FakeGmail::set_labels(const std::string& email, Json labels) {
  std::lock_guard lock(mutex_);
  accounts_[email].labels = std::move(labels);
}
void FakeGmail::set_profile(const std::string& email, Json profile) {
  std::lock_guard lock(mutex_);
  accounts_[email].profile = std::move(profile);
}
void FakeGmail::add_calendar(const std::string& email, Json entry) {
  std::lock_guard lock(mutex_);
  accounts_[email].calendars.push_back(std::move(entry));
}
void FakeGmail::add_code(const std::string& code, Json reply) {
  std::lock_guard lock(mutex_);
  codes_[code] = std::move(reply);
}
void FakeGmail::fail_in_batch(const std::string& id) {
  std::lock_guard lock(mutex_);
  batch_failures_.insert(id);
}
void FakeGmail::fail_query(const std::string& text) {
  std::lock_guard lock(mutex_);
  failing_queries_.push_back(text);
}
int FakeGmail::account_round_trips(const std::string& email) const {
  std::lock_guard lock(mutex_);
  auto it = accounts_.find(email);
  return it == accounts_.end() ? 0 : it->second.round_trips;
}
std::vector<std::string> FakeGmail::sent_raw(const std::string& email) const {
  std::lock_guard lock(mutex_);
  auto it = accounts_.find(email);
  return it == accounts_.end() ? std::vector<std::string>{} : it->second.sent;
}
std::vector<Json> FakeGmail::modify_bodies() const {
  std::lock_guard lock(mutex_);
  return modify_bodies_;
}
std::vector<Json> FakeGmail::imported_events() const {
  std::lock_guard lock(mutex_);
  return imported_;
}
std::vector<int> FakeGmail::batch_sizes() const {
  std::lock_guard lock(mutex_);
  return batch_sizes_;
}
bool FakeGmail::batch_parts_had_authorization() const {
  std::lock_guard lock(mutex_);
  return batch_inner_auth_;
}
// Returns a copy, so a test can go through it while requests change the mailbox.
std::vector<FakeGmail::Message> FakeGmail::messages_of(const std::string& email) const {
  std::lock_guard lock(mutex_);
  auto it = accounts_.find(email);
  return it == accounts_.end() ? std::vector<Message>{} : it->second.messages;
}

}  // namespace postwarden::testing
