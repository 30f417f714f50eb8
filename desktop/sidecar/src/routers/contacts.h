#pragma once
// Routes of the sent correspondents under /api/contacts/correspondents:
// ingest, the Gmail Sent scan, search and export. Every address passes the
// correspondent classifier before it is stored and again when it is read.

#include <string>

#include "http/frame.h"

namespace postwarden::routers {

// Mounts the four routes below `api` (the group under "/api").
void mount_contacts_routes(http::RouteGroup& api);

}  // namespace postwarden::routers
