// The contacts routes are part of the service program itself.

#include <gtest/gtest.h>

#include "support/service_process.h"

namespace postwarden::testing {
namespace {

// Starts the service as its own process, waits up to five seconds for the router's log line, then
// calls two GET routes with a bad bearer token and one POST route with no credential, taking 401
// as the sign that a route is mounted.
TEST(ContactsService, RoutesAreMountedInTheProgram) {
  ServiceProcess service;
  EXPECT_TRUE(service.wait_for_log(std::regex("Contacts router loaded"), 5s)) << service.stderr_text();
  for (const char* path : {"/api/contacts/correspondents", "/api/contacts/correspondents/export"}) {
    HttpResult r = service.get(path, {{"Authorization", "Bearer not-a-token"}});
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.json["detail"], "Authentication required") << path;
  }
  HttpResult scan = service.post("/api/contacts/correspondents/sync-sent", Json::object());
  EXPECT_EQ(scan.status, 401);
}

}  // namespace
}  // namespace postwarden::testing
