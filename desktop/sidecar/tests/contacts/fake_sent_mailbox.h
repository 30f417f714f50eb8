/*
 * Serves a fixed list of sent messages, which the constructor takes before it registers the routes
 * and starts the server. A scan first walks the list route, where a page token is simply the index
 * of the next message, and then fetches the headers by id, in batches or one at a time. Both ways
 * build their answer with the same helper, so they agree on the content. The handlers share the
 * message list without a lock because nothing changes it after construction; the two counters are
 * atomic because the test and the server threads both touch them.
 */
#pragma once
// Loopback stand-in for the Gmail API of one account's Sent label: the
// list call (pages by maxResults and pageToken), the batch endpoint and
// single metadata reads. Any bearer token is accepted. Every answer closes
// its connection, so the fake stops at once although the service's client
// keeps its connections for reuse.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_server.h"

namespace postwarden::testing {

class FakeSentMailbox : public FakeServer {
 public:
  struct Message {
    std::string id;
    std::string to;
    std::string cc;
  };

  explicit FakeSentMailbox(std::vector<Message> messages) : messages_(std::move(messages)) {
    route("GET", "/gmail/v1/users/me/messages", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Connection", "close");
      // Calls count from 1, so the initial 0 in fail_list_call_ matches none of them. The count
      // runs over the life of the fake, not per scan.
      const int call = ++list_calls_;
      if (call == fail_list_call_) {
        reply_json(res, 500, {{"error", {{"code", 500}, {"message", "Backend Error"}}}});
        return;
      }
      // A list call for another label gets an answer without a "messages" key, so a scan that
      // forgets the label finds nothing.
      if (req.get_param_value("labelIds") != "SENT") {
        reply_json(res, 200, {{"resultSizeEstimate", 0}});
        return;
      }
      // stoul throws on an empty string, so a list call has to carry maxResults; only the page
      // token may be missing, which means the start.
      const std::size_t size = std::stoul(req.get_param_value("maxResults"));
      const std::string token = req.get_param_value("pageToken");
      const std::size_t start = token.empty() ? 0 : std::stoul(token);
      Json ids = Json::array();
      for (std::size_t i = start; i < messages_.size() && i < start + size; ++i) ids.push_back({{"id", messages_[i].id}});
      Json body = {{"messages", ids}, {"resultSizeEstimate", messages_.size()}};
      // With 700 messages, a first call for 500 returns 0 to 499 and the token "500". A second
      // call for 200 starts there, reaches 700 and gets no token, which ends the paging.
      if (start + size < messages_.size()) body["nextPageToken"] = std::to_string(start + size);
      reply_json(res, 200, body);
    });
    route("POST", "/batch/gmail/v1", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Connection", "close");
      const std::string marker = "GET /gmail/v1/users/me/messages/";
      const std::string boundary = "fake_batch_reply";
      std::string out;
      int n = 0;
      // The multipart body is not parsed; each inner request is found by its request line. The id
      // runs up to the "?", so the inner reads must carry a query.
      for (std::size_t pos = req.body.find(marker); pos != std::string::npos; pos = req.body.find(marker, pos + 1)) {
        const std::size_t start = pos + marker.size();
        const std::string id = req.body.substr(start, req.body.find('?', start) - start);
        // Parts are numbered from 0 in the order of the inner requests. An unknown id gives a 404
        // inside its own part while the batch as a whole still answers 200.
        out += "--" + boundary + "\r\nContent-Type: application/http\r\nContent-ID: <response-item-" +
               std::to_string(n++) + ">\r\n\r\n";
        if (const Message* m = find(id))
          out += "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + metadata(*m).dump() + "\r\n";
        else
          out += "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n\r\n{}\r\n";
      }
      out += "--" + boundary + "--\r\n";
      res.status = 200;
      res.set_content(out, "multipart/mixed; boundary=" + boundary);
    });
    route("GET", R"(/gmail/v1/users/me/messages/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Connection", "close");
      if (const Message* m = find(req.matches[1])) reply_json(res, 200, metadata(*m));
      else reply_json(res, 404, {{"error", {{"code", 404}, {"message", "Not Found"}}}});
    });
    // Last, so that no request can arrive before the routes are registered.
    start();
  }
  // The handlers use this class's members, which are gone by the time the base destructor runs, so
  // the server has to stop here.
  ~FakeSentMailbox() override { stop(); }

  // The n-th list call (from 1) answers 500.
  void fail_list_call(int n) { fail_list_call_ = n; }

  // maxResults of every list call so far, in order.
  std::vector<std::string> list_page_sizes() const {
    std::vector<std::string> out;
    for (const auto& r : requests_to("/gmail/v1/users/me/messages")) {
      auto it = r.params.find("maxResults");
      out.push_back(it == r.params.end() ? "" : it->second);
    }
    return out;
  }

 private:
  const Message* find(const std::string& id) const {
    for (const auto& m : messages_)
      if (m.id == id) return &m;
    return nullptr;
  }
  static Json metadata(const Message& m) {
    Json headers = Json::array({{{"name", "Subject"}, {"value", "Hello"}}, {{"name", "To"}, {"value", m.to}}});
    // A message without copies has no Cc header at all, rather than an empty one.
    if (!m.cc.empty()) headers.push_back({{"name", "Cc"}, {"value", m.cc}});
    return {{"id", m.id}, {"threadId", m.id}, {"labelIds", {"SENT"}}, {"snippet", ""},
            {"payload", {{"headers", headers}}}};
  }

  std::vector<Message> messages_;
  std::atomic<int> list_calls_{0};
  std::atomic<int> fail_list_call_{0};
};

}  // namespace postwarden::testing
