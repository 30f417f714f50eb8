#pragma once
// A listing of one Gmail label that leaves the mailbox caches alone: long
// scans (the Sent folder of a big mailbox) would otherwise pin every
// preview they pass. Same requests and previews as the cached listing.

#include <string>
#include <vector>

#include "gmail_api_service/sessions.h"
#include "mail_records.h"

namespace postwarden::gmail {

// One page of the label (spam and trash excluded), previews in Gmail's
// order. A failed list call throws; previews that cannot be fetched only
// shorten the page.
MessagePage list_label_uncached(GmailService& service, const AccountContext& account, const std::string& label_id,
                                int page_size, const std::string& page_token);

}  // namespace postwarden::gmail
