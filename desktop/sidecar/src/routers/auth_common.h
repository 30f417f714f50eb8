#pragma once
// The sign-in route group's pieces: each auth_*.cpp mounts its routes, and
// auth_signin.cpp registers the group (served under /api and /api/sidecar).

#include <exception>
#include <string>

#include "http/frame.h"
#include "http/validation.h"
#include "mail_dispatch.h"
#include "routers/dependencies.h"

namespace postwarden::routers::auth {

void mount_mailbox_routes(http::RouteGroup& api);
void mount_account_routes(http::RouteGroup& api);
void mount_signin_routes(http::RouteGroup& api);
void mount_calendar_routes(http::RouteGroup& api);
// All of the above (the group's mount function).
void mount_auth(http::RouteGroup& api);

mail_dispatch::SessionHandle handle_of(const ResolvedSession& session);

// `max_results` of a query: an integer of at least 1 (default 25).
int max_results_param(http::Params& q);
// The initial-mailbox parameters of a query with the route's defaults.
mail_dispatch::InitialMailboxRequest initial_mailbox_params(http::Params& q, bool include_profile,
                                                            bool include_labels, bool include_folder_previews);

std::string failure_text(std::exception_ptr failure);

}  // namespace postwarden::routers::auth
