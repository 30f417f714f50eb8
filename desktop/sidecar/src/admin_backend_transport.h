#pragma once
// The outbound HTTP of the remote administration client, for tests that
// stand in for the network (name-resolution failures, recorded requests).

#include <functional>

#include "admin_backend_client.h"
#include "http_client/http_client.h"

namespace postwarden::admin_backend {

struct Transport {
  std::function<http::outbound::Result(const http::outbound::Request&)> send;
};

}  // namespace postwarden::admin_backend
