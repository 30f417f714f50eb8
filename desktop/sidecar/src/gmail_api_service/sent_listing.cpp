/*
 * Lists one page of a Gmail label and returns a preview for each message that can be loaded. A
 * first request gets only the ids, batches then fetch the metadata, and ids still missing are
 * asked for one by one. The page is put together from the id list at the end.
 */
#include "gmail_api_service/sent_listing.h"

#include <algorithm>
#include <map>

#include "gmail_api_service/api_client.h"
#include "gmail_api_service/batch.h"
#include "gmail_api_service/mailbox.h"
#include "logging/logging.h"

namespace postwarden::gmail {

MessagePage list_label_uncached(GmailService& service, const AccountContext& account, const std::string& label_id,
                                int page_size, const std::string& page_token) {
  // The fields value, percent-encoded here, limits the reply to message ids, the next page token
  // and the size estimate.
  std::string path = "/gmail/v1/users/me/messages?maxResults=" + std::to_string(page_size) +
                     "&fields=messages%2Fid%2CnextPageToken%2CresultSizeEstimate&labelIds=" + url_encode(label_id);
  if (!page_token.empty()) path += "&pageToken=" + url_encode(page_token);
  const nlohmann::json listed = gmail_json(service, account, "GET", path);

  std::vector<std::string> ids;
  if (auto messages = listed.find("messages"); messages != listed.end() && messages->is_array())
    for (const auto& m : *messages)
      if (m.is_object() && m.contains("id") && m["id"].is_string()) ids.push_back(m["id"]);

  std::map<std::string, MailMessage> found;
  // Each batch holds at most kMaxBatchParts ids, and std::min cuts the last one short. If the
  // limit were 50, then 120 ids would go out as 50, 50 and 20.
  for (std::size_t start = 0; start < ids.size(); start += kMaxBatchParts) {
    const std::vector<std::string> chunk(
        ids.begin() + static_cast<std::ptrdiff_t>(start),
        ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + kMaxBatchParts)));
    try {
      for (auto& [id, metadata] : fetch_metadata_batch(service, account, chunk))
        found.insert_or_assign(id, message_to_preview(metadata));
    } catch (const std::exception& e) {
      // A failed batch costs only its own chunk: the ids stay out of `found`, and the loop below
      // picks them up along with any the batch did not return.
      log::warning("gmail_api_service",
                   std::string("Batch preview fetch failed, falling back to per-message fetch: ") + e.what());
    }
  }
  for (const auto& id : ids) {
    if (found.count(id)) continue;
    try {
      found.emplace(id, message_to_preview(gmail_json(service, account, "GET", metadata_request_path(id))));
    } catch (const std::exception&) {
      // Left out of the page.
    }
  }

  MessagePage page;
  // `found` is sorted by id, so going through `ids` again is what restores Gmail's order.
  for (const auto& id : ids)
    if (auto it = found.find(id); it != found.end()) page.messages.push_back(it->second);
  if (auto token = listed.find("nextPageToken");
      token != listed.end() && token->is_string() && !token->get<std::string>().empty())
    page.next_page_token = token->get<std::string>();
  if (auto estimate = listed.find("resultSizeEstimate"); estimate != listed.end() && estimate->is_number_integer())
    page.result_size_estimate = estimate->get<std::int64_t>();
  return page;
}

}  // namespace postwarden::gmail
