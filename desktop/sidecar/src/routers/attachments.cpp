/*
 * Serves attachment downloads, AI descriptions of one attachment, and AI descriptions of a
 * message's visuals. Each handler authenticates the caller, parses the body and fetches bytes,
 * either from the session's mailbox or, for a visual linked by URL, over HTTP. The two analysis
 * handlers then mint a session token and pass it with the bytes to the AI service. Lookup failures
 * are first brought into one not-found family, so the handlers can map them to statuses without
 * knowing the provider. The single-item routes fail as a whole, while the visuals route collects
 * results and warnings source by source.
 */
#include "routers/attachments.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>
#include <vector>

#include "app/route_groups.h"
#include "attachment_ai_service.h"
#include "attachment_errors.h"
#include "gmail_api_service/mailbox.h"
#include "gmail_api_service/sessions.h"
#include "http/validation.h"
#include "imap_service/imap_service.h"
#include "logging/logging.h"
#include "microsoft_graph_mail_service/mailbox.h"
#include "models/records.h"
#include "routers/dependencies.h"
#include "session_tokens.h"
#include "text_util.h"
// After every header that names the frame's Request and Response.
#include "http_client/http_client.h"

namespace postwarden::routers {
namespace {

using http::HttpError;
using http::server::Request;
using http::server::Response;
using Json = nlohmann::json;
namespace ai = attachment_ai;

constexpr const char* kLogger = "routers.attachments";
// 33,554,432 bytes. It bounds images fetched by URL; mailbox attachments are not measured against
// it here.
constexpr std::size_t kMaxVisualBytes = 32u * 1024u * 1024u;
constexpr const char* kTooLargeText = "Image is larger than 32 MB.";

using text::lower;
using text::strip;

// The bytes of one attachment from the client of the session's provider.
AttachmentPayload resolve_attachment_payload(const ResolvedSession& session, const std::string& message_id,
                                             const std::optional<std::string>& folder,
                                             const std::optional<std::string>& attachment_id,
                                             const std::optional<std::int64_t>& attachment_index,
                                             const std::optional<std::string>& filename) {
  // Gmail errors are not translated here, so they reach the calling handler with their own types.
  // The folder is not passed on, because only the IMAP lookup takes it.
  if (session.provider == "gmail") {
    return gmail::get_attachment_bytes(gmail::get_gmail_service(), session.session_id, message_id, attachment_id,
                                       attachment_index, filename);
  }
  if (session.provider == "outlook_graph") {
    try {
      // Graph is asked by attachment id and file name only; a caller's attachment_index has no
      // effect for this provider.
      return graph::get_attachment_bytes(graph::get_microsoft_graph_mail_service(), session.session_id, message_id,
                                         attachment_id, filename);
    } catch (const graph::GraphInvalidInput& e) {
      // No attachment id, or Graph knows no such attachment.
      throw AttachmentNotFoundError<std::invalid_argument>(e.what());
    }
  }
  // Any provider name other than the two above lands here, so a new non-IMAP provider needs its
  // own branch before this point.
  try {
    return get_imap_service().get_attachment_bytes(session.session_id, message_id, folder, attachment_id,
                                                   attachment_index, filename);
  } catch (const AttachmentNotFound&) {
    // Must stay ahead of the ImapClientError clause: a not-found error that is also an
    // ImapClientError would otherwise be wrapped a second time.
    throw;
  } catch (const ImapClientError& e) {
    // Every IMAP failure with a text for the user (no such folder, the
    // session gone) is a failed lookup here.
    throw AttachmentNotFoundError<ImapClientError>(e.what());
  }
}

// The token carries the session's own id, address and provider, with an empty provider written as
// "gmail".
std::string mint_token(const ResolvedSession& session) {
  return session_tokens::create_token(session.session_id, session.user_email,
                                      session.provider.empty() ? std::string("gmail") : session.provider);
}

// A description object reduced to the reply's fields. A missing field is an
// unexpected failure (500), not the caller's bad input (422).
models::AttachmentAnalysisResponse read_analysis(const Json& description) {
  // Where this is called decides the outcome of a failure: analyze calls it outside its try block,
  // so the error leaves the handler, while analyze_visuals calls it inside the loop, where it
  // becomes a warning for that one source.
  try {
    return models::read_record<models::AttachmentAnalysisResponse>(description);
  } catch (const http::ValidationError& e) {
    throw std::runtime_error("Attachment description is incomplete: " + e.to_json().dump());
  }
}

// Takes the first candidate that still has text after stripping. A sourceLabel of two spaces with
// the filename "a.png" gives "a.png"; if all three are blank the fixed text is used, so a warning
// never starts with an empty label.
std::string visual_label(const models::MessageVisualSource& source) {
  for (const std::optional<std::string>& candidate :
       {source.sourceLabel, source.filename, std::optional<std::string>(source.sourceId)}) {
    if (candidate) {
      std::string text = strip(*candidate);
      if (!text.empty()) return text;
    }
  }
  return "message visual";
}

// Fetches the bytes and returns them as an attachment reply. A failed lookup is 404 here, whereas
// analyze reports the same failure as 400.
Response download(const Request& req) {
  ResolvedSession session = require_auth(req);
  auto body = http::read_body<models::AttachmentRequest>(req);
  AttachmentPayload payload;
  try {
    payload = resolve_attachment_payload(session, body.message_id, body.folder, body.attachment_id,
                                         body.attachment_index, body.filename);
  } catch (const HttpError&) {
    // Passes through with its own status; the std::exception clause below could otherwise turn it
    // into a 500.
    throw;
  } catch (const AttachmentNotFound& e) {
    throw HttpError(404, e.what());
  } catch (const std::exception& e) {
    throw HttpError(500, e.what());
  }
  // Only the data is moved out of the payload, so its mime_type and filename are still valid for
  // the headers.
  Response res = Response::bytes(std::move(payload.data), download_content_type(payload.mime_type));
  res.set_header("Content-Disposition", attachment_content_disposition(payload.filename));
  res.set_header("Cache-Control", "no-store");
  // Mail-borne bytes: the browser must not guess a more dangerous type.
  res.set_header("X-Content-Type-Options", "nosniff");
  return res;
}

// Runs fetch, type check, token and remote call in one try block, so a failure at any of these
// steps goes through the same status mapping. The catch clauses run from specific to general; with
// std::exception first, the 403, 429, 503 and 400 answers would all become 500.
Response analyze(const Request& req) {
  ResolvedSession session = require_auth(req);
  auto body = http::read_body<models::AttachmentRequest>(req);
  Json description;
  try {
    AttachmentPayload payload = resolve_attachment_payload(session, body.message_id, body.folder, body.attachment_id,
                                                           body.attachment_index, body.filename);
    // The type is checked before a token is minted for the remote call.
    if (!ai::supports_attachment(payload.mime_type.empty() ? "application/octet-stream" : payload.mime_type))
      throw ai::AttachmentAiBadRequest(ai::kUnsupportedText);
    const std::string token = mint_token(session);
    description = ai::analyze_attachment(session.user_email, token, payload.filename, payload.mime_type, payload.data);
  } catch (const HttpError&) {
    throw;
  } catch (const ai::AttachmentAiAccessError& e) {
    throw HttpError(403, e.what());
  } catch (const ai::AttachmentAiLimitError& e) {
    throw HttpError(429, e.what());
  } catch (const ai::AttachmentAiConfigurationError& e) {
    throw HttpError(503, e.what());
  } catch (const ai::AttachmentAiBadRequest& e) {
    throw HttpError(400, e.what());
  } catch (const AttachmentNotFound& e) {
    throw HttpError(400, e.what());
  } catch (const std::exception& e) {
    throw HttpError(500, e.what());
  }
  return Response::json(read_analysis(description).to_json());
}

// Works through the sources in order and keeps partial success: one failing source adds a warning
// and the loop goes on, unless the AI service itself refuses.
Response analyze_visuals(const Request& req) {
  ResolvedSession session = require_auth(req);
  auto body = http::read_body<models::MessageVisualAnalysisRequest>(req);
  if (body.sources.empty()) throw HttpError(400, "No visual sources were provided.");
  // The number is spelled out in the text, so a change to the constant needs a change here too.
  if (body.sources.size() > static_cast<std::size_t>(ai::MAX_MESSAGE_VISUAL_SOURCES))
    throw HttpError(400, "Ostrafen can analyze up to 24 message visuals at once.");

  // One token serves all sources of the request.
  const std::string token = mint_token(session);
  models::MessageVisualAnalysisResponse reply;
  // Set only when the loop is cut short by an AI service refusal; it becomes the reply status if
  // no item was produced.
  std::optional<int> stop_status;
  for (const models::MessageVisualSource& source : body.sources) {
    const std::string label = visual_label(source);
    auto warn = [&](const std::string& text) { reply.warnings.push_back(label + ": " + text); };
    try {
      AttachmentPayload payload;
      // Every other sourceType value is treated as a mailbox attachment. A missing URL becomes an
      // empty string, which the downloader rejects for lack of a scheme.
      if (source.sourceType == "external_url") {
        payload = download_external_visual(source.url.value_or(""));
      } else {
        // The source's own mime_type is not trusted: the mailbox says what it is.
        payload = resolve_attachment_payload(session, body.message_id, body.folder, source.attachment_id,
                                             source.attachment_index, source.filename);
      }
      Json description =
          ai::analyze_attachment(session.user_email, token, payload.filename, payload.mime_type, payload.data);
      models::AttachmentAnalysisResponse analysis = read_analysis(description);
      models::MessageVisualAnalysisItem item;
      item.sourceId = source.sourceId;
      item.sourceType = source.sourceType;
      item.sourceLabel = label;
      item.filename = analysis.filename;
      item.mimeType = analysis.mimeType;
      item.cacheHit = analysis.cacheHit;
      item.supported = analysis.supported;
      item.description = analysis.description;
      item.summary = analysis.summary;
      item.transcript = analysis.transcript;
      reply.items.push_back(std::move(item));
    } catch (const ai::AttachmentAiLimitError& e) {
      warn(e.what());
      // Limit, access and configuration errors end the loop, leaving later sources untried. With
      // three sources and the limit hit on the second, the reply holds one item and one warning,
      // and the third is not mentioned.
      stop_status = 429;
      break;
    } catch (const ai::AttachmentAiAccessError& e) {
      warn(e.what());
      stop_status = 403;
      break;
    } catch (const ai::AttachmentAiConfigurationError& e) {
      warn(e.what());
      stop_status = 503;
      break;
    } catch (const VisualFetchStatus& e) {
      // VisualFetchStatus derives from std::runtime_error, so this clause has to precede the
      // general one to give the fuller wording.
      reply.warnings.push_back(label + ": HTTP " + std::to_string(e.status()) + " while downloading that image.");
    } catch (const std::exception& e) {
      warn(e.what());
    }
  }
  // One finished item is enough for a successful reply, with the warnings alongside. Without any,
  // the request fails with the stop status, or 400 if the loop ran to its end.
  if (!reply.items.empty()) return Response::json(reply.to_json());
  throw HttpError(stop_status.value_or(400),
                  reply.warnings.empty() ? "Ostrafen could not analyze the visual sections of this message."
                                         : reply.warnings.front());
}

void mount(http::RouteGroup& api) {
  api.post("/attachments/download", download);
  api.post("/attachments/analyze", analyze);
  api.post("/messages/analyze-visuals", analyze_visuals);
}

}  // namespace

// The name is encoded byte by byte, so UTF-8 text needs no decoding: "a b.pdf" becomes
// "a%20b.pdf", and the two bytes C3 A9 become "%C3%A9". Quotes, CR and LF are escaped as well and
// cannot end the header value early.
std::string attachment_content_disposition(std::string_view filename) {
  static const char* const hex = "0123456789ABCDEF";
  std::string out = "attachment; filename*=UTF-8''";
  const std::string_view name = filename.empty() ? std::string_view("attachment") : filename;
  // The bytes are read as unsigned because a negative char would be invalid for std::isalnum and
  // would index outside the hex table.
  for (unsigned char c : name) {
    // std::isalnum depends on the locale; the 0x80 bound keeps high bytes from passing as letters.
    if (std::isalnum(c) && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c == '_' || c == '.' || c == '-' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High four bits first, then the low four: 0x20 gives '2' and '0'.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

std::string download_content_type(std::string_view mime_type) {
  const std::string fallback = "application/octet-stream";
  if (mime_type.empty()) return fallback;
  // A header value with CR, LF or NUL would be dropped or cut by the server.
  for (unsigned char c : mime_type)
    if (c < 0x20 || c == 0x7F) return fallback;
  // The lowercase copy is used for the tests only, so the caller's spelling survives: "Text/HTML"
  // becomes "Text/HTML; charset=utf-8".
  std::string type(mime_type);
  const std::string low = lower(type);
  if (low.rfind("text/", 0) == 0 && low.find("charset") == std::string::npos) type += "; charset=utf-8";
  return type;
}

// Looks at the text after the last dot, ignoring case: "scan.old.PNG" gives "image/png". A name
// without a dot, or ending in one, gives an empty string, which the caller must replace.
std::string type_from_extension(std::string_view filename) {
  const std::size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string ext = lower(std::string(filename.substr(dot + 1)));
  static const std::pair<const char*, const char*> table[] = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},     {"jpeg", "image/jpeg"},   {"jpe", "image/jpeg"},
      {"gif", "image/gif"},   {"webp", "image/webp"},    {"bmp", "image/bmp"},     {"svg", "image/svg+xml"},
      {"tif", "image/tiff"},  {"tiff", "image/tiff"},    {"ico", "image/x-icon"},  {"heic", "image/heic"},
      {"avif", "image/avif"}, {"pdf", "application/pdf"}};
  for (const auto& [e, type] : table)
    if (ext == e) return type;
  return {};
}

// Validates the URL, derives a file name from it, downloads the body and settles on a type.
// Failures are thrown, and analyze_visuals turns them into warnings.
AttachmentPayload download_external_visual(const std::string& raw_url) {
  const std::string url = strip(raw_url);
  const std::size_t colon = url.find("://");
  const std::string scheme = colon == std::string::npos ? std::string() : lower(url.substr(0, colon));
  // Also rejects a URL without "://", since its scheme is empty; past this line colon is a real
  // position and colon + 3 is within the string.
  if (scheme != "http" && scheme != "https") throw ai::AttachmentAiBadRequest("Only http and https image URLs can be analyzed.");

  // File name: the last path segment, trailing "/" removed, percent-decoded.
  std::string rest = url.substr(colon + 3);
  // Query and fragment go first, so a slash inside them cannot be taken for a path separator.
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::size_t slash = rest.find('/');
  std::string path = slash == std::string::npos ? std::string() : rest.substr(slash);
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Decoding comes after the split, so an encoded slash does not divide the name. For
  // "host/img/b%20c.png/?w=1" the path is "/img/b%20c.png" and the name "b c.png". A URL with no
  // path gives an empty name, replaced below.
  std::string filename = http::percent_decode(path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1));
  if (filename.empty()) filename = "newsletter-image";

  http::outbound::Request request;
  request.method = "GET";
  request.url = url;
  request.timeout_s = 30;
  request.follow_redirects = true;
  request.max_redirects = 20;
  request.max_body_bytes = kMaxVisualBytes;
  request.tls = http::outbound::TlsCheck::Always;
  request.headers.emplace_back("User-Agent", "Ostrafen Desktop/1.0");
  http::outbound::Result result = http::outbound::perform(request);
  // Tested before the general failure check, so an oversized image gets its own text and exception
  // type instead of the transport's error.
  if (result.failure == http::outbound::Failure::TooLarge) {
    log::warning(kLogger, kTooLargeText);
    throw ai::AttachmentAiBadRequest(kTooLargeText);
  }
  if (!result.ok()) throw std::runtime_error(result.error);
  if (result.response.status >= 400) throw VisualFetchStatus(result.response.status);

  std::string type;
  // Parameters are cut off and case is folded: "Image/PNG; q=1" becomes "image/png". If the header
  // occurs more than once, the last one wins.
  for (const auto& [name, value] : result.response.headers)
    if (lower(name) == "content-type") type = lower(strip(value.substr(0, value.find(';'))));
  // The server's type takes precedence; the extension is consulted only when the header is absent
  // or blank.
  if (type.empty()) type = type_from_extension(filename);
  if (type.empty()) type = "application/octet-stream";
  return AttachmentPayload{std::move(filename), std::move(type), std::move(result.response.body)};
}

// Gives the unnamed namespace's mount function external linkage, as the header declares it.
void mount_attachment_routes(http::RouteGroup& api) { mount(api); }

}  // namespace postwarden::routers

POSTWARDEN_ROUTE_GROUP(Attachments, postwarden::routers::mount_attachment_routes);
