// Mapping one 25-message Graph page to previews (target: at most 0.5 ms).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "microsoft_graph_mail_service/mailbox.h"

int main() {
  using namespace postwarden;
  nlohmann::json value = nlohmann::json::array();
  // The fields vary with i so that the page is mixed: of 25 messages 13 are read, 9 flagged and 5
  // of high importance.
  for (int i = 0; i < 25; ++i)
    value.push_back({{"id", "AAMkAGI2TG93AAA=" + std::to_string(i)},
                     {"conversationId", "AAQkAGI2TG93" + std::to_string(i)},
                     {"subject", "Quarterly planning notes, part " + std::to_string(i)},
                     {"from", {{"emailAddress", {{"name", "Ann Example"}, {"address", "ann@example.test"}}}}},
                     {"toRecipients", {{{"emailAddress", {{"name", "Bob"}, {"address", "bob@example.test"}}}},
                                       {{"emailAddress", {{"name", ""}, {"address", "cy@example.test"}}}}}},
                     {"receivedDateTime", "2026-03-05T10:00:00Z"},
                     {"isRead", i % 2 == 0},
                     {"flag", {{"flagStatus", i % 3 ? "notFlagged" : "flagged"}}},
                     {"importance", i % 5 ? "normal" : "high"},
                     {"bodyPreview", std::string(255, 'x')},
                     {"size", 12345}});
  const nlohmann::json page = {{"value", value}};

  std::vector<double> runs;
  // The total is printed at the end, so the mapped messages count as used: 3000 rounds of 25 give
  // 75000.
  std::size_t sink = 0;
  for (int round = 0; round < 3000; ++round) {
    // The timed span covers building the vector and its reserve as well as the mapping. The
    // messages are destroyed at the end of the round, after the time has been taken.
    const auto start = std::chrono::steady_clock::now();
    std::vector<MailMessage> messages;
    messages.reserve(25);
    // page is const, so this lookup cannot insert a missing key; "value" must already be there.
    for (const auto& m : page["value"]) messages.push_back(graph::graph_message_to_preview(m));
    runs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    sink += messages.size();
  }
  std::sort(runs.begin(), runs.end());
  const double median = runs[runs.size() / 2];
  std::printf("graph preview mapping: median %.4f ms per 25-message page (target <= 0.5), %zu mapped\n", median, sink);
  // A median of exactly 0.5 ms passes.
  if (median > 0.5) {
    std::printf("FAIL: %.4f ms is over 0.5\n", median);
    return 1;
  }
  return 0;
}
