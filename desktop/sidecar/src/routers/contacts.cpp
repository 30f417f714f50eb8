/*
 * Keeps, for each owner address, a store of the people that user has written to. Every handler
 * first resolves the session from the bearer token, then reads its input, then derives the owner
 * address that goes into each store call. Addresses arrive either as a list in the request body or
 * by paging through the Gmail Sent label, and both ways end in a single upsert. The two read
 * handlers run stored rows through the correspondent classifier again, so a row saved earlier
 * disappears from the results once the rules reject it.
 */
#include "routers/contacts.h"

#include <algorithm>
#include <unordered_set>

#include "app/route_groups.h"
#include "db_correspondents.h"
#include "gmail_api_service/sent_listing.h"
#include "http/validation.h"
#include "logging/logging.h"
#include "models/records.h"
#include "routers/correspondent_filter.h"
#include "routers/dependencies.h"

namespace postwarden::routers {
namespace {

constexpr const char* kLogger = "routers.contacts";
constexpr int kSentPageSize = 500;

// The session's owner address; 400 when the session carries none.
std::string owner_of(const ResolvedSession& session) {
  // Lower-casing gives one user one key whatever case the session holds, and lets ingest compare
  // the owner with its lower-cased addresses byte for byte.
  std::string owner = lower_text(strip_blanks(session.user_email));
  if (owner.empty()) throw http::HttpError(400, "Missing user email on session");
  return owner;
}

http::Json rows_json(const std::vector<db::CorrespondentRow>& rows) {
  http::Json contacts = http::Json::array();
  for (const auto& row : rows) contacts.push_back({{"email", row.email}, {"display_name", row.display_name}});
  return {{"contacts", std::move(contacts)}};
}

// Runs on rows already fetched with the caller's limit, so a search with limit 50 can return fewer
// than 50 contacts even when more matches are stored.
std::vector<db::CorrespondentRow> accepted(std::vector<db::CorrespondentRow> rows) {
  std::erase_if(rows, [](const db::CorrespondentRow& row) {
    return !is_normal_correspondent_contact(row.email, row.display_name);
  });
  return rows;
}

http::Response ingest(const http::Request& request) {
  const ResolvedSession session = require_authenticated_session(request);
  const auto body = http::read_body<models::CorrespondentIngestRequest>(request);
  const std::string owner = owner_of(session);
  log::info(kLogger, "contacts.ingest start owner=" + owner + " session_provider=" + session.provider +
                         " raw_addresses=" + std::to_string(body.addresses.size()));
  std::vector<db::CorrespondentRow> kept;
  for (const auto& row : body.addresses) {
    std::string email = lower_text(strip_blanks(row.email));
    // The owner is skipped so that users are not offered themselves as a contact. The address is
    // already normalized for this comparison. Repeated addresses in the body are not removed here,
    // unlike in sync_sent.
    if (email.empty() || email == owner || !is_normal_correspondent_contact(email, row.display_name)) continue;
    kept.push_back({std::move(email), std::string(strip_blanks(row.display_name))});
  }
  const std::int64_t upserted = db::upsert_sent_correspondents(owner, kept);
  log::info(kLogger, "contacts.ingest done owner=" + owner + " kept_after_filter=" + std::to_string(kept.size()) +
                         " upserted_rows=" + std::to_string(upserted));
  return http::Response::json({{"upserted", upserted}});
}

http::Response sync_sent(const http::Request& request) {
  const ResolvedSession session = require_authenticated_session(request);
  http::Params query = http::Params::query(request);
  const std::int64_t max_messages = query.integer("max_messages", 10000, 1, 50000);
  query.finish();
  const std::string owner = owner_of(session);
  log::info(kLogger, "contacts.sync-sent start owner=" + owner + " provider=" + session.provider +
                         " max_messages=" + std::to_string(max_messages));

  // Other providers get an ordinary reply with zero counts instead of an error, so a client can
  // request a sync without checking the provider first. The test has to precede the Gmail calls,
  // which look the session id up as a Gmail session.
  if (session.provider != "gmail") {
    log::info(kLogger, "contacts.sync-sent skip non-gmail owner=" + owner);
    return http::Response::json({{"scanned_messages", 0}, {"upserted", 0}, {"provider", session.provider}});
  }
  gmail::GmailService& service = gmail::get_gmail_service();
  if (!gmail::GmailService::is_available()) throw http::HttpError(503, "Gmail API not available");
  // Resolving the bearer token only proves that the session exists. The listing below also needs
  // the activated account context, which comes from this call.
  gmail::ActivationResult activation = service.authenticate_user(session.session_id);
  if (!activation || !activation.context) throw http::HttpError(401, "Invalid or expired session");

  // Everything is merged once at the end: a failed page stores nothing.
  std::vector<db::CorrespondentRow> kept;
  // Spans all pages, so a person written to many times is kept once, with the display name of the
  // first row met. The insert copies the address, which leaves the row intact for the move below.
  std::unordered_set<std::string> seen;
  std::int64_t scanned = 0;
  std::int64_t remaining = max_messages;
  std::string page_token;
  while (remaining > 0) {
    // The last request shrinks to what is left of the budget: with max_messages 1200 and full
    // pages, the requests ask for 500, 500 and 200.
    const int page_size = static_cast<int>(std::min<std::int64_t>(kSentPageSize, remaining));
    MessagePage page = gmail::list_label_uncached(service, *activation.context, "SENT", page_size, page_token);
    if (page.messages.empty()) break;
    for (const MailMessage& message : page.messages) {
      ++scanned;
      for (auto& row : db::rows_from_headers({message.to, message.cc})) {
        if (row.email == owner || !seen.insert(row.email).second) continue;
        kept.push_back(std::move(row));
      }
    }
    // Subtracts the messages received, not the number asked for, so a short page does not use up
    // budget. The value is signed: a page larger than requested takes it below zero and ends the
    // loop instead of wrapping.
    remaining -= static_cast<std::int64_t>(page.messages.size());
    if (!page.next_page_token) break;
    page_token = *page.next_page_token;
  }
  const std::int64_t upserted = db::upsert_sent_correspondents(owner, kept);
  log::info(kLogger, "sync-sent owner=" + owner + " scanned=" + std::to_string(scanned) +
                         " unique_recipients=" + std::to_string(kept.size()) + " upserted=" + std::to_string(upserted));
  return http::Response::json({{"scanned_messages", scanned}, {"upserted", upserted}, {"provider", "gmail"}});
}

http::Response search(const http::Request& request) {
  const ResolvedSession session = require_authenticated_session(request);
  http::Params query = http::Params::query(request);
  const std::string q = query.text("q", 0, 500).value_or("");
  const std::int64_t limit = query.integer("limit", 50, 1, 500);
  query.finish();
  const std::string owner = owner_of(session);
  const auto rows = accepted(db::search_sent_correspondents(owner, q, limit));
  log::info(kLogger, "contacts.search owner=" + owner + " q=" + log::repr(q) + " limit=" + std::to_string(limit) +
                         " hits=" + std::to_string(rows.size()));
  return http::Response::json(rows_json(rows));
}

http::Response export_all(const http::Request& request) {
  const ResolvedSession session = require_authenticated_session(request);
  http::Params query = http::Params::query(request);
  const std::int64_t limit = query.integer("limit", 50000, 1, 100000);
  query.finish();
  const std::string owner = owner_of(session);
  const auto rows = accepted(db::list_all_sent_correspondents(owner, limit));
  log::info(kLogger, "contacts.export owner=" + owner + " limit=" + std::to_string(limit) +
                         " returned=" + std::to_string(rows.size()));
  return http::Response::json(rows_json(rows));
}

}  // namespace

void mount_contacts_routes(http::RouteGroup& api) {
  api.post("/contacts/correspondents/ingest", ingest);
  api.post("/contacts/correspondents/sync-sent", sync_sent);
  api.get("/contacts/correspondents", search);
  api.get("/contacts/correspondents/export", export_all);
}

POSTWARDEN_ROUTE_GROUP(Contacts, mount_contacts_routes);

}  // namespace postwarden::routers
