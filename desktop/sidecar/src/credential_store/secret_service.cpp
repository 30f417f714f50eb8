/*
 * Keeps session secrets in the desktop keyring through libsecret's blocking calls. Each operation
 * takes the store's mutex, checks that a session bus seems present, and only then calls the
 * library. put and remove throw on failure, while get returns the failure as a status that
 * throw_if_unavailable can later turn into the same exception. One store is shared by the process,
 * created on first use under a mutex of its own.
 */
#include <libsecret/secret.h>

#include <cstdlib>
#include <mutex>
#include <sys/stat.h>

#include "credential_store/credential_store.h"

namespace postwarden::credential_store {
namespace {

// Built once, on the first call, and static because callers keep using the returned pointer. The
// zeroed remaining attributes end the list. Lookups match the schema name too, so renaming it
// would hide items already stored.
const SecretSchema* session_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.ostrafen.postwarden.session";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"session_id", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Without a session bus GLib would try to autolaunch one through X11 (and
// leave a stray daemon behind under a virtual display); refuse instead.
bool session_bus_reachable(std::string* reason) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  // Fallback when the address is unset or empty: with XDG_RUNTIME_DIR=/run/user/1000 the path
  // tried is /run/user/1000/bus. Only its presence as a socket is checked; no connection is made.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    struct stat st {};
    std::string socket = std::string(runtime) + "/bus";
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
  }
  *reason = "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)";
  return false;
}

// Takes ownership: the message is copied before the GError is freed, so the caller must not use
// the pointer afterwards.
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

class SecretServiceStore final : public CredentialStore {
 public:
  void put(const std::string& session_id, const std::string& secret_json) override {
    std::lock_guard lock(mutex_);
    std::string reason;
    if (!session_bus_reachable(&reason)) throw Unavailable(reason);
    GError* error = nullptr;
    const std::string label = "Ostrafen mail session " + session_id;
    gboolean ok = secret_password_store_sync(session_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             secret_json.c_str(), nullptr, &error, "session_id",
                                             session_id.c_str(), nullptr);
    if (!ok || error) throw Unavailable(error ? take_error(error) : "the secret could not be stored");
  }

  Lookup get(const std::string& session_id) override {
    std::lock_guard lock(mutex_);
    Lookup result;
    std::string reason;
    if (!session_bus_reachable(&reason)) {
      result.status = Lookup::Status::Unavailable;
      result.error = Unavailable(reason).what();
      return result;
    }
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(session_schema(), nullptr, &error, "session_id",
                                                session_id.c_str(), nullptr);
    // Must come before the null test: the lookup returns null both for a failure and for a missing
    // item, and only error tells them apart.
    if (error) {
      if (secret) secret_password_free(secret);
      result.status = Lookup::Status::Unavailable;
      result.error = Unavailable(take_error(error)).what();
      return result;
    }
    if (!secret) {
      result.status = Lookup::Status::NotFound;
      return result;
    }
    result.status = Lookup::Status::Found;
    result.secret = secret;
    secret_password_free(secret);
    return result;
  }

  void remove(const std::string& session_id) override {
    std::lock_guard lock(mutex_);
    std::string reason;
    if (!session_bus_reachable(&reason)) throw Unavailable(reason);
    GError* error = nullptr;
    // The returned flag is ignored, since false without an error just means that no item matched.
    secret_password_clear_sync(session_schema(), nullptr, &error, "session_id", session_id.c_str(), nullptr);
    if (error) throw Unavailable(take_error(error));
  }

 private:
  std::mutex mutex_;
};

std::mutex g_system_mutex;
std::shared_ptr<CredentialStore> g_system;

}  // namespace

Unavailable::Unavailable(const std::string& reason)
    : std::runtime_error("System credential store unavailable: " + reason), reason_(reason) {}

void Lookup::throw_if_unavailable() const {
  if (status != Status::Unavailable) return;
  static const std::string prefix = "System credential store unavailable: ";
  // The constructor adds the prefix again, so it is cut off first: "System credential store
  // unavailable: unknown error" is rethrown with the reason "unknown error".
  throw Unavailable(error.rfind(prefix, 0) == 0 ? error.substr(prefix.size()) : error);
}

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

std::shared_ptr<CredentialStore> system_shared() {
  std::lock_guard lock(g_system_mutex);
  if (!g_system) g_system = make_secret_service_store();
  return g_system;
}

CredentialStore& system() { return *system_shared(); }

void set_system_for_tests(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(g_system_mutex);
  g_system = std::move(store);
}

}  // namespace postwarden::credential_store
