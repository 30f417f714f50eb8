#pragma once
// The in-memory sessions of a provider client: a map guarded by one mutex,
// while each session's own mutex guards its refreshes. Session types have
// `mutex` and `removed`.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace postwarden::session_map {

template <class Session>
using Map = std::unordered_map<std::string, std::shared_ptr<Session>>;

// The session under `id`; when the map lacks it, what `restore()` gives
// (kept unless another thread put one there first), or nullptr.
template <class Session, class Restore>
std::shared_ptr<Session> find_or_restore(std::mutex& mutex, Map<Session>& map, const std::string& id,
                                         Restore restore) {
  {
    std::lock_guard lock(mutex);
    if (auto it = map.find(id); it != map.end()) return it->second;
  }
  // Restored outside the lock: reading the store holds up no other account.
  std::shared_ptr<Session> restored = restore();
  if (!restored) return nullptr;
  std::lock_guard lock(mutex);
  return map.emplace(id, std::move(restored)).first->second;
}

// Takes `id` out of the map and marks it removed once a running refresh of
// it has ended.
template <class Session>
void remove(std::mutex& mutex, Map<Session>& map, const std::string& id) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mutex);
    if (auto it = map.find(id); it != map.end()) {
      session = it->second;
      map.erase(it);
    }
  }
  if (session) {
    std::lock_guard lock(session->mutex);
    session->removed = true;
  }
}

}  // namespace postwarden::session_map
