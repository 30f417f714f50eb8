// Mail as other programs write it, read from Dovecot: every part with
// content is shown in the body or listed as an attachment, once, and each
// listed attachment downloads as its exact bytes.
#include "imap_test_env.h"

namespace postwarden::imap_test {
namespace {

using MimeParts = ImapTest;

// The same bytes as the base64 below, so the two must change together. Bytes above 127 and bare LF
// line ends make a charset conversion or a line end change show up in the comparison.
const std::string kPdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n";
const std::string kPdfBase64 = "JVBERi0xLjQKJeLjz9MKMSAwIG9iajw8Pj5lbmRvYmoKdHJhaWxlcjw8Pj4KJSVFT0YK";
// The length is given because the data holds zero bytes; without it the string would end at the
// first of them.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const std::string kPngBase64 = "iVBORw0KGgoAAAANSUhEUg==";

// The content type is the last header written, so a case can append further header lines to it, as
// the scanner's PDF does with its transfer encoding. It must not end in CRLF.
std::string message(const std::string& subject, const std::string& content_type, const std::string& body) {
  return "From: Sender <sender@example.test>\r\nTo: user@example.test\r\nSubject: " + subject +
         "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0100\r\nMIME-Version: 1.0\r\nContent-Type: " + content_type +
         "\r\n\r\n" + body;
}

// A forwarded message as it travels inside another: its exact text is
// what a download must give back.
const std::string kForwarded =
    "From: Ana <ana@example.test>\r\nTo: team@example.test\r\n"
    "Subject: =?utf-8?q?Quarterly_r=C3=A9sum=C3=A9?=\r\nDate: Fri, 11 Dec 2026 09:00:00 +0000\r\n"
    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"inner\"\r\n\r\n"
    "--inner\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nNumbers inside.\r\n"
    "--inner\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"figures.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\n" + kPdfBase64 + "\r\n--inner--\r\n";

// Ends in its own CRLF. The cases add another one before the boundary, which belongs to the
// boundary, so a download must return this text with its last CRLF intact. The question mark of
// the subject does not appear in the expected name, Lunch.eml.
const std::string kOriginal =
    "From: user@example.test\r\nTo: nobody@example.invalid\r\nSubject: Lunch?\r\n"
    "Date: Thu, 10 Dec 2026 12:00:00 +0000\r\n\r\nAre you free?\r\n";

struct Expected {
  // For a part with no name of its own this is a made-up one that carries the number of its id:
  // attachment-0.png, delivery-status-0.txt, signature-0.asc. An embedded message is named after
  // its decoded subject.
  std::string filename;
  // Parts of a multipart/digest without a Content-Type count as message/rfc822, which the digest
  // case relies on.
  std::string mime_type;
  // The content after transfer decoding and without the line end before the boundary: the CSV part
  // ends in "1,2", not in CRLF.
  std::string bytes;
  // Written out for each entry because it does not follow from the position in the message or in
  // the list. The CSV stands after the PDF yet has imap-0, and the forwarded message is the only
  // entry of its list yet has imap-1.
  std::string id;
};

// One message as it is saved, with all that must come out of it. An empty text or html list is a
// check too: that body must then be empty.
struct Case {
  std::string name;
  std::string raw;
  // A fragment can also pin down how parts are joined: "First part." and "Second part" are one
  // fragment with a single blank line between them, so the empty part in the middle must add
  // nothing. The E9 of the ISO-8859-1 part must arrive as the UTF-8 bytes C3 A9.
  std::vector<std::string> text;  // in this order in body_text
  // For the mailing list footer the order shows the place: the plain text part comes after an <hr>
  // and still before </body></html>, inside the document of the HTML part.
  std::vector<std::string> html;  // in this order in body_html
  // The complete list in the expected order; one entry too many fails as well as one missing.
  std::vector<Expected> attachments;
};

// The order is part of the test: entry i is saved as message i + 1, and the last check below asks
// for message 4, the forwarded one. Add new cases at the end. The constants used here must stay
// defined above, since they are initialized in the order they are written.
const Case kCases[] = {
    {"PDF named only in Content-Type, before a file of the earlier kind",
     message("Invoice", "multipart/mixed; boundary=b",
             "--b\r\nContent-Type: text/plain\r\n\r\nYour invoice is attached.\r\n"
             "--b\r\nContent-Type: application/pdf; name=\"invoice-2026-11.pdf\"\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\n" + kPdfBase64 + "\r\n"
             "--b\r\nContent-Type: text/csv\r\nContent-Disposition: attachment; filename=rows.csv\r\n\r\na,b\r\n1,2\r\n"
             "--b--\r\n"),
     {"Your invoice is attached."},
     {},
     // The file listed before keeps its id; the one found now comes after it.
     {{"rows.csv", "text/csv", "a,b\r\n1,2", "imap-0"}, {"invoice-2026-11.pdf", "application/pdf", kPdf, "imap-1"}}},
    {"RFC 2231 name in Content-Type",
     message("Rates", "multipart/mixed; boundary=b",
             "--b\r\nContent-Type: text/plain\r\n\r\nNew rates.\r\n"
             "--b\r\nContent-Type: application/pdf;\r\n name*=UTF-8''%E2%82%AC%20rates.pdf\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\n" + kPdfBase64 + "\r\n--b--\r\n"),
     {"New rates."},
     {},
     {{"\xe2\x82\xac rates.pdf", "application/pdf", kPdf, "imap-0"}}},
    {"attachment without a file name",
     message("Chart", "multipart/mixed; boundary=b",
             "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>See the chart.</p>\r\n"
             "--b\r\nContent-Type: image/png\r\nContent-Disposition: attachment\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\n" + kPngBase64 + "\r\n--b--\r\n"),
     {},
     {"<p>See the chart.</p>"},
     {{"attachment-0.png", "image/png", kPng, "imap-0"}}},
    {"forwarded message with its own attachment",
     message("Fwd: Quarterly", "multipart/mixed; boundary=outer",
             "--outer\r\nContent-Type: text/plain\r\n\r\nFYI, see below.\r\n"
             "--outer\r\nContent-Type: message/rfc822\r\nContent-Disposition: inline\r\n\r\n" + kForwarded +
                 "\r\n--outer--\r\n"),
     {"FYI, see below."},
     {},
     // figures.pdf was listed on its own before and keeps imap-0 for a
     // download by that id; it now travels inside the listed message.
     {{"Quarterly r\xc3\xa9sum\xc3\xa9.eml", "message/rfc822", kForwarded, "imap-1"}}},
    {"bounce with the original message",
     message("Undelivered Mail Returned to Sender", "multipart/report; report-type=delivery-status; boundary=r",
             "--r\r\nContent-Type: text/plain\r\n\r\nYour message could not be delivered.\r\n"
             "--r\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; mx.example.test\r\n\r\n"
             "Final-Recipient: rfc822; nobody@example.invalid\r\nAction: failed\r\nStatus: 5.1.1\r\n"
             "--r\r\nContent-Type: message/rfc822\r\n\r\n" + kOriginal + "\r\n--r--\r\n"),
     {"Your message could not be delivered."},
     {},
     {{"delivery-status-0.txt", "message/delivery-status",
       "Reporting-MTA: dns; mx.example.test\r\n\r\nFinal-Recipient: rfc822; nobody@example.invalid\r\n"
       "Action: failed\r\nStatus: 5.1.1",
       "imap-0"},
      {"Lunch.eml", "message/rfc822", kOriginal, "imap-1"}}},
    {"mailing list footer after an alternative body",
     message("[list] Hello", "multipart/mixed; boundary=m",
             "--m\r\nContent-Type: multipart/alternative; boundary=a\r\n\r\n"
             "--a\r\nContent-Type: text/plain\r\n\r\nHello list.\r\n"
             "--a\r\nContent-Type: text/html\r\n\r\n<html><body><p>Hello list.</p></body></html>\r\n--a--\r\n"
             "--m\r\nContent-Type: text/plain; charset=us-ascii\r\nContent-Disposition: inline\r\n\r\n"
             "_______________\r\nlist mailing list -- unsubscribe: list-leave@example.test\r\n"
             "--m--\r\n"),
     {"Hello list.", "list-leave@example.test"},
     {"<p>Hello list.</p>", "<hr>", "list-leave@example.test", "</body></html>"},
     {}},
    {"two text parts and an empty one",
     message("Notes", "multipart/mixed; boundary=t",
             "--t\r\nContent-Type: text/plain\r\n\r\nFirst part.\r\n"
             "--t\r\nContent-Type: text/plain\r\n\r\n\r\n"
             "--t\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
             "Second part, caf=E9.\r\n--t--\r\n"),
     {"First part.\n\nSecond part, caf\xc3\xa9."},
     {},
     {}},
    {"signed message",
     message("Signed", "multipart/signed; micalg=pgp-sha256; protocol=\"application/pgp-signature\"; boundary=s",
             "--s\r\nContent-Type: text/plain\r\n\r\nSigned words.\r\n"
             "--s\r\nContent-Type: application/pgp-signature\r\n\r\n"
             "-----BEGIN PGP SIGNATURE-----\r\niQEz\r\n-----END PGP SIGNATURE-----\r\n--s--\r\n"),
     {"Signed words."},
     {},
     {{"signature-0.asc", "application/pgp-signature",
       "-----BEGIN PGP SIGNATURE-----\r\niQEz\r\n-----END PGP SIGNATURE-----", "imap-0"}}},
    {"digest of two messages",
     message("Digest", "multipart/digest; boundary=d",
             "--d\r\n\r\n" + kOriginal + "\r\n--d\r\n\r\nFrom: b@example.test\r\nSubject: Second\r\n\r\nTwo.\r\n\r\n--d--\r\n"),
     {"Are you free?"},  // nothing outside them to read: the first one's text
     {},
     {{"Lunch.eml", "message/rfc822", kOriginal, "imap-0"},
      {"Second.eml", "message/rfc822", "From: b@example.test\r\nSubject: Second\r\n\r\nTwo.\r\n", "imap-1"}}},
    {"a scanner's single PDF",
     message("Scan", "application/pdf; name=\"scan.pdf\"\r\nContent-Transfer-Encoding: base64", kPdfBase64 + "\r\n"),
     {},
     {},
     {{"scan.pdf", "application/pdf", kPdf, "imap-0"}}},
};

// Other text may stand between the fragments, but each must begin after the end of the one before.
// "Hello list." found at 0 is 11 bytes long, so the next search starts at 11 and cannot match the
// same text again.
void expect_in_order(const std::string& body, const std::vector<std::string>& fragments) {
  if (fragments.empty()) {
    EXPECT_EQ(body, "");
    return;
  }
  std::size_t at = 0;
  for (const auto& f : fragments) {
    const std::size_t found = body.find(f, at);
    // A failed ASSERT leaves only this helper; the calling test goes on with its next check.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << f << "\nin: " << body;
    at = found + f.size();
  }
}

TEST_F(MimeParts, NoPartOutOfReach) {
  // All cases share one mailbox, so the ids also show that no message gets the parts of another.
  for (const Case& c : kCases) server().save(user_, "INBOX", c.raw);
  const std::string sid = session();
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(i + 1);
    const MailMessage m = service().get_message(sid, id, "INBOX");
    expect_in_order(m.body_text, c.text);
    expect_in_order(m.body_html, c.html);
    // Must stop the test on a mismatch, because the loop below indexes both lists with the same k.
    ASSERT_EQ(m.attachments.size(), c.attachments.size());
    for (std::size_t k = 0; k < c.attachments.size(); ++k) {
      const Expected& want = c.attachments[k];
      const AttachmentInfo& got = m.attachments[k];
      SCOPED_TRACE(want.filename);
      EXPECT_EQ(got.filename, want.filename);
      EXPECT_EQ(got.mime_type, want.mime_type);
      EXPECT_EQ(got.attachment_id, want.id);
      // Skips the five characters of "imap-": "imap-1" gives 1. The index is thus the number in
      // the id, not the position in the list.
      EXPECT_EQ(got.attachment_index, std::stoll(want.id.substr(5)));
      // The decoded size, not the one on the wire: the PNG counts 16 bytes although its base64 has
      // 24 characters.
      EXPECT_EQ(got.size, static_cast<std::int64_t>(want.bytes.size()));
      // Id and index are each tried alone, with the other selectors left out, so that neither can
      // cover for the other.
      const AttachmentPayload by_id =
          service().get_attachment_bytes(sid, id, "INBOX", got.attachment_id, std::nullopt, std::nullopt);
      EXPECT_EQ(by_id.data, want.bytes);
      EXPECT_EQ(by_id.filename, want.filename);
      const AttachmentPayload by_index =
          service().get_attachment_bytes(sid, id, "INBOX", std::nullopt, got.attachment_index, std::nullopt);
      EXPECT_EQ(by_index.data, want.bytes);
    }
  }

  // The forwarded message's own file, listed before this change, still
  // downloads by its id.
  const AttachmentPayload inner =
      service().get_attachment_bytes(sid, "4", "INBOX", std::string("imap-0"), std::nullopt, std::nullopt);
  // The loop has already shown that message 4 lists a single attachment, imap-1. This id is
  // therefore not in the list and must be found inside the embedded message.
  EXPECT_EQ(inner.filename, "figures.pdf");
  EXPECT_EQ(inner.data, kPdf);
}

}  // namespace
}  // namespace postwarden::imap_test
