#pragma once
// The Gmail client's time-limited caches. Every key begins with the
// account's namespace (its address in lower case). Entries expire on read;
// each read, store or invalidation takes the cache's mutex for that step only.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "gmail_api_service/sessions.h"
#include "mail_records.h"

namespace postwarden::gmail {

using CacheTime = std::chrono::steady_clock::time_point;

// The cache clock (steady); tests may replace it. Pass {} to restore.
CacheTime cache_now();
void set_cache_clock_for_tests(std::function<CacheTime()> clock);

template <class V>
class TtlCache {
 public:
  explicit TtlCache(std::chrono::seconds ttl) : ttl_(ttl) {}

  std::optional<V> get(const std::string& key) {
    const CacheTime now = cache_now();
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (now - it->second.cached_at > ttl_) {
      entries_.erase(it);
      return std::nullopt;
    }
    return it->second.value;
  }

  void put(const std::string& key, V value) {
    const CacheTime now = cache_now();
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(key, Entry{now, std::move(value)});
    // Now and then drop what expired, so keys nobody reads again do not pile up.
    if (++stores_ % 256 == 0) {
      for (auto it = entries_.begin(); it != entries_.end();)
        it = now - it->second.cached_at > ttl_ ? entries_.erase(it) : std::next(it);
    }
  }

  void erase(const std::string& key) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
  }

  // The key `ns` itself and every key beginning with `ns` and a colon.
  void erase_namespace(const std::string& ns) {
    const std::string prefix = ns + ":";
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();)
      it = (it->first == ns || it->first.compare(0, prefix.size(), prefix) == 0) ? entries_.erase(it) : std::next(it);
  }

  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    CacheTime cached_at;
    V value;
  };
  std::chrono::seconds ttl_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  unsigned long stores_ = 0;
};

// A listed page together with its JSON text, written once when stored so
// that cached pages are answered without building JSON again.
struct CachedPage {
  MessagePage page;
  std::string json;
};
std::shared_ptr<const CachedPage> make_cached_page(MessagePage page);

struct GmailCaches {
  TtlCache<std::shared_ptr<const CachedPage>> lists{std::chrono::seconds(120)};
  TtlCache<MailMessage> previews{std::chrono::seconds(600)};
  TtlCache<MailMessage> messages{std::chrono::seconds(600)};
  TtlCache<std::vector<MailLabel>> labels{std::chrono::seconds(1800)};
  TtlCache<MailProfile> profiles{std::chrono::seconds(300)};

  // After a label change or deletion: the namespace's lists and that
  // message's preview and full entries.
  void invalidate_message(const std::string& ns, const std::string& message_id);
  // After a send: everything of the namespace.
  void invalidate_namespace(const std::string& ns);
  void clear();
};

GmailCaches& gmail_caches();

// The account's address in lower case ("anonymous" when it has none).
std::string cache_namespace(const AccountContext& account);

// ns:query[|labels sorted, joined by ","]|includeSpamTrash=1/0:size:token
std::string list_cache_key(const std::string& ns, const std::string& query, std::vector<std::string> label_ids,
                           bool include_spam_trash, int page_size, const std::string& page_token);

}  // namespace postwarden::gmail
