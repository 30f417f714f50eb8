#pragma once
// A credential store in memory, so a bench times the code rather than the
// system keyring.

#include <map>
#include <mutex>
#include <string>

#include "credential_store/credential_store.h"

namespace bench {

class MemoryStore : public postwarden::credential_store::CredentialStore {
 public:
  void put(const std::string& id, const std::string& secret) override {
    std::lock_guard lock(mutex_);
    items_[id] = secret;
  }
  postwarden::credential_store::Lookup get(const std::string& id) override {
    std::lock_guard lock(mutex_);
    postwarden::credential_store::Lookup result;
    if (auto it = items_.find(id); it != items_.end()) {
      result.status = postwarden::credential_store::Lookup::Status::Found;
      result.secret = it->second;
    }
    return result;
  }
  void remove(const std::string& id) override {
    std::lock_guard lock(mutex_);
    items_.erase(id);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> items_;
};

}  // namespace bench
