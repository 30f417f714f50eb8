/*
 * Imitates the Microsoft Graph mail and calendar calls over in-memory mailboxes, each found by the
 * bearer token of the request. Tests create a mailbox, add messages to it, and later read back
 * what was sent, changed or requested. Every route goes through on(), which records the request
 * target before its handler runs. Handlers lock mutex_ and resolve the mailbox first, so an
 * unknown token gets 401 before anything else is looked at. Messages and events are kept as plain
 * JSON, and one counter supplies the generated ids.
 */
#include "fakes/graph_fake.h"
#include "text_util.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

namespace postwarden::testing {
namespace {

Json graph_error(const std::string& code, const std::string& message) {
  return {{"error", {{"code", code}, {"message", message}}}};
}

std::string lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for negative char values, which
  // bytes outside ASCII can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string param(const httplib::Request& req, const std::string& name) {
  return req.has_param(name.c_str()) ? req.get_param_value(name.c_str()) : std::string();
}

std::string encode(const std::string& text) { return postwarden::text::percent_encode(text); }

// Expects the standard alphabet with padding and gives an empty string for undecodable input.
// "aGk=" decodes to 3 bytes, and dropping 1 for the pad leaves "hi".
std::string decode_base64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t pad = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Splits on the literal " and " without regard to quotes. In "isRead eq false and x" the separator
// is at 15, so the next clause starts at 20. An empty filter would give one empty clause, which is
// why the caller skips it.
std::vector<std::string> split_and(const std::string& filter) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    const auto at = filter.find(" and ", pos);
    out.push_back(filter.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
    if (at == std::string::npos) break;
    pos = at + 5;
  }
  return out;
}

// A Graph message clause the fake understands; nothing for others.
std::optional<std::function<bool(const Json&)>> clause(const std::string& text) {
  if (text.rfind("receivedDateTime ge ", 0) == 0) {
    const std::string since = text.substr(20);
    // Compares as text, which matches time order only while both sides use the same ISO 8601 form.
    // A message without the field compares as empty and fails.
    return [since](const Json& m) { return m.value("receivedDateTime", "") >= since; };
  }
  if (text == "flag/flagStatus eq 'flagged'")
    return [](const Json& m) { return lower(m.value("/flag/flagStatus"_json_pointer, std::string())) == "flagged"; };
  // A message with no isRead field counts as read.
  if (text == "isRead eq false") return [](const Json& m) { return !m.value("isRead", true); };
  return std::nullopt;
}

// Requires both keys and refuses others, but does not look at their values. An absent start or end
// reaches this as null and fails the object test.
bool valid_time_zone_value(const Json& value) {
  if (!value.is_object()) return false;
  for (const auto& [key, _] : value.items())
    if (key != "dateTime" && key != "timeZone") return false;
  return value.contains("dateTime") && value.contains("timeZone");
}

}  // namespace

GraphFake::GraphFake() {
  on("GET", "/v1.0/me", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    Mailbox* box = mailbox_locked(req, res);
    if (!box) return;
    reply_json(res, 200, {{"mail", box->email}, {"userPrincipalName", box->email}, {"displayName", "Owner"}});
  });
  on("GET", "/v1.0/me/mailFolders", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    if (!mailbox_locked(req, res)) return;
    Json value = Json::array();
    // The id keeps the space of the name, so "Sent Items" becomes "folder-sent items".
    for (const char* name : {"Inbox", "Sent Items", "Drafts", "Junk Email", "Archive", "Deleted Items"})
      value.push_back({{"id", "folder-" + lower(name)}, {"displayName", name}});
    reply_json(res, 200, {{"value", value}});
  });
  // list() takes mutex_ itself, so these two handlers must not lock it. An empty folder means the
  // whole mailbox.
  on("GET", "/v1.0/me/messages", [this](const httplib::Request& req, httplib::Response& res) { list(req, res, ""); });
  on("GET", R"(/v1.0/me/mailFolders/([^/]+)/messages)",
     [this](const httplib::Request& req, httplib::Response& res) { list(req, res, req.matches[1]); });
  // Must be registered before the plain GET on a message: the server takes the first pattern that
  // matches, and (.+) there would also swallow "/attachments/.../$value". The groups accept
  // slashes because an id may contain them once the path is decoded.
  on("GET", R"(/v1.0/me/messages/(.+)/attachments/(.+)/\$value)",
     [this](const httplib::Request& req, httplib::Response& res) {
       std::lock_guard lock(mutex_);
       Mailbox* box = mailbox_locked(req, res);
       if (!box) return;
       for (const Json& m : box->messages) {
         if (m.value("id", "") != req.matches[1]) continue;
         for (const Json& a : m.value("attachments", Json::array()))
           if (a.value("id", "") == req.matches[2]) {
             res.status = 200;
             res.set_content(decode_base64(a.value("contentBytes", "")), a.value("contentType", "application/octet-stream"));
             return;
           }
       }
       reply_json(res, 404, graph_error("ErrorItemNotFound", "The specified object was not found in the store."));
     });
  on("POST", R"(/v1.0/me/messages/(.+)/move)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    Mailbox* box = mailbox_locked(req, res);
    if (!box) return;
    const Json body = Json::parse(req.body, nullptr, false);
    for (Json& m : box->messages)
      if (m.value("id", "") == req.matches[1]) {
        m["parentFolderId"] = body.value("destinationId", "");
        // A move gives the message a new id, so the old one answers 404 from then on. Moving msg-1
        // when the counter stands at 1 makes it msg-1-moved2.
        m["id"] = m.value("id", "") + "-moved" + std::to_string(++counter_);
        Json copy = m;
        // Only the answer loses its attachments; the stored message keeps them.
        copy.erase("attachments");
        reply_json(res, 201, copy);
        return;
      }
    reply_json(res, 404, graph_error("ErrorItemNotFound", "The specified object was not found in the store."));
  });
  on("GET", R"(/v1.0/me/messages/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    Mailbox* box = mailbox_locked(req, res);
    if (!box) return;
    for (const Json& m : box->messages)
      if (m.value("id", "") == req.matches[1]) {
        Json copy = m;
        // Attachments appear only when $expand is exactly "attachments".
        if (param(req, "$expand") != "attachments") copy.erase("attachments");
        reply_json(res, 200, copy);
        return;
      }
    reply_json(res, 404, graph_error("ErrorItemNotFound", "The specified object was not found in the store."));
  });
  on("PATCH", R"(/v1.0/me/messages/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    Mailbox* box = mailbox_locked(req, res);
    if (!box) return;
    const Json body = Json::parse(req.body, nullptr, false);
    for (Json& m : box->messages)
      if (m.value("id", "") == req.matches[1]) {
        // A merge patch updates nested objects field by field, replaces other values and removes
        // fields sent as null. Patching flag.flagStatus therefore leaves the rest of flag alone.
        m.merge_patch(body);
        reply_json(res, 200, m);
        return;
      }
    reply_json(res, 404, graph_error("ErrorItemNotFound", "The specified object was not found in the store."));
  });
  on("DELETE", R"(/v1.0/me/messages/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    Mailbox* box = mailbox_locked(req, res);
    if (!box) return;
    auto it = std::find_if(box->messages.begin(), box->messages.end(),
                           [&](const Json& m) { return m.value("id", "") == req.matches[1]; });
    if (it == box->messages.end()) {
      reply_json(res, 404, graph_error("ErrorItemNotFound", "The specified object was not found in the store."));
      return;
    }
    // The message is gone for good and does not turn up in Deleted Items.
    box->messages.erase(it);
    res.status = 204;
  });
  on("POST", "/v1.0/me/sendMail", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    Mailbox* box = mailbox_locked(req, res);
    if (!box) return;
    // Any nonzero status set by refuse_sends is answered as is, after the token check and before
    // the body is parsed, so nothing is recorded.
    if (refuse_status_) {
      res.status = refuse_status_;
      res.set_content(refuse_body_, "application/json");
      return;
    }
    const Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("message")) {
      reply_json(res, 400, graph_error("ErrorInvalidRequest", "Empty message"));
      return;
    }
    // Keeps the whole request body, not just its message part, and adds nothing to the listed
    // messages.
    box->sent.push_back(body);
    res.status = 202;
  });
  on("POST", "/v1.0/me/messages", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    Mailbox* box = mailbox_locked(req, res);
    if (!box) return;
    if (refuse_status_) {
      res.status = refuse_status_;
      res.set_content(refuse_body_, "application/json");
      return;
    }
    Json draft = Json::parse(req.body, nullptr, false);
    // One number serves both ids, so draft-3 belongs to conv-draft-3. The fields assigned below
    // override those in the request, and the draft is then found by listing the folder "drafts".
    const int n = ++counter_;
    draft["id"] = "draft-" + std::to_string(n);
    draft["conversationId"] = "conv-draft-" + std::to_string(n);
    draft["parentFolderId"] = "drafts";
    draft["isDraft"] = true;
    box->messages.push_back(draft);
    reply_json(res, 201, draft);
  });
  on("GET", "/v1.0/me/calendars", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    if (!mailbox_locked(req, res)) return;
    // The second calendar has no name, and its id holds a slash, a plus and an equals sign, so a
    // client must cope with a missing name and encode the id in paths.
    reply_json(res, 200, {{"value", Json::array({{{"id", "cal-1"}, {"name", "Calendar"}}, {{"id", "AAMk/cal+2="}}})}});
  });
  on("POST", R"(/v1.0/me/calendars/(.+)/events)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    Mailbox* box = mailbox_locked(req, res);
    if (!box) return;
    Json event = Json::parse(req.body, nullptr, false);
    if (!event.is_object() || !valid_time_zone_value(event.value("start", Json())) ||
        !valid_time_zone_value(event.value("end", Json()))) {
      reply_json(res, 400, graph_error("UnableToDeserializePostBody", "were unable to deserialize "));
      return;
    }
    event["id"] = "event-" + std::to_string(++counter_);
    // Stores the id from the path without checking it against the calendars listed above.
    event["calendarId"] = std::string(req.matches[1]);
    box->events.push_back(event);
    reply_json(res, 201, event);
  });
  // Serving starts only after all the routes are in place.
  start();
}

// Ends serving while the mailboxes and mutex_ are still alive, as handlers may be using them.
GraphFake::~GraphFake() { stop(); }

// The target keeps the query string as the client sent it, so tests can check its encoding. A
// fault that answers in place of the handler skips this, leaving the request in the base class log
// but not here. The lock is dropped before the handler runs because handlers take it themselves.
void GraphFake::on(const std::string& method, const std::string& path, Handler handler) {
  route(method, path, [this, handler](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex_);
      targets_.push_back(req.method + " " + req.target);
    }
    handler(req, res);
  });
}

// The caller must hold mutex_ and keep it for as long as it uses the returned pointer. On null the
// 401 answer is already written, so the caller just returns.
GraphFake::Mailbox* GraphFake::mailbox_locked(const httplib::Request& req, httplib::Response& res) {
  auto token = bearer_of(req);
  auto it = token ? boxes_.find(*token) : boxes_.end();
  if (it == boxes_.end()) {
    reply_json(res, 401, graph_error("InvalidAuthenticationToken", "Access token is empty or invalid."));
    return nullptr;
  }
  return &it->second;
}

// Checks the query options first, then filters, sorts and cuts out one page. A rejected option
// gets a 400 before any message is examined.
void GraphFake::list(const httplib::Request& req, httplib::Response& res, const std::string& folder) {
  std::lock_guard lock(mutex_);
  Mailbox* box = mailbox_locked(req, res);
  if (!box) return;
  const std::string orderby = param(req, "$orderby");
  const std::string filter = param(req, "$filter");
  std::string search = param(req, "$search");
  if (!search.empty() && !orderby.empty()) {
    reply_json(res, 400, graph_error("BadRequest", "$orderby is not supported with $search"));
    return;
  }
  if (!filter.empty() && !orderby.empty()) {
    // The filter has to begin with the property sorted by. With "receivedDateTime desc", the
    // filter "isRead eq false" is refused, while "receivedDateTime ge ... and isRead eq false"
    // passes.
    const std::string property = orderby.substr(0, orderby.find(' '));
    if (filter.rfind(property + " ", 0) != 0) {
      reply_json(res, 400, graph_error("InefficientFilter", "The restriction or sort order is too complex for this operation."));
      return;
    }
  }
  std::vector<std::function<bool(const Json&)>> tests;
  if (!filter.empty())
    for (const std::string& c : split_and(filter)) {
      auto test = clause(c);
      if (!test) {
        reply_json(res, 400, graph_error("BadRequest", "Unsupported filter clause: " + c));
        return;
      }
      // The collected tests are combined with "and": a message must pass each one.
      tests.push_back(*test);
    }
  if (!search.empty()) {
    // One quoted value; inside it a quote or backslash comes escaped.
    std::string text;
    // The size check keeps a single quote character from counting as both the opening and the
    // closing one.
    bool valid = search.size() >= 2 && search.front() == '"' && search.back() == '"';
    // Walks the text between the outer quotes, where a backslash takes the next character
    // literally. A bare quote is an error, and so is a backslash just before the closing quote,
    // since it would escape that quote.
    for (std::size_t i = 1; valid && i + 1 < search.size(); ++i) {
      if (search[i] == '"') valid = false;
      else if (search[i] != '\\') text.push_back(search[i]);
      else if (i + 2 < search.size()) text.push_back(search[++i]);
      else valid = false;
    }
    if (!valid) {
      reply_json(res, 400, graph_error("BadRequest", "Syntax error in $search"));
      return;
    }
    // An empty quoted value leaves search empty, so it narrows nothing.
    search = lower(text);
  }
  std::vector<Json> found;
  for (const Json& m : box->messages) {
    if (!folder.empty() && m.value("parentFolderId", "") != folder) continue;
    if (!std::all_of(tests.begin(), tests.end(), [&](const auto& t) { return t(m); })) continue;
    // A case-insensitive substring match over the subject and preview joined by a space; the full
    // body is not searched.
    if (!search.empty() && lower(m.value("subject", "") + " " + m.value("bodyPreview", "")).find(search) ==
                               std::string::npos)
      continue;
    Json copy = m;
    copy.erase("attachments");
    copy.erase("body");
    found.push_back(std::move(copy));
  }
  // Sorts newest first whatever $orderby says, comparing the timestamps as text. Messages with
  // equal times stay in mailbox order.
  std::stable_sort(found.begin(), found.end(), [](const Json& a, const Json& b) {
    return a.value("receivedDateTime", "") > b.value("receivedDateTime", "");
  });
  const std::string top_text = param(req, "$top");
  const std::string skip_text = param(req, "$skip");
  const std::size_t top = top_text.empty() ? 10 : std::stoul(top_text);
  const std::size_t skip = skip_text.empty() ? 0 : std::stoul(skip_text);
  Json value = Json::array();
  // With 25 matches and no $top, the first page holds indexes 0 to 9 and links to skip 10, the
  // next links to 20, and the last holds 20 to 24 with no link because 30 is not below 25.
  for (std::size_t i = skip; i < found.size() && i < skip + top; ++i) value.push_back(found[i]);
  Json answer = {{"value", value}};
  if (skip + top < found.size()) {
    std::string link = base() + req.path + "?";
    // Repeats the other parameters, so the next page keeps the same filter, search and size. The
    // old $skip is dropped because a new one is appended.
    for (const auto& [key, v] : req.params)
      if (key != "$skip") link += encode(key) + "=" + encode(v) + "&";
    link += "%24skip=" + std::to_string(skip + top);
    answer["@odata.nextLink"] = link;
  }
  reply_json(res, 200, answer);
}

// Needed before add_message, message, sent or events, whose lookups throw std::out_of_range for an
// unknown token. A second call with the same token changes the email and keeps the contents.
void GraphFake::add_mailbox(const std::string& token, const std::string& email) {
  std::lock_guard lock(mutex_);
  boxes_[token].email = email;
}

// Fills in only a missing id, conversation or date, but always sets the folder. A supplied id is
// not checked for duplicates, and lookups by id take the first match.
std::string GraphFake::add_message(const std::string& token, const std::string& folder, Json message) {
  std::lock_guard lock(mutex_);
  const int n = ++counter_;
  if (!message.contains("id")) message["id"] = "msg-" + std::to_string(n);
  if (!message.contains("conversationId")) message["conversationId"] = "conv-" + std::to_string(n);
  if (!message.contains("receivedDateTime")) {
    char buf[32];
    // Each count is one minute, so later messages are newer. Count 1 gives 2026-01-01T00:01:00Z;
    // count 1500 gives day 1 + 1 = 2, hour 25 % 24 = 1 and minute 0, so 2026-01-02T01:00:00Z. The
    // day stays within January up to count 44639.
    std::snprintf(buf, sizeof buf, "2026-01-%02dT%02d:%02d:00Z", 1 + n / 1440, (n / 60) % 24, n % 60);
    message["receivedDateTime"] = buf;
  }
  message["parentFolderId"] = folder;
  boxes_.at(token).messages.push_back(message);
  return message["id"];
}

Json GraphFake::message(const std::string& token, const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const Json& m : boxes_.at(token).messages)
    if (m.value("id", "") == id) return m;
  // Becomes a JSON null, so callers can test for a deleted message or an id that a move has
  // replaced.
  return nullptr;
}

std::vector<Json> GraphFake::sent(const std::string& token) const {
  std::lock_guard lock(mutex_);
  return boxes_.at(token).sent;
}

std::vector<Json> GraphFake::events(const std::string& token) const {
  std::lock_guard lock(mutex_);
  return boxes_.at(token).events;
}

std::vector<std::string> GraphFake::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

// Clears only this list; the request log and counts of the base class remain.
void GraphFake::clear_targets() {
  std::lock_guard lock(mutex_);
  targets_.clear();
}

// Applies to sendMail and to creating drafts, for every mailbox, until another call changes it. A
// status of 0 lets them through again.
void GraphFake::refuse_sends(int status, const std::string& body) {
  std::lock_guard lock(mutex_);
  refuse_status_ = status;
  refuse_body_ = body;
}

}  // namespace postwarden::testing
