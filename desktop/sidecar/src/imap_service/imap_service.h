// The client for every mailbox that signs in with a password or an app
// password: its sessions (memory, store row, credential-store item), one
// live IMAP connection per session, reading with time-limited caches,
// changes, SMTP sending and drafts.
//
// Threads: the HTTP server runs handlers on a pool. One mutex guards the
// registry, the connection table, the lock table and the caches (look-ups
// only, never held across network I/O); each session has a re-entrant lock
// held for a whole operation, so one session's operations never interleave
// on its connection while different sessions run in parallel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "imap_service/imap_wire.h"
#include "mail_records.h"
#include "models/attachments.h"

namespace postwarden {

// A failure with a text meant for the user.
class ImapClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A login the server refused for something other than the credentials (it
// is full, busy or limited): not the user's mistake.
class ImapServerRefusedError : public ImapClientError {
 public:
  using ImapClientError::ImapClientError;
};

struct ImapSession {
  std::string user_email;
  std::string password;
  std::string provider;
  std::string imap_host;
  int imap_port = 993;
  std::string smtp_host;
  int smtp_port = 587;
  bool smtp_starttls = true;
  std::chrono::system_clock::time_point created_at;
  std::chrono::system_clock::time_point last_accessed;
};

struct ImapServiceOptions {
  // Wall clock for sessions, connection checks, caches and the prefetch deadline.
  std::function<std::chrono::system_clock::time_point()> now;
  imap::Limits limits;
  std::chrono::milliseconds prefetch_deadline{4000};
  std::chrono::seconds idle_limit{600};
  std::chrono::seconds probe_interval{20};
  // Test seam: the plain folder listing searches for its ids like a filtered
  // one instead of reading the newest sequence numbers (the reference the
  // faster listing is compared with).
  bool search_plain_listing = false;
};

// A listed page as the list cache keeps it: one object shared by every
// reader and never changed once made (a change to the mailbox drops the
// entry; it never edits it).
class SharedPage {
 public:
  using Writer = std::optional<std::string> (*)(const MessagePage&);
  explicit SharedPage(MessagePage page);
  ~SharedPage();
  SharedPage(const SharedPage&) = delete;
  SharedPage& operator=(const SharedPage&) = delete;
  const MessagePage& page() const { return page_; }
  // How many pages are alive in the process (cached, or held by a reply).
  static long live_count();
  // The page's JSON text, written once by `write` and kept with the records
  // it was written from, so it can never disagree with them; nothing when
  // `write` gives nothing. Every caller passes the same writer.
  const std::string* json_text(Writer write) const;

 private:
  MessagePage page_;
  mutable std::once_flag text_once_;
  mutable std::optional<std::string> text_;
};
using SharedPagePtr = std::shared_ptr<const SharedPage>;

// The positions of one page among `total` ids (position 0 the oldest) and
// the token of the next page. A token is a decimal offset from the newest;
// one that is not a number reads as 0.
struct PageWindow {
  std::int64_t start = 0;  // positions [start, end)
  std::int64_t end = 0;
  std::optional<std::string> next_token;
  bool past_end = false;  // the offset is not below the total
};
PageWindow page_window(std::int64_t total, int page_size, const std::optional<std::string>& token);

// SEARCH arguments for a query text (ALL, a keyword, or SUBJECT <string>).
std::vector<imap::Arg> search_criteria(const std::string& query);

// A refused login: the text for the user, and whether the refusal was about
// the credentials at all. It was not when its response code names another
// cause ([UNAVAILABLE], [LIMIT], [INUSE]...); the text is then the server's.
struct LoginRefusal {
  std::string text;
  bool credentials = true;
};
LoginRefusal login_refusal(const std::string& provider, const std::string& server_text);
std::string login_failure_text(const std::string& provider, const std::string& server_text);

// "YYYY-MM-DDTHH:MM:SS[.ffffff]" in local time, microseconds only when not zero.
std::string local_iso_time(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> parse_local_iso_time(const std::string& text);

class ImapService {
 public:
  explicit ImapService(ImapServiceOptions options = {});
  ~ImapService();
  ImapService(const ImapService&) = delete;
  ImapService& operator=(const ImapService&) = delete;

  // --- Sessions -------------------------------------------------------------
  bool test_connection(const std::string& email, const std::string& password, const std::string& provider = "other",
                       const std::optional<std::string>& imap_server = std::nullopt,
                       std::optional<int> imap_port = std::nullopt);
  // The account's older sessions (same address and IMAP server) are
  // retired: their connections closed, their cached pages, previews and
  // messages dropped, and their records left to the store, from which an
  // old token restores them when it is used again. Repeated sign-ins must
  // pile up neither connections nor memory.
  std::string create_session(const std::string& email, const std::string& password,
                             const std::string& provider = "other",
                             const std::optional<std::string>& imap_server = std::nullopt,
                             const std::optional<std::string>& smtp_server = std::nullopt,
                             std::optional<int> imap_port = std::nullopt, std::optional<int> smtp_port = std::nullopt,
                             std::optional<bool> smtp_starttls = std::nullopt);
  std::optional<ImapSession> get_session(const std::string& session_id);
  void remove_session(const std::string& session_id);

  // --- Reading --------------------------------------------------------------
  MessagePage get_messages(const std::string& session_id, const std::string& mailbox = "INBOX",
                           int page_size = DEFAULT_MAILBOX_PAGE_SIZE, const std::string& query = "",
                           const std::optional<std::string>& page_token = std::nullopt);
  // The same pages without a copy: the list cache's own entry when there is
  // one (a page of 25 previews is several hundred strings).
  SharedPagePtr get_messages_shared(const std::string& session_id, const std::string& mailbox, int page_size,
                                    const std::string& query, const std::optional<std::string>& page_token);
  SharedPagePtr get_folder_messages_shared(const std::string& session_id, const std::string& folder, int page_size,
                                           const std::optional<std::string>& page_token);
  SharedPagePtr search_folder_messages_shared(const std::string& session_id, const std::string& folder,
                                              const std::string& query, int page_size,
                                              const std::optional<std::string>& page_token);
  MessagePage get_folder_messages(const std::string& session_id, const std::string& folder,
                                  int page_size = DEFAULT_MAILBOX_PAGE_SIZE,
                                  const std::optional<std::string>& page_token = std::nullopt);
  MessagePage search_folder_messages(const std::string& session_id, const std::string& folder,
                                     const std::string& query, int page_size = DEFAULT_MAILBOX_PAGE_SIZE,
                                     const std::optional<std::string>& page_token = std::nullopt);
  MailMessage get_message(const std::string& session_id, const std::string& message_id,
                          const std::optional<std::string>& folder = std::nullopt);
  AttachmentPayload get_attachment_bytes(const std::string& session_id, const std::string& message_id,
                                         const std::optional<std::string>& folder = std::nullopt,
                                         const std::optional<std::string>& attachment_id = std::nullopt,
                                         std::optional<std::int64_t> attachment_index = std::nullopt,
                                         const std::optional<std::string>& filename = std::nullopt);

  // --- Changes (never throw: false on any failure) ---------------------------
  bool mark_as_read(const std::string& session_id, const std::string& message_id,
                    const std::optional<std::string>& folder = std::nullopt);
  bool mark_as_unread(const std::string& session_id, const std::string& message_id,
                      const std::optional<std::string>& folder = std::nullopt);
  bool star_message(const std::string& session_id, const std::string& message_id,
                    const std::optional<std::string>& folder = std::nullopt);
  bool unstar_message(const std::string& session_id, const std::string& message_id,
                      const std::optional<std::string>& folder = std::nullopt);
  bool archive_message(const std::string& session_id, const std::string& message_id,
                       const std::optional<std::string>& folder = std::nullopt);
  bool mark_as_spam(const std::string& session_id, const std::string& message_id,
                    const std::optional<std::string>& folder = std::nullopt);
  bool delete_message(const std::string& session_id, const std::string& message_id,
                      const std::optional<std::string>& folder = std::nullopt);

  // --- Sending, drafts, labels, profile, bootstrap ---------------------------
  SendResult send_message(const std::string& session_id, const std::string& to, const std::string& subject,
                          const std::string& body, const std::optional<std::string>& cc = std::nullopt,
                          const std::optional<std::string>& bcc = std::nullopt, bool is_html = false,
                          const std::optional<std::vector<models::OutgoingAttachment>>& attachments = std::nullopt);
  SendResult save_draft(const std::string& session_id, const std::string& to, const std::string& subject,
                        const std::string& body, const std::optional<std::string>& cc = std::nullopt,
                        const std::optional<std::string>& bcc = std::nullopt, bool is_html = false,
                        const std::optional<std::vector<models::OutgoingAttachment>>& attachments = std::nullopt);
  std::vector<MailLabel> get_labels(const std::string& session_id);
  MailProfile get_profile(const std::string& session_id);
  MailboxBootstrap get_bootstrap(const std::string& session_id, const std::string& folder = "inbox",
                                 int page_size = DEFAULT_MAILBOX_PAGE_SIZE, bool include_profile = false,
                                 bool include_labels = false, bool include_folder_previews = false);

  // --- Seams for tests and benchmarks ---------------------------------------
  void clear_caches();
  // What the service holds in memory: sessions and their connections, locks
  // and remembered UID validities, and the entries of each cache.
  struct Holdings {
    std::size_t sessions = 0;
    std::size_t connections = 0;
    std::size_t locks = 0;
    std::size_t uid_validities = 0;
    std::size_t list_entries = 0;
    std::size_t search_entries = 0;
    std::size_t preview_entries = 0;
    std::size_t message_entries = 0;
  };
  Holdings holdings();
  bool has_connection(const std::string& session_id);
  // Drops a session's live connection (as remove_session does) without
  // forgetting the session.
  void close_connection(const std::string& session_id);

 private:
  using TimePoint = std::chrono::system_clock::time_point;

  // What a connection knows of its selected mailbox from the server's
  // untagged replies: its size and the sequence numbers removed since it was
  // selected, in the order announced.
  struct View {
    std::uint64_t id = 0;  // one per selection, never reused; 0: nothing selected
    std::int64_t exists = 0;
    std::vector<std::int64_t> expunged;
  };

  struct ConnState {
    std::unique_ptr<imap::Connection> conn;
    std::optional<std::string> selected_folder;
    std::optional<bool> readonly;
    // Mailboxes a change was made in on this connection: reading reopens
    // them read-write, so the next change there selects nothing again.
    std::set<std::string> changed_folders;
    TimePoint last_checked;
    TimePoint last_used;
    View view;
  };

  // The ids of one listing, position 0 the oldest. A search gives every id
  // (kept as runs of consecutive UIDs, so a reply like "1:100000" stays
  // small). The plain folder listing searches nothing: it knows the size of
  // its view and the ids it fetched, and reaches the others through their
  // sequence numbers in the view it is bound to, following the removals the
  // server announces there.
  struct IdList {
    struct Run {
      std::uint32_t first;
      std::uint32_t length;
      std::int64_t position;  // of `first`
    };
    std::int64_t total = 0;
    bool by_sequence = false;
    std::vector<Run> runs;                                    // a search's ids
    std::unordered_map<std::int64_t, std::uint32_t> known;    // by_sequence: position -> UID
    std::uint64_t view = 0;                                   // 0: bound to none
    std::size_t expunged_seen = 0;  // removals of that view already taken in
    std::int64_t view_exists = 0;   // that view's size when the list was made
    std::vector<std::int64_t> gone;  // by_sequence: positions removed since, ascending
    // Kept across a change of its mailbox: it holds only while the mailbox
    // shows neither a new nor a removed message.
    bool confirm = false;

    std::uint32_t uid_at(std::int64_t position) const;  // 0: not known
  };
  using IdListPtr = std::shared_ptr<IdList>;

  struct Scope {
    imap::Connection& conn;
    ConnState& state;
    const ImapSession& session;
    const std::string& session_id;
  };

  template <class T>
  struct Entry {
    TimePoint stored;
    T value;
  };
  // List and search entries also name what they list, for invalidation.
  template <class T>
  struct ListingEntry {
    TimePoint stored;
    T value;
    std::string session_id;
    std::string mailbox;
    std::string query;
  };

  TimePoint now() const;
  // The time limits of this thread's next I/O: the configured ones, cut to
  // what is left of a running deadline (the bootstrap prefetch).
  imap::Limits effective_limits() const;
  static thread_local std::optional<std::chrono::steady_clock::time_point> io_deadline_;
  std::shared_ptr<std::recursive_mutex> session_lock(const std::string& session_id);
  void with_connection(const std::string& session_id, const std::function<void(Scope&)>& op);
  bool connection_still_valid(const std::string& session_id, ConnState& state);
  std::string select_folder(Scope& scope, const std::string& mailbox, bool readonly = true);
  void forget_selection(Scope& scope);
  // A view ends (another selection, a closed connection): the removals it
  // announced are taken into the lists bound to it before they are lost.
  void settle_view(const std::string& session_id, const View& view);
  std::string folder_name(const std::string& provider, const std::string& key) const;
  // get_session's provider without copying the session; "Session not found"
  // when there is none.
  std::string session_provider(const std::string& session_id);

  // Reading internals.
  std::map<std::string, MailMessage> fetch_message_previews(Scope& scope, const std::string& mailbox,
                                                            const std::vector<std::string>& ids);
  // One preview reply of a FETCH; its record is made only when wanted.
  class PreviewReply;
  // Hands each preview reply of `r` to `take` (sequence number, UID, the reply).
  void read_previews(const std::string& mailbox, const imap::Response& r,
                     const std::function<void(std::int64_t seq, const std::string& uid, const PreviewReply& reply)>& take);
  IdListPtr cached_ids(Scope& scope, const std::string& search_key);
  IdListPtr list_from_view(Scope& scope);
  IdListPtr search_ids(Scope& scope, const std::string& query);
  bool bind_to_view(Scope& scope, IdList& ids);
  // A record of a page fetched from the server, for the preview cache.
  struct FreshRecord {
    std::size_t index;  // in the page's messages
    std::string key;
  };
  std::optional<MessagePage> fetch_page(Scope& scope, const std::string& mailbox, const IdListPtr& ids,
                                        const PageWindow& window, std::vector<FreshRecord>& fresh);
  void note_untagged(ConnState& state, const imap::Untagged& u);
  static std::uint64_t new_view_id();
  MailMessage parse_message(const std::string& id, const std::string& mailbox, std::string_view raw,
                            const std::vector<std::string>& flags, bool preview);
  // parse_message into `m`, a new record (a page's own slot: no record moved).
  void fill_message(MailMessage& m, const std::string& id, const std::string& mailbox, std::string_view raw,
                    bool seen, bool flagged, bool preview);
  std::string fetch_full(Scope& scope, const std::string& id, std::vector<std::string>* flags);
  void invalidate_session_cache(const std::string& session_id, const std::optional<std::string>& message_id);
  // Entries nobody reads again expire only here: every cache, at most once
  // a minute, from the paths that store. Also forgets locks nobody holds
  // and the UID validities of sessions no longer in memory.
  void sweep_if_due(TimePoint t);  // mu_ held
  // An older session of an account that signed in again (see create_session).
  void retire_session(const std::string& session_id);
  void drop_mailbox_entries(const std::string& session_id, const std::string& mailbox);

  // Changes internals.
  std::optional<std::string> resolve_folder_name(const std::string& provider,
                                                 const std::optional<std::string>& folder) const;
  std::optional<std::string> locate_message_folder(Scope& scope, const std::string& message_id,
                                                   const std::optional<std::string>& folder);
  bool modify_flags(const std::string& session_id, const std::string& message_id,
                    const std::optional<std::string>& folder, const char* direction, const char* flag);
  bool move_message(const std::string& session_id, const std::string& message_id,
                    const std::optional<std::string>& folder, const char* key, const char* log_prefix);
  bool move_selected_message(Scope& scope, const std::string& message_id, const std::string& destination);
  // The account's trash: the folder map's trash mailbox (which may not
  // exist yet) and the mailbox the server marks \Trash.
  struct TrashMailbox {
    std::optional<std::string> special_use;
    std::string named;
    bool named_exists = false;
  };
  TrashMailbox find_trash(Scope& scope);
  bool expunge_one(Scope& scope, const std::string& message_id);
  void finalize_message_mutation(Scope& scope, const std::string& message_id);
  // After a flag change in `mailbox`: drops what the flag can contradict
  // (the pages of that mailbox, listings filtered by the flag, a folder that
  // may show flagged mail, the message's records) and keeps that mailbox's
  // other id lists on condition that it shows no new or removed message.
  void invalidate_after_flag_change(const std::string& session_id, const std::string& mailbox,
                                    const std::string& flagged_folder, const std::string& message_id,
                                    const std::string& flag);
  std::string build_outgoing(const ImapSession& session, const std::string& to, const std::string& subject,
                             const std::string& body, const std::optional<std::string>& cc, bool is_html,
                             const std::optional<std::vector<models::OutgoingAttachment>>& attachments);

  ImapServiceOptions options_;
  std::mutex mu_;
  std::unordered_map<std::string, ImapSession> registry_;
  std::unordered_map<std::string, std::shared_ptr<ConnState>> connections_;
  // A session's lock lives while an operation holds or waits for it.
  std::unordered_map<std::string, std::weak_ptr<std::recursive_mutex>> locks_;
  std::size_t locks_kept_ = 0;
  std::unordered_map<std::string, long long> uid_validity_;  // "sid:mailbox"
  std::unordered_map<std::string, ListingEntry<SharedPagePtr>> list_cache_;
  std::unordered_map<std::string, ListingEntry<IdListPtr>> search_cache_;
  // Immutable records (often a listed page's own), copied on every read.
  std::unordered_map<std::string, Entry<std::shared_ptr<const MailMessage>>> preview_cache_;
  std::unordered_map<std::string, Entry<MailMessage>> message_cache_;
  TimePoint last_sweep_{};
};

// The process's one instance, made on first use.
ImapService& get_imap_service();

}  // namespace postwarden
