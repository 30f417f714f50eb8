/*
 * Mounts the shared provider routes for the IMAP family and registers them.
 */
#include "app/route_groups.h"
#include "routers/provider_family.h"

namespace postwarden::routers {

void mount_imap_routes(http::RouteGroup& api) { mount_provider_family(api, ProviderFamily::Imap); }

POSTWARDEN_ROUTE_GROUP(Imap, mount_imap_routes);

}  // namespace postwarden::routers
