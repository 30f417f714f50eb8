// The provider settings lookup against a remote service that fails: a
// server error, a reply that is not XML, a body cut short and no answer at
// all. Each gives its own text for the user within the lookup's time limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "mail_provider/autoconfig.h"
#include "raw_http_server.h"

namespace postwarden {
namespace {

using namespace std::chrono_literals;

std::string http_reply(const std::string& status, const std::string& body, std::size_t claimed_length) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(claimed_length) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(RemoteFaults, SettingsLookupFailuresGiveTheirTextsWithinTheLimit) {
  const std::string doc =
      "<clientConfig><emailProvider><incomingServer type=\"imap\"><hostname>imap.example.com</hostname>"
      "<port>993</port><socketType>SSL</socketType></incomingServer></emailProvider></clientConfig>";
  struct Row {
    const char* name;
    std::string reply;
    std::string message;
  } rows[] = {
      {"server error", http_reply("503 Service Unavailable", "busy", 4), "Settings lookup failed (503)"},
      {"not XML", http_reply("200 OK", "{\"json\": true}", 14), "Could not parse provider settings"},
      {"body cut short", http_reply("200 OK", doc.substr(0, 40), doc.size()),
       "Could not reach mail settings lookup service"},
      {"no answer", "", "Could not reach mail settings lookup service"},
  };
  fault_testing::FixedReplyServer server;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.reply(row.reply);
    mail_provider::AutoconfigOptions options;
    options.base_url = server.base_url();
    options.timeout_s = 1.0;
    const auto start = std::chrono::steady_clock::now();
    mail_provider::MailAutoconfigResult r = mail_provider::fetch_mail_autoconfig("someone@example.com", options);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, row.message);
  }
  // The same service answering well again is read as usual.
  server.reply(http_reply("200 OK", doc, doc.size()));
  mail_provider::AutoconfigOptions options;
  options.base_url = server.base_url();
  EXPECT_TRUE(mail_provider::fetch_mail_autoconfig("someone@example.com", options).ok);
}

}  // namespace
}  // namespace postwarden
