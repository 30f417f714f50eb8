// The correspondent classifier: which addresses become compose suggestions.

#include <gtest/gtest.h>

#include <string>

#include "routers/correspondent_filter.h"

namespace postwarden::routers {
namespace {

// Read from the list itself, so the trusted-domain cases below keep working whichever domain
// stands first there.
const std::string kTrusted(kTrustedNotificationDomains[0]);

struct Case {
  std::string address;
  std::string display_name;
};

// Filler that holds no hex digit: the twenty letters from g to z, repeated. For n = 32 that is g
// to z once and then g to r. Cases built on it turn on length and digit count alone, and the
// letters cannot help a hex rule to match.
std::string letters_g_to_z(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('g' + i % 20);
  return out;
}

TEST(CorrespondentClassifier, PeopleAreAccepted) {
  // Several rows sit one step on the accepted side of a limit that the next test crosses.
  // "team-abcdef012" has nine hex characters after the dash, and ten are rejected there. The 32
  // letters and ten digits make 42 characters, a length that is rejected once twelve of them are
  // digits. "123.4567.89012" is three numeric pieces with 12 digits in all, below the 15 that mark
  // a tracking tag. "Anna (Newsroom)" shows that "News" inside a longer word of the name does not
  // count.
  const Case cases[] = {
      {"anna@x.example", "Anna Berg"},
      {"anna.berg@x.example", ""},
      {" Anna.Berg@Example.ORG ", ""},
      {"anna.berg+work@x.example", ""},
      // "_" joins a word, a letter after postmaster or bulk makes another word.
      {"promo_deals@x.example", ""},
      {"postmasterx@x.example", ""},
      {"bulkfoo@x.example", ""},
      // Eleven hex digits are not a hash; ten digits in 42 characters are not a token.
      {"a1b2c3d4e5f@x.example", ""},
      {letters_g_to_z(32) + "0123456789@x.example", ""},
      {"team-abcdef012@x.example", ""},
      // Dates and short numbers after "+" are tags people use.
      {"anna+2024.11.15@x.example", ""},
      {"anna+123.4567.89012@x.example", ""},
      {"notification@" + kTrusted, ""},
      {"notification@eu." + kTrusted, ""},
      {"anna@x.example", "Anna (Newsroom)"},
  };
  for (const Case& c : cases) {
    // The verdict is one bool, so a failure also prints what the two narrower predicates say,
    // which tells whether the bulk rule or the mailbox rule was raised.
    EXPECT_TRUE(is_normal_correspondent_contact(c.address, c.display_name))
        << c.address << " / " << c.display_name << " bulk=" << is_likely_bulk_or_newsletter_sender(c.address, c.display_name)
        << " machine=" << is_likely_non_human_correspondent_mailbox(c.address);
  }
}

TEST(CorrespondentClassifier, NonPersonsAreRejected) {
  // Many rows mirror an accepted one. "promo.deals" is rejected where "promo_deals" passes,
  // because a dot ends a word and "_" does not. "not" + kTrusted ends in the trusted text but
  // lacks the dot before it, so a bare suffix comparison would wrongly let it in. The hint at
  // index 13 stands in the middle of its domain, so hints must match there as well as at the end.
  // The last five rows are malformed input: empty, blank, no "@", nothing before "@", and nothing
  // before "+".
  const Case cases[] = {
      {"noreply@x.example", ""},
      {"no-reply@x.example", ""},
      {"DoNotReply@x.example", ""},
      {"do-not-reply@x.example", ""},
      {"mailer-daemon@x.example", ""},
      {"postmaster@x.example", ""},
      {"postmaster.eu@x.example", ""},
      {"root@x.example", ""},
      {"promo.deals@x.example", ""},
      {"bounces-123@x.example", ""},
      {"abc.bulk@x.example", ""},
      {"news+list-unsubscribe@x.example", ""},
      {"anna@x.example", "Weekly NEWSLETTER"},
      {"anna@x.example", "  Do Not Reply  "},
      {"notification@other.example", ""},
      {"notification@not" + kTrusted, ""},
      {"anna@" + std::string(kBulkServiceHints[0]), ""},
      {"anna@bounce." + std::string(kBulkServiceHints[13]) + ".example", ""},
      {"a1b2c3d4e5f6@x.example", ""},
      {letters_g_to_z(30) + "012345678901@x.example", ""},
      {"unsubscribe+1234567890123.45@x.example", ""},
      {"team-abcdef0123@x.example", ""},
      {"confirm+ab.cd.ef.12.34.56@x.example", ""},
      {"anna+ab.cd.12.34.56@x.example", ""},
      {"12345678.abcdefghijklmnopqrstuvwx@x.example", ""},
      {"a=b@x.example", ""},
      {"optout-7f3a9c2e1b4d5a6f@x.example", ""},
      {"notifications-1234567890123.45@" + kTrusted, ""},
      {"opt_out+ab.cd.ef.12.34.56@x.example", ""},
      {"ab-12345678@x.example", ""},
      {"news-abcdefghij0123456.2024@x.example", ""},
      {"abcdefghijklmnopqrst.1.2.3@x.example", ""},
      {"", ""},
      {"   ", ""},
      {"anna.example", ""},
      {"@x.example", ""},
      {"+tag@x.example", ""},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(is_normal_correspondent_contact(c.address, c.display_name)) << c.address << " / " << c.display_name;
}

TEST(CorrespondentClassifier, DomainListsHaveTheirSizes) {
  // The rejection cases index the hints at 0 and 13, so 14 entries make those the first and the
  // last. Adding or removing a domain fails here and calls for these numbers to be updated.
  EXPECT_EQ(kTrustedNotificationDomains.size(), 8u);
  EXPECT_EQ(kBulkServiceHints.size(), 14u);
  for (auto domain : kTrustedNotificationDomains) {
    // Both directions are checked for each domain: the plural "notifications" passes at the domain
    // itself, and the same domain followed by ".example" is a different domain and must lose the
    // exemption.
    EXPECT_TRUE(is_normal_correspondent_contact("notifications@" + std::string(domain))) << domain;
    EXPECT_FALSE(is_normal_correspondent_contact("notifications@" + std::string(domain) + ".example")) << domain;
  }
  // Asks the bulk predicate directly with an ordinary local part and an empty name, so only the
  // domain can raise it. The "mail." in front shows that subdomains count.
  for (auto hint : kBulkServiceHints)
    EXPECT_TRUE(is_likely_bulk_or_newsletter_sender("anna@mail." + std::string(hint), "")) << hint;
}

// The boundaries of the smaller tests, where a rule flips.
TEST(CorrespondentClassifier, TokenAndTagBoundaries) {
  // The predicates take different arguments, so each is wrapped to fit this one function pointer
  // type. The wrappers must stay free of captures, because a capturing lambda does not convert to
  // a function pointer.
  struct Check {
    const char* name;
    bool (*test)(const std::string&);
    std::string text;
    bool expected;
  };
  // The flag decides whether separators may be part of the token. Thirty letters, a dash and
  // eleven digits are 42 characters with the dash and 41 without, so that text is a token only for
  // opaque_sep.
  auto opaque = [](const std::string& t) { return is_opaque_mailbox_token(t, false); };
  auto opaque_sep = [](const std::string& t) { return is_opaque_mailbox_token(t, true); };
  auto mix = [](const std::string& t) { return has_encoded_alphanumeric_mix(t); };
  auto dotted = [](const std::string& t) { return is_likely_numeric_dotted_plus_tracking_tag(t); };
  auto cookie = [](const std::string& t) { return is_likely_dotted_hex_cookie_suffix(t); };
  auto verb = [](const std::string& t) { return is_known_list_verb_opaque_local(t); };
  auto prefix = [](const std::string& t) { return is_list_style_letter_prefix_opaque_tail_local(t); };
  const std::string x30 = std::string(30, 'x');
  // Neighbouring rows change one quantity at a time. For opaque tokens, 31 + 11 characters pass,
  // 32 + 10 fail on digits and 29 + 12 fail on length; 8 digits in 52 are a share of 0.154, just
  // over the limit. For dotted tags, 5 + 5 + 5 digits reach 15 and 4 + 5 + 5 stop at 14, while
  // "12345678901.34" has 13 digits but fails because its longest piece has 11. A cookie of five
  // pieces needs more than one with a letter, and with six pieces one is enough.
  const Check checks[] = {
      {"42 with 12 digits", opaque, x30 + "123456789012", true},
      {"42 with 11 digits", opaque, std::string(31, 'x') + "12345678901", true},
      {"42 with 10 digits", opaque, std::string(32, 'x') + "1234567890", false},
      {"41 with 12 digits", opaque, std::string(29, 'x') + "123456789012", false},
      {"64 letters", opaque, std::string(64, 'q'), true},
      {"63 letters", opaque, std::string(63, 'q'), false},
      {"52 with 8 digits (share 0.15)", opaque, std::string(44, 'q') + "12345678", true},
      {"dashes count in the length only with separators", opaque, std::string(30, 'x') + "-12345678901", false},
      {"dashes allowed", opaque_sep, std::string(30, 'x') + "-12345678901", true},
      {"capitals are letters", opaque, std::string(30, 'X') + "123456789012", true},
      {"mix: 18 with 4 digits", mix, "abcdefghijklmn1234", true},
      {"mix: 17 characters", mix, "abcdefghijklm1234", false},
      {"mix: 3 digits", mix, "abcdefghijklmno123", false},
      {"mix: dot not allowed", mix, "abcdefghijklm.1234", false},
      {"dotted: two numeric, one of 12", dotted, "123456789012.34", true},
      {"dotted: two numeric, longest 11", dotted, "12345678901.34", false},
      {"dotted: a date", dotted, "2024.11.15", false},
      {"dotted: three numeric summing 15", dotted, "12345.67890.12345", true},
      {"dotted: three numeric summing 14", dotted, "1234.67890.12345", false},
      {"dotted: 9 and sum 12 over four segments", dotted, "123456789.12.1.ab", true},
      {"dotted: 10 and a hex tail", dotted, "1234567890.1.x.abcd", true},
      {"dotted: 10 and a tail that is not hex", dotted, "1234567890.1.x.abcg", false},
      {"dotted: empty pieces are no segments", dotted, "123456789012..34", true},
      {"cookie: five with three letters", cookie, "ab.cd.ef.12.34", true},
      {"cookie: five with one letter", cookie, "ab.12.34.56.78", false},
      {"cookie: six with one letter", cookie, "ab.12.34.56.78.90", true},
      {"cookie: a piece that is not hex", cookie, "ab.cd.ef.12.3g", false},
      {"cookie: a one-character piece", cookie, "a.bc.de.f0.12.34", false},
      {"verb: notifications", verb, "notifications-1234567890123.45", true},
      {"verb: opt-out", verb, "opt-out_ab.cd.ef.12.34.56", true},
      {"verb: optout with an opaque tail", verb, "optout+" + std::string(30, 'k') + "123456789012", true},
      {"verb: short tail", verb, "confirm-123456789", false},
      {"verb: tail of 16 without a token", verb, "bounce-7f3a9c2e1b4d5a6f", false},
      {"verb: encoded mix after 20", verb, "leave-abcd.efgh.ijkl.mnop.1234", true},
      {"verb: not at the start", verb, "xunsubscribe-1234567890123.45", false},
      {"prefix: opaque tail", prefix, "news-" + x30 + "123456789012", true},
      {"prefix: 28-character mixed tail", prefix, "news_abcdefghijklmnopqrstuvwx1234", true},
      {"prefix: 19 letters before the dash", prefix, std::string(19, 'n') + "-" + x30 + "123456789012", false},
      {"prefix: short tail", prefix, "news-abcdefgh12345678", false},
  };
  // Each predicate is called on its own, so a moved boundary shows up here even when another rule
  // would still give the whole classifier the same answer.
  for (const Check& c : checks) EXPECT_EQ(c.test(c.text), c.expected) << c.name << ": " << c.text;
}

// Folding only ASCII would leave Å and Ö as they are, so the first check needs real Unicode case
// mapping. The byte 0xff cannot occur in UTF-8; such text must come back with that byte unchanged
// and its ASCII letters still folded, not empty or as an error.
TEST(CorrespondentClassifier, LowerTextFoldsUnicode) {
  EXPECT_EQ(lower_text("ÅSA Öberg"), "åsa öberg");
  EXPECT_EQ(lower_text("ANNA"), "anna");
  // Not UTF-8: ASCII letters only.
  EXPECT_EQ(lower_text(std::string("AB\xff", 3)), std::string("ab\xff", 3));
}

}  // namespace
}  // namespace postwarden::routers
