#pragma once
// Decides whether an address (with its display name) is a person one writes
// to, or a no-reply, bulk or machine-made mailbox that must never become a
// compose suggestion. Pure functions of their texts: no store, no network,
// linear in the length of the address.
//
// Letters are a to z (case ignored), digits 0 to 9, hex digits digits and a
// to f. Shares divide by the full length of the text, "-" and "_" included.

#include <array>
#include <string>
#include <string_view>

namespace postwarden::routers {

// Notification mail from these work tools comes from people's actions.
inline constexpr std::array<std::string_view, 8> kTrustedNotificationDomains = {
    "github.com", "gitlab.com", "slack.com", "linear.app", "atlassian.net", "asana.com", "notion.so", "figma.com"};

// Fragments of the sending domains of mass-mail and transactional-mail
// services, matched as substrings of the domain.
inline constexpr std::array<std::string_view, 14> kBulkServiceHints = {
    "mailchimp.com",   "mcsv.net",       "rsgsv.net",       "mandrillapp.com",     "sendgrid.net",
    "mailgun.org",     "amazonses.com",  "sparkpostmail.com", "sendinblue.com",    "constantcontact.com",
    "mktomail.com",    "exacttarget.com", "hubspotemail.net", "mailjet"};

// Unicode lower-casing (ASCII without allocation beyond the copy).
std::string lower_text(std::string_view text);
// ASCII white space off both ends.
std::string_view strip_blanks(std::string_view text);

// Neither a bulk sender nor a machine-made mailbox.
bool is_normal_correspondent_contact(std::string_view address, std::string_view display_name = {});
// No-reply, system or mass-mail sender.
bool is_likely_bulk_or_newsletter_sender(std::string_view address, std::string_view display_name = {});
// Machine-made mailbox (bounce, unsubscribe, tracking and hash-like local parts).
bool is_likely_non_human_correspondent_mailbox(std::string_view address);

// The smaller tests the two rule sets are made of.
bool is_opaque_mailbox_token(std::string_view text, bool allow_separators);
bool has_encoded_alphanumeric_mix(std::string_view text);
bool is_list_style_letter_prefix_opaque_tail_local(std::string_view base);
bool is_likely_numeric_dotted_plus_tracking_tag(std::string_view text);
bool is_likely_dotted_hex_cookie_suffix(std::string_view text);
bool is_known_list_verb_opaque_local(std::string_view local);

}  // namespace postwarden::routers
