// iCloud calendars over CalDAV: the multistatus readers, resource naming,
// and the whole exchange against a private Radicale.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <map>
#include <thread>

#include "calendar_invites.h"
#include "config/config.h"
#include "fixtures/mail_servers.h"
#include "fixtures/radicale_server.h"
#include "http_client/http_client.h"
#include "icloud_caldav_calendar.h"
#include "mail_records.h"

namespace postwarden::testing {
namespace {

using namespace postwarden::icloud;

// A loopback listener that answers every request with one fixed reply and
// remembers what it was sent (cpp-httplib refuses WebDAV methods).
class RawStub {
 public:
  // Binding to port 0 lets the system pick a free port, which getsockname then reads back. The
  // thread starts last, when the descriptor is listening and all members exist.
  RawStub() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawStub() {
    // The flag is set before the listener is shut down: the shutdown wakes the blocked accept4,
    // and the loop then sees the flag and ends. In the other order serve() could go round again
    // and join() would wait.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  void reply(int status, const std::string& body) {
    // The serving thread reads both values under this lock, so a reply never mixes an old status
    // with a new body. Until the first call the stub answers 404 with an empty body.
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = body;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy, so the caller can look through it while the thread goes on recording.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopping_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string in;
      char buf[4096];
      // npos means that the end of the head has not arrived yet; after that it holds the total
      // size of the request.
      std::size_t need = std::string::npos;
      while (true) {
        const auto head_end = in.find("\r\n\r\n");
        if (head_end != std::string::npos && need == std::string::npos) {
          std::size_t length = 0;
          const auto at = in.find("Content-Length: ");
          // The 16 skips "Content-Length: " itself. The header is accepted only inside the head,
          // so the same words in a body do not count, and without it the body length is 0.
          if (at != std::string::npos && at < head_end) length = std::stoul(in.substr(at + 16));
          // The 4 is the blank line's "\r\n\r\n": a head ending at 100 with a body of 20 needs 124
          // bytes.
          need = head_end + 4 + length;
        }
        if (need != std::string::npos && in.size() >= need) break;
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      std::string out;
      {
        std::lock_guard lock(mutex_);
        // Recorded before the reply is written, so a client that has its answer can rely on
        // requests() containing what it sent.
        requests_.push_back(in);
        // The announced close matches the close below: each connection carries one request, and
        // the next needs a new connection.
        out = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: application/xml\r\nContent-Length: " +
              std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      }
      (void)!::write(c, out.data(), out.size());
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  int status_ = 404;
  std::string body_;
  std::vector<std::string> requests_;
};

std::string basic(const std::string& user, const std::string& password) {
  const std::string raw = user + ":" + password;
  // Base64 takes 4 characters for every 3 bytes begun: "a:bc" is 4 bytes and gives 4 * ((4 + 2) /
  // 3) = 8. EVP_EncodeBlock also writes a terminating zero, which falls on the string's own, and
  // returns the length without it.
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                      reinterpret_cast<const unsigned char*>(raw.data()),
                                                      static_cast<int>(raw.size()))));
  return "Basic " + out;
}

TEST(CalDavReaders, CalendarCollectionsOfAListing) {
  // Prefixes as servers pick them: none on DAV:, "cal" on CalDAV, a default namespace.
  const std::string listing = R"(<?xml version="1.0"?>
<multistatus xmlns="DAV:" xmlns:cal="urn:ietf:params:xml:ns:caldav">
 <response><href>/ann%40example.test/</href><propstat><prop><resourcetype><collection/><principal/></resourcetype>
   <displayname>Home</displayname></prop><status>HTTP/1.1 200 OK</status></propstat></response>
 <response><href>/ann%40example.test/work/</href><propstat><prop><resourcetype><collection/><cal:calendar/></resourcetype>
   <cal:supported-calendar-component-set><cal:comp name="VEVENT"/><cal:comp name="VTODO"/></cal:supported-calendar-component-set>
   </prop><status>HTTP/1.1 200 OK</status></propstat>
   <propstat><prop><displayname/></prop><status>HTTP/1.1 404 Not Found</status></propstat></response>
 <response><href>/ann%40example.test/tasks/</href><propstat><prop><resourcetype><collection/><cal:calendar/></resourcetype>
   <displayname>Reminders</displayname>
   <cal:supported-calendar-component-set><cal:comp name="VTODO"/></cal:supported-calendar-component-set>
   </prop><status>HTTP/1.1 200 OK</status></propstat></response>
 <response><href>https://p42-caldav.example.test/123/calendars/home/</href><propstat><prop>
   <resourcetype><collection/><C:calendar xmlns:C="urn:ietf:params:xml:ns:caldav"/></resourcetype>
   <displayname>  Work  </displayname></prop><status>HTTP/1.1 200 OK</status></propstat></response>
</multistatus>)";
  auto calendars = parse_calendar_collections(listing, "http://127.0.0.1:5232/ann%40example.test/");
  // Two of the four entries remain: the first is a plain collection without the calendar type, and
  // the tasks calendar takes only VTODO. The last one states no component set and is kept.
  ASSERT_EQ(calendars.size(), 2u);
  EXPECT_EQ(calendars[0].id, "http://127.0.0.1:5232/ann%40example.test/work/");
  // The display name of this entry sits under a 404 status, so the summary falls back to the last
  // segment of its path.
  EXPECT_EQ(calendars[0].summary, "work");
  EXPECT_FALSE(calendars[0].primary);
  // An absolute href keeps its own host, whatever base the listing was read from.
  EXPECT_EQ(calendars[1].id, "https://p42-caldav.example.test/123/calendars/home/");
  EXPECT_EQ(calendars[1].summary, "Work");

  // A long unnamed segment is cut on a character boundary.
  std::string segment;
  for (int i = 0; i < 130; ++i) segment += "\xC3\xA9";  // é
  // The trailing slashes must not count as an empty last segment. The 130 letters take 260 bytes,
  // and the limit of 120 counts characters, which leaves 240 bytes.
  const std::string summary = calendar_summary_text("", "http://h/x/" + segment + "//");
  EXPECT_EQ(summary, utf8_prefix(segment, 120));
  EXPECT_EQ(summary.size(), 240u);

  // The result is the href inside the named property, not the "/" that the response itself
  // carries.
  EXPECT_EQ(find_property_href(R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>/</d:href><d:propstat><d:prop>
      <d:current-user-principal><d:href>/ann%40example.test/</d:href></d:current-user-principal></d:prop>
      <d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>)",
                               "current-user-principal"),
            "/ann%40example.test/");
  EXPECT_EQ(resolve_href("https://caldav.example.test/", "https://p42.example.test:443/123/calendars/"),
            "https://p42.example.test:443/123/calendars/");
  EXPECT_EQ(resolve_href("http://127.0.0.1:5232/a/", "../b/"), "http://127.0.0.1:5232/b/");
}

TEST(CalDavReaders, MethodLineAndResourceName) {
  const std::string text =
      "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nPRODID:x\r\nBEGIN:VEVENT\r\nUID:abc@example.test\r\n"
      "DESCRIPTION:METHOD:REQUEST stays\r\n in the text\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  // Only the line that starts with METHOD: goes. The same words inside DESCRIPTION stay, and so
  // does the folded line after it.
  EXPECT_EQ(without_method_line(text),
            "BEGIN:VCALENDAR\r\nPRODID:x\r\nBEGIN:VEVENT\r\nUID:abc@example.test\r\n"
            "DESCRIPTION:METHOD:REQUEST stays\r\n in the text\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  const std::string name = event_resource_name(text);
  // The name depends on the UID alone, so storing the same invitation again hits the same
  // resource. Its 36 characters are a fingerprint of 32 plus ".ics".
  EXPECT_EQ(name, ics_fingerprint("abc@example.test") + ".ics");
  EXPECT_EQ(name.size(), 36u);
  const std::string no_uid = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nDTSTART:20260101T000000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  // Without a UID there is nothing stable to derive a name from, so even identical text gets a new
  // name on each call.
  EXPECT_NE(event_resource_name(no_uid), event_resource_name(no_uid));
}

// Gives every test a Radicale server of its own with one account, and points the process-wide
// settings at it. The dav helpers talk to that server directly, so they can set up and inspect
// calendars independently of the code under test.
class CalDav : public ::testing::Test {
 protected:
  void SetUp() override {
    radicale = std::make_unique<RadicaleServer>(std::vector<std::pair<std::string, std::string>>{{user, password}});
    set_root(radicale->base() + "/");
  }
  // The settings outlive the test, so they are put back to defaults; otherwise a later test would
  // see the address of a stopped server.
  void TearDown() override { config::set_current_for_tests(config::Settings{}); }

  void set_root(const std::string& root) {
    config::Settings settings;
    settings.icloud_caldav_url = root;
    config::set_current_for_tests(settings);
  }

  http::outbound::Response dav(const std::string& method, const std::string& path, const std::string& body = {},
                               const std::string& depth = {}) {
    http::outbound::Request req;
    req.method = method;
    // Built from the server's address and not from the configured root, so it still works after a
    // test has moved the root elsewhere.
    req.url = radicale->base() + path;
    req.headers = {{"Authorization", basic(user, password)}, {"Content-Type", "application/xml"}};
    if (!depth.empty()) req.headers.emplace_back("Depth", depth);
    req.body = body;
    return http::perform(req).response;
  }
  void mkcalendar(const std::string& name, const std::string& display) {
    std::string body;
    // An empty display name sends no body at all, which creates the calendar without a name of its
    // own.
    if (!display.empty())
      body = "<?xml version=\"1.0\"?><C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
             "<D:set><D:prop><D:displayname>" + display + "</D:displayname></D:prop></D:set></C:mkcalendar>";
    ASSERT_EQ(dav("MKCALENDAR", "/" + user + "/" + name + "/", body).status, 201);
  }
  int resources_in(const std::string& name) {
    const std::string xml = dav("PROPFIND", "/" + user + "/" + name + "/",
                                R"(<d:propfind xmlns:d="DAV:"><d:prop><d:getetag/></d:prop></d:propfind>)", "1")
                                .body;
    int n = 0;
    // A stored event's href ends in .ics right before its closing tag, so each match is one event.
    // Depth 1 also lists the collection, but its path ends in a slash and is not counted.
    for (std::size_t at = xml.find(".ics<"); at != std::string::npos; at = xml.find(".ics<", at + 1)) ++n;
    return n;
  }

  std::string user = "ann@example.test";
  std::string password = "app-specific-pw";
  std::unique_ptr<RadicaleServer> radicale;
};

const std::string kInvite =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//T//EN\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:inv-42@example.test\r\n"
    "DTSTAMP:20260101T000000Z\r\nDTSTART:20260310T090000Z\r\nSUMMARY:Planning\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

TEST_F(CalDav, ListsCalendarsAndStoresInvitationsOnce) {
  mkcalendar("work", "  Work  ");
  mkcalendar("misc", "");
  auto calendars = list_icloud_calendars(user, password);
  ASSERT_EQ(calendars.size(), 2u);
  std::map<std::string, std::string> by_summary;
  // Keyed by the trimmed summary: the calendar was created as "  Work  " and is looked up as
  // "Work".
  for (const auto& c : calendars) by_summary[c.summary] = c.id;
  ASSERT_TRUE(by_summary.count("Work"));
  // Radicale gives an unnamed calendar its path as display name (the
  // last-segment rule is covered by the reader test above).
  const auto misc = std::find_if(calendars.begin(), calendars.end(),
                                 [](const CalendarSummary& c) { return c.id.find("/misc/") != std::string::npos; });
  ASSERT_NE(misc, calendars.end());
  EXPECT_NE(misc->summary.find("misc"), std::string::npos) << misc->summary;

  auto first = import_ics_to_icloud_calendar(user, password, by_summary["Work"], kInvite);
  auto second = import_ics_to_icloud_calendar(user, password, by_summary["Work"], kInvite);
  EXPECT_TRUE(first.success);
  // Each import reports an event id of its own, yet the folder holds one resource, because both
  // writes go to the name derived from the UID.
  EXPECT_NE(first.event["id"], second.event["id"]);
  EXPECT_EQ(resources_in("work"), 1);
  auto stored = dav("GET", "/" + user + "/work/" + ics_fingerprint("inv-42@example.test") + ".ics");
  ASSERT_EQ(stored.status, 200);
  EXPECT_NE(stored.body.find("UID:inv-42@example.test"), std::string::npos);
  // The invitation carries METHOD:REQUEST, which has to be removed before it is stored as a
  // calendar resource.
  EXPECT_EQ(stored.body.find("METHOD:"), std::string::npos);
}

TEST_F(CalDav, RefusalsNameTheStatusAndPasswordsStayHome) {
  mkcalendar("work", "Work");
  try {
    list_icloud_calendars(user, "wrong");
    ADD_FAILURE();
  } catch (const CaldavError& e) {
    EXPECT_NE(std::string(e.what()).find("401"), std::string::npos) << e.what();
  }

  RawStub elsewhere;
  // Four targets outside the user's calendars: another host, another user's folder, a path that
  // climbs out through "..", and the calendar home itself.
  for (const std::string& target : {elsewhere.base() + "/" + user + "/work/", radicale->base() + "/other/work/",
                                    radicale->base() + "/" + user + "/work/../../other/work/",
                                    radicale->base() + "/" + user + "/"}) {
    SCOPED_TRACE(target);
    EXPECT_THROW(import_ics_to_icloud_calendar(user, password, target, kInvite), CaldavError);
  }
  // An exception alone would not show when the refusal came. The empty record proves that no
  // request, and so no password, reached the other host.
  EXPECT_TRUE(elsewhere.requests().empty());

  // This path lies in the user's own home, but no calendar of that name was created.
  EXPECT_THROW(import_ics_to_icloud_calendar(user, password, radicale->base() + "/" + user + "/none/", kInvite),
               CaldavError);

  // A plain-http root on another host never gets the password.
  set_root("http://caldav.example.test/");
  EXPECT_THROW(list_icloud_calendars(user, password), CaldavError);
}

TEST_F(CalDav, HomeOnAnotherHostFromDiscovery) {
  mkcalendar("work", "Work");
  // The root names a principal on Radicale's port, as iCloud's root names a
  // partition host.
  RawStub root;
  // The stub knows only this one answer, so everything after the principal lookup has to go to the
  // address given in the href.
  root.reply(207, "<?xml version=\"1.0\"?><multistatus xmlns=\"DAV:\"><response><href>/</href><propstat><prop>"
                  "<current-user-principal><href>" + radicale->base() + "/" + user + "/</href></current-user-principal>"
                  "</prop><status>HTTP/1.1 200 OK</status></propstat></response></multistatus>");
  set_root(root.base() + "/");
  auto calendars = list_icloud_calendars(user, password);
  ASSERT_EQ(calendars.size(), 1u);
  EXPECT_EQ(calendars[0].summary, "Work");
  EXPECT_EQ(calendars[0].id.rfind(radicale->base() + "/", 0), 0u);
  // Counted before the import below, which may ask the root again. A single request shows that the
  // listing moved on to Radicale after the first answer.
  ASSERT_EQ(root.requests().size(), 1u);
  EXPECT_EQ(root.requests()[0].rfind("PROPFIND / ", 0), 0u);
  // The calendar is not on the configured root's host, yet it is accepted, since the principal
  // named by that root lives there.
  EXPECT_TRUE(import_ics_to_icloud_calendar(user, password, calendars[0].id, kInvite).success);
}

}  // namespace
}  // namespace postwarden::testing
