// The message, page and account records that every mail client returns and the
// web interface reads unchanged, whichever provider stands behind an account.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace postwarden {

// A value that may be JSON null. The key itself is always written.
template <class T>
using Nullable = std::optional<T>;

// A key that is left out of the JSON object when empty. A distinct type from
// Nullable, so "null" and "not there" cannot be mixed up by accident.
template <class T>
class Omissible : public std::optional<T> {
 public:
  using std::optional<T>::optional;
};

inline constexpr int DEFAULT_MAILBOX_PAGE_SIZE = 25;

// Folder keys shared by the routes, the clients and the web interface.
inline constexpr std::array<std::string_view, 9> FOLDER_KEYS = {
    "inbox", "sent", "drafts", "starred", "unread", "spam", "junk", "archive", "trash"};

// Folders whose first page the bootstrap preloads, in this order.
inline constexpr std::array<std::string_view, 6> BOOTSTRAP_PREVIEW_FOLDERS = {
    "inbox", "sent", "drafts", "starred", "unread", "spam"};

// "junk" is another name for "spam"; every other key is returned unchanged.
std::string canonical_folder_key(std::string_view key);

struct CalendarInvite {
  std::string ics_text;
  std::string method = "REQUEST";
  std::string summary_hint;
  bool operator==(const CalendarInvite&) const = default;
};

struct AttachmentInfo {
  std::string filename;
  std::string mime_type = "application/octet-stream";
  std::int64_t size = 0;
  Nullable<std::string> attachment_id;
  Omissible<std::int64_t> attachment_index;  // Graph records have none
  Nullable<std::string> content_id;
  bool is_inline = false;
  Nullable<std::string> content_location;
};

// Content handed to the attachment routes; never serialised.
struct AttachmentPayload {
  std::string filename;
  std::string mime_type = "application/octet-stream";
  std::string data;
};

struct MailMessage {
  std::string id;
  std::string thread_id;
  std::string subject;
  std::string from;
  std::string to;
  std::string cc;
  std::string bcc;
  std::string date;
  Nullable<std::string> timestamp;
  std::string body_text;
  std::string body_html;
  std::string snippet;
  std::vector<std::string> labels;
  std::vector<AttachmentInfo> attachments;
  std::int64_t size_estimate = 0;
  bool is_unread = false;
  bool is_starred = false;
  bool is_important = false;
  bool is_preview = true;
  Omissible<std::vector<CalendarInvite>> calendar_invites;  // left out of most previews
};

struct MessagePage {
  std::vector<MailMessage> messages;
  Nullable<std::string> next_page_token;  // null on the last page
  std::int64_t result_size_estimate = 0;
};

struct MailProfile {
  std::string email;
  Nullable<std::int64_t> messages_total;
  Nullable<std::int64_t> threads_total;
  Omissible<std::string> history_id;
  Omissible<std::string> provider;
};

// One folder or label. Keys other than id, name and type (Gmail's label
// resources carry more) pass through unchanged in `extra`.
struct MailLabel {
  std::string id;
  std::string name;
  std::string type;
  nlohmann::json extra = nlohmann::json::object();
};

struct MailboxBootstrap {
  MessagePage page;
  Omissible<MailProfile> profile;
  Omissible<std::vector<MailLabel>> labels;
  Omissible<std::map<std::string, MessagePage>> prefetched_folders;
};

struct CalendarSummary {
  std::string id;
  std::string summary;
  bool primary = false;
};

struct CalendarImportResult {
  bool success = true;
  nlohmann::json event = nlohmann::json::object();
};

struct SendResult {
  bool success = true;
  std::string message_id;
  Omissible<Nullable<std::string>> thread_id;  // IMAP leaves it out, Graph send writes null
};

// JSON writers and readers. Readers accept missing keys and any key order;
// writers replace invalid UTF-8 so the JSON dump never fails.
void to_json(nlohmann::json& j, const CalendarInvite& v);
void from_json(const nlohmann::json& j, CalendarInvite& v);
void to_json(nlohmann::json& j, const AttachmentInfo& v);
void from_json(const nlohmann::json& j, AttachmentInfo& v);
void to_json(nlohmann::json& j, const MailMessage& v);
void from_json(const nlohmann::json& j, MailMessage& v);
void to_json(nlohmann::json& j, const MessagePage& v);
void from_json(const nlohmann::json& j, MessagePage& v);
void to_json(nlohmann::json& j, const MailProfile& v);
void from_json(const nlohmann::json& j, MailProfile& v);
void to_json(nlohmann::json& j, const MailLabel& v);
void from_json(const nlohmann::json& j, MailLabel& v);
void to_json(nlohmann::json& j, const MailboxBootstrap& v);
void from_json(const nlohmann::json& j, MailboxBootstrap& v);
void to_json(nlohmann::json& j, const CalendarSummary& v);
void from_json(const nlohmann::json& j, CalendarSummary& v);
void to_json(nlohmann::json& j, const CalendarImportResult& v);
void from_json(const nlohmann::json& j, CalendarImportResult& v);
void to_json(nlohmann::json& j, const SendResult& v);
void from_json(const nlohmann::json& j, SendResult& v);

// Flags and labels always agree: these set the flag and add or remove its
// label together.
void set_unread(MailMessage& m, bool on);
void set_starred(MailMessage& m, bool on);
void set_important(MailMessage& m, bool on);
// Derives the flags from `labels` (is_important only when `with_important`,
// which only Gmail has).
void flags_from_labels(MailMessage& m, bool with_important);

// --- Shared writer helpers --------------------------------------------------

// Bytes to valid UTF-8: each invalid sequence becomes U+FFFD.
std::string to_valid_utf8(std::string_view bytes);
// First `max_chars` code points of a valid UTF-8 text.
std::string utf8_prefix(std::string_view text, std::size_t max_chars);

// "inline-<index>" for a part that has no file name.
std::string attachment_filename(std::string_view name, std::int64_t index);
// Content-ID without angle brackets and surrounding blanks; null when empty.
Nullable<std::string> normalize_content_id(std::string_view raw);
// A part is inline when its disposition says so or it has a content id.
bool is_inline_part(std::string_view disposition, const Nullable<std::string>& content_id);
// RFC 5322 Date header to ISO 8601 with offset; an unparseable header keeps
// its own text; no header gives null.
Nullable<std::string> timestamp_from_date_header(const std::optional<std::string>& header);
// The same for a header that is present.
std::string timestamp_from_date_text(std::string_view header);

// Random version-4 UUID text, for ids that name nothing on the server.
std::string new_uuid4();

// GMime wants one initialisation per process.
void ensure_gmime_initialized();

// --- Bootstrap --------------------------------------------------------------

struct BootstrapSources {
  // First page of a folder; throws on failure. Copied into each prefetch
  // worker, so whatever it captures must stay valid on its own (shared
  // ownership), also after the deadline has passed.
  std::function<MessagePage(const std::string& folder, int max_results)> list_folder;
  std::function<MailProfile()> profile;
  std::function<std::vector<MailLabel>()> labels;
};

struct BootstrapRequest {
  std::string folder = "inbox";
  int max_results = DEFAULT_MAILBOX_PAGE_SIZE;
  bool include_profile = false;
  bool include_labels = false;
  bool include_prefetch = false;
  std::chrono::milliseconds prefetch_deadline{4000};
};

// The main page, profile and labels first (any failure throws), then the
// other preview folders concurrently under one deadline: not all done by
// then gives an empty `prefetchedFolders`; failed folders are left out.
MailboxBootstrap build_bootstrap(const BootstrapSources& sources, const BootstrapRequest& request);

}  // namespace postwarden
