/*
 * Pins the JSON shape of the mail records, the helpers that fill them, and the assembly of a
 * mailbox's first load. Record tests build values as the different providers would, convert them
 * to JSON and back, and distinguish a key that is null from one that is absent. Helper tests
 * compare dates, flags, UTF-8 repair and identifiers with fixed results or with GMime itself. The
 * bootstrap tests plug a fake mailbox into build_bootstrap() and make its folders fail or hang;
 * workers may outlive the call, so the fake is held by shared pointer.
 */
#include "mail_records.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gmime/gmime.h>
#include <gtest/gtest.h>

namespace postwarden {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// Expects a JSON object: key() on an array element's iterator throws.
std::set<std::string> keys_of(const json& j) {
  std::set<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.insert(it.key());
  return out;
}

// Keys present in message records whatever the provider. calendar_invites is not among them
// because it is written only when set; cases that set it add it through plus().
const std::set<std::string> kMessageKeys = {
    "id",        "thread_id",     "subject",   "from",       "to",           "cc",
    "bcc",       "date",          "timestamp", "body_text",  "body_html",    "snippet",
    "labels",    "attachments",   "size_estimate", "is_unread", "is_starred", "is_important",
    "is_preview"};
// attachment_index is left out for the same reason: only attachments addressed by position write
// it.
const std::set<std::string> kAttachmentKeys = {"filename",   "mime_type", "size",
                                               "attachment_id", "content_id", "is_inline",
                                               "content_location"};

// Takes the set by value, so the shared constants stay unchanged.
std::set<std::string> plus(std::set<std::string> s, std::initializer_list<const char*> more) {
  for (auto* k : more) s.insert(k);
  return s;
}

// --- Key sets of the providers' records ------------------------------------

struct RecordCase {
  const char* name;
  // Building is deferred to the loop, where SCOPED_TRACE already names the case if something goes
  // wrong.
  std::function<json()> build;
  std::set<std::string> keys;
  std::vector<std::string> null_keys;  // present with null
};

// Leaves calendar_invites unset, so that key is absent, while the missing timestamp is still
// written as null.
MailMessage gmail_preview() {
  MailMessage m;
  m.id = m.thread_id = "g1";
  m.subject = "Hi";
  m.timestamp = std::nullopt;  // no Date header
  return m;
}

// The invite list is set but empty, which is enough for its key to be written; compare
// gmail_preview(), where it is unset.
MailMessage imap_preview() {
  MailMessage m;
  m.id = m.thread_id = "42";
  m.date = "Tue, 2 Jan 2024 10:20:30 +0100";
  m.timestamp = "2024-01-02T10:20:30+01:00";
  m.calendar_invites = std::vector<CalendarInvite>{};
  return m;
}

// The flag picks how the attachment is addressed. With graph it carries an attachment_id and no
// attachment_index key; without it the index is 0 and attachment_id is written as null.
MailMessage full_with_inline_image(bool graph) {
  MailMessage m;
  m.id = "f1";
  m.is_preview = false;
  m.body_html = "<img src=cid:logo>";
  AttachmentInfo a;
  a.filename = graph ? "attachment" : attachment_filename("", 0);
  a.mime_type = "image/png";
  a.size = 12;
  a.content_id = normalize_content_id(" <logo@x> ");
  // The disposition is empty, so the content id alone makes this part inline.
  a.is_inline = is_inline_part("", a.content_id);
  if (!graph) a.attachment_index = 0;
  else a.attachment_id = "AAMk-1";
  m.attachments.push_back(a);
  m.calendar_invites = std::vector<CalendarInvite>{{"BEGIN:VEVENT", "REQUEST", ""}};
  return m;
}

// Checks each record in two steps: its key set must match exactly, so an extra key fails as much
// as a missing one, and then null must appear at the listed keys and nowhere else. The three send
// cases show the difference: thread_id holds "t1", is null, or is not written at all.
TEST(MailRecords, EveryRecordWritesExactlyItsKeysWithNullAndAbsentKeptApart) {
  const std::vector<RecordCase> cases = {
      {"gmail preview", [] { return json(gmail_preview()); }, kMessageKeys, {"timestamp"}},
      {"imap preview", [] { return json(imap_preview()); }, plus(kMessageKeys, {"calendar_invites"}), {}},
      {"imap full attachment", [] { return json(full_with_inline_image(false).attachments[0]); },
       plus(kAttachmentKeys, {"attachment_index"}), {"attachment_id", "content_location"}},
      {"graph full attachment", [] { return json(full_with_inline_image(true).attachments[0]); },
       kAttachmentKeys, {"content_location"}},
      {"full message", [] { return json(full_with_inline_image(false)); },
       plus(kMessageKeys, {"calendar_invites"}), {"timestamp"}},
      {"last page", [] { return json(MessagePage{}); },
       {"messages", "nextPageToken", "resultSizeEstimate"}, {"nextPageToken"}},
      {"gmail profile",
       [] { return json(MailProfile{"a@x.com", 10, 4, Omissible<std::string>("99"), {}}); },
       {"email", "messages_total", "threads_total", "history_id"}, {}},
      {"imap profile",
       [] { return json(MailProfile{"a@x.com", 0, 0, Omissible<std::string>(""), Omissible<std::string>("yahoo")}); },
       {"email", "messages_total", "threads_total", "history_id", "provider"}, {}},
      {"graph profile", [] { return json(MailProfile{"a@x.com", {}, {}, {}, {}}); },
       {"email", "messages_total", "threads_total"}, {"messages_total", "threads_total"}},
      {"gmail send", [] { return json(SendResult{true, "m1", Nullable<std::string>("t1")}); },
       {"success", "message_id", "thread_id"}, {}},
      {"graph send", [] { return json(SendResult{true, new_uuid4(), Nullable<std::string>()}); },
       {"success", "message_id", "thread_id"}, {"thread_id"}},
      {"imap send", [] { return json(SendResult{true, new_uuid4(), {}}); }, {"success", "message_id"}, {}},
      {"bootstrap without extras", [] { return json(MailboxBootstrap{}); },
       {"messages", "nextPageToken", "resultSizeEstimate"}, {"nextPageToken"}},
      {"bootstrap with extras",
       [] {
         MailboxBootstrap b;
         b.page.next_page_token = "p2";
         // The last field stays omitted, yet the profile, the empty label list and the prefetched
         // map each count as set, so all three extra keys appear.
         b.profile = MailProfile{"a@x.com", 0, 0, Omissible<std::string>(""), {}};
         b.labels = std::vector<MailLabel>{};
         b.prefetched_folders = std::map<std::string, MessagePage>{{"sent", MessagePage{}}};
         return json(b);
       },
       {"messages", "nextPageToken", "resultSizeEstimate", "profile", "labels", "prefetchedFolders"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json j = c.build();
    EXPECT_EQ(keys_of(j), c.keys);
    // Walks the expected keys rather than the actual ones; at() throws if one is missing, which
    // ends the test.
    for (const auto& k : c.keys) {
      const bool expect_null = std::find(c.null_keys.begin(), c.null_keys.end(), k) != c.null_keys.end();
      EXPECT_EQ(j.at(k).is_null(), expect_null) << k;
    }
  }
}

// Fields the builders never touch must come out as usable empty values: an empty string, an empty
// array or zero, not null.
TEST(MailRecords, PreviewAndFullFormsCarryTheirDefaults) {
  const json preview = gmail_preview();
  EXPECT_EQ(preview["is_preview"], true);
  EXPECT_EQ(preview["body_text"], "");
  EXPECT_EQ(preview["attachments"], json::array());
  EXPECT_EQ(preview["size_estimate"], 0);

  const json full = full_with_inline_image(false);
  EXPECT_EQ(full["is_preview"], false);
  const json& a = full["attachments"][0];
  EXPECT_EQ(a["filename"], "inline-0");
  EXPECT_EQ(a["content_id"], "logo@x");
  EXPECT_EQ(a["is_inline"], true);
  EXPECT_EQ(a["attachment_index"], 0);
}

// Reading must tolerate sparse input, and writing the result back must restore it exactly. The two
// send results in the list differ only in whether thread_id is absent or null, so a reader that
// merged those states would fail here.
TEST(MailRecords, ReadersTakeMissingKeysAndAnyOrderAndKeepAbsentApartFromNull) {
  const json sparse = json::parse(R"({"is_preview": false, "id": "x", "labels": ["UNREAD"]})");
  const auto m = sparse.get<MailMessage>();
  EXPECT_EQ(m.id, "x");
  EXPECT_EQ(m.subject, "");
  EXPECT_FALSE(m.timestamp.has_value());
  EXPECT_FALSE(m.calendar_invites.has_value());
  EXPECT_THAT(m.labels, ElementsAre("UNREAD"));

  // Round trips keep every key's state.
  for (const json& original : {json(imap_preview()), json(full_with_inline_image(true)),
                               json(SendResult{true, "u", {}}),
                               json(SendResult{true, "u", Nullable<std::string>()}),
                               json(MailProfile{"a@x.com", {}, {}, {}, {}})}) {
    json again;
    // The record type is told by a key the others lack: message_id for a send result, email for a
    // profile, otherwise a message.
    if (original.contains("message_id")) again = original.get<SendResult>();
    else if (original.contains("email")) again = original.get<MailProfile>();
    else again = original.get<MailMessage>();
    EXPECT_EQ(again, original);
  }

  // The keys come in another order than written, and the empty object still counts as one message
  // with default fields.
  const auto page = json::parse(R"({"resultSizeEstimate": 3, "nextPageToken": "n", "messages": [{}]})")
                        .get<MessagePage>();
  EXPECT_EQ(page.result_size_estimate, 3);
  EXPECT_EQ(page.next_page_token, "n");
  ASSERT_EQ(page.messages.size(), 1u);
}

// Keys without a field of their own, here labelListVisibility and the nested color, must survive
// reading and writing. A label without such extras writes just its three basic keys.
TEST(MailRecords, LabelsPassUnknownKeysThrough) {
  const json gmail = json::parse(
      R"({"id": "Label_1", "name": "Work", "type": "user", "labelListVisibility": "labelShow",
          "color": {"textColor": "#000000"}})");
  EXPECT_EQ(json(gmail.get<MailLabel>()), gmail);
  EXPECT_EQ(keys_of(json(MailLabel{"INBOX", "INBOX", "system", {}})),
            (std::set<std::string>{"id", "name", "type"}));
}

// dump() throws on invalid UTF-8 by default, so the text has to be repaired while the record is
// converted to JSON.
TEST(MailRecords, InvalidUtf8NeverBreaksTheJsonWriter) {
  MailMessage m;
  m.body_text = "caf\xC3 ok \xFF\xFE end";
  m.subject = "\xE2\x82";  // cut three-byte sequence
  const std::string dumped = json(m).dump();
  const json back = json::parse(dumped);
  // C3 starts a two-byte sequence but a space follows, so it alone is replaced and the space is
  // kept. FF and FE can never occur in UTF-8 and get one replacement character each.
  EXPECT_EQ(back["body_text"], "caf\xEF\xBF\xBD ok \xEF\xBF\xBD\xEF\xBF\xBD end");
  EXPECT_EQ(back["subject"], "\xEF\xBF\xBD");
}

// A broken sequence gives one replacement for the longest run that could still have become a valid
// character. F0 9F 98 is such a run and yields one. After ED only 80 to 9F may follow, so ED A0 80
// falls apart into three, and C0 can start nothing, so C0 AF yields two.
TEST(MailRecords, Utf8RepairFollowsMaximalSubparts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                      // truncated 4-byte: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong
      {"a\x80" "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_valid_utf8(in), out) << in;
  // The limit counts characters, not bytes: two characters of two bytes each make four bytes.
  EXPECT_EQ(utf8_prefix("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
}

// --- Flags and labels ------------------------------------------------------

TEST(MailRecords, FlagsAndLabelsAlwaysAgree) {
  // The setters change flag and label together. A new label goes to the end, setting it again adds
  // nothing, and clearing removes it without disturbing the order of the rest.
  MailMessage m;
  m.labels = {"INBOX"};
  set_unread(m, true);
  set_starred(m, true);
  set_unread(m, true);  // no duplicate label
  EXPECT_THAT(m.labels, ElementsAre("INBOX", "UNREAD", "STARRED"));
  EXPECT_TRUE(m.is_unread && m.is_starred);
  set_unread(m, false);
  EXPECT_THAT(m.labels, ElementsAre("INBOX", "STARRED"));
  EXPECT_FALSE(m.is_unread);

  MailMessage g;
  g.labels = {"IMPORTANT", "UNREAD", "CATEGORY_UPDATES"};
  // The other direction: flags are derived from the labels, and the second argument decides
  // whether IMPORTANT counts.
  flags_from_labels(g, true);
  EXPECT_TRUE(g.is_unread);
  EXPECT_FALSE(g.is_starred);
  EXPECT_TRUE(g.is_important);

  MailMessage i;
  i.labels = {"IMPORTANT"};
  flags_from_labels(i, false);  // only Gmail knows importance
  EXPECT_FALSE(i.is_important);
}

// --- Writer helpers --------------------------------------------------------

TEST(MailRecords, DateHeadersBecomeIsoTimestamps) {
  // Text that cannot be read as a date comes back unchanged instead of being dropped, and a
  // missing header stays distinct from an empty one.
  const std::vector<std::pair<std::optional<std::string>, Nullable<std::string>>> cases = {
      {"Tue, 2 Jan 2024 10:20:30 +0100", "2024-01-02T10:20:30+01:00"},
      {"2 Jan 2024 10:20:30 -0800", "2024-01-02T10:20:30-08:00"},
      {"Tue, 2 Jan 2024 10:20:30 GMT", "2024-01-02T10:20:30+00:00"},
      {"not a date", "not a date"},
      {"", ""},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [header, expected] : cases)
    EXPECT_EQ(timestamp_from_date_header(header), expected) << header.value_or("<none>");
}

// The common date form is read without GMime; whatever it reads must come
// out as GMime would write it, and what it does not take GMime still reads.
TEST(MailRecords, DateHeadersReadAsGMimeReadsThem) {
  // by_gmime calls into GMime directly, so the library must be initialized before the first
  // comparison.
  ensure_gmime_initialized();
  // The reference result: GMime's reading in ISO form, or the input itself when GMime rejects it.
  // The date and the formatted string belong to the caller and are released here, after the text
  // has been copied.
  auto by_gmime = [](const std::string& text) -> std::string {
    GDateTime* parsed = g_mime_utils_header_decode_date(text.c_str());
    if (!parsed) return text;
    gchar* iso = g_date_time_format(parsed, "%Y-%m-%dT%H:%M:%S%:z");
    g_date_time_unref(parsed);
    std::string out = iso ? iso : text;
    g_free(iso);
    return out;
  };
  int compared = 0;
  // Combines valid pieces with ones just outside the limits, such as day 32, hour 24, minute 60 or
  // zone +0160. Each weekday brings its own separator, so "Sun," also tries a missing space.
  for (const char* weekday : {"", "Mon, ", "Sun,", "Xyz, "})
    for (const char* day : {"1", "09", "28", "29", "30", "31", "32", "0"})
      for (const char* month : {"Jan", "Feb", "Apr", "Dec", "jan", "Foo"})
        for (const char* year : {"1899", "1970", "2000", "2024", "2100", "9999"})
          for (const char* time : {"10:20:30", "23:59:59", "24:00:00", "10:60:00", "10:20:60", "10:20", "7:20:30"})
            for (const char* zone : {"+0100", "-0800", "+0000", "-0000", "+1400", "+1500", "+0160", "GMT", "+01"})
              for (const char* rest : {"", " (CET)", " x", "  "}) {
                const std::string text = std::string(weekday) + day + " " + month + " " + year + " " + time + " " +
                                         zone + rest;
                // ASSERT stops at the first difference; EXPECT could print a failure for each of a
                // great many combinations.
                ASSERT_EQ(timestamp_from_date_header(text), by_gmime(text)) << text;
                ++compared;
              }
  // The lists multiply to 4*8*6*6*7*9*4 = 290304 combinations; the bound guards against the loops
  // being cut down to almost nothing.
  EXPECT_GT(compared, 100000);
}

// An id with nothing between its brackets counts as no id. Dispositions are compared without
// regard to spaces or letter case, and a content id makes a part inline even if it says
// attachment. Folder keys, by contrast, are case-sensitive, so "Junk" passes through unchanged.
TEST(MailRecords, AttachmentHelpers) {
  EXPECT_EQ(attachment_filename("", 3), "inline-3");
  EXPECT_EQ(attachment_filename("a.pdf", 3), "a.pdf");
  EXPECT_EQ(normalize_content_id("  <part1@x>  "), "part1@x");
  EXPECT_EQ(normalize_content_id("<>"), std::nullopt);
  EXPECT_EQ(normalize_content_id(""), std::nullopt);
  EXPECT_TRUE(is_inline_part(" INLINE ", std::nullopt));
  EXPECT_TRUE(is_inline_part("attachment", std::string("cid")));
  EXPECT_FALSE(is_inline_part("attachment", std::nullopt));
  EXPECT_EQ(canonical_folder_key("junk"), "spam");
  EXPECT_EQ(canonical_folder_key("Junk"), "Junk");
}

TEST(MailRecords, Uuid4HasVersionAndVariantBits) {
  // The third group starts with the version digit 4. The fourth starts with 8, 9, a or b, the hex
  // digits whose top two bits are 10, which mark the variant.
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = new_uuid4();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// --- Bootstrap --------------------------------------------------------------

// A provider whose folders answer, fail, or hang until released. Shared by
// pointer so workers that outlive a test's deadline stay valid.
struct FakeMailbox {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> failing;
  std::set<std::string> hanging;
  bool released = false;
  // Counts list() calls that got past the hanging point, including those that then throw.
  int finished = 0;
  std::vector<std::pair<std::string, int>> calls;
  // Read by the profile source without the lock, so set it before build_bootstrap() is called.
  bool profile_fails = false;

  // Records the call, hangs if told to, counts itself as finished and only then fails or returns
  // one message named after the folder. Counting before the throw keeps release_and_wait_for()
  // from waiting for a failed folder.
  MessagePage list(const std::string& folder, int max) {
    std::unique_lock lock(mu);
    calls.emplace_back(folder, max);
    // Waiting gives up the mutex, so calls for other folders go on while this one hangs.
    if (hanging.count(folder)) cv.wait(lock, [&] { return released; });
    ++finished;
    cv.notify_all();
    if (failing.count(folder)) throw std::runtime_error("folder failed");
    MessagePage p;
    MailMessage m;
    m.id = folder + "-1";
    p.messages.push_back(m);
    p.result_size_estimate = 1;
    return p;
  }

  // The total covers calls since the box was created, also those finished before the release. A
  // total higher than the number of calls made would wait forever.
  void release_and_wait_for(int total) {
    std::unique_lock lock(mu);
    released = true;
    cv.notify_all();
    cv.wait(lock, [&] { return finished >= total; });
  }
};

BootstrapSources sources_for(const std::shared_ptr<FakeMailbox>& box) {
  BootstrapSources s;
  // The lambda holds its own shared pointer, so a worker still inside list() keeps the box alive
  // after the test has let go of it.
  s.list_folder = [box](const std::string& f, int max) { return box->list(f, max); };
  s.profile = [box] {
    if (box->profile_fails) throw std::runtime_error("profile failed");
    return MailProfile{"me@x.com", 0, 0, Omissible<std::string>(""), Omissible<std::string>("other")};
  };
  s.labels = [] { return std::vector<MailLabel>{{"INBOX", "INBOX", "system", {}}}; };
  return s;
}

// value() throws if no prefetch was requested; an empty map is fine and gives no keys.
std::vector<std::string> prefetched_keys(const MailboxBootstrap& b) {
  std::vector<std::string> out;
  for (const auto& [k, _] : b.prefetched_folders.value()) out.push_back(k);
  return out;
}

// The requested "sent" is served as the main page and left out of the prefetch, which leaves five
// folders. Profile and labels were not asked for, so their keys must be absent, not null.
TEST(Bootstrap, PrefetchesTheOtherPreviewFoldersWithTheSamePageSize) {
  auto box = std::make_shared<FakeMailbox>();
  BootstrapRequest req;
  req.folder = "sent";
  req.max_results = 10;
  req.include_prefetch = true;
  const auto b = build_bootstrap(sources_for(box), req);

  EXPECT_EQ(b.page.messages.at(0).id, "sent-1");
  EXPECT_THAT(prefetched_keys(b),
              UnorderedElementsAreArray({"inbox", "drafts", "starred", "unread", "spam"}));
  for (const auto& [folder, max] : box->calls) EXPECT_EQ(max, 10) << folder;
  EXPECT_EQ(b.prefetched_folders->at("spam").messages.at(0).id, "spam-1");
  const json j = b;
  EXPECT_FALSE(j.contains("profile"));
  EXPECT_FALSE(j.contains("labels"));
  EXPECT_TRUE(j["prefetchedFolders"].is_object());
}

// "INBOX" does not equal the preview key "inbox", so nothing is skipped and all six folders are
// prefetched, inbox among them.
TEST(Bootstrap, RequestedFolderIsComparedExactly) {
  auto box = std::make_shared<FakeMailbox>();
  BootstrapRequest req;
  req.folder = "INBOX";
  req.include_prefetch = true;
  req.include_profile = true;
  req.include_labels = true;
  const auto b = build_bootstrap(sources_for(box), req);
  EXPECT_EQ(prefetched_keys(b).size(), 6u);
  EXPECT_TRUE(b.prefetched_folders->count("inbox"));
  ASSERT_TRUE(b.profile.has_value());
  EXPECT_EQ(b.profile->email, "me@x.com");
  ASSERT_TRUE(b.labels.has_value());
  EXPECT_EQ(b.labels->size(), 1u);
}

// An exception from a prefetched folder costs only that folder: the call succeeds and the other
// four pages are kept.
TEST(Bootstrap, AFailedFolderIsLeftOut) {
  auto box = std::make_shared<FakeMailbox>();
  box->failing = {"drafts"};
  BootstrapRequest req;
  req.folder = "sent";
  req.include_prefetch = true;
  const auto b = build_bootstrap(sources_for(box), req);
  EXPECT_THAT(prefetched_keys(b), UnorderedElementsAreArray({"inbox", "starred", "unread", "spam"}));
}

// One folder hangs past the 100 ms deadline, and the pages that did arrive are dropped with it.
// The map stays set but empty, so the JSON has an empty object rather than no key.
TEST(Bootstrap, MissedDeadlineDropsEveryPrefetchedPage) {
  auto box = std::make_shared<FakeMailbox>();
  box->hanging = {"spam"};
  BootstrapRequest req;
  req.include_prefetch = true;
  req.prefetch_deadline = std::chrono::milliseconds(100);
  const auto b = build_bootstrap(sources_for(box), req);
  ASSERT_TRUE(b.prefetched_folders.has_value());
  EXPECT_TRUE(b.prefetched_folders->empty());
  EXPECT_EQ(json(b)["prefetchedFolders"], json::object());
  // The late worker finishes after the call returned, on state it co-owns.
  box->release_and_wait_for(6);  // main page and five prefetches
}

// The request keeps its default folder, so the failing inbox is the main page here and its
// exception reaches the caller, unlike that of a prefetched folder.
TEST(Bootstrap, FailureOfMainPageOrProfileFailsTheWhole) {
  auto box = std::make_shared<FakeMailbox>();
  box->failing = {"inbox"};
  BootstrapRequest req;
  req.include_prefetch = true;
  EXPECT_THROW(build_bootstrap(sources_for(box), req), std::runtime_error);

  auto box2 = std::make_shared<FakeMailbox>();
  box2->profile_fails = true;
  req.include_profile = true;
  EXPECT_THROW(build_bootstrap(sources_for(box2), req), std::runtime_error);
  // The single call is the main page: it is listed before the profile is fetched, and prefetching
  // would only come after both.
  EXPECT_EQ(box2->calls.size(), 1u);  // no prefetch started
}

}  // namespace
}  // namespace postwarden
