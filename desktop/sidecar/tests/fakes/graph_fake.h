#pragma once
// Loopback stand-in for the Graph v1.0 mail and calendar endpoints
// ("<base>/v1.0"): one mailbox per bearer token, answers in Graph's public
// shapes, and Graph's documented refusals of request forms it does not
// serve ($search beside $orderby, a $filter that does not start with the
// $orderby property, unknown keys in a dateTimeTimeZone).

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_server.h"

namespace postwarden::testing {

class GraphFake : public FakeServer {
 public:
  GraphFake();
  ~GraphFake() override;

  std::string graph_base() const { return base() + "/v1.0"; }

  // A mailbox reached with `token`; calendars "cal-1" ("Calendar").
  void add_mailbox(const std::string& token, const std::string& email);
  // Adds a message resource (folder as a well-known name, e.g. "inbox",
  // "junkemail"); fills id, conversationId, receivedDateTime when missing.
  // Returns the id.
  std::string add_message(const std::string& token, const std::string& folder, Json message);
  Json message(const std::string& token, const std::string& id) const;
  std::vector<Json> sent(const std::string& token) const;    // sendMail payloads
  std::vector<Json> events(const std::string& token) const;  // created events
  // Raw request targets ("METHOD /v1.0/...?..."), as sent on the wire.
  std::vector<std::string> targets() const;
  void clear_targets();
  // sendMail and draft saves answer this status and body instead.
  void refuse_sends(int status, const std::string& body);

 private:
  struct Mailbox {
    std::string email;
    std::vector<Json> messages;  // in insertion order
    std::vector<Json> sent;
    std::vector<Json> events;
  };
  Mailbox* mailbox_locked(const httplib::Request& req, httplib::Response& res);
  void list(const httplib::Request& req, httplib::Response& res, const std::string& folder);
  void on(const std::string& method, const std::string& path, Handler handler);

  mutable std::mutex mutex_;
  std::map<std::string, Mailbox> boxes_;
  std::vector<std::string> targets_;
  int counter_ = 0;
  int refuse_status_ = 0;
  std::string refuse_body_;
};

}  // namespace postwarden::testing
