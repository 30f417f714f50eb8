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
// Registrations must live in files under src/routers/: the service links
// every file there (other library files only when referenced, so a
// registration elsewhere would silently drop out).

#include <atomic>
#include <exception>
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
// false when the start must fail (the sign-in group missing or failing, or
// a set-up failure other than a missing group in the Gmail, IMAP, Apple
// Mail, Graph mail or attachment group).
bool mount_route_groups(http::Router& router);

// Other start-up pieces that later modules plug in the same way (also from
// files under src/routers/):
//   POSTWARDEN_OPERATIONAL_PUSH(start_operational_push_loop);   // started after the routes
//   POSTWARDEN_SCOPE_ERROR_RECOGNIZER(find_google_insufficient_scope_error);
using StartFunction = void (*)();
using ScopeRecognizerFunction = bool (*)(std::exception_ptr failure);
struct StartupHookRegistrar {
  explicit StartupHookRegistrar(StartFunction operational_push);
  explicit StartupHookRegistrar(ScopeRecognizerFunction scope_recognizer);
};
#define POSTWARDEN_OPERATIONAL_PUSH(fn)                                                          \
  static const ::postwarden::app::StartupHookRegistrar POSTWARDEN_ROUTE_GROUP_CAT(               \
      postwarden_operational_push_, __LINE__)(static_cast<::postwarden::app::StartFunction>(fn))
#define POSTWARDEN_SCOPE_ERROR_RECOGNIZER(fn)                                                    \
  static const ::postwarden::app::StartupHookRegistrar POSTWARDEN_ROUTE_GROUP_CAT(               \
      postwarden_scope_recognizer_, __LINE__)(static_cast<::postwarden::app::ScopeRecognizerFunction>(fn))

// The registered hooks (null when none).
StartFunction operational_push_hook();
ScopeRecognizerFunction scope_recognizer_hook();

// Test seam: mount with an explicit table instead of the registrations.
struct RouteGroupTable {
  MountFunction mounts[8] = {};
};
bool mount_route_groups(http::Router& router, const RouteGroupTable& table);

}  // namespace postwarden::app
