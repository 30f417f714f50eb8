// The smallest useful server: answers GET /api/sidecar-id and /api/health
// with fixed JSON on 127.0.0.1:$PORT_API, with the service's library
// settings (TCP_NODELAY, 1 s keep-alive). Stops on SIGTERM/SIGINT.
#include <httplib.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <thread>

int main() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const char* port_text = std::getenv("PORT_API");
  const int port = port_text ? std::atoi(port_text) : 8009;
  httplib::Server server;
  server.set_tcp_nodelay(true);
  server.set_keep_alive_timeout(1);
  server.Get("/api/sidecar-id", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"service":"hello"})", "application/json");
  });
  server.Get("/api/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"healthy","timestamp":"2026-01-01T00:00:00"})", "application/json");
  });
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    server.stop();
  });
  stopper.detach();
  return server.listen("127.0.0.1", port) ? 0 : 1;
}
