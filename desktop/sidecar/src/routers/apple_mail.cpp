/*
 * Puts the mail routes of the Apple provider family into a registered route group.
 */
#include "app/route_groups.h"
#include "routers/provider_family.h"

namespace postwarden::routers {

void mount_apple_mail_routes(http::RouteGroup& api) { mount_provider_family(api, ProviderFamily::Apple); }

POSTWARDEN_ROUTE_GROUP(AppleMail, mount_apple_mail_routes);

}  // namespace postwarden::routers
