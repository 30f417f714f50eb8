// Encoded words and MIME parameters as common mail programs write them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail_headers.h"

namespace postwarden {
namespace {

TEST(EncodedWords, RealWorldHeaderForms) {
  struct Case {
    const char* name;
    std::string raw;
    std::string decoded;
  };
  const std::vector<Case> cases = {
      {"two base64 words, the first padded",
       "=?utf-8?B?56ysM+Wbm+WNiuacn+OBruS8muitsOitsOS6i+mMsuOBqOasoeWbng==?= "
       "=?utf-8?B?44Gu5omT44Gh5ZCI44KP44Gb44Gr44Gk44GE44Gm?=",
       "第3四半期の会議議事録と次回の打ち合わせについて"},
      {"three words ending in an emoji",
       "=?utf-8?B?zqDPgc+Mz4POus67zrfPg863IM+Dz4TOt869IA==?= =?utf-8?B?zq3Ous64zrXPg863IM+Ezr/PhSDOnM6/z4XPg861zq/Ov8+FIA==?= "
       "=?utf-8?B?z4TOt8+CIM6RzrrPgc+Mz4DOv867zrfPgiDwn4+b77iP?=",
       "Πρόσκληση στην έκθεση του Μουσείου της Ακρόπολης 🏛️"},
      {"four words", "=?utf-8?B?UXVhcnRlcmx5IA==?= =?utf-8?B?cmVwb3J0IA==?= =?utf-8?B?ZsO8ciA=?= =?utf-8?B?WsO8cmljaCDinJM=?=",
       "Quarterly report für Zürich ✓"},
      {"padding inside a run", "=?utf-8?b?Y2Fmw6k=?= =?utf-8?b?IGNyw6htZQ==?=", "café crème"},
      {"a character split across two words", "=?utf-8?B?Y2Fmww==?= =?UTF-8?B?qSBjcsOobWU=?=", "café crème"},
      {"a Q character split across words", "=?utf-8?q?caf=C3?= =?utf-8?q?=A9?=", "café"},
      {"folded across lines", "=?utf-8?b?Y2Fmw6k=?=\r\n =?utf-8?b?IGNyw6htZQ==?=\r\n\t=?utf-8?q?_au_lait?=",
       "café crème au lait"},
      {"mixed charsets", "=?iso-8859-1?Q?caf=E9?= =?koi8-r?B?8NLJ18XULCDNydI=?= =?windows-1251?B?z/Do4uXy?=",
       "caféПривет, мирПривет"},
      {"Japanese legacy charsets", "=?iso-2022-jp?B?GyRCRnxLXDhsJE43b0w+GyhC?= =?shift_jis?B?k/qWe4zq?=",
       "日本語の件名日本語"},
      {"Q with underscores", "=?utf-8?q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=", "Grüße aus Köln"},
      {"plain text around words keeps its blanks", "Re: =?utf-8?q?caf=C3=A9?= au lait", "Re: café au lait"},
      {"words not set apart by blanks", "Fw:=?utf-8?q?caf=C3=A9?==?utf-8?q?_cr=C3=A8me?=!", "Fw:café crème!"},
      {"an unterminated word after a good one", "=?utf-8?b?Y2Fmw6k=?= =?utf-8?q?unterminated",
       "café =?utf-8?q?unterminated"},
      {"an unknown encoding", "=?utf-8?x?abc?= =?utf-8?q?ok?=", "=?utf-8?x?abc?= ok"},
      {"base64 that is not base64", "=?utf-8?b?@@@@?=", "=?utf-8?b?@@@@?="},
      {"no charset", "=??q?abc?=", "=??q?abc?="},
      {"a blank inside a word", "=?utf-8?q?two words?=", "=?utf-8?q?two words?="},
      {"an unknown charset reads as UTF-8", "=?x-unknown?q?caf=C3=A9?=", "café"},
      {"a charset with a language", "=?utf-8*en?q?Hello?=", "Hello"},
      {"a question mark in a Q word", "=?utf-8?q?Ready??=", "Ready?"},
      {"invalid bytes are replaced", "=?utf-8?q?a=FFb?=", "a\xEF\xBF\xBD" "b"},
      {"a display name", "=?utf-8?B?w4Fsdm8=?= =?utf-8?B?IE3DvGxsZXI=?= <alvo@example.test>",
       "Álvo Müller <alvo@example.test>"},
      {"plain ASCII", "Quarterly report", "Quarterly report"},
      {"equals signs and question marks that start no word", "a=b? c= ?=x =", "a=b? c= ?=x ="},
      {"a word's opening as the last two bytes", "Total =?", "Total =?"},
      {"raw UTF-8 is checked, not copied", "caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_header_value(c.raw), c.decoded);
  }
}

TEST(EncodedWords, MimeParametersWithContinuationsAndCharsets) {
  struct Case {
    const char* name;
    std::string header;
    std::optional<std::string> filename;
  };
  const std::vector<Case> cases = {
      {"RFC 2231 with a charset", "attachment; filename*=utf-8''%E2%82%AC%20rates.pdf", "€ rates.pdf"},
      {"a language and Latin-1", "attachment; filename*=iso-8859-1'fr'caf%E9.txt", "café.txt"},
      {"continuations joined as bytes before the conversion",
       "attachment;\r\n filename*0*=utf-8''%E6%97;\r\n filename*1*=%A5%E6%9C%AC.txt", "日本.txt"},
      {"continuations out of order", "attachment; filename*1=\"name.pdf\"; filename*0=\"long \"", "long name.pdf"},
      {"encoded words in a quoted name",
       "attachment; filename=\"=?UTF-8?B?56ysM+Wbm+WNiuacn+OBrg==?= =?UTF-8?B?6K2w5LqL6YyyLnBkZg==?=\"",
       "第3四半期の議事録.pdf"},
      {"the extended form wins", "attachment; filename=\"plain.txt\"; filename*=utf-8''%C3%BC.txt", "ü.txt"},
      {"an escaped quote", "attachment; filename=\"say \\\"hi\\\".txt\"; size=3", "say \"hi\".txt"},
      {"unquoted with blanks", "attachment; filename=my file.pdf ; size=3", "my file.pdf"},
      {"raw UTF-8", "attachment; filename=\"Grüße.txt\"", "Grüße.txt"},
      {"a semicolon inside quotes", "attachment; filename=\"a;b.txt\"", "a;b.txt"},
      {"another parameter only", "attachment; size=3", std::nullopt},
      {"a longer name that begins alike", "attachment; filenames=x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mime_parameter(c.header, "filename"), c.filename);
  }
}

}  // namespace
}  // namespace postwarden
