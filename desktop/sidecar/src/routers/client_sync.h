#pragma once
// Client-sync routes under /api/client-sync: the interface's profile and
// activity records and the remote service's access check and support-feature
// board, forwarded to the remote administration service.

#include <optional>
#include <string>

#include "http/frame.h"

namespace postwarden::routers {

void mount_client_sync_routes(http::RouteGroup& api);

// Test seam: CLIENT_SYNC_TOKEN as if read from the environment ({} = read it).
void set_client_sync_token_for_tests(std::optional<std::string> token);

}  // namespace postwarden::routers
