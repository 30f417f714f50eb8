// Which processes listen on a local TCP port, found through /proc, and the
// quick "does anything answer there" probe used before starting the service.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrafen {

// True when a TCP connection to 127.0.0.1:<port> completes within 150 ms.
bool is_local_port_occupied(std::uint16_t port);

struct PortHolder {
  pid_t pid = 0;
  uid_t uid = 0;
  std::string exe;  // target of /proc/<pid>/exe; empty when unreadable
};

// Processes with a listening socket (IPv4 or IPv6) on `port`. A process that
// is only connected to the port is not one of them. On failure to read the
// socket tables, returns nothing and fills `error`.
std::optional<std::vector<PortHolder>> listening_processes(std::uint16_t port, std::string* error);

// A holder is a stale copy of our service when it runs as us and its program
// is named postwarden (also after the file was replaced by an upgrade).
bool is_stale_service(const PortHolder& holder, uid_t self_uid);

}  // namespace ostrafen
