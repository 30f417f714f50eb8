#pragma once
// The people each mailbox owner has written to (table sent_correspondents):
// merged from ingest, the Sent scan and every outgoing message, searched for
// compose suggestions. Owners and addresses are kept lower-case; rows are
// read newest `updated_at` first (rows of the same second in no set order).
//
// Search uses an index beside the table as a pre-filter when it is
// selective (a trigram index for plain queries of three characters or more,
// an index of single characters and pairs for the others), else a walk of
// the owner's rows in time order; the exact LIKE test decides in all cases.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace postwarden::db {

struct CorrespondentRow {
  std::string email;
  std::string display_name;
  bool operator==(const CorrespondentRow&) const = default;
};

// Writes every row in one transaction: a new (owner, address) is inserted,
// a known one moves its updated_at and takes the name only when non-empty.
// Skips empty addresses, addresses without "@" and the owner's own. Returns
// the number written (the same address twice counts twice). Nothing to write
// does not open the store.
std::int64_t upsert_sent_correspondents(std::string_view owner, const std::vector<CorrespondentRow>& rows);

// Rows whose lower-cased address or name contains `query` as a LIKE
// pattern ("%" and "_" act as wildcards); all rows for an empty query.
// limit 0 means 50; held within 1 to 500.
std::vector<CorrespondentRow> search_sent_correspondents(std::string_view owner, std::string_view query,
                                                         std::int64_t limit = 50);
// limit 0 means 50000; held within 1 to 100000.
std::vector<CorrespondentRow> list_all_sent_correspondents(std::string_view owner, std::int64_t limit = 50000);

// Address-list header texts to rows: addresses lower-cased, each taken once,
// the classifier's rejects left out (and judged again when they recur),
// names without surrounding blanks and double quotes. Unreadable lists give
// nothing.
std::vector<CorrespondentRow> rows_from_headers(const std::vector<std::optional<std::string>>& texts);

// The recipients of one outgoing message merged for the owner. The session
// id names the sending session to the caller only.
std::int64_t upsert_from_outgoing_headers(const std::string& session_id, std::string_view owner,
                                          const std::optional<std::string>& to, const std::optional<std::string>& cc,
                                          const std::optional<std::string>& bcc);

// Test seam: the clock of updated_at ({} restores the system clock).
using CorrespondentClock = std::function<std::chrono::system_clock::time_point()>;
void set_correspondent_clock_for_tests(CorrespondentClock clock);

}  // namespace postwarden::db
