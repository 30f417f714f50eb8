// Request bodies and query strings as a client may send them: every record
// reads its body into a record or a 422 list, and both answers serialise.
// The first byte picks the reader (its value modulo the number of readers);
// the rest is the body or query string.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/frame.h"
#include "http/validation.h"
#include "models/attachments.h"
#include "models/records.h"

namespace http = postwarden::http;
namespace models = postwarden::models;

namespace {

// T must be readable by read_body and offer to_json. Only a ValidationError counts as a refusal,
// and it must list at least one issue; an exception of another type escapes and ends the run.
template <class T>
void read_as(const http::Request& request) {
  try {
    T record = http::read_body<T>(request);
    (void)http::dump_json(record.to_json());
  } catch (const http::ValidationError& e) {
    if (e.issues().empty()) std::abort();
    (void)http::dump_json(e.to_json());
  }
}

// Reads optional, bounded and required parameters from one query. The two required reads share a
// try block, so a refused email skips the limit; finish has its own block and therefore runs
// either way.
void read_query(const http::Request& request) {
  http::Params q = http::Params::query(request);
  (void)q.text("folder", "inbox");
  (void)q.text("q", 0, 500);
  (void)q.integer("max_results", 25, 1, 100);
  (void)q.integer("page");
  (void)q.flag("include_labels", false);
  (void)q.flag("full");
  try {
    (void)q.required_text("email", 3, 254);
    (void)q.required_integer("limit", 1, 1000);
  } catch (const http::ValidationError&) {
  }
  try {
    q.finish();
  } catch (const http::ValidationError& e) {
    (void)http::dump_json(e.to_json());
  }
}

}  // namespace

// The order is part of the input format. A first byte of 13 gives 13 % 10 = 3, the message action
// reader; adding or moving an entry makes saved inputs reach other readers. kReaders must stay
// last, as it is the count.
enum Reader : std::uint8_t {
  kLogin,
  kSendEmail,
  kCalendarImport,
  kMessageAction,
  kCorrespondentIngest,
  kAttachment,
  kVisualAnalysis,
  kOAuthConfig,
  kBase64,
  kQuery,
  kReaders
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto reader = static_cast<Reader>(data[0] % kReaders);
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  http::Request request;
  request.method = "POST";
  request.headers.emplace("Content-Type", "application/json");
  request.body = text;
  switch (reader) {
    case kLogin: read_as<models::LoginRequest>(request); break;
    case kSendEmail:
      // Attachments of a compose body, decoded as the send routes do.
      try {
        // Written out instead of using read_as because the decoded record is needed afterwards for
        // its attachments, whose own error type is a second permitted refusal.
        auto send = http::read_body<models::SendEmailRequest>(request);
        (void)http::dump_json(send.to_json());
        (void)models::decode_outgoing_attachments(send.attachments);
      } catch (const http::ValidationError& e) {
        if (e.issues().empty()) std::abort();
        (void)http::dump_json(e.to_json());
      } catch (const models::AttachmentDataError&) {
      }
      break;
    case kCalendarImport: read_as<models::CalendarImportBody>(request); break;
    case kMessageAction: read_as<models::MessageAction>(request); break;
    case kCorrespondentIngest: read_as<models::CorrespondentIngestRequest>(request); break;
    case kAttachment: read_as<models::AttachmentRequest>(request); break;
    case kVisualAnalysis: read_as<models::MessageVisualAnalysisRequest>(request); break;
    case kOAuthConfig: read_as<models::OAuthConfig>(request); break;
    case kBase64: {
      std::string reason;
      (void)models::decode_base64_lenient(text, &reason);
      break;
    }
    case kQuery: {
      // Split and decoded like the frame does.
      http::Request query_request;
      std::size_t start = 0;
      // The bound includes text.size(), so a trailing separator still yields an item: "a=1&" gives
      // "a=1" and then an empty one, and empty text gives one empty item.
      while (start <= text.size()) {
        std::size_t amp = text.find('&', start);
        std::string item = text.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        std::size_t eq = item.find('=');
        // Splitting comes before decoding, so an encoded "&" or "=" stays inside its name or
        // value. Only the first "=" divides: "a=b=c" gives the name "a" and the value "b=c".
        query_request.query_items.emplace_back(
            http::percent_decode(item.substr(0, eq), true),
            eq == std::string::npos ? std::string() : http::percent_decode(item.substr(eq + 1), true));
        if (amp == std::string::npos) break;
        start = amp + 1;
      }
      read_query(query_request);
      break;
    }
    // Not reachable after the modulo; it lets the switch name each enumerator without a default.
    case kReaders: break;
  }
  return 0;
}
