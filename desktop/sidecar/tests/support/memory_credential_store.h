#pragma once
// An in-memory credential store for in-process tests that need to see which
// items the code writes and removes, or to make the store unavailable.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "credential_store/credential_store.h"

namespace postwarden::testing {

class MemoryCredentialStore : public credential_store::CredentialStore {
 public:
  void put(const std::string& session_id, const std::string& secret_json) override {
    std::lock_guard lock(mutex_);
    calls.push_back("put " + session_id);
    if (on_put) on_put(session_id);
    if (unavailable) throw credential_store::Unavailable("test store is locked");
    items[session_id] = secret_json;
  }
  credential_store::Lookup get(const std::string& session_id) override {
    std::lock_guard lock(mutex_);
    calls.push_back("get " + session_id);
    credential_store::Lookup result;
    if (unavailable) {
      result.status = credential_store::Lookup::Status::Unavailable;
      result.error = credential_store::Unavailable("test store is locked").what();
    } else if (auto it = items.find(session_id); it != items.end()) {
      result.status = credential_store::Lookup::Status::Found;
      result.secret = it->second;
    }
    return result;
  }
  void remove(const std::string& session_id) override {
    std::lock_guard lock(mutex_);
    calls.push_back("remove " + session_id);
    if (unavailable) throw credential_store::Unavailable("test store is locked");
    items.erase(session_id);
  }

  std::map<std::string, std::string> items;
  std::vector<std::string> calls;
  bool unavailable = false;
  // Runs inside put(), before the item is stored.
  std::function<void(const std::string& session_id)> on_put;

 private:
  std::recursive_mutex mutex_;
};

}  // namespace postwarden::testing
