/*
 * Translates a folder key such as "sent" into the mailbox name a given provider uses. folder_name
 * asks the provider's table first, then the default table, and finally returns the key itself.
 * Both tables are compile-time constants.
 */
#include "mail_provider/folder_maps.h"

#include <array>
#include <utility>

namespace postwarden::mail_provider {

namespace {

using Row = std::pair<std::string_view, std::string_view>;

// "junk" and "spam" are two keys for one folder, so a change to one row usually belongs in the
// other as well.
constexpr std::array<Row, 8> kDefaultFolders = {{
    {"inbox", "INBOX"},
    {"sent", "Sent"},
    {"drafts", "Drafts"},
    {"starred", "Flagged"},
    {"archive", "Archive"},
    {"trash", "Trash"},
    {"junk", "Junk"},
    {"spam", "Junk"},
}};

struct ProviderFolders {
  std::string_view provider;
  std::array<Row, 7> rows;  // empty name: fall back to the default table
};

// A provider with fewer rows, such as "proton", leaves the rest of its array as empty pairs. Only
// differences need a row; whatever is absent comes from the default table.
constexpr std::array<ProviderFolders, 6> kProviderFolders = {{
    {"gmail",
     {{{"sent", "[Gmail]/Sent Mail"},
       {"drafts", "[Gmail]/Drafts"},
       {"starred", "[Gmail]/Starred"},
       {"archive", "[Gmail]/All Mail"},
       {"trash", "[Gmail]/Trash"},
       {"junk", "[Gmail]/Spam"},
       {"spam", "[Gmail]/Spam"}}}},
    {"outlook",
     {{{"sent", "Sent"},
       {"drafts", "Drafts"},
       {"starred", "Flagged"},
       {"archive", "Archive"},
       {"trash", "Deleted"},
       {"junk", "Junk"},
       {"spam", "Junk"}}}},
    {"yahoo",
     {{{"sent", "Sent"},
       {"drafts", "Draft"},
       {"starred", "Flagged"},
       {"archive", "Archive"},
       {"trash", "Trash"},
       {"junk", "Bulk Mail"},
       {"spam", "Bulk Mail"}}}},
    {"icloud",
     {{{"sent", "Sent Messages"},
       {"drafts", "Drafts"},
       {"starred", "Flagged"},
       {"archive", "Archive"},
       {"trash", "Deleted Messages"},
       {"junk", "Junk"},
       {"spam", "Junk"}}}},
    {"apple_mail",
     {{{"sent", "Sent Messages"},
       {"drafts", "Drafts"},
       {"starred", "Flagged"},
       {"archive", "Archive"},
       {"trash", "Deleted Messages"},
       {"junk", "Junk"},
       {"spam", "Junk"}}}},
    {"proton", {{{"archive", "Archive"}}}},
}};

}  // namespace

// Matching is exact and case-sensitive. "yahoo" with "drafts" gives "Draft"; "proton" with "sent"
// finds no row of its own and gives the default "Sent".
std::string folder_name(std::string_view provider, std::string_view key) {
  if (key == "inbox") return "INBOX";
  for (const auto& row : kProviderFolders) {
    if (row.provider != provider) continue;
    // The test for an empty key keeps the unused rows from matching an empty `key`.
    for (const auto& [k, name] : row.rows)
      if (!k.empty() && k == key && !name.empty()) return std::string(name);
  }
  for (const auto& [k, name] : kDefaultFolders)
    if (k == key) return std::string(name);
  // An unknown key comes back unchanged, so a caller can pass an actual mailbox name.
  return std::string(key);
}

}  // namespace postwarden::mail_provider
