/*
 * Collects the mount functions and hooks that other source files register through static objects,
 * then mounts the route groups on the router in a fixed order. Registration has to come before
 * mounting, since a group whose slot is still null is treated as unavailable. One helper turns
 * each mount attempt into an outcome, and the mounting function decides per group whether that
 * outcome stops the start or is only logged. Successful mounts of some groups also set
 * process-wide flags.
 */
#include "app/route_groups.h"

#include <exception>

#include "logging/logging.h"

namespace postwarden::app {
namespace {

constexpr const char* kLogger = "main";
constexpr const char* kNotBuilt = "not built into this program";

RouteGroupTable& registered() {
  // Built on first use, so registrars running during static initialisation in other files find a
  // ready table whatever order those files are initialised in.
  static RouteGroupTable table;
  return table;
}

std::string failure_text(std::exception_ptr failure) {
  // Rethrowing is the way to reach the object behind an exception_ptr and read its message. The
  // pointer must not be null here.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Mounted means every prefix succeeded. Unavailable fills only the reason text and Failed fills
// only the exception pointer, so callers read the one that matches.
enum class Outcome { Mounted, Unavailable, Failed };

// Runs one mount function against each prefix. Unavailable carries the reason.
Outcome try_mount(http::Router& router, MountFunction mount, std::initializer_list<const char*> prefixes,
                  std::string* reason, std::exception_ptr* failure) {
  if (!mount) {
    *reason = kNotBuilt;
    return Outcome::Unavailable;
  }
  try {
    for (const char* prefix : prefixes) {
      http::RouteGroup api = router.group(prefix);
      mount(api);
    }
    return Outcome::Mounted;
  } catch (const GroupUnavailable& e) {
    *reason = e.what();
    return Outcome::Unavailable;
  } catch (...) {
    *failure = std::current_exception();
    return Outcome::Failed;
  }
}

}  // namespace

RouteGroupRegistrar::RouteGroupRegistrar(RouteGroupId id, MountFunction mount) {
  // The enum value is the table index, so a new group id also needs room in the mounts array. A
  // second registration for the same id replaces the first.
  registered().mounts[static_cast<int>(id)] = mount;
}

namespace {
StartFunction& operational_push_slot() {
  // Function-local for the same reason as the table: the hook registrars may run before this
  // file's own statics are set up.
  static StartFunction fn = nullptr;
  return fn;
}
ScopeRecognizerFunction& scope_recognizer_slot() {
  static ScopeRecognizerFunction fn = nullptr;
  return fn;
}
}  // namespace

StartupHookRegistrar::StartupHookRegistrar(StartFunction operational_push) {
  operational_push_slot() = operational_push;
}
StartupHookRegistrar::StartupHookRegistrar(ScopeRecognizerFunction scope_recognizer) {
  scope_recognizer_slot() = scope_recognizer;
}
StartFunction operational_push_hook() { return operational_push_slot(); }
ScopeRecognizerFunction scope_recognizer_hook() { return scope_recognizer_slot(); }

RouteGroupFlags& route_group_flags() {
  // Mounting only ever sets these to true; nothing here clears them, so a later mount in the same
  // process keeps earlier values.
  static RouteGroupFlags flags;
  return flags;
}

bool mount_route_groups(http::Router& router) { return mount_route_groups(router, registered()); }

bool mount_route_groups(http::Router& router, const RouteGroupTable& table) {
  auto mount_of = [&](RouteGroupId id) { return table.mounts[static_cast<int>(id)]; };
  std::string reason;
  std::exception_ptr failure;
  RouteGroupFlags& flags = route_group_flags();

  // Sign-in, sessions, accounts and the unified mailbox: also under /api/sidecar.
  // Without them nothing can sign in, so any failure stops the start.
  switch (try_mount(router, mount_of(RouteGroupId::Auth), {"/api", "/api/sidecar"}, &reason, &failure)) {
    case Outcome::Mounted: log::info(kLogger, "Auth router loaded"); break;
    case Outcome::Unavailable:
      // An unavailable group leaves only a text, so it is wrapped in an exception to be logged the
      // same way as a real failure.
      log::exception(kLogger, "Auth router failed to load; refusing to start sidecar",
                     std::make_exception_ptr(std::runtime_error(reason)));
      return false;
    case Outcome::Failed:
      log::exception(kLogger, "Auth router failed to load; refusing to start sidecar", failure);
      return false;
  }

  // A group with its log name and the flag to raise once mounted; the flag is null for groups that
  // have none.
  struct Optional {
    RouteGroupId id;
    const char* name;
    std::atomic<bool>* flag;
  };
  const Optional strict[] = {{RouteGroupId::Gmail, "Gmail", &flags.gmail},
                             {RouteGroupId::Imap, "IMAP", nullptr},
                             {RouteGroupId::AppleMail, "Apple Mail", nullptr},
                             {RouteGroupId::GraphMail, "Graph mail", nullptr}};
  // Returns whether the start may go on: a missing group gives true with a warning, and only a
  // failed set-up gives false.
  auto mount_strict = [&](const Optional& group) {
    reason.clear();
    switch (try_mount(router, mount_of(group.id), {"/api"}, &reason, &failure)) {
      case Outcome::Mounted:
        log::info(kLogger, std::string(group.name) + " router loaded");
        if (group.flag) group.flag->store(true);
        return true;
      case Outcome::Unavailable:
        log::warning(kLogger, std::string(group.name) + " router unavailable: " + reason);
        return true;
      case Outcome::Failed:
        log::exception(kLogger, std::string(group.name) + " router failed to load: " + failure_text(failure), failure);
        return false;
    }
    return false;
  };
  for (const Optional& group : strict) {
    // Stops at the first failed set-up, so later groups are not attempted.
    if (!mount_strict(group)) return false;
  }

  // Contacts: every failure is logged and skipped.
  failure = nullptr;
  reason.clear();
  switch (try_mount(router, mount_of(RouteGroupId::Contacts), {"/api"}, &reason, &failure)) {
    case Outcome::Mounted:
      log::info(kLogger, "Contacts router loaded (paths under /api/contacts/...)");
      flags.contacts.store(true);
      break;
    case Outcome::Unavailable:
    case Outcome::Failed: {
      const char* text =
          "Contacts router failed to load; compose recipient sync will answer 404 until the contacts routes load";
      // The pointer was cleared before the attempt, so a non-null value means the mount itself
      // failed and null means the group was unavailable with only a reason.
      if (failure) log::exception(kLogger, text, failure);
      else log::exception(kLogger, text, std::make_exception_ptr(std::runtime_error(reason)));
      break;
    }
  }

  failure = nullptr;
  // Back to the strict rule: a failed attachment set-up stops the start even though a contacts
  // failure just before it does not.
  if (!mount_strict({RouteGroupId::Attachments, "Attachments", &flags.attachments})) return false;

  // Client sync: every failure is logged and skipped.
  failure = nullptr;
  reason.clear();
  switch (try_mount(router, mount_of(RouteGroupId::ClientSync), {"/api"}, &reason, &failure)) {
    case Outcome::Mounted: log::info(kLogger, "Client sync router loaded"); break;
    case Outcome::Unavailable:
    case Outcome::Failed:
      log::exception(kLogger, "Client sync router failed to load",
                     failure ? failure : std::make_exception_ptr(std::runtime_error(reason)));
      break;
  }
  return true;
}

}  // namespace postwarden::app
