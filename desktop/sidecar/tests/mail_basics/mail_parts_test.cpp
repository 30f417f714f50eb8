// Further text parts after a body, HTML read as text, and names for parts
// that came without one.
#include <gtest/gtest.h>

#include "mail_parts.h"

namespace postwarden {
namespace {

// Each case appends one part to a copy of its starting bodies and compares both forms. Plain text
// follows after a blank line, and a newline already ending the body counts towards it. HTML goes
// in front of a closing body tag in either letter case, or at the end if there is none. A part
// without the form a body needs is converted: escaped for HTML, or stripped of tags, title, style
// and script for text. A body form that was empty stays empty.
TEST(MailParts, FurtherPartsFollowEachBodyInItsOwnForm) {
  struct Case {
    const char* name;
    MessageBodies before;
    std::string plain, html;
    MessageBodies after;
  } cases[] = {
      {"plain part after both bodies",
       {"Hello.", "<html><body><p>Hello.</p></BODY></html>"},
       "a < b & c\n  indented",
       "",
       {"Hello.\n\na < b & c\n  indented",
        "<html><body><p>Hello.</p>\n<hr>\n<div style=\"white-space: pre-wrap\">a &lt; b &amp; c\n  indented</div>\n"
        "</BODY></html>"}},
      {"HTML document after a plain body only",
       {"Hello.\n", ""},
       "",
       "<html><head><title>T</title><style>p{}</style></head><body><p>Tom&amp;Jerry&#39;s&nbsp;<b>show</b></p>"
       "<script>x()</script><ul><li>one</li><li>two</li></ul></body></html>",
       {"Hello.\n\nTom&Jerry's show\n\none\ntwo", ""}},
      {"HTML part keeps only its body's content",
       {"", "<p>Hi</p>"},
       "",
       "<html><head><style>body{color:red}</style></head><body class=x><p>Footer</p></body></html>",
       {"", "<p>Hi</p>\n<hr>\n<div><p>Footer</p></div>\n"}},
      {"both forms of an alternative group",
       {"Hi", "<p>Hi</p>"},
       "plain footer",
       "<p>html footer</p>",
       {"Hi\n\nplain footer", "<p>Hi</p>\n<hr>\n<div><p>html footer</p></div>\n"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageBodies bodies = c.before;
    append_further_part(bodies, c.plain, c.html);
    EXPECT_EQ(bodies.text, c.after.text);
    EXPECT_EQ(bodies.html, c.after.html);
  }
}

// The number 3 ends up in the generated name, types match in any letter case, and an unknown type
// gets no extension.
TEST(MailParts, NamesForPartsWithoutOne) {
  struct Case {
    std::string given;
    std::string name;
  } types[] = {
      {"application/pdf", "attachment-3.pdf"},
      {"IMAGE/PNG", "attachment-3.png"},
      {"message/delivery-status", "delivery-status-3.txt"},
      {"application/pgp-signature", "signature-3.asc"},
      {"application/x-unknown", "attachment-3"},
  };
  for (const auto& c : types) EXPECT_EQ(unnamed_part_filename(c.given, 3), c.name) << c.given;

  // Slashes and backslashes become dashes, while the colon, the question mark, control characters
  // and leading dots disappear. A subject with nothing left gets the fixed name, and 300
  // characters are cut to 120 before the extension is added.
  Case subjects[] = {
      {"Quarterly r\xc3\xa9sum\xc3\xa9", "Quarterly r\xc3\xa9sum\xc3\xa9.eml"},
      {"Re: a/b \\ c?", "Re a-b - c.eml"},
      {"  ..  ", "forwarded-message.eml"},
      {"", "forwarded-message.eml"},
      {"..\x01hidden", "hidden.eml"},
      {std::string(300, 'x'), std::string(120, 'x') + ".eml"},
  };
  for (const auto& c : subjects) EXPECT_EQ(attached_message_filename(c.given), c.name) << c.given;
}

}  // namespace
}  // namespace postwarden
