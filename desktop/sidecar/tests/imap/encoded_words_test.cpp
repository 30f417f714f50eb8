// Subjects, names and file names sent as several encoded words, read from
// Dovecot into the list and into the full message.
#include <map>

#include "imap_test_env.h"

namespace postwarden::imap_test {
namespace {

using ImapEncodedWords = ImapTest;

const std::string kJapanese = "第3四半期の会議議事録と次回の打ち合わせについて";
const std::string kGreek = "Πρόσκληση στην έκθεση του Μουσείου της Ακρόπολης 🏛️";

// As common mail programs fold them: one word per line.
const std::string kJapaneseHeader =
    "Subject: =?utf-8?B?56ysM+Wbm+WNiuacn+OBruS8muitsOitsOS6i+mMsuOBqOasoeWbng==?=\r\n"
    " =?utf-8?B?44Gu5omT44Gh5ZCI44KP44Gb44Gr44Gk44GE44Gm?=\r\n";
// The spaces of the Greek text are encoded inside the words: the first one decodes to "Πρόσκληση
// στην " with a space at its end. White space between adjacent encoded words is dropped, so a
// decoder that kept the folds would show two spaces. One fold is a tab, the other a space.
const std::string kGreekHeader =
    "Subject: =?UTF-8?B?zqDPgc+Mz4POus67zrfPg863IM+Dz4TOt869IA==?=\r\n"
    "\t=?UTF-8?B?zq3Ous64zrXPg863IM+Ezr/PhSDOnM6/z4XPg861zq/Ov8+FIA==?=\r\n"
    " =?UTF-8?B?z4TOt8+CIM6RzrrPgc+Mz4DOv867zrfPgiDwn4+b77iP?=\r\n";

// The sender's name carries its space at the start of the second word. The subject header must end
// in CRLF; the body begins with the remaining headers and brings its own blank line.
std::string message(const std::string& subject_header, const std::string& body) {
  return "From: =?utf-8?B?w4Fsdm8=?= =?utf-8?B?IE3DvGxsZXI=?= <alvo@example.test>\r\n"
         "To: user@example.test\r\n" +
         subject_header + "Date: Mon, 14 Dec 2026 10:00:00 +0100\r\nMIME-Version: 1.0\r\n" + body;
}

TEST_F(ImapEncodedWords, ListAndFullMessageKeepEveryWord) {
  server().save(user_, "INBOX", message(kJapaneseHeader, "Content-Type: text/plain; charset=utf-8\r\n\r\nHello.\r\n"));
  // The first name breaks inside 録 (E9 8C B2): E9 ends one piece and 8C B2 start the next, so the
  // pieces must be joined as bytes before UTF-8 decoding. The second name stands only in
  // Content-Type, and its .txt follows the last encoded word as plain text.
  const std::string attachments =
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
      "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee the files.\r\n"
      "--b1\r\nContent-Type: application/pdf\r\n"
      "Content-Disposition: attachment;\r\n filename*0*=utf-8''%E8%AD%B0%E4%BA%8B%E9;\r\n filename*1*=%8C%B2.pdf\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n"
      "--b1\r\nContent-Type: text/plain; name=\"=?utf-8?B?56ysM+Wbm+WNiuacn+OBrg==?=\r\n =?utf-8?B?44Oh44Oi?=.txt\"\r\n"
      "Content-Disposition: attachment\r\n\r\nnote\r\n"
      "--b1--\r\n";
  server().save(user_, "INBOX", message(kGreekHeader, attachments));
  const std::string sid = session();

  const MessagePage page = service().get_messages(sid);
  ASSERT_EQ(page.messages.size(), 2u);
  // Keyed by id, so the order within the page does not matter; the fresh mailbox numbers the two
  // messages as they were saved.
  const std::map<std::string, std::string> subjects = {{"1", kJapanese}, {"2", kGreek}};
  for (const MailMessage& preview : page.messages) {
    ASSERT_TRUE(subjects.count(preview.id)) << preview.id;
    const std::string& subject = subjects.at(preview.id);
    SCOPED_TRACE(subject);
    EXPECT_TRUE(preview.is_preview);
    EXPECT_EQ(preview.subject, subject);
    EXPECT_EQ(preview.snippet, subject);
    EXPECT_EQ(preview.from, "Álvo Müller <alvo@example.test>");

    const MailMessage full = service().get_message(sid, preview.id, "INBOX");
    EXPECT_FALSE(full.is_preview);
    EXPECT_EQ(full.subject, subject);
    EXPECT_EQ(full.from, "Álvo Müller <alvo@example.test>");
  }

  const MailMessage greek = service().get_message(sid, "2", "INBOX");
  ASSERT_EQ(greek.attachments.size(), 2u);
  EXPECT_EQ(greek.attachments[0].filename, "議事録.pdf");  // a character split across continuations
  EXPECT_EQ(greek.attachments[1].filename, "第3四半期のメモ.txt");
  // With neither id nor index given, the decoded file name alone picks the attachment.
  const AttachmentPayload note = service().get_attachment_bytes(sid, "2", "INBOX", std::nullopt, std::nullopt,
                                                                std::string("第3四半期のメモ.txt"));
  // The CRLF before the closing boundary belongs to the boundary, not to the data.
  EXPECT_EQ(note.data, "note");
}

}  // namespace
}  // namespace postwarden::imap_test
