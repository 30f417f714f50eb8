#pragma once
// The one mailbox route table shared by the IMAP, Apple Mail and Microsoft
// Graph families; each family differs only in the sessions it accepts, a
// few parameters and its calendar routes.

#include "http/frame.h"

namespace postwarden::routers {

enum class ProviderFamily { Imap, Apple, Graph };

// Mounts the family's 23 routes under api + "/imap", "/apple" or "/graph".
void mount_provider_family(http::RouteGroup& api, ProviderFamily family);

void mount_imap_routes(http::RouteGroup& api);
void mount_apple_mail_routes(http::RouteGroup& api);
void mount_graph_mail_routes(http::RouteGroup& api);

}  // namespace postwarden::routers
