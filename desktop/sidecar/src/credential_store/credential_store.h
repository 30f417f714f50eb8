#pragma once
// Secrets of persisted provider sessions live in the system credential
// store, one item per session id holding one JSON text, never in the
// database. On Linux that is the Secret Service (the login keyring).
//
// Costs: a lookup takes milliseconds and a store ~10 ms, so no per-request
// path may touch it; session restore and sign-in do.

#include <memory>
#include <stdexcept>
#include <string>

namespace postwarden::credential_store {

// The store cannot be used (no session bus, locked collection, daemon
// failure). what() is "System credential store unavailable: <reason>".
class Unavailable : public std::runtime_error {
 public:
  explicit Unavailable(const std::string& reason);
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

struct Lookup {
  enum class Status { Found, NotFound, Unavailable };
  Status status = Status::NotFound;
  std::string secret;  // the JSON text when Found
  std::string error;   // the Unavailable text when Unavailable

  bool found() const { return status == Status::Found; }
  // Throws Unavailable (with the same text) when the store could not answer.
  void throw_if_unavailable() const;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Creates or replaces the item of a session. Throws Unavailable.
  virtual void put(const std::string& session_id, const std::string& secret_json) = 0;
  // Found, NotFound, or Unavailable: a failure is never reported as NotFound.
  virtual Lookup get(const std::string& session_id) = 0;
  // Removes the item; a missing item is no error. Throws Unavailable.
  virtual void remove(const std::string& session_id) = 0;
};

// The Secret Service store: schema "com.ostrafen.postwarden.session" with
// the attribute "session_id", items in the default collection. Calls are
// serialised by one mutex.
std::shared_ptr<CredentialStore> make_secret_service_store();

// The process-wide store (the Secret Service one unless replaced).
CredentialStore& system();
std::shared_ptr<CredentialStore> system_shared();

// Test seam: replace the process-wide store; nullptr restores the default.
void set_system_for_tests(std::shared_ptr<CredentialStore> store);

}  // namespace postwarden::credential_store
