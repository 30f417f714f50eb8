/*
 * Lists and searches a Gmail mailbox and reads its labels and profile, looking in the shared
 * caches before calling Gmail. Folder and search calls turn the folder key into labels or a query
 * with map_folder, then meet in list_page, which fetches the message ids of one page.
 * fetch_previews fills in their headers from the cache, then by batch, then one by one. Cache keys
 * include the account's namespace, which keeps entries of different namespaces apart.
 */
#include <algorithm>
#include <cctype>
#include <map>

#include "gmail_api_service/api_client.h"
#include "gmail_api_service/batch.h"
#include "gmail_api_service/cache.h"
#include "gmail_api_service/mailbox.h"
#include "logging/logging.h"

namespace postwarden::gmail {
namespace {

constexpr const char* kLogger = "gmail_api_service";

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes outside ASCII can be where char is signed.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// A missing key or a value that is not text gives an empty string.
std::string text_of(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts a JSON integer or a string, since Google's JSON carries 64-bit integers as strings. Text
// that does not start with a number, or is out of range, gives nothing, as does a fractional JSON
// number.
std::optional<std::int64_t> integer_of(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_string()) {
    try {
      return std::stoll(it->get<std::string>());
    } catch (...) {
    }
  }
  return std::nullopt;
}

}  // namespace

// Picks one of two ways to list a folder: label_ids for the folders in the table, otherwise a
// search query. "Junk" becomes the key "spam" with the query "in:spam", while an unknown key such
// as "Work" becomes "in:work".
FolderListing map_folder(const std::string& folder_key) {
  FolderListing out;
  out.key = lower(folder_key);
  if (out.key.empty()) out.key = "inbox";
  if (out.key == "junk") out.key = "spam";
  static const std::map<std::string, std::string> labels = {
      {"inbox", "INBOX"}, {"sent", "SENT"}, {"drafts", "DRAFT"}, {"starred", "STARRED"}, {"unread", "UNREAD"}};
  if (auto it = labels.find(out.key); it != labels.end()) {
    out.label_ids = {it->second};
  } else if (out.key == "spam" || out.key == "trash") {
    out.query = "in:" + out.key;
    // Gmail leaves spam and trash out of message lists unless asked to include them, so the query
    // alone would not be enough.
    out.include_spam_trash = true;
  } else {
    out.query = "in:" + out.key;
  }
  return out;
}

MailMessage message_to_preview(const nlohmann::json& message) {
  // Keys are stored in lower case, so the lookups below must use lower-case names.
  std::map<std::string, std::string> headers;
  if (auto payload = message.find("payload"); payload != message.end() && payload->is_object()) {
    if (auto list = payload->find("headers"); list != payload->end() && list->is_array())
      for (const auto& h : *list)
        if (h.is_object()) headers[lower(text_of(h, "name"))] = text_of(h, "value");
  }
  // Keeps a missing header apart from an empty one: without a Subject the preview shows "(No
  // Subject)", while an empty Subject stays empty.
  auto header = [&](const char* name) -> std::optional<std::string> {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  };
  MailMessage m;
  m.id = text_of(message, "id");
  m.thread_id = text_of(message, "threadId");
  m.subject = header("subject").value_or("(No Subject)");
  m.from = header("from").value_or("");
  m.to = header("to").value_or("");
  m.cc = header("cc").value_or("");
  m.date = header("date").value_or("");
  if (auto labels = message.find("labelIds"); labels != message.end() && labels->is_array())
    for (const auto& l : *labels)
      if (l.is_string()) m.labels.push_back(l);
  m.snippet = text_of(message, "snippet");
  m.size_estimate = 0;
  // Has to follow the loop that fills m.labels, from which the flags are derived.
  flags_from_labels(m, true);
  m.timestamp = timestamp_from_date_header(header("date"));
  m.is_preview = true;
  return m;
}

std::string message_path(const std::string& message_id) {
  return "/gmail/v1/users/me/messages/" + url_encode(message_id);
}

// ns_ is computed from account_ because the parameter has already been moved from. This relies on
// account_ being declared before ns_ in the class. The service is held by pointer and must outlive
// the mailbox.
Mailbox::Mailbox(GmailService& service, AccountContext account)
    : service_(&service), account_(std::move(account)), ns_(cache_namespace(account_)) {
  if (!account_.session) throw GmailServiceError("Not authenticated");
}

MessagePage Mailbox::get_messages(const std::string& query, int page_size, const std::string& page_token,
                                  const std::vector<std::string>& label_ids, bool include_spam_trash,
                                  const std::shared_ptr<std::atomic<bool>>& abandoned) {
  return list_page(query, page_size, page_token, label_ids, include_spam_trash, abandoned)->page;
}

// Returns one page from the list cache or builds it with a list request followed by the previews.
// An exception from the list request leaves before anything is stored, so a failed listing is not
// cached.
std::shared_ptr<const CachedPage> Mailbox::list_page(const std::string& query, int page_size,
                                                     const std::string& page_token,
                                                     const std::vector<std::string>& label_ids,
                                                     bool include_spam_trash,
                                                     const std::shared_ptr<std::atomic<bool>>& abandoned) {
  GmailCaches& caches = gmail_caches();
  // The key covers the arguments that shape the answer. The abandoned flag is not among them, as
  // it affects just whether the page is stored.
  const std::string key = list_cache_key(ns_, query, label_ids, include_spam_trash, page_size, page_token);
  if (auto cached = caches.lists.get(key)) return *cached;

  // The fields parameter limits the reply to ids, next page token and size estimate; %2F and %2C
  // are the escaped slash and comma.
  std::string path = "/gmail/v1/users/me/messages?maxResults=" + std::to_string(page_size) +
                     "&fields=messages%2Fid%2CnextPageToken%2CresultSizeEstimate";
  // The parameter is repeated for each label, and Gmail returns messages that carry all of them.
  for (const auto& label : label_ids) path += "&labelIds=" + url_encode(label);
  if (!query.empty()) path += "&q=" + url_encode(query);
  if (!page_token.empty()) path += "&pageToken=" + url_encode(page_token);
  if (include_spam_trash) path += "&includeSpamTrash=true";
  nlohmann::json listed = gmail_json(*service_, account_, "GET", path);

  std::vector<std::string> ids;
  if (auto messages = listed.find("messages"); messages != listed.end() && messages->is_array())
    for (const auto& m : *messages)
      if (m.is_object() && m.contains("id") && m["id"].is_string()) ids.push_back(m["id"]);

  MessagePage page;
  page.messages = fetch_previews(ids);
  // An empty token counts as no further page.
  if (auto token = listed.find("nextPageToken"); token != listed.end() && token->is_string() &&
                                                 !token->get<std::string>().empty())
    page.next_page_token = token->get<std::string>();
  page.result_size_estimate = integer_of(listed, "resultSizeEstimate").value_or(0);
  auto cached = make_cached_page(std::move(page));
  // Checked after the fetching is done, so a page that comes too late still goes back to the
  // caller but does not enter the cache.
  if (!abandoned || !abandoned->load()) caches.lists.put(key, cached);
  return cached;
}

// Works in three steps: take what the cache has, fetch the rest in batches, then retry the
// remaining ids singly. The output follows ids, not the order of arrival.
std::vector<MailMessage> Mailbox::fetch_previews(const std::vector<std::string>& ids) {
  GmailCaches& caches = gmail_caches();
  std::map<std::string, MailMessage> found;
  std::vector<std::string> missing;
  for (const auto& id : ids) {
    // A repeated id is looked up once but returned as often as it was asked for: a, b, a fetches a
    // and b and yields three previews.
    if (found.count(id)) continue;
    if (auto cached = caches.previews.get(ns_ + ":" + id)) found.emplace(id, std::move(*cached));
    else if (std::find(missing.begin(), missing.end(), id) == missing.end()) missing.push_back(id);
  }

  if (!missing.empty()) {
    for (std::size_t start = 0; start < missing.size(); start += kMaxBatchParts) {
      // The minimum shortens the last chunk: with a limit of 50, 120 missing ids would go out as
      // 50, 50 and 20.
      const std::vector<std::string> chunk(missing.begin() + static_cast<std::ptrdiff_t>(start),
                                           missing.begin() + static_cast<std::ptrdiff_t>(
                                                                 std::min(missing.size(), start + kMaxBatchParts)));
      // The try sits inside the loop, so one failing chunk does not stop the later ones, and
      // previews already taken from it are kept.
      try {
        for (auto& [id, metadata] : fetch_metadata_batch(*service_, account_, chunk)) {
          MailMessage preview = message_to_preview(metadata);
          caches.previews.put(ns_ + ":" + id, preview);
          found.insert_or_assign(id, std::move(preview));
        }
      } catch (const std::exception& e) {
        log::warning(kLogger, std::string("Batch preview fetch failed, falling back to per-message fetch: ") + e.what());
      }
    }
    // Picks up ids from failed chunks as well as ids that a successful batch did not return.
    for (const auto& id : missing) {
      if (found.count(id)) continue;
      try {
        found.emplace(id, get_message_preview(id));
      } catch (const std::exception&) {
        // Left out of the page.
      }
    }
  }

  std::vector<MailMessage> out;
  out.reserve(ids.size());
  for (const auto& id : ids)
    if (auto it = found.find(id); it != found.end()) out.push_back(it->second);
  return out;
}

// Uses the same cache key as fetch_previews, so a preview loaded by one serves the other. A failed
// request throws here; fetch_previews catches it and drops the id.
MailMessage Mailbox::get_message_preview(const std::string& message_id) {
  GmailCaches& caches = gmail_caches();
  const std::string key = ns_ + ":" + message_id;
  if (auto cached = caches.previews.get(key)) return std::move(*cached);
  MailMessage preview = message_to_preview(gmail_json(*service_, account_, "GET", metadata_request_path(message_id)));
  caches.previews.put(key, preview);
  return preview;
}

std::shared_ptr<const CachedPage> Mailbox::folder_page(const std::string& folder, int page_size,
                                                       const std::string& page_token,
                                                       const std::shared_ptr<std::atomic<bool>>& abandoned) {
  FolderListing listing = map_folder(folder);
  if (!listing.label_ids.empty())
    return list_page("", page_size, page_token, listing.label_ids, listing.include_spam_trash, abandoned);
  return list_page(listing.query, page_size, page_token, {}, listing.include_spam_trash, abandoned);
}

// Combines the folder with the user's text. Label folders keep their label filter and send the
// text as the query; for others the folder query comes first, so "spam" with " from:ann " searches
// "in:spam from:ann". Blank text gives the same list_page arguments as folder_page, and so the
// same cache entry.
std::shared_ptr<const CachedPage> Mailbox::search_page(const std::string& folder, const std::string& query,
                                                       int page_size, const std::string& page_token) {
  FolderListing listing = map_folder(folder);
  const std::string text = trim(query);
  if (!listing.label_ids.empty())
    return list_page(text, page_size, page_token, listing.label_ids, listing.include_spam_trash);
  const std::string q = text.empty() ? listing.query : listing.query + " " + text;
  return list_page(q, page_size, page_token, {}, listing.include_spam_trash);
}

// Returns a copy of the page, so the caller may change it without touching the cached one.
MessagePage Mailbox::get_folder_messages(const std::string& folder, int page_size, const std::string& page_token,
                                         const std::shared_ptr<std::atomic<bool>>& abandoned) {
  return folder_page(folder, page_size, page_token, abandoned)->page;
}

MessagePage Mailbox::search_folder_messages(const std::string& folder, const std::string& query, int page_size,
                                            const std::string& page_token) {
  return search_page(folder, query, page_size, page_token)->page;
}

// There is one label list per account, so the namespace alone is the cache key.
std::vector<MailLabel> Mailbox::get_labels() {
  GmailCaches& caches = gmail_caches();
  if (auto cached = caches.labels.get(ns_)) return std::move(*cached);
  nlohmann::json reply = gmail_json(*service_, account_, "GET", "/gmail/v1/users/me/labels");
  std::vector<MailLabel> labels;
  if (auto list = reply.find("labels"); list != reply.end() && list->is_array())
    for (const auto& item : *list)
      if (item.is_object()) labels.push_back(item.get<MailLabel>());
  caches.labels.put(ns_, labels);
  return labels;
}

MailProfile Mailbox::get_profile() {
  GmailCaches& caches = gmail_caches();
  if (auto cached = caches.profiles.get(ns_)) return std::move(*cached);
  nlohmann::json reply = gmail_json(*service_, account_, "GET", "/gmail/v1/users/me/profile");
  MailProfile profile;
  profile.email = text_of(reply, "emailAddress");
  // Counts that are missing or unreadable stay unset, which keeps them distinct from a real zero.
  profile.messages_total = integer_of(reply, "messagesTotal");
  profile.threads_total = integer_of(reply, "threadsTotal");
  // A numeric id is turned into its text, so 12345 is stored as "12345" just like the string form.
  if (auto it = reply.find("historyId"); it != reply.end())
    profile.history_id = it->is_string() ? it->get<std::string>() : it->dump();
  caches.profiles.put(ns_, profile);
  return profile;
}

}  // namespace postwarden::gmail
