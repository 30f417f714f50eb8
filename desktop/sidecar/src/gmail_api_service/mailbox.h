#pragma once
// The mailbox of one Gmail account for one request: folders, searches,
// previews, labels, profile, bootstrap, full messages, attachments, sending
// and changes. Every call runs on the caller's thread with the account's
// own credentials; the caches are shared by all requests.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gmail_api_service/cache.h"
#include "gmail_api_service/sessions.h"
#include "mail_records.h"
#include "models/attachments.h"

namespace postwarden::gmail {

// How a folder key is listed.
struct FolderListing {
  std::string key;                     // lower case, "" -> inbox, junk -> spam
  std::vector<std::string> label_ids;  // when listed by label
  std::string query;                   // when listed by search
  bool include_spam_trash = false;
};
FolderListing map_folder(const std::string& folder_key);

// A preview from a metadata answer (headers by name in any case, last wins).
MailMessage message_to_preview(const nlohmann::json& message);

class Mailbox {
 public:
  Mailbox(GmailService& service, AccountContext account);

  const AccountContext& account() const { return account_; }
  const std::string& cache_ns() const { return ns_; }

  // The general listing. A page is stored in the list cache unless
  // `abandoned` is set by then (a bootstrap prefetch past its deadline).
  MessagePage get_messages(const std::string& query = "", int page_size = DEFAULT_MAILBOX_PAGE_SIZE,
                           const std::string& page_token = "", const std::vector<std::string>& label_ids = {},
                           bool include_spam_trash = false,
                           const std::shared_ptr<std::atomic<bool>>& abandoned = nullptr);
  // The same pages with their JSON text (what the routes answer).
  std::shared_ptr<const CachedPage> list_page(const std::string& query, int page_size, const std::string& page_token,
                                              const std::vector<std::string>& label_ids, bool include_spam_trash,
                                              const std::shared_ptr<std::atomic<bool>>& abandoned = nullptr);
  std::shared_ptr<const CachedPage> folder_page(const std::string& folder, int page_size,
                                                const std::string& page_token,
                                                const std::shared_ptr<std::atomic<bool>>& abandoned = nullptr);
  std::shared_ptr<const CachedPage> search_page(const std::string& folder, const std::string& query, int page_size,
                                                const std::string& page_token);
  MessagePage get_folder_messages(const std::string& folder = "inbox", int page_size = DEFAULT_MAILBOX_PAGE_SIZE,
                                  const std::string& page_token = "",
                                  const std::shared_ptr<std::atomic<bool>>& abandoned = nullptr);
  MessagePage search_folder_messages(const std::string& folder, const std::string& query,
                                     int page_size = DEFAULT_MAILBOX_PAGE_SIZE, const std::string& page_token = "");
  std::vector<MailLabel> get_labels();
  MailProfile get_profile();
  MailboxBootstrap get_bootstrap(const std::string& folder = "inbox", int page_size = DEFAULT_MAILBOX_PAGE_SIZE,
                                 bool include_profile = false, bool include_labels = false,
                                 bool include_folder_previews = true);

  // Previews of the ids in their order; ids without one are left out.
  std::vector<MailMessage> fetch_previews(const std::vector<std::string>& ids);
  MailMessage get_message_preview(const std::string& message_id);

  MailMessage get_message(const std::string& message_id);

  SendResult send_message(const std::string& to, const std::string& subject, const std::string& body,
                          const std::string& cc, const std::string& bcc,
                          const std::vector<models::OutgoingAttachment>& attachments, bool is_html);

  bool mark_as_read(const std::string& id);
  bool mark_as_unread(const std::string& id);
  bool star_message(const std::string& id);
  bool unstar_message(const std::string& id);
  bool mark_as_spam(const std::string& id);
  bool archive_message(const std::string& id);
  // `folder`: the folder the message was deleted from ("trash": for good).
  bool delete_message(const std::string& id, const std::optional<std::string>& folder = std::nullopt);

 private:
  bool modify_labels(const std::string& id, const std::vector<std::string>& add,
                     const std::vector<std::string>& remove);

  GmailService* service_;
  AccountContext account_;
  std::string ns_;
};

// The content of one attachment: makes the session the request's account
// itself ("Invalid Gmail session"), fetches the part tree again (never
// cached). Throws "Attachment not found" when nothing matches.
AttachmentPayload get_attachment_bytes(GmailService& service, const std::string& session_id,
                                       const std::string& message_id,
                                       const std::optional<std::string>& attachment_id,
                                       const std::optional<std::int64_t>& attachment_index,
                                       const std::optional<std::string>& filename);

// Body and attachment extraction of a full-format payload.
struct ExtractedBodies {
  std::string text;
  std::string html;
};
ExtractedBodies extract_bodies(const nlohmann::json& payload);
std::vector<AttachmentInfo> extract_attachments(const nlohmann::json& payload);

// Test seam: the time the folder prefetch of a bootstrap may take (4 s).
void set_prefetch_limit_for_tests(std::chrono::milliseconds limit);

// Escaping for Gmail paths: one message id as one path segment.
std::string message_path(const std::string& message_id);

}  // namespace postwarden::gmail
