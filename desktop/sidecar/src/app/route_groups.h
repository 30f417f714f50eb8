#pragma once
// The service's route groups and the order they are mounted in at start.
//
// A group's code registers its mount function from its own source file:
//
//   namespace { void mount(postwarden::http::RouteGroup& api) { api.get("/gmail/status", ...); } }
//   POSTWARDEN_ROUTE_GROUP(Gmail, mount);
//
// `api` is the group under "/api" (the sign-in group is mounted twice, under
// "/api" and "/api/sidecar"). A mount function throws GroupUnavailable when
// something it needs is missing (the group is skipped with its
// "unavailable" warning); any other failure is a failed set-up. A group that
// registered nothing counts as unavailable.
//
// The postwarden executable links the whole core library, so every
// registration in it takes part.

#include <atomic>
#include <stdexcept>
#include <string>

#include "http/frame.h"

namespace postwarden::app {

enum class RouteGroupId { Auth, Gmail, Imap, AppleMail, GraphMail, Contacts, Attachments, ClientSync };

using MountFunction = void (*)(http::RouteGroup& api);

class GroupUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RouteGroupRegistrar {
  RouteGroupRegistrar(RouteGroupId id, MountFunction mount);
};

#define POSTWARDEN_ROUTE_GROUP_CAT2(a, b) a##b
#define POSTWARDEN_ROUTE_GROUP_CAT(a, b) POSTWARDEN_ROUTE_GROUP_CAT2(a, b)
#define POSTWARDEN_ROUTE_GROUP(id, mount)                                                        \
  static const ::postwarden::app::RouteGroupRegistrar POSTWARDEN_ROUTE_GROUP_CAT(              \
      postwarden_route_group_, __LINE__)(::postwarden::app::RouteGroupId::id, (mount))

// Which groups are mounted (reported by /api/features).
struct RouteGroupFlags {
  std::atomic<bool> gmail{false};
  std::atomic<bool> attachments{false};
  std::atomic<bool> contacts{false};
};
RouteGroupFlags& route_group_flags();

// Mounts every group in the start-up order with its log lines. Returns
// false when the start must fail (the sign-in group, or a set-up failure
// other than a missing group in the Gmail, IMAP, Apple Mail, Graph mail or
// attachment group).
bool mount_route_groups(http::Router& router);

// Test seam: mount with an explicit table instead of the registrations.
struct RouteGroupTable {
  MountFunction mounts[8] = {};
};
bool mount_route_groups(http::Router& router, const RouteGroupTable& table);

}  // namespace postwarden::app
