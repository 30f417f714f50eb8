// Folder keys to IMAP mailbox names, per provider.
#pragma once

#include <string>
#include <string_view>

namespace postwarden::mail_provider {

// "inbox" is always "INBOX"; then the provider's own name, then the common
// default; any other text (a user folder) is used unchanged.
std::string folder_name(std::string_view provider, std::string_view key);

}  // namespace postwarden::mail_provider
