// Every route that needs a session refuses a caller without one before it
// looks at the request's parameters or body: 401, whatever else is wrong.

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "support/service_process.h"

namespace {

using postwarden::testing::Json;
using postwarden::testing::ServiceProcess;

struct Call {
  const char* method;
  std::string path;  // below /api
};

// Builds the list by joining prefixes and route tails: 2 x 7 calls, then 3 x 7, then 8 for Gmail,
// 4 for contacts and 3 for attachments and visuals, 50 in all. A new protected route has to be
// added here to be covered.
std::vector<Call> protected_calls() {
  // Each with an invalid query value or, for POST, an empty body.
  std::vector<Call> calls;
  // The same seven routes are reached with and without the prefix, for example
  // /api/mailbox/messages and /api/sidecar/mailbox/messages.
  for (const char* auth : {"", "/sidecar"}) {
    const std::string base = auth;
    calls.push_back({"GET", base + "/mailbox/messages?max_results=x"});
    calls.push_back({"GET", base + "/mailbox/messages/m1?folder=inbox"});
    calls.push_back({"POST", base + "/auth/switch/s1?include_mailbox=maybe"});
    calls.push_back({"DELETE", base + "/auth/accounts/s1?log_out=maybe"});
    calls.push_back({"GET", base + "/auth/accounts/s1/mailbox?max_results=x"});
    calls.push_back({"GET", base + "/auth/accounts/s1/messages?max_results=x"});
    calls.push_back({"POST", base + "/auth/google-calendar/start"});
  }
  for (const char* family : {"/imap", "/apple", "/graph"}) {
    const std::string base = family;
    calls.push_back({"GET", base + "/messages?max_results=x"});
    calls.push_back({"GET", base + "/inbox?max_results=x"});
    calls.push_back({"GET", base + "/bootstrap?include_profile=maybe"});
    calls.push_back({"POST", base + "/send"});
    calls.push_back({"POST", base + "/messages/star"});
    calls.push_back({"POST", base + "/calendar/import"});
    calls.push_back({"DELETE", base + "/messages/m1?folder=inbox"});
  }
  for (const char* path : {"/gmail/messages?max_results=x", "/gmail/inbox?max_results=x",
                           "/gmail/bootstrap?include_profile=maybe", "/gmail/profile"})
    calls.push_back({"GET", path});
  for (const char* path : {"/gmail/send", "/gmail/messages/star", "/gmail/calendar/import", "/gmail/configure-oauth"})
    calls.push_back({"POST", path});
  calls.push_back({"GET", "/contacts/correspondents?limit=x"});
  // Unlike limit=x this value parses as a number, so it can only be turned down by a range check.
  calls.push_back({"GET", "/contacts/correspondents/export?limit=0"});
  calls.push_back({"POST", "/contacts/correspondents/ingest"});
  calls.push_back({"POST", "/contacts/correspondents/sync-sent?max_messages=x"});
  for (const char* path : {"/attachments/download", "/attachments/analyze", "/messages/analyze-visuals"})
    calls.push_back({"POST", path});
  return calls;
}

TEST(ProtectedRoutes, AuthenticationComesBeforeEveryOtherCheck) {
  ServiceProcess svc;
  httplib::Client client("127.0.0.1", svc.port());
  // One process serves the whole list, and no call carries a cookie or token, so each one arrives
  // without a session.
  for (const Call& call : protected_calls()) {
    const std::string path = "/api" + call.path;
    SCOPED_TRACE(std::string(call.method) + " " + path);
    // Copied into a string so that == compares the text; on two const char pointers it would
    // compare addresses.
    const std::string method = call.method;
    httplib::Result r = method == "GET"      ? client.Get(path)
                        : method == "DELETE" ? client.Delete(path)
                                             : client.Post(path, "{}", "application/json");
    // The result is empty when no HTTP reply came back, and the lines below dereference it.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << r->body;
    // The text is checked along with the status, so a 401 with another detail, raised further
    // inside a route, does not pass.
    EXPECT_EQ(Json::parse(r->body, nullptr, false).value("detail", Json()), "Authentication required") << r->body;
  }
}

}  // namespace
