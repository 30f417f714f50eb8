#pragma once
// Loopback stand-in for the Gmail API, its batch endpoint, the Calendar API
// and Google's authorization-code grant, with per-account mailboxes.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_server.h"

namespace postwarden::testing {

inline constexpr const char* kFullMailScope = "https://mail.google.com/";

class FakeGmail : public FakeServer {
 public:
  struct Message {
    std::string id;
    std::string thread_id;
    std::vector<std::string> labels;
    std::string snippet;
    Json payload = Json::object();  // full-format part tree
    long size_estimate = 1000;
  };

  FakeGmail();
  ~FakeGmail() override;

  // An access token of an account with its scopes (full identifiers).
  void add_token(const std::string& token, const std::string& email, std::vector<std::string> scopes);
  // Messages are listed in the order they were added.
  void add_message(const std::string& email, Message message);
  // A simple message with headers Subject/From/To/Cc/Date and a text body.
  Message& add_simple(const std::string& email, const std::string& id, std::vector<std::string> labels,
                      const std::string& subject = "Hello");
  void add_attachment(const std::string& email, const std::string& attachment_id, const std::string& data);
  void set_labels(const std::string& email, Json labels);
  void set_profile(const std::string& email, Json profile);
  void add_calendar(const std::string& email, Json entry);
  // An authorization code whose exchange answers `reply` (status 200).
  void add_code(const std::string& code, Json reply);

  // Answers inside a batch: 404 for these ids.
  void fail_in_batch(const std::string& id);
  // List calls whose q contains this text answer 500.
  void fail_query(const std::string& text);

  int account_round_trips(const std::string& email) const;
  std::vector<std::string> sent_raw(const std::string& email) const;  // decoded MIME texts
  std::vector<Json> modify_bodies() const;
  std::vector<Json> imported_events() const;
  std::vector<int> batch_sizes() const;
  bool batch_parts_had_authorization() const;
  std::vector<Message> messages_of(const std::string& email) const;

 private:
  struct Account {
    std::vector<Message> messages;
    std::map<std::string, std::string> attachments;
    Json labels = Json::array();
    Json profile = Json::object();
    Json calendars = Json::array();
    std::vector<std::string> sent;
    int round_trips = 0;
  };
  struct Token {
    std::string email;
    std::vector<std::string> scopes;
  };

  // The caller's account, counted; null after answering 401.
  Account* authorize(const httplib::Request& req, httplib::Response& res, std::vector<std::string>* scopes);
  Json message_resource(const Message& m, const std::string& format, const std::vector<std::string>& headers) const;
  Message* find(Account& a, const std::string& id);
  bool listed(const Message& m, const std::vector<std::string>& label_ids, const std::string& q,
              bool include_spam_trash) const;

  mutable std::mutex mutex_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, Token> tokens_;
  std::map<std::string, Json> codes_;
  std::set<std::string> batch_failures_;
  std::vector<std::string> failing_queries_;
  std::vector<Json> modify_bodies_;
  std::vector<Json> imported_;
  std::vector<int> batch_sizes_;
  bool batch_inner_auth_ = false;
  int counter_ = 0;
};

// Error body of Google's APIs.
Json google_error(int status, const std::string& message, const std::string& reason);
std::string b64url(const std::string& bytes);
std::string b64url_decode(const std::string& text);

}  // namespace postwarden::testing
