// Changes to a mailbox (flags, moves, deletion), SMTP sending, drafts,
// labels, the profile and the bootstrap.
#include <algorithm>
#include <set>

#include "imap_service/imap_service.h"
#include "imap_service/outgoing_mime.h"
#include "imap_service/smtp_sender.h"
#include "logging/logging.h"

namespace postwarden {

namespace {

constexpr const char* kLogger = "imap_service";
using imap::Arg;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(const std::string& text) {
  auto b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

bool all_digits(const std::string& text) {
  // The largest 32-bit UID, 4294967295, has ten digits. Ids are sent as bare atoms, so accepting
  // digits alone also keeps spaces and sets such as "1:*" out of the commands.
  return !text.empty() && text.size() <= 10 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// An OK reply is not enough, because UID FETCH also succeeds for a UID that does not exist and
// merely returns no data. The message is there only if a FETCH line names its UID.
bool has_fetch_for(const imap::Response& r, const std::string& uid) {
  for (const imap::Untagged& u : r.untagged) {
    std::size_t sp = u.line.find(' ');
    // The expected form is "12 FETCH (UID 345)", where 12 is the sequence number. Here sp is 2,
    // and the eight characters from there must be " FETCH (".
    if (sp == std::string::npos || u.line.compare(sp, 8, " FETCH (") != 0) continue;
    auto values = u.parse();
    if (values.size() < 3 || !values[2].is_list()) continue;
    // Items alternate between name and value, hence the step of two. The server may add others
    // such as FLAGS, so UID is looked for at each name position.
    const auto& items = values[2].items;
    for (std::size_t i = 0; i + 1 < items.size(); i += 2)
      if (imap::upper(items[i].text) == "UID" && items[i + 1].text == uid) return true;
  }
  return false;
}

}  // namespace

// --- Locating ------------------------------------------------------------------

std::optional<std::string> ImapService::resolve_folder_name(const std::string& provider,
                                                            const std::optional<std::string>& folder) const {
  // No folder and a blank one both mean that the caller has no preference.
  if (!folder || trim(*folder).empty()) return std::nullopt;
  const std::string text = trim(*folder);
  if (imap::upper(text) == "INBOX") return std::string("INBOX");
  static const std::set<std::string> keys = {"junk", "sent", "spam", "inbox", "trash", "drafts", "starred"};
  if (keys.count(lower(text))) return folder_name(provider, lower(text));
  // Anything else is taken as a mailbox name with its case kept, since INBOX is the one name that
  // IMAP treats without regard to case.
  return text;
}

// On success the mailbox found stays selected, and callers depend on it: the UID STORE, COPY, MOVE
// and EXPUNGE they send next act on the selected mailbox. No other selection may come in between.
std::optional<std::string> ImapService::locate_message_folder(Scope& scope, const std::string& message_id,
                                                              const std::optional<std::string>& folder) {
  // Ids are UIDs in decimal: anything else names no message anywhere.
  if (!all_digits(message_id)) return std::nullopt;
  // The order matters because a UID is unique only within its mailbox: the first candidate that
  // holds the number wins, so the caller's folder goes to the front.
  std::vector<std::string> candidates;
  if (auto resolved = resolve_folder_name(scope.session.provider, folder)) candidates.push_back(*resolved);
  for (const char* key : {"inbox", "sent", "drafts", "starred", "archive", "trash", "spam"}) {
    std::string name = folder_name(scope.session.provider, key);
    // Different keys may lead to the same mailbox name, and the caller's folder may be one of
    // them; each name is searched once.
    if (std::find(candidates.begin(), candidates.end(), name) == candidates.end()) candidates.push_back(name);
  }
  for (const std::string& mailbox : candidates) {
    // Noted before the selection, so that the comparison below can tell a view that was kept from
    // a new one.
    const std::uint64_t view = scope.state.view.id;
    if (select_folder(scope, mailbox, false) != "OK") continue;
    // A selection kept from before: the server first tells what other
    // clients removed, so a removed message is not found here.
    if (scope.state.view.id == view && !scope.conn.command("NOOP").ok()) continue;
    imap::Response r = scope.conn.command("UID FETCH", {Arg::atom(message_id), Arg::atom("(UID)")});
    if (r.ok() && has_fetch_for(r, message_id)) {
      // The mailbox is recorded on each hit, before the caller has attempted its change.
      scope.state.changed_folders.insert(mailbox);
      return mailbox;  // stays selected
    }
  }
  return std::nullopt;
}

// The mailbox stays selected: the server announces what the change removed,
// and reading never needs a new selection after it.
void ImapService::finalize_message_mutation(Scope& scope, const std::string& message_id) {
  invalidate_session_cache(scope.session_id, message_id);
}

// Removes the one message marked \Deleted; without UIDPLUS only a plain
// EXPUNGE exists, which removes every \Deleted message of the mailbox.
bool ImapService::expunge_one(Scope& scope, const std::string& message_id) {
  if (scope.conn.has_capability("UIDPLUS"))
    return scope.conn.command("UID EXPUNGE", {Arg::atom(message_id)}).ok();
  return scope.conn.command("EXPUNGE").ok();
}

// --- Flags ---------------------------------------------------------------------

bool ImapService::modify_flags(const std::string& session_id, const std::string& message_id,
                               const std::optional<std::string>& folder, const char* direction, const char* flag) {
  try {
    // Stays false unless the server accepts the STORE, so a message that is not found, a refused
    // command and an exception all give the caller false. Only the exception is logged.
    bool done = false;
    with_connection(session_id, [&](Scope& scope) {
      const std::optional<std::string> mailbox = locate_message_folder(scope, message_id, folder);
      if (!mailbox) return;
      // With "+" and "\\Seen" this sends UID STORE 345 +FLAGS (\Seen), which adds that one flag
      // and leaves the others alone; "-" removes it in the same way.
      imap::Response r = scope.conn.command(
          "UID STORE",
          {Arg::atom(message_id), Arg::atom(std::string(direction) + "FLAGS"), Arg::atom("(" + std::string(flag) + ")")});
      if (!r.ok()) return;
      // Cached data is invalidated only after the server has answered OK, so a refused STORE does
      // not touch the cache.
      invalidate_after_flag_change(session_id, *mailbox, folder_name(scope.session.provider, "starred"), message_id,
                                   flag);
      done = true;
    });
    return done;
  } catch (const std::exception& e) {
    log::error(kLogger, std::string("Flag modification failed: ") + e.what());
    return false;
  }
}

bool ImapService::mark_as_read(const std::string& sid, const std::string& id, const std::optional<std::string>& f) {
  return modify_flags(sid, id, f, "+", "\\Seen");
}
bool ImapService::mark_as_unread(const std::string& sid, const std::string& id, const std::optional<std::string>& f) {
  return modify_flags(sid, id, f, "-", "\\Seen");
}
// Starring sets the IMAP flag \Flagged; the message stays in its mailbox and is not moved to the
// starred folder.
bool ImapService::star_message(const std::string& sid, const std::string& id, const std::optional<std::string>& f) {
  return modify_flags(sid, id, f, "+", "\\Flagged");
}
bool ImapService::unstar_message(const std::string& sid, const std::string& id, const std::optional<std::string>& f) {
  return modify_flags(sid, id, f, "-", "\\Flagged");
}

// --- Moves and deletion ------------------------------------------------------------

// Moves the message out of the selected mailbox: MOVE where the server has
// it, else COPY, then \Deleted and the expunge of that one message.
bool ImapService::move_selected_message(Scope& scope, const std::string& message_id, const std::string& destination) {
  if (scope.conn.has_capability("MOVE")) {
    try {
      // The destination is sent as a string because a mailbox name may contain spaces and other
      // characters that an atom cannot hold.
      imap::Response r = scope.conn.command("UID MOVE", {Arg::atom(message_id), Arg::string(destination)});
      if (r.ok()) {
        finalize_message_mutation(scope, message_id);
        return true;
      }
      // A refused MOVE is not final: after this line control falls through to the copy below, as
      // it does after an exception other than StreamError.
      log::info(kLogger, "IMAP MOVE failed for " + message_id + " -> " + destination + ": " + r.status + " " + r.text);
    } catch (const imap::StreamError&) {
      // A stream error leaves at once, because the fallback would need the same stream.
      throw;
    } catch (const std::exception& e) {
      log::info(kLogger, "IMAP MOVE failed for " + message_id + " -> " + destination + ": " + e.what());
    }
  }
  // Never mark the source deleted before the copy is known to exist.
  if (!scope.conn.command("UID COPY", {Arg::atom(message_id), Arg::string(destination)}).ok()) return false;
  // The copy already exists at this point, so a false result from here on no longer means that
  // nothing changed. The SILENT form asks the server not to echo the new flags, which are not read
  // here.
  if (!scope.conn.command("UID STORE", {Arg::atom(message_id), Arg::atom("+FLAGS.SILENT"), Arg::atom("(\\Deleted)")})
           .ok())
    return false;
  if (!expunge_one(scope, message_id)) return false;
  finalize_message_mutation(scope, message_id);
  return true;
}

bool ImapService::move_message(const std::string& session_id, const std::string& message_id,
                               const std::optional<std::string>& folder, const char* key, const char* log_prefix) {
  try {
    bool done = false;
    with_connection(session_id, [&](Scope& scope) {
      const std::string destination = folder_name(scope.session.provider, key);
      std::optional<std::string> source = locate_message_folder(scope, message_id, folder);
      if (!source) return;
      // A message that is already in the destination counts as moved. The short circuit then sends
      // no command, so a mailbox is not moved or copied onto itself.
      done = *source == destination || move_selected_message(scope, message_id, destination);
    });
    return done;
  } catch (const std::exception& e) {
    log::error(kLogger, std::string(log_prefix) + " move failed: " + e.what());
    return false;
  }
}

bool ImapService::archive_message(const std::string& sid, const std::string& id, const std::optional<std::string>& f) {
  return move_message(sid, id, f, "archive", "Archive");
}

bool ImapService::mark_as_spam(const std::string& sid, const std::string& id, const std::optional<std::string>& f) {
  return move_message(sid, id, f, "spam", "Spam");
}

// Gathers both candidates from one LIST: the name that folder_name() gives, with whether the
// server lists it, and the mailbox that the server itself marks \Trash. It only reports them;
// delete_message() chooses.
ImapService::TrashMailbox ImapService::find_trash(Scope& scope) {
  TrashMailbox trash;
  trash.named = folder_name(scope.session.provider, "trash");
  // Servers name their special-use mailboxes for certain only when asked.
  std::vector<Arg> args = {Arg::string(""), Arg::string("*")};
  // RETURN belongs to the extended LIST syntax, so it is sent only when both capabilities are
  // announced. The plain form still works, and any \Trash attribute in its answer is read just the
  // same.
  if (scope.conn.has_capability("SPECIAL-USE") && scope.conn.has_capability("LIST-EXTENDED")) {
    args.push_back(Arg::atom("RETURN"));
    args.push_back(Arg::atom("(SPECIAL-USE)"));
  }
  imap::Response r = scope.conn.command("LIST", args);
  for (const imap::Untagged& u : r.untagged) {
    if (imap::upper(u.line.substr(0, 5)) != "LIST ") continue;
    auto values = u.parse();
    // A line such as LIST (\Trash) "/" "Deleted Items" parses into four values: the word LIST, the
    // attributes, the delimiter and the name.
    if (values.size() < 4 || !values[1].is_list() || values[3].text.empty()) continue;
    const std::string& name = values[3].text;
    if (name == trash.named) trash.named_exists = true;
    // The first mailbox marked \Trash is kept. The name test stands before this skip, so the named
    // mailbox is still noticed when it is listed later.
    if (trash.special_use) continue;
    for (const imap::Value& attribute : values[1].items)
      if (imap::upper(attribute.text) == "\\TRASH") trash.special_use = name;
  }
  return trash;
}

// Outside the trash a deleted message moves there; inside it (either
// mailbox that may be the trash), it is gone.
bool ImapService::delete_message(const std::string& session_id, const std::string& message_id,
                                 const std::optional<std::string>& folder) {
  try {
    bool done = false;
    with_connection(session_id, [&](Scope& scope) {
      const std::optional<std::string> source = locate_message_folder(scope, message_id, folder);
      if (!source) return;
      // LIST does not change the selection, and neither do the CREATE and SUBSCRIBE further down,
      // so the source mailbox stays selected for the commands that follow.
      const TrashMailbox trash = find_trash(scope);
      // special_use may hold nothing; a string never equals an empty optional, so only a mailbox
      // the server really marked can match.
      if (*source == trash.special_use || *source == trash.named) {
        if (!scope.conn.command("UID STORE", {Arg::atom(message_id), Arg::atom("+FLAGS"), Arg::atom("(\\Deleted)")})
                 .ok())
          return;
        if (!expunge_one(scope, message_id)) return;
        finalize_message_mutation(scope, message_id);
        done = true;
        return;
      }
      // The trash the interface lists comes first; the server's own serves
      // where that mailbox does not exist.
      const std::string destination = trash.named_exists ? trash.named : trash.special_use.value_or(trash.named);
      // Suppose the named trash is "Trash". If it is listed, it is the destination; if it is not
      // but the server marks "Deleted Items", that one is used. With neither, the destination is
      // "Trash" and has to be created before anything can move there.
      if (!trash.named_exists && !trash.special_use) {
        imap::Response created = scope.conn.command("CREATE", {Arg::string(destination)});
        // Giving up here leaves the message as it was, since no command has touched it yet.
        if (!created.ok()) {
          log::error(kLogger, "Delete failed: the trash mailbox " + destination + " could not be created: " +
                                  created.status + " " + created.text);
          return;
        }
        (void)scope.conn.command("SUBSCRIBE", {Arg::string(destination)});  // so other mail programs show it
      }
      done = move_selected_message(scope, message_id, destination);
    });
    return done;
  } catch (const std::exception& e) {
    log::error(kLogger, std::string("Delete failed: ") + e.what());
    return false;
  }
}

// --- Sending and drafts ---------------------------------------------------------------

std::string ImapService::build_outgoing(const ImapSession& session, const std::string& to, const std::string& subject,
                                        const std::string& body, const std::optional<std::string>& cc, bool is_html,
                                        const std::optional<std::vector<models::OutgoingAttachment>>& attachments) {
  // Sending and drafts share this step. It takes no Bcc parameter, so neither path can hand blind
  // recipients to the MIME builder.
  OutgoingMessage message;
  message.from = session.user_email;
  message.to = to;
  message.subject = subject;
  message.body = body;
  message.cc = cc.value_or("");
  message.is_html = is_html;
  if (attachments) message.attachments = *attachments;
  return build_outgoing_mime(message);
}

SendResult ImapService::send_message(const std::string& session_id, const std::string& to, const std::string& subject,
                                     const std::string& body, const std::optional<std::string>& cc,
                                     const std::optional<std::string>& bcc, bool is_html,
                                     const std::optional<std::vector<models::OutgoingAttachment>>& attachments) {
  // The lookup stands outside the try block, so "Session not found" reaches the caller without the
  // "Failed to send email" prefix.
  std::optional<ImapSession> session = get_session(session_id);
  if (!session) throw ImapClientError("Session not found");
  try {
    // Recipients are checked before anything is built or connected.
    std::vector<std::string> recipients = envelope_recipients(to, cc.value_or(""), bcc.value_or(""));
    // The recipients above come from To, Cc and Bcc and decide who gets the mail. The MIME text is
    // built from To and Cc only, so Bcc addressees are served without being named to the others.
    const std::string mime = build_outgoing(*session, to, subject, body, cc, is_html, attachments);
    SmtpTarget target;
    target.host = session->smtp_host;
    target.port = session->smtp_port;
    target.starttls = session->smtp_starttls;
    target.user = session->user_email;
    target.password = session->password;
    // Works from the SMTP settings and password kept in the session. It does not go through
    // with_connection(), so the IMAP selection is not involved.
    smtp_send(target, session->user_email, recipients, mime);
  } catch (const std::exception& e) {
    log::error(kLogger, std::string("SMTP send failed: ") + e.what());
    throw ImapClientError(std::string("Failed to send email: ") + e.what());
  }
  SendResult result;
  // The id is generated here and is not an IMAP UID, so it cannot be used to locate the message.
  result.message_id = new_uuid4();
  return result;
}

SendResult ImapService::save_draft(const std::string& session_id, const std::string& to, const std::string& subject,
                                   const std::string& body, const std::optional<std::string>& cc,
                                   const std::optional<std::string>& bcc, bool is_html,
                                   const std::optional<std::vector<models::OutgoingAttachment>>& attachments) {
  (void)bcc;  // a draft is built like a message to send: no Bcc header
  std::optional<ImapSession> session = get_session(session_id);
  if (!session) throw ImapClientError("Session not found");
  try {
    const std::string mime = build_outgoing(*session, to, subject, body, cc, is_html, attachments);
    const std::string drafts = folder_name(session->provider, "drafts");
    with_connection(session_id, [&](Scope& scope) {
      // The message travels as a literal because MIME text contains line breaks, which a quoted
      // IMAP string cannot hold.
      imap::Response r =
          scope.conn.command("APPEND", {Arg::string(drafts), Arg::atom("(\\Draft)"), Arg::literal(mime)});
      // The first handler below rethrows this type unchanged, so the server's own text reaches the
      // caller without the "Failed to save draft" prefix and without a log entry.
      if (!r.ok()) throw ImapClientError(r.text.empty() ? "append failed" : r.text);
      // Runs only once the APPEND has succeeded. The new draft's UID is not read from the reply,
      // so the cache call gets no message id.
      forget_selection(scope);
      invalidate_session_cache(session_id, std::nullopt);
    });
  } catch (const ImapClientError&) {
    throw;
  } catch (const std::exception& e) {
    log::error(kLogger, std::string("IMAP save draft failed: ") + e.what());
    throw ImapClientError(std::string("Failed to save draft: ") + e.what());
  }
  SendResult result;
  result.message_id = new_uuid4();
  return result;
}

// --- Labels, profile, bootstrap ---------------------------------------------------------

std::vector<MailLabel> ImapService::get_labels(const std::string& session_id) {
  std::vector<MailLabel> labels;
  with_connection(session_id, [&](Scope& scope) {
    imap::Response r = scope.conn.ok("LIST", {Arg::string(""), Arg::string("*")});
    static const std::set<std::string> system = {"INBOX", "SENT", "DRAFTS", "TRASH", "JUNK", "SPAM"};
    for (const imap::Untagged& u : r.untagged) {
      // Taking a substring is fine for shorter lines too, as it returns what there is. The space
      // in the comparison rules out longer words that begin with LIST.
      if (imap::upper(u.line.substr(0, 5)) != "LIST ") continue;
      // LIST (flags) delimiter name: the name is read as an IMAP string, so
      // quoted and literal names come out as the server meant them.
      auto values = u.parse();
      if (values.size() < 4) continue;
      const std::string name = values[3].text;
      if (name.empty()) continue;
      MailLabel label;
      label.id = name;
      label.name = name;
      // The whole name must match, in any case: "Sent" is a system label, while "Sent Items" is a
      // user label.
      label.type = system.count(imap::upper(name)) ? "system" : "user";
      labels.push_back(std::move(label));
    }
  });
  return labels;
}

MailProfile ImapService::get_profile(const std::string& session_id) {
  std::optional<ImapSession> session = get_session(session_id);
  if (!session) throw ImapClientError("Session not found");
  MailProfile profile;
  profile.email = session->user_email;
  profile.provider = session->provider;
  // No server is asked for these: both totals are fixed at zero and the history id is empty, while
  // the address and provider come from the session.
  profile.messages_total = 0;
  profile.threads_total = 0;
  profile.history_id = std::string();
  return profile;
}

MailboxBootstrap ImapService::get_bootstrap(const std::string& session_id, const std::string& folder, int page_size,
                                            bool include_profile, bool include_labels,
                                            bool include_folder_previews) {
  MailboxBootstrap result;
  // Declared before the guard and therefore destroyed after it, so this handle to the mutex is
  // still held when the guard unlocks.
  auto lock = session_lock(session_id);
  std::lock_guard guard(*lock);  // the listings below re-enter it
  // The requested folder is fetched outside any try block: its failure fails the whole bootstrap,
  // while a failed preview further down is only logged.
  result.page = get_folder_messages(session_id, folder, page_size, std::nullopt);
  if (include_profile) result.profile = get_profile(session_id);
  if (include_labels) result.labels = get_labels(session_id);
  if (!include_folder_previews) return result;

  // One after another on the session's connection, under one deadline; the
  // deadline also cuts each command's time limit, so a silent server cannot
  // hold the bootstrap past it.
  const TimePoint deadline = now() + options_.prefetch_deadline;
  // The same span is measured twice, once by now() and once by the steady clock that io_deadline_
  // uses; passed() is true as soon as either has run out.
  const auto io_deadline = std::chrono::steady_clock::now() + options_.prefetch_deadline;
  // io_deadline_ is static and outlives this call, so its former value is put back on every way
  // out, exceptions included. The object has to be created before the assignment below, or it
  // would save the new deadline instead of the old one.
  struct Restore {
    std::optional<std::chrono::steady_clock::time_point> previous;
    ~Restore() { io_deadline_ = previous; }
  } restore{io_deadline_};
  io_deadline_ = io_deadline;
  auto passed = [&] { return now() > deadline || std::chrono::steady_clock::now() > io_deadline; };
  std::map<std::string, MessagePage> pages;
  bool late = false;
  for (std::string_view key : BOOTSTRAP_PREVIEW_FOLDERS) {
    // The requested folder is already in result.page, so it is not fetched a second time.
    if (key == folder) continue;
    if (passed()) {
      late = true;
      break;
    }
    // Each folder has its own try block, so one that fails is merely absent from the map and the
    // rest are still fetched.
    try {
      pages[std::string(key)] = get_folder_messages(session_id, std::string(key), page_size, std::nullopt);
    } catch (const std::exception& e) {
      log::info(kLogger, "Bootstrap prefetch failed for " + std::string(key) + ": " + e.what());
    }
  }
  // Time is all or nothing: once the deadline has passed, previews already fetched are dropped as
  // well, and the result keeps only the page and the requested profile and labels. Calling
  // passed() again catches a last fetch that ran over after the loop's own check.
  if (late || passed()) pages.clear();
  result.prefetched_folders = std::move(pages);
  return result;
}

}  // namespace postwarden
