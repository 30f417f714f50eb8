// Provider settings documents as the lookup reads them: a loopback server
// answers every lookup with the input. Every outcome is a result, ok or
// with a message for the user; never an exception or a crash.
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "http/frame.h"
#include "mail_provider/autoconfig.h"

namespace mp = postwarden::mail_provider;

namespace {

std::mutex reply_mutex;
std::string reply_body;

struct Server {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  Server() {
    server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(reply_mutex);
      res.set_content(reply_body, "text/xml");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    server.stop();
    thread.join();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server server;
  {
    std::lock_guard lock(reply_mutex);
    reply_body.assign(reinterpret_cast<const char*>(data), size);
  }
  mp::AutoconfigOptions options;
  options.base_url = "http://127.0.0.1:" + std::to_string(server.port);
  options.timeout_s = 5.0;
  mp::MailAutoconfigResult result = mp::fetch_mail_autoconfig("someone@example.org", options);
  if (!result.ok && result.message.empty()) std::abort();
  if (result.ok && result.imap_host.empty()) std::abort();
  // Replies are written by the service's one JSON writer, which must cope
  // with whatever bytes the document held.
  (void)postwarden::http::dump_json(nlohmann::json(result));
  return 0;
}
