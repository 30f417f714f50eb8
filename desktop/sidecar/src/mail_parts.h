// What a reader is given of the parts of a received message beyond its
// first text and HTML bodies: further text parts shown after the body, and
// names for parts that came without one. Shared by the IMAP and Gmail
// readers, so a message reads the same whichever provider holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace postwarden {

struct MessageBodies {
  std::string text;
  std::string html;
};

// One part of a received message as the reader sees it, whichever
// provider's tree it was built from.
struct PartNode {
  std::string type;         // lower case, without parameters
  std::string disposition;  // Content-Disposition as written, lower case
  std::string filename;     // decoded; empty when none
  bool content_id = false;
  bool listed_before = false;  // listed by the provider's own rules already
  bool message = false;        // an attached message; `children` holds its content
  std::vector<PartNode> children;
  // The content as text (its charset converted); nothing when it has none.
  std::function<std::optional<std::string>()> text;
  // Whether the part holds any bytes.
  std::function<bool()> has_content;
  std::size_t handle = 0;  // the provider's own reference to the part
};

struct ReadingPlan {
  MessageBodies bodies;
  // Parts to list after the ones listed before, in document order.
  std::vector<const PartNode*> attachments;
};

// The first text/plain and text/html parts not marked as attachments are
// the bodies; further unnamed text parts outside the body's alternatives
// follow them; every other part with content is to be listed, an attached
// message as one part. With nothing to read outside attached messages, the
// bodies may come from inside the first one (`bodies_from_messages`).
ReadingPlan plan_reading(const PartNode& root, bool bodies_from_messages);

// Adds one further text part after the bodies, each body in its own form:
// plain text after a blank line; in HTML after a rule, plain text kept as
// written (escaped, white space preserved), HTML by the content of its body
// element. `plain` or `html` may be empty (a part of one kind only); the
// other form is then derived from it. An empty body stays empty, so a
// plain-only message does not grow an HTML body or the reverse.
void append_further_part(MessageBodies& bodies, std::string_view plain, std::string_view html);

// Readable text of an HTML fragment: scripts, styles and the head dropped,
// block ends as line breaks, entities decoded, runs of blanks joined.
std::string html_to_text(std::string_view html);

// The file name of a part that has none: "attachment-<index>" with the
// extension of its type ("attachment-2.pdf"); a few kinds by what they are
// ("delivery-status-<index>.txt").
std::string unnamed_part_filename(std::string_view mime_type, std::int64_t index);

// The file name of an attached message: its subject, made safe as a file
// name, with ".eml"; "forwarded-message.eml" when it has none.
std::string attached_message_filename(std::string_view subject);

}  // namespace postwarden
