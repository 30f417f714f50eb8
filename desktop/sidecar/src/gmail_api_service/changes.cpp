/*
 * Changes a Gmail mailbox by sending mail, changing labels and trashing or deleting messages.
 * Requests go through gmail_json with the account's context, and cached entries are dropped once a
 * request has returned without throwing. A failed send throws to the caller, while label changes
 * and deletes log the exception and return false.
 */
#include "gmail_api_service/api_client.h"
#include "gmail_api_service/cache.h"
#include "gmail_api_service/mailbox.h"
#include "gmail_api_service/mime_build.h"
#include "logging/logging.h"
#include "text_util.h"

namespace postwarden::gmail {
namespace {
constexpr const char* kLogger = "gmail_api_service";
}

SendResult Mailbox::send_message(const std::string& to, const std::string& subject, const std::string& body,
                                 const std::string& cc, const std::string& bcc,
                                 const std::vector<models::OutgoingAttachment>& attachments, bool is_html) {
  OutgoingMessage message{to, subject, body, cc, bcc, is_html, attachments};
  const nlohmann::json request = {{"raw", base64url_with_padding(build_mime_message(message))}};
  nlohmann::json reply = gmail_json(*service_, account_, "POST", "/gmail/v1/users/me/messages/send", &request);
  SendResult result;
  result.success = true;
  result.message_id = reply.value("id", "");
  // A reply without a text threadId still counts as sent and leaves the thread id null.
  if (reply.contains("threadId") && reply["threadId"].is_string())
    result.thread_id = Nullable<std::string>(reply["threadId"].get<std::string>());
  else
    result.thread_id = Nullable<std::string>();
  // The new message can show up in several cached listings, so the whole namespace is invalidated
  // rather than one id.
  gmail_caches().invalidate_namespace(ns_);
  return result;
}

bool Mailbox::modify_labels(const std::string& id, const std::vector<std::string>& add,
                            const std::vector<std::string>& remove) {
  try {
    nlohmann::json body = nlohmann::json::object();
    // Empty lists are left out of the body, so archiving sends just removeLabelIds with INBOX.
    if (!add.empty()) body["addLabelIds"] = add;
    if (!remove.empty()) body["removeLabelIds"] = remove;
    gmail_json(*service_, account_, "POST", message_path(id) + "/modify", &body);
  } catch (const std::exception& e) {
    log::error(kLogger, "Label modify failed for " + id + ": " + e.what());
    return false;
  }
  // A failed change returns before this point and leaves the cached copy as it was.
  gmail_caches().invalidate_message(ns_, id);
  return true;
}

// Gmail has no read flag; a message is read when it lacks the UNREAD label.
bool Mailbox::mark_as_read(const std::string& id) { return modify_labels(id, {}, {"UNREAD"}); }
bool Mailbox::mark_as_unread(const std::string& id) { return modify_labels(id, {"UNREAD"}, {}); }
bool Mailbox::star_message(const std::string& id) { return modify_labels(id, {"STARRED"}, {}); }
bool Mailbox::unstar_message(const std::string& id) { return modify_labels(id, {}, {"STARRED"}); }
// Both label changes travel in one request, so the message does not stay in the inbox when marked.
bool Mailbox::mark_as_spam(const std::string& id) { return modify_labels(id, {"SPAM"}, {"INBOX"}); }
bool Mailbox::archive_message(const std::string& id) { return modify_labels(id, {}, {"INBOX"}); }

// Outside the trash a message goes to Gmail's trash; from the trash it is
// removed for good, which Gmail allows only with full mail access.
bool Mailbox::delete_message(const std::string& id, const std::optional<std::string>& folder) {
  // The comparison ignores case and surrounding spaces, so " Trash " counts; without a folder the
  // message goes to the trash.
  const bool from_trash = folder && text::lower(text::strip(*folder)) == "trash";
  try {
    if (from_trash) {
      gmail_json(*service_, account_, "DELETE", message_path(id));
    } else {
      gmail_json(*service_, account_, "POST", message_path(id) + "/trash");
    }
  } catch (const std::exception& e) {
    log::error(kLogger, "Delete failed for " + id + ": " + e.what());
    return false;
  }
  gmail_caches().invalidate_message(ns_, id);
  return true;
}

}  // namespace postwarden::gmail
