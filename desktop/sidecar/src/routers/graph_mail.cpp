/*
 * Mounts the shared provider routes for the Graph family and registers them as GraphMail.
 */
#include "app/route_groups.h"
#include "routers/provider_family.h"

namespace postwarden::routers {

void mount_graph_mail_routes(http::RouteGroup& api) { mount_provider_family(api, ProviderFamily::Graph); }

POSTWARDEN_ROUTE_GROUP(GraphMail, mount_graph_mail_routes);

}  // namespace postwarden::routers
