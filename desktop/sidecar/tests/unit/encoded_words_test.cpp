// Encoded words and MIME parameters as common mail programs write them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail_headers.h"

namespace postwarden {
namespace {

// The rows pin down three rules. Blanks and line folds between two encoded words vanish, while
// those between a word and plain text stay. Adjacent words of one charset are joined as bytes
// before conversion. Whatever is not a well-formed word passes through as written, delimiters
// included.
TEST(EncodedWords, RealWorldHeaderForms) {
  struct Case {
    const char* name;
    // The row with a question mark in a Q word writes `?\?=` because two question marks and an
    // equals sign in a row form a trigraph in older C++ modes.
    std::string raw;
    // Expected text is UTF-8. Where a hex escape is followed by a letter such as `b`, the literal
    // is split in two, since the escape would otherwise swallow that letter as another hex digit.
    std::string decoded;
  };
  // In the split-character row the first word decodes to `caf` and byte C3, the second starts with
  // A9. Only together do they make é; converted one by one, each would yield a replacement
  // character. The padding rows show that base64 has to be decoded word by word, because `=` may
  // end each word and not just the last.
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
      {"a question mark in a Q word", "=?utf-8?q?Ready?\?=", "Ready?"},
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
    // Not fatal, so one failing row does not hide the rows after it; the trace names the row.
    EXPECT_EQ(decode_header_value(c.raw), c.decoded);
  }
}

// A parameter may be plain, quoted, percent-encoded with a charset, or cut into numbered pieces.
// Pieces are put in the order of their numbers, not of their appearance, and their bytes are
// joined before the charset is applied: E6 97 from piece 0 and A5 from piece 1 together give 日.
TEST(EncodedWords, MimeParametersWithContinuationsAndCharsets) {
  struct Case {
    const char* name;
    std::string header;
    // `nullopt` says that the header has no such parameter. A name that merely starts alike, such
    // as `filenames`, has to count as absent too.
    std::optional<std::string> filename;
  };
  // A value without quotes runs to the next semicolon and loses its trailing blank, so `my
  // file.pdf ;` gives `my file.pdf`. Inside quotes a semicolon is part of the name.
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

// What comes out of the decoder lands in list rows, file names and reply
// headers: no control may survive, and the charsets are read as the senders
// meant them, which is how the WHATWG Encoding Standard reads their labels.
TEST(HeaderDecoding, ControlCharactersAndCharsetLabels) {
  // Chooses the function that a row goes through. The first three clean control characters out of
  // the result; a body keeps its CR, LF and TAB, since they are its layout.
  enum class Via { header, parameter, addresses, body };
  struct Case {
    const char* name;
    Via via;
    // Inputs holding NUL bytes are built with an explicit length, because a string made from a
    // bare literal ends at the first NUL.
    std::string input;
    std::string expected;
    // Header rows carry their label inside the encoded word and leave this empty. On a body, an
    // empty label means UTF-8, and blanks or capitals around a known label, as in ` Latin1 `, do
    // not matter.
    const char* charset = "";  // of a body
  };
  // U+FFFD in UTF-8, the mark for input that cannot be decoded. An undecodable two-byte pair in
  // ISO-2022-JP gives one mark, and the character after it is still read correctly.
  const std::string fffd = "\xEF\xBF\xBD";
  // Controls have to be removed after decoding: `=0D=0A` is harmless text until then. It becomes
  // two spaces, so `Bcc:` stays in the same line. Dropping ESC leaves the rest of its sequence,
  // such as `[2J`, as plain text. For labels, byte 93 under iso-8859-1 reads as a curly quote, as
  // in Windows-1252. An unknown label falls back to Windows-1252 when the bytes are not valid
  // UTF-8, whereas a body without a label gets U+FFFD for the bad byte.
  const std::vector<Case> cases = {
      // Controls: CR, LF and TAB read as a space, the rest go.
      {"CR LF in a Q word", Via::header, "=?utf-8?q?Hi=0D=0ABcc:_x@evil.example?=", "Hi  Bcc: x@evil.example"},
      {"NUL, ESC, BEL, DEL and TAB in a B word", Via::header, "=?utf-8?b?YQBiG1sySmMHZH9lCWY=?=", "ab[2Jcde f"},
      {"C1 controls written in UTF-8", Via::header, "=?utf-8?q?a=C2=85b=C2=9B31mc?=", "ab31mc"},
      {"a C1 control from a legacy charset", Via::header, "=?iso-8859-2?q?a=85b?=", "ab"},
      {"raw controls around a word", Via::header, "Re:\tplan\x01\x7F =?utf-8?q?caf=C3=A9?=\xC2\x85!",
       "Re: plan caf\xC3\xA9!"},
      {"a plain ASCII value with controls", Via::header, "Invoice\x1B[31m 42\x07", "Invoice[31m 42"},
      {"folded plain text", Via::header, "Quarterly\r\n\treport", "Quarterly report"},
      {"RFC 2231 value", Via::parameter, "attachment; filename*=utf-8''a%0D%0Ab%00c.pdf", "a  bc.pdf"},
      {"RFC 2231 continuations", Via::parameter,
       "attachment;\r\n filename*0*=utf-8''report%1B%5B2J;\r\n filename*1*=%09final%C2%85.pdf", "report[2J final.pdf"},
      {"an encoded word in a quoted name", Via::parameter, "attachment; filename=\"=?utf-8?q?x=0Ay.pdf?=\"",
       "x y.pdf"},
      {"a display name quoted for the address parser", Via::addresses,
       "=?utf-8?b?RXZlG1s4bQB/DQpYwoU=?= <eve@example.test>", "\"Eve[8m  X\" <eve@example.test>"},
      // Labels read as the standard reads them.
      {"iso-8859-1 as Windows-1252", Via::header, "=?ISO-8859-1?Q?=93Hi=94_=80?=",
       "\xE2\x80\x9CHi\xE2\x80\x9D \xE2\x82\xAC"},
      {"a latin1 body keeps its line breaks", Via::body, "Caf\xE9 \x96 5\x80\r\n\tx",
       "Caf\xC3\xA9 \xE2\x80\x93 5\xE2\x82\xAC\r\n\tx", " Latin1 "},
      {"us-ascii holding UTF-8", Via::header, "=?us-ascii?q?caf=C3=A9?=", "caf\xC3\xA9"},
      {"us-ascii holding Latin-1", Via::header, "=?us-ascii?q?caf=E9?=", "caf\xC3\xA9"},
      {"latin5 as Windows-1254", Via::header, "=?latin5?q?=80_=DD=FE?=", "\xE2\x82\xAC \xC4\xB0\xC5\x9F"},
      {"tis-620 as Windows-874", Via::header, "=?tis-620?q?=80_=A1?=", "\xE2\x82\xAC \xE0\xB8\x81"},
      {"shift_jis with NEC row 13", Via::header, "=?shift_jis?b?h0CJ74tj?=", "①会議"},
      {"x-sjis with an IBM kanji", Via::body, "\xFB\xFC\x8B\xB4", "髙橋", "x-sjis"},
      {"gb2312 with a GBK character", Via::header, "=?gb2312?b?1uzpRrv5?=", "朱镕基"},
      {"gbk with a GB18030 four-byte sequence", Via::header, "=?gbk?b?lDn8Ng==?=", "😀"},
      {"ks_c_5601-1987 with a CP949 syllable", Via::header, "=?ks_c_5601-1987?b?jGO55g==?=", "똠방"},
      {"iso-8859-8-i", Via::header, "=?iso-8859-8-i?q?=F9=EC=E5=ED?=", "שלום"},
      {"big5 with an HKSCS character", Via::header, "=?big5?b?ne8=?=", "嘅"},
      {"utf-16 without a byte order mark", Via::body, std::string("h\0i\0", 4), "hi", "utf-16"},
      {"utf-16 with a big-endian mark", Via::body, std::string("\xFE\xFF\0h\0i", 6), "hi", "utf-16"},
      // ISO-2022-JP keeps its shift state; no escape reaches the text.
      {"ISO-2022-JP with an undecodable pair", Via::header, "=?iso-2022-jp?B?GyRCRnxLXCkhOGwbKEI=?=",
       "日本" + fffd + "語"},
      {"ISO-2022-JP half-width katakana", Via::header, "=?iso-2022-jp?B?GyhJMTIzGyhCIG9r?=", "ｱｲｳ ok"},
      {"ISO-2022-JP with an unknown escape", Via::header, "=?iso-2022-jp?B?YWIbKFpjZA==?=", "ab" + fffd + "(Zcd"},
      {"ISO-2022-JP with an IBM kanji", Via::header, "=?iso-2022-jp?B?GyRCfGI2NhsoQg==?=", "髙橋"},
      {"ISO-2022-JP Roman", Via::header, "=?csISO2022JP?B?GyhKXH4bKEI=?=", "¥‾"},
      {"ISO-2022-JP words joined", Via::header, "=?iso-2022-jp?B?GyRCRnxLXBsoQg==?= =?iso-2022-jp?B?GyRCOGwbKEI=?=",
       "日本語"},
      {"an ISO-2022-JP body keeps its line breaks", Via::body, "\x1B$BF|K\\\x1B(B\r\n\tok", "日本\r\n\tok",
       "iso-2022-jp"},
      {"an escape iconv does not know", Via::body, "a\x1B(Zb", "a" + fffd + "(Zb", "iso-2022-kr"},
      // Labels nobody knows: UTF-8 when valid, else Windows-1252.
      {"an unknown label in a header", Via::header, "=?x-mac-unknown?q?caf=E9?=", "caf\xC3\xA9"},
      {"an unknown label on a body", Via::body, "Gr\xFC\xDF" "e", "Gr\xC3\xBC\xC3\x9F" "e", "no-such-charset"},
      {"an unknown label on UTF-8", Via::body, "Gr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e", "no-such-charset"},
      {"no label reads as UTF-8", Via::body, "a\xFF" "b", "a" + fffd + "b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    switch (c.via) {
      case Via::header:
        EXPECT_EQ(decode_header_value(c.input), c.expected);
        break;
      case Via::parameter:
        // The result is an optional, so a parameter that was not found fails the comparison as
        // well.
        EXPECT_EQ(mime_parameter(c.input, "filename"), c.expected);
        break;
      case Via::addresses:
        // The decoded name is put in quotes so that the address parser takes it as one display
        // name; the address in angle brackets stays as it was.
        EXPECT_EQ(quote_encoded_words(c.input), c.expected);
        break;
      case Via::body:
        // The only case in which the charset comes from outside the input.
        EXPECT_EQ(convert_charset(c.input, c.charset), c.expected);
        break;
    }
  }
}

}  // namespace
}  // namespace postwarden
