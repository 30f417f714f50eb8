// Starts the metrics push after the routes are mounted.
#include "app/route_groups.h"
#include "operational_push.h"

POSTWARDEN_OPERATIONAL_PUSH(postwarden::operational_push::start_operational_push_loop);
