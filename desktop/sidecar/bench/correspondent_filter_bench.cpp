// Compose suggestions must stay cheap: the classifier runs on every address
// of a Sent scan and every row read back, and a search runs on every key
// press of the composer.
//
// 1. Classifier on a mix of 70% person addresses, one thread: at least
//    1,000,000 addresses/s and at most 8x a bare lower-case + find("@") pass.
// 2. Store search over 50,000 rows of one owner beside 50,000 of another,
//    connection opening included: p95 <= 2 ms for an empty query, a dense
//    query and a wildcard-free query of 3+ characters without a match;
//    p95 <= 5 ms for 1-2 character and wildcard queries with few matches
//    or none.
// Prints the figures; exits 1 when one misses its target.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "db/store.h"
#include "db_correspondents.h"
#include "logging/logging.h"
#include "routers/correspondent_filter.h"

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// No "j", "q" or "z" anywhere, so queries made of them match nothing.
const char* kFirst[] = {"anna", "bert", "carl", "dora", "erik", "frida", "gustav", "hanna", "ivar", "karin",
                        "lars", "maria", "nils", "olga", "per",  "rut",   "sven",   "tove",  "ulf",  "vera"};
// The list lengths (20 first names, 10 last names, 4 Unicode names) are repeated as literal moduli
// where names are drawn, so a list and its moduli must change together.
const char* kLast[] = {"berg", "lind", "holm", "strand", "dahl", "nyberg", "ek", "sandberg", "wall", "hedman"};
const char* kUnicodeNames[] = {"Åsa Öberg", "Ülla Ström", "Çelik Erdoğan", "Ørnulf Ås"};
// A name only a few rows of the owner carry.
constexpr const char* kRareName = "Noël Ferré";
// Must stay below the limit of 50 used by the queries for this name, so that the expected row
// count is the number of matches and not the cut-off.
constexpr std::size_t kRareRows = 30;

struct Address {
  std::string email;
  std::string name;
};

// The fixed seed gives the same addresses on every run, so figures from different runs measure the
// same input.
std::vector<Address> classifier_mix(std::size_t n) {
  std::mt19937 rng(7);
  std::vector<Address> out;
  out.reserve(n);
  const char* machine[] = {"noreply", "no-reply", "newsletter", "bounces-48213", "mailer-daemon",
                           "unsubscribe+1234567890123.45", "a1b2c3d4e5f6a7b8", "optout-7f3a9c2e1b4d5a6f",
                           "confirm+ab.cd.ef.12.34.56", "team-abcdef0123"};
  for (std::size_t i = 0; i < n; ++i) {
    const std::string first = kFirst[rng() % 20];
    const std::string last = kLast[rng() % 10];
    const std::string domain = "mail" + std::to_string(rng() % 50) + ".example.org";
    Address a;
    // Seven of the ten remainders lead to a person address, which makes the 70% share.
    if (rng() % 10 < 7) {
      switch (rng() % 4) {
        case 0: a.email = first + "@" + domain; break;
        case 1: a.email = first + "." + last + "@" + domain; break;
        // Surrounding spaces and an upper-case domain make the classifier deal with input that has
        // not been normalised.
        case 2: a.email = " " + first + "." + last + "@EXAMPLE.COM "; break;
        default: a.email = first + "." + last + "+work@" + domain; break;
      }
      a.name = rng() % 2 ? first + " " + last : "";
    } else {
      a.email = std::string(machine[rng() % 10]) + "@" + domain;
      // Only remainder 0 of 3 gets the name, so about a third of the machine addresses carry one.
      a.name = rng() % 3 ? "" : "Weekly Newsletter";
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Both passes run over the same list in each of seven rounds, one right after the other, so that a
// slow spell of the machine tends to affect both sides of the ratio.
bool classifier_bench() {
  const std::vector<Address> mix = classifier_mix(200000);
  constexpr int kRounds = 7;
  std::vector<double> filter_ns, bare_ns;
  std::size_t accepted = 0, found = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    for (const Address& a : mix) accepted += postwarden::routers::is_normal_correspondent_contact(a.email, a.name);
    auto t1 = Clock::now();
    for (const Address& a : mix) {
      // The bare pass lowers a copy because the list is shared by all rounds; the cost of copying
      // is part of the baseline.
      std::string lowered = a.email;
      for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      found += lowered.find('@') != std::string::npos;
    }
    auto t2 = Clock::now();
    filter_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(mix.size()));
    bare_ns.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count() / static_cast<double>(mix.size()));
  }
  std::sort(filter_ns.begin(), filter_ns.end());
  std::sort(bare_ns.begin(), bare_ns.end());
  // Index 3 of seven sorted rounds is the median, which is why the vectors are sorted first. At
  // 400 ns against a bare 100 ns the speed is 2.5 million addresses/s and the ratio 4; the speed
  // target alone allows 1,000 ns.
  const double filter = filter_ns[kRounds / 2], bare = bare_ns[kRounds / 2];
  const double per_second = 1e9 / filter;
  const double ratio = filter / bare;
  std::printf("classifier: %.0f ns/address, %.2f M addresses/s (target >= 1.00 M), %.1fx a bare lower-case + find "
              "(%.0f ns; target <= 8x); accepted %.1f%%\n",
              filter, per_second / 1e6, ratio, bare,
              100.0 * static_cast<double>(accepted) / static_cast<double>(mix.size() * kRounds));
  (void)found;
  // Both targets are tested even if the first is missed, so one run reports each failure. The
  // accepted share is only printed and decides nothing.
  bool ok = true;
  if (per_second < 1e6) {
    std::printf("FAIL: classifier below 1,000,000 addresses/s\n");
    ok = false;
  }
  if (ratio > 8.0) {
    std::printf("FAIL: classifier more than 8x the bare pass\n");
    ok = false;
  }
  return ok;
}

std::vector<postwarden::db::CorrespondentRow> owner_rows(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<postwarden::db::CorrespondentRow> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string first = kFirst[rng() % 20];
    const std::string last = kLast[rng() % 10];
    // About 10% of the rows get a Unicode name; of the rest three quarters get a plain name and
    // one quarter none, roughly 67.5% and 22.5% of all rows.
    std::string name = rng() % 10 == 0 ? kUnicodeNames[rng() % 4] : (rng() % 4 ? first + " " + last : "");
    // Subtracting 32 upper-cases an ASCII letter, so "anna berg" becomes "Anna berg" and the last
    // name stays in lower case. The empty test comes first because there is no letter to change.
    if (!name.empty() && name[0] >= 'a') name[0] = static_cast<char>(name[0] - 32);
    rows.push_back({first + "." + last + std::to_string(i) + "@mail" + std::to_string(rng() % 500) + ".example.org",
                    name});
  }
  return rows;
}

bool search_bench() {
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/bench-correspondents-XXXXXX";
  if (!::mkdtemp(pattern)) return false;
  const fs::path root = pattern;
  // The store calls below take no path; the temp folder reaches them through these settings, which
  // must be in place before the first of those calls.
  postwarden::config::Settings settings;
  settings.data_root = root;
  settings.db_path = root / "data" / "db" / "email_client.db";
  settings.secret_key = "bench";
  postwarden::config::set_current_for_tests(settings);
  postwarden::db::reset_process_state_for_tests();
  postwarden::log::set_sink([](std::string_view) {});

  const std::string owner = "owner@x.example", other = "other@x.example";
  auto t0 = Clock::now();
  // Written over time, so updated_at spreads like a real history.
  std::int64_t tick = 0;
  // The lambda holds a reference to the local tick, so it must be replaced before this function
  // returns.
  postwarden::db::set_correspondent_clock_for_tests(
      [&tick] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000 + tick)); });
  // One tick per batch gives the owner's rows seconds 1 to 50 and the other owner's 51 to 100; the
  // rare rows follow at 101.
  for (const auto& [who, seed] : {std::pair{owner, 1u}, std::pair{other, 2u}}) {
    const auto rows = owner_rows(50000, seed);
    for (std::size_t start = 0; start < rows.size(); start += 1000) {
      ++tick;
      // Each batch takes exactly 1,000 rows and the end is not clamped, so the row count passed to
      // owner_rows must be a multiple of 1,000.
      postwarden::db::upsert_sent_correspondents(
          who, std::vector<postwarden::db::CorrespondentRow>(rows.begin() + static_cast<std::ptrdiff_t>(start),
                                                             rows.begin() + static_cast<std::ptrdiff_t>(start + 1000)));
    }
  }
  std::vector<postwarden::db::CorrespondentRow> rare;
  for (std::size_t i = 0; i < kRareRows; ++i)
    rare.push_back({"noel.ferre" + std::to_string(i) + "@atelier.example.org", kRareName});
  ++tick;
  postwarden::db::upsert_sent_correspondents(owner, rare);
  std::printf("store: 2 x 50,000 rows written in %.1f s\n",
              std::chrono::duration<double>(Clock::now() - t0).count());

  struct Query {
    const char* label;
    const char* q;
    std::int64_t limit;
    double target_ms;
    std::size_t expect_rows;  // SIZE_MAX: the limit
  };
  // Marks queries that have more matches than their limit, for which the limit itself is the
  // expected count.
  constexpr std::size_t kFull = SIZE_MAX;
  // Dense queries must have at least as many matches as their limit: "berg" is also in "nyberg"
  // and "sandberg", so about 30% of the addresses contain it. The accented queries fit only the
  // rare name, since no other name has "ë" or "é".
  const Query queries[] = {
      {"empty q, limit 50", "", 50, 2, kFull},
      {"empty q, limit 500", "", 500, 2, kFull},
      {"dense q \"berg\", limit 50", "berg", 50, 2, kFull},
      {"dense q \"a\", limit 500", "a", 500, 2, kFull},
      {"3+ characters, no match \"gustavq\"", "gustavq", 50, 2, 0},
      {"3+ characters, no match \"xjw\"", "xjw", 50, 2, 0},
      {"1 character, no match \"q\"", "q", 50, 5, 0},
      {"2 characters, no match \"zq\"", "zq", 50, 5, 0},
      {"wildcard, no match \"an%q\"", "an%q", 50, 5, 0},
      {"wildcard, no match \"j_\"", "j_", 50, 5, 0},
      {"1 character, few matches \"\u00eb\"", "\u00eb", 50, 5, kRareRows},
      {"2 characters, few matches \"r\u00e9\"", "r\u00e9", 50, 5, kRareRows},
      {"wildcard, few matches \"\u00eb%\u00e9\"", "\u00eb%\u00e9", 50, 5, kRareRows},
  };
  bool ok = true;
  for (const Query& query : queries) {
    std::vector<double> ms;
    std::size_t hits = 0;
    for (int i = 0; i < 60; ++i) {
      auto start = Clock::now();
      // The whole call is timed, including the building of the result. hits is overwritten on each
      // run, so the count checked below is that of the last one.
      hits = postwarden::db::search_sent_correspondents(owner, query.q, query.limit).size();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const double p95 = percentile(ms, 0.95);
    const std::size_t expected = query.expect_rows == kFull ? static_cast<std::size_t>(query.limit) : query.expect_rows;
    // A wrong number of rows fails the query however fast it was, so a search cannot meet its
    // target by returning too little.
    const bool within = p95 <= query.target_ms && hits == expected;
    std::printf("search %-40s p50 %6.3f ms  p95 %6.3f ms  (target <= %2.0f ms)  rows %zu%s\n", query.label,
                percentile(ms, 0.5), p95, query.target_ms, hits, within ? "" : "  FAIL");
    ok = ok && within;
  }
  // Removes the clock while tick still exists, since the lambda refers to it.
  postwarden::db::set_correspondent_clock_for_tests({});
  postwarden::log::set_sink({});
  // A failed clean-up is ignored and does not change the verdict.
  std::error_code ec;
  fs::remove_all(root, ec);
  return ok;
}

}  // namespace

int main() {
  // Both results are computed before they are combined, so a classifier that misses its target
  // does not suppress the search figures.
  const bool classifier_ok = classifier_bench();
  const bool search_ok = search_bench();
  return classifier_ok && search_ok ? 0 : 1;
}
