#pragma once
// The Gmail family of the HTTP API under /api/gmail.

#include "http/frame.h"

namespace postwarden::routers {

void mount_gmail_routes(http::RouteGroup& api);

}  // namespace postwarden::routers
