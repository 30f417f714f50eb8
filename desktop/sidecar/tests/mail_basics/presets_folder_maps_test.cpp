/*
 * Checks two lookups of the mail provider code against fixed tables: get_provider_config, from a
 * provider id to its server settings, and folder_name, from a provider and a folder key to a
 * mailbox name. Each test runs its rows through one lookup and prints the row's input when a
 * comparison fails. The rows share no state and need no server, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "mail_provider/folder_maps.h"
#include "mail_provider/presets.h"

namespace postwarden::mail_provider {
namespace {

TEST(ProviderPresets, TableAndUnknownIds) {
  // Ids match exactly: "Gmail" and "" give the same empty preset as an id outside the table, while
  // "icloud" and "apple_mail" give equal presets.
  const std::vector<std::pair<std::string, ProviderPreset>> cases = {
      {"outlook", {"outlook.office365.com", 993, "smtp.office365.com", 587, true}},
      {"yahoo", {"imap.mail.yahoo.com", 993, "smtp.mail.yahoo.com", 587, true}},
      {"icloud", {"imap.mail.me.com", 993, "smtp.mail.me.com", 587, true}},
      {"apple_mail", {"imap.mail.me.com", 993, "smtp.mail.me.com", 587, true}},
      {"proton", {"127.0.0.1", 1143, "127.0.0.1", 1025, false}},
      {"gmail", {"imap.gmail.com", 993, "smtp.gmail.com", 587, true}},
      {"other", {}},
      {"outlook_graph", {}},
      {"Gmail", {}},
      {"", {}},
  };
  for (const auto& [id, preset] : cases) {
    EXPECT_EQ(get_provider_config(id), preset) << id;
    // empty() has to agree with a blank IMAP host, so a caller can use it to tell an unknown id
    // from a usable preset.
    EXPECT_EQ(get_provider_config(id).empty(), preset.imap_host.empty()) << id;
  }
}

TEST(FolderMaps, ProviderRowThenDefaultThenTheKeyItself) {
  struct Row {
    const char* provider;
    const char* key;
    const char* mailbox;
  };
  const std::vector<Row> rows = {
      {"gmail", "inbox", "INBOX"},
      {"gmail", "sent", "[Gmail]/Sent Mail"},
      {"gmail", "drafts", "[Gmail]/Drafts"},
      {"gmail", "starred", "[Gmail]/Starred"},
      {"gmail", "archive", "[Gmail]/All Mail"},
      {"gmail", "trash", "[Gmail]/Trash"},
      {"gmail", "spam", "[Gmail]/Spam"},
      {"gmail", "junk", "[Gmail]/Spam"},
      {"outlook", "trash", "Deleted"},
      {"outlook", "spam", "Junk"},
      {"yahoo", "drafts", "Draft"},
      {"yahoo", "spam", "Bulk Mail"},
      {"yahoo", "junk", "Bulk Mail"},
      {"icloud", "sent", "Sent Messages"},
      {"icloud", "trash", "Deleted Messages"},
      {"apple_mail", "sent", "Sent Messages"},
      {"apple_mail", "trash", "Deleted Messages"},
      {"proton", "sent", "Sent"},
      {"proton", "archive", "Archive"},
      {"proton", "spam", "Junk"},
      {"other", "sent", "Sent"},
      {"other", "drafts", "Drafts"},
      {"other", "starred", "Flagged"},
      {"other", "archive", "Archive"},
      {"other", "trash", "Trash"},
      {"other", "spam", "Junk"},
      {"nobody", "junk", "Junk"},
      // Not keys: real mailbox names pass through unchanged.
      {"gmail", "INBOX", "INBOX"},
      {"gmail", "Sent", "Sent"},
      {"yahoo", "Projects/2024", "Projects/2024"},
      {"other", "Trash ", "Trash "},
      {"other", "unread", "unread"},
  };
  // Keys are compared with case and blanks intact: for gmail "sent" becomes "[Gmail]/Sent Mail",
  // but "Sent" comes back as "Sent", and "Trash " keeps its trailing blank.
  for (const auto& r : rows) EXPECT_EQ(folder_name(r.provider, r.key), r.mailbox) << r.provider << " " << r.key;
}

}  // namespace
}  // namespace postwarden::mail_provider
