/*
 * Gives the Gmail caches their clock, their keys, their invalidation and the one instance the
 * process shares. Reads and stores ask the clock for the time before they lock a cache, so the
 * clock's mutex and a cache's mutex are not held together there. Keys start with the account's
 * namespace, which lets a change drop one account's entries and leave the others.
 */
#include "gmail_api_service/cache.h"

#include <algorithm>
#include <cctype>

#include "http/frame.h"

namespace postwarden::gmail {
namespace {

std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}
std::function<CacheTime()>& clock_slot() {
  static std::function<CacheTime()> clock;
  return clock;
}

}  // namespace

CacheTime cache_now() {
  // The lock stays held while a replaced clock runs, so that clock must not call back into these
  // two functions.
  std::lock_guard lock(clock_mutex());
  return clock_slot() ? clock_slot()() : std::chrono::steady_clock::now();
}

void set_cache_clock_for_tests(std::function<CacheTime()> clock) {
  std::lock_guard lock(clock_mutex());
  clock_slot() = std::move(clock);
}

void GmailCaches::invalidate_message(const std::string& ns, const std::string& message_id) {
  // List keys do not name the messages they hold, so all lists of the namespace go.
  lists.erase_namespace(ns);
  previews.erase(ns + ":" + message_id);
  messages.erase(ns + ":" + message_id);
}

void GmailCaches::invalidate_namespace(const std::string& ns) {
  lists.erase_namespace(ns);
  previews.erase_namespace(ns);
  messages.erase_namespace(ns);
  labels.erase_namespace(ns);
  profiles.erase_namespace(ns);
}

void GmailCaches::clear() {
  lists.clear();
  previews.clear();
  messages.clear();
  labels.clear();
  profiles.clear();
}

std::shared_ptr<const CachedPage> make_cached_page(MessagePage page) {
  auto cached = std::make_shared<CachedPage>();
  // The text must be written before the move below empties `page`.
  cached->json = http::dump_json(nlohmann::json(page));
  cached->page = std::move(page);
  return cached;
}

GmailCaches& gmail_caches() {
  static auto* caches = new GmailCaches();  // outlives detached prefetch workers
  return *caches;
}

std::string cache_namespace(const AccountContext& account) {
  if (account.user_email.empty()) return "anonymous";
  std::string ns = account.user_email;
  std::transform(ns.begin(), ns.end(), ns.begin(), [](unsigned char c) { return std::tolower(c); });
  return ns;
}

std::string list_cache_key(const std::string& ns, const std::string& query, std::vector<std::string> label_ids,
                           bool include_spam_trash, int page_size, const std::string& page_token) {
  std::string query_key = query;
  if (!label_ids.empty()) {
    // Sorting makes label order irrelevant: {"UNREAD","INBOX"} and {"INBOX","UNREAD"} both give
    // "|INBOX,UNREAD".
    std::sort(label_ids.begin(), label_ids.end());
    query_key += "|";
    for (std::size_t i = 0; i < label_ids.size(); ++i) query_key += (i ? "," : "") + label_ids[i];
  }
  return ns + ":" + query_key + "|includeSpamTrash=" + (include_spam_trash ? "1" : "0") + ":" +
         std::to_string(page_size) + ":" + page_token;
}

}  // namespace postwarden::gmail
