#pragma once
// Mailbox operations of Microsoft accounts over Graph: folder pages and
// searches, full messages (cached 10 minutes per account), attachments,
// profile, folders, the bootstrap, sending, drafts, flag and move actions,
// calendars and the import of invitations. Every operation works with the
// token of the account it was made for, never another request's.

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mail_records.h"
#include "microsoft_graph_mail_service/client.h"
#include "models/attachments.h"

namespace postwarden::graph {

// A Graph answer outside 2xx where the operation fails on it.
class GraphStatusError : public MicrosoftGraphMailError {
 public:
  GraphStatusError(long status, std::string body, const std::string& what)
      : MicrosoftGraphMailError(what), status_(status), body_(std::move(body)) {}
  long status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  long status_;
  std::string body_;
};

// Invalid input of the attachment operation ("Attachment not found", ...).
class GraphInvalidInput : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Folder key -> Graph well-known folder name; nothing for keys outside the table.
std::optional<std::string> graph_folder_name(const std::string& key);
// One path segment, every character outside the unreserved set percent-encoded.
std::string graph_path_segment(const std::string& text);

// The preview record of a Graph message resource.
MailMessage graph_message_to_preview(const Json& message);
// The full record (body, file attachments, invitations) of a message with expanded attachments.
MailMessage graph_message_to_full(const Json& message);
// The outgoing message resource of a send or draft.
Json graph_outgoing_message(const std::string& to, const std::string& subject, const std::string& body,
                            const std::string& cc, const std::string& bcc,
                            const std::vector<models::OutgoingAttachment>& attachments, bool is_html,
                            bool draft);
// The event resource of the first VEVENT with a DTSTART; throws MicrosoftGraphMailError.
Json graph_event_from_ics(const std::string& ics_text);

// Test seams: the clock of the message cache, the bootstrap prefetch cap.
using CacheClock = std::function<std::chrono::steady_clock::time_point()>;
void set_message_cache_clock_for_tests(CacheClock clock);  // {} restores the steady clock
void clear_message_cache_for_tests();
void set_bootstrap_deadline_for_tests(std::chrono::milliseconds deadline);

class Mailbox {
 public:
  Mailbox(MicrosoftGraphMailService& service, AccountContext account);

  MessagePage get_folder_messages(const std::string& folder = "inbox", int page_size = kDefaultMailboxPageSize,
                                  const std::string& page_token = "");
  MessagePage search_folder_messages(const std::string& folder = "inbox", const std::string& query = "",
                                     int page_size = kDefaultMailboxPageSize, const std::string& page_token = "");
  MailMessage get_message(const std::string& message_id);
  AttachmentPayload get_attachment_bytes(const std::string& message_id, const std::optional<std::string>& attachment_id,
                                         const std::optional<std::string>& filename);
  MailProfile get_profile();
  std::vector<MailLabel> get_labels();
  MailboxBootstrap get_bootstrap(const std::string& folder = "inbox", int page_size = kDefaultMailboxPageSize,
                                 bool include_profile = false, bool include_labels = false,
                                 bool include_folder_previews = true);

  SendResult send_message(const std::string& to, const std::string& subject, const std::string& body,
                          const std::string& cc = "", const std::string& bcc = "",
                          const std::vector<models::OutgoingAttachment>& attachments = {}, bool is_html = false);
  SendResult save_draft(const std::string& to, const std::string& subject, const std::string& body,
                        const std::string& cc = "", const std::string& bcc = "",
                        const std::vector<models::OutgoingAttachment>& attachments = {}, bool is_html = false);

  // False when Graph refuses; throws only on transport failures.
  bool mark_as_read(const std::string& message_id);
  bool mark_as_unread(const std::string& message_id);
  bool star_message(const std::string& message_id);
  bool unstar_message(const std::string& message_id);
  bool mark_as_spam(const std::string& message_id);
  bool archive_message(const std::string& message_id);
  bool delete_message(const std::string& message_id);

  std::vector<CalendarSummary> list_graph_calendars();
  Json import_graph_calendar_event(const std::string& calendar_id, const std::string& ics_text);

  const AccountContext& account() const { return account_; }

 private:
  GraphResponse request(const std::string& method, const std::string& path_or_link,
                        const std::vector<std::pair<std::string, std::string>>& query = {},
                        const std::optional<Json>& body = std::nullopt,
                        const std::vector<std::pair<std::string, std::string>>& headers = {});
  MessagePage page_from(const GraphResponse& response);
  bool patch(const std::string& message_id, const Json& body);
  bool move(const std::string& message_id, const char* destination);

  MicrosoftGraphMailService* service_;
  AccountContext account_;
};

// The attachment content of a named session's message (activates it first).
AttachmentPayload get_attachment_bytes(MicrosoftGraphMailService& service, const std::string& session_id,
                                       const std::string& message_id, const std::optional<std::string>& attachment_id,
                                       const std::optional<std::string>& filename);

}  // namespace postwarden::graph
