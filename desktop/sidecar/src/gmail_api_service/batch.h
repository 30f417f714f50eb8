#pragma once
// Gmail batch requests of message metadata, built and parsed by hand: the
// reply's boundary comes from the server and is only ever read as text.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gmail_api_service/sessions.h"

namespace postwarden::gmail {

inline constexpr std::size_t kMaxBatchParts = 100;

// The metadata request of one message, as a path with its query.
std::string metadata_request_path(const std::string& message_id);

// multipart/mixed body: one application/http part per id ("<item-N>").
std::string build_batch_body(const std::vector<std::string>& ids, const std::string& boundary);

struct BatchItem {
  int index = -1;  // N of "<response-item-N>", -1 when absent
  long status = 0;
  std::string body;
};

// The boundary parameter of a Content-Type text (quoted or not); "" when none.
std::string boundary_of(std::string_view content_type);
// The inner answers of a batch reply (CRLF or LF). Throws GmailServiceError
// when the reply cannot be read as a batch.
std::vector<BatchItem> parse_batch_response(std::string_view content_type, std::string_view body);

// One batch round trip for up to 100 ids: the metadata of each id whose
// inner answer succeeded. Throws when the batch fails as a whole.
std::map<std::string, nlohmann::json> fetch_metadata_batch(GmailService& service, const AccountContext& account,
                                                           const std::vector<std::string>& ids);

}  // namespace postwarden::gmail
