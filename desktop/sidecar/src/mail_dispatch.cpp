/*
 * Routes mailbox reads to the Gmail API, Microsoft Graph or IMAP by the provider named in the
 * session handle, and writes loaded pages as JSON text. The two API providers need a context in
 * the handle, which is filled on first use before a mailbox is built on it; IMAP goes by the
 * session id alone. Page loads and single messages let failures reach the caller as exceptions,
 * while the startup load logs them and answers with an empty mailbox. The JSON writer builds its
 * text directly and gives up on text that is not valid UTF-8.
 */
#include "mail_dispatch.h"

#include <algorithm>
#include <cctype>

#include "gmail_api_service/api_client.h"
#include "gmail_api_service/mailbox.h"
#include "http/frame.h"
#include "imap_service/imap_service.h"
#include "logging/logging.h"
#include "microsoft_graph_mail_service/client.h"
#include "microsoft_graph_mail_service/mailbox.h"

namespace postwarden::mail_dispatch {
namespace {

constexpr const char* kLogger = "mailbox";

// A handle without a provider counts as Gmail, so every branch on the provider should go through
// here instead of reading the field.
std::string provider_of(const SessionHandle& s) { return s.provider.empty() ? "gmail" : s.provider; }

bool is_blank(const std::string& text) {
  // Empty text is blank too, since all_of holds for an empty range. The unsigned parameter
  // matters: isspace is undefined for negative values other than EOF.
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

graph::Mailbox graph_box(SessionHandle& s) {
  activate(s);
  return graph::Mailbox(graph::get_microsoft_graph_mail_service(), *s.graph);
}

gmail::Mailbox gmail_box(SessionHandle& s) {
  activate(s);
  return gmail::Mailbox(gmail::get_gmail_service(), *s.gmail);
}

// Describes a message by lengths, flags and labels, so its subject, addresses and body text stay
// out of the log.
std::string message_summary(const MailMessage& m) {
  Json labels = m.labels;
  return "id=" + m.id + " is_preview=" + log::boolean(m.is_preview) +
         " body_text_len=" + std::to_string(m.body_text.size()) +
         " body_html_len=" + std::to_string(m.body_html.size()) + " snippet_len=" + std::to_string(m.snippet.size()) +
         " has_body=" + log::boolean(!is_blank(m.body_text) || !is_blank(m.body_html)) +
         " attachments=" + std::to_string(m.attachments.size()) + " labels=" + labels.dump();
}


bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    int need = 0;
    // Bounds for the first continuation byte only; later ones may be 0x80 to 0xBF. The narrower
    // bounds shut out overlong forms (after E0 and F0), surrogates (after ED) and values past
    // U+10FFFF (after F4). ED A0 80, for example, fails because A0 is above 9F.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) need = 2, lo = 0xA0;
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) need = 2;
    else if (b == 0xED) need = 2, hi = 0x9F;
    else if (b == 0xF0) need = 3, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    else if (b == 0xF4) need = 3, hi = 0x8F;
    else return false;
    for (int k = 1; k <= need; ++k) {
      // A sequence cut off by the end of the text is invalid.
      if (i + k >= n) return false;
      const unsigned char c = p[i + k];
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return false;
    }
    i += need + 1;
  }
  return true;
}

// Writes JSON the way the record writer's dump does: keys in sorted order,
// UTF-8 kept, control characters escaped.
class Writer {
 public:
  // Turns false at the first text that is not valid UTF-8 and stays so; writing goes on, but the
  // output must then be discarded.
  bool ok = true;
  std::string out;

  // Copies unescaped stretches in one go and stops only at bytes that need an escape. For a"b the
  // quote at index 1 flushes "a", writes the escaped quote and sets run to 2; the "b" is flushed
  // after the loop.
  void text(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    bool ascii = true;
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80) ascii = false;
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out.append(s.data() + run, i - run);
      run = i + 1;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[(c >> 4) & 0xf]);
          out.push_back(kHex[c & 0xf]);
      }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
    // Pure ASCII needs no second pass, so the validity check runs just for texts with a high byte.
    if (!ascii && !valid_utf8(s)) ok = false;
  }
  void nullable(const std::optional<std::string>& s) {
    if (s) text(*s);
    else out += "null";
  }
  void boolean(bool v) { out += v ? "true" : "false"; }
  void number(std::int64_t v) { out += std::to_string(v); }
  // The name is written without escaping, so pass plain literals. `first` leaves out the comma and
  // belongs to the first key of each object.
  void key(const char* k, bool first = false) {
    if (!first) out.push_back(',');
    out.push_back('"');
    out += k;
    out += "\":";
  }
};

// The calls below must stay in alphabetical order of their keys, as nothing sorts them later. An
// absent attachment_index is left out entirely, while the absent id, content id and location are
// written as null.
void write_attachment(Writer& w, const AttachmentInfo& a) {
  w.key("attachment_id", true), w.nullable(a.attachment_id);
  if (a.attachment_index) w.key("attachment_index"), w.number(*a.attachment_index);
  w.key("content_id"), w.nullable(a.content_id);
  w.key("content_location"), w.nullable(a.content_location);
  w.key("filename"), w.text(a.filename);
  w.key("is_inline"), w.boolean(a.is_inline);
  w.key("mime_type"), w.text(a.mime_type);
  w.key("size"), w.number(a.size);
}

void write_message(Writer& w, const MailMessage& m) {
  w.key("attachments", true);
  w.out.push_back('[');
  for (std::size_t i = 0; i < m.attachments.size(); ++i) {
    if (i) w.out.push_back(',');
    w.out.push_back('{');
    write_attachment(w, m.attachments[i]);
    w.out.push_back('}');
  }
  w.out.push_back(']');
  w.key("bcc"), w.text(m.bcc);
  w.key("body_html"), w.text(m.body_html);
  w.key("body_text"), w.text(m.body_text);
  // Absent invites leave out the key, whereas an empty list is written as []. The key sorts before
  // "cc" because 'a' comes before 'c'.
  if (m.calendar_invites) {
    w.key("calendar_invites");
    w.out.push_back('[');
    for (std::size_t i = 0; i < m.calendar_invites->size(); ++i) {
      const CalendarInvite& c = (*m.calendar_invites)[i];
      if (i) w.out.push_back(',');
      w.out.push_back('{');
      w.key("ics_text", true), w.text(c.ics_text);
      w.key("method"), w.text(c.method);
      w.key("summary_hint"), w.text(c.summary_hint);
      w.out.push_back('}');
    }
    w.out.push_back(']');
  }
  w.key("cc"), w.text(m.cc);
  w.key("date"), w.text(m.date);
  w.key("from"), w.text(m.from);
  w.key("id"), w.text(m.id);
  w.key("is_important"), w.boolean(m.is_important);
  w.key("is_preview"), w.boolean(m.is_preview);
  w.key("is_starred"), w.boolean(m.is_starred);
  w.key("is_unread"), w.boolean(m.is_unread);
  w.key("labels");
  w.out.push_back('[');
  for (std::size_t i = 0; i < m.labels.size(); ++i) {
    if (i) w.out.push_back(',');
    w.text(m.labels[i]);
  }
  w.out.push_back(']');
  w.key("size_estimate"), w.number(m.size_estimate);
  w.key("snippet"), w.text(m.snippet);
  w.key("subject"), w.text(m.subject);
  w.key("thread_id"), w.text(m.thread_id);
  w.key("timestamp"), w.nullable(m.timestamp);
  w.key("to"), w.text(m.to);
}

}  // namespace

// Gives nullopt when any text in the page is not valid UTF-8, so the caller has to be ready to
// produce the answer another way.
std::optional<std::string> page_json_text(const MessagePage& page) {
  Writer w;
  // A rough guess of 1 KB per message to save reallocations; longer bodies just make the string
  // grow.
  w.out.reserve(1024 + page.messages.size() * 1024);
  w.out += "{\"messages\":[";
  for (std::size_t i = 0; i < page.messages.size(); ++i) {
    if (i) w.out.push_back(',');
    w.out.push_back('{');
    write_message(w, page.messages[i]);
    w.out.push_back('}');
  }
  w.out += "],\"nextPageToken\":";
  w.nullable(page.next_page_token);
  w.out += ",\"resultSizeEstimate\":";
  w.number(page.result_size_estimate);
  w.out.push_back('}');
  if (!w.ok) return std::nullopt;
  // A member of a local is not moved implicitly on return, so without std::move the whole text
  // would be copied.
  return std::move(w.out);
}

// "Query" becomes "query" and an empty value becomes "folder"; anything else is a 400. The loaders
// compare with "query" exactly and treat every other value as a folder, so normalize before
// calling them.
std::string normalize_context_type(const std::string& context_type) {
  std::string lowered = context_type;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lowered.empty()) lowered = "folder";
  if (lowered != "folder" && lowered != "query") throw http::HttpError(400, "context_type must be 'folder' or 'query'");
  return lowered;
}

// Fills in the context the handle's provider needs, and does nothing when it is already there or
// the provider is neither Gmail nor Graph. A failed sign-in becomes a 401.
void activate(SessionHandle& s) {
  const std::string provider = provider_of(s);
  if (provider == "gmail" && !s.gmail) {
    auto activation = gmail::get_gmail_service().authenticate_user(s.session_id);
    if (!activation) throw http::HttpError(401, "Invalid session");
    s.gmail = std::move(activation.context);
  } else if (provider == graph::kProvider && !s.graph) {
    auto activation = graph::get_microsoft_graph_mail_service().authenticate_user(s.session_id);
    if (!activation) throw http::HttpError(401, "Invalid session");
    s.graph = std::move(activation.context);
  }
}

// The handle is taken by value, so a context created here is lost to the caller; activating the
// handle beforehand avoids authenticating again on each load.
MessagePage load_session_messages(SessionHandle s, const std::string& context_type, const std::string& folder,
                                  const std::string& query, int max_results,
                                  const std::optional<std::string>& page_token) {
  const std::string provider = provider_of(s);
  const bool search = context_type == "query";
  if (provider == "gmail") {
    gmail::Mailbox box = gmail_box(s);
    return search ? box.search_folder_messages(folder, query, max_results, page_token.value_or(""))
                  : box.get_folder_messages(folder, max_results, page_token.value_or(""));
  }
  if (provider == graph::kProvider) {
    graph::Mailbox box = graph_box(s);
    return search ? box.search_folder_messages(folder, query, max_results, page_token.value_or(""))
                  : box.get_folder_messages(folder, max_results, page_token.value_or(""));
  }
  // Every other provider name ends up at IMAP, which gets the optional page token as it is; the
  // API mailboxes above get an empty string for a missing one.
  ImapService& imap = get_imap_service();
  return search ? imap.search_folder_messages(s.session_id, folder, query, max_results, page_token)
                : imap.get_folder_messages(s.session_id, folder, max_results, page_token);
}

SharedPagePtr load_session_page(SessionHandle s, const std::string& context_type, const std::string& folder,
                                const std::string& query, int max_results,
                                const std::optional<std::string>& page_token) {
  const std::string provider = provider_of(s);
  if (provider == "gmail" || provider == graph::kProvider)
    return std::make_shared<const SharedPage>(
        load_session_messages(std::move(s), context_type, folder, query, max_results, page_token));
  // IMAP hands out its own shared page, while a page from the API providers is wrapped in a new
  // one above.
  ImapService& imap = get_imap_service();
  return context_type == "query"
             ? imap.search_folder_messages_shared(s.session_id, folder, query, max_results, page_token)
             : imap.get_folder_messages_shared(s.session_id, folder, max_results, page_token);
}

Json empty_initial_mailbox(const InitialMailboxRequest& r) {
  Json out = {{"folder", r.folder},
              {"max_results", r.max_results},
              {"messages", Json::array()},
              {"nextPageToken", nullptr},
              {"resultSizeEstimate", 0}};
  // Profile and labels appear only when asked for, so a reader can tell "not requested" from
  // "nothing loaded".
  if (r.include_profile) out["profile"] = nullptr;
  if (r.include_labels) out["labels"] = Json::array();
  return out;
}

Json load_initial_mailbox(SessionHandle s, const InitialMailboxRequest& r) {
  const std::string provider = provider_of(s);
  try {
    MailboxBootstrap bootstrap;
    // The type checks come before the reads so that a session without data, or with a password
    // that is no string, counts as having none.
    const bool has_password = s.session_data.is_object() && s.session_data.contains("password") &&
                              s.session_data["password"].is_string() &&
                              !s.session_data["password"].get<std::string>().empty();
    // Order decides here: Graph wins even when force_imap is set. IMAP then takes forced requests,
    // other providers and Gmail sessions holding a password; only Gmail without a password reaches
    // the API.
    if (provider == graph::kProvider) {
      graph::Mailbox box = graph_box(s);
      bootstrap = box.get_bootstrap(r.folder, r.max_results, r.include_profile, r.include_labels,
                                    r.include_folder_previews);
    } else if (r.force_imap || provider != "gmail" || has_password) {
      bootstrap = get_imap_service().get_bootstrap(s.session_id, r.folder, r.max_results, r.include_profile,
                                                   r.include_labels, r.include_folder_previews);
    } else {
      gmail::Mailbox box = gmail_box(s);
      bootstrap = box.get_bootstrap(r.folder, r.max_results, r.include_profile, r.include_labels,
                                    r.include_folder_previews);
    }
    Json out = bootstrap;
    // Set after the conversion, so the request's values replace any the bootstrap may have under
    // these keys.
    out["folder"] = r.folder;
    out["max_results"] = r.max_results;
    return out;
  } catch (...) {
    std::string text = "unknown failure";
    try {
      // Rethrows the exception being handled so the inner handlers can sort it by type; one that
      // matches neither keeps the default text. An HttpError's detail may be JSON other than a
      // string, which is dumped.
      throw;
    } catch (const http::HttpError& e) {
      text = e.detail().is_string() ? e.detail().get<std::string>() : e.detail().dump();
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
    log::warning(kLogger, "Startup mailbox preload failed for " + s.session_id + " (" + provider + "): " + text);
    return empty_initial_mailbox(r);
  }
}

// Finds the HTTP status behind a failure, or nullopt when there is none. Handlers are tried in
// order, so the types with a status must stay ahead of std::exception.
std::optional<long> failure_http_status(std::exception_ptr failure) {
  if (!failure) return std::nullopt;
  try {
    std::rethrow_exception(failure);
  } catch (const gmail::GoogleApiError& e) {
    return e.status();
  } catch (const graph::GraphStatusError& e) {
    return e.status();
  } catch (const http::HttpError& e) {
    return e.status();
  } catch (const std::exception& e) {
    // A failure that wraps a provider response: look at its cause.
    try {
      // Does nothing when no exception is nested, and the function then ends with nullopt.
      // Otherwise the cause is examined in turn: a std::runtime_error thrown with a nested
      // GraphStatusError of 404 gives 404, however deep the nesting.
      std::rethrow_if_nested(e);
    } catch (...) {
      return failure_http_status(std::current_exception());
    }
  } catch (...) {
  }
  return std::nullopt;
}

MailMessage load_message(SessionHandle s, const std::string& message_id, const std::optional<std::string>& folder) {
  const std::string provider = provider_of(s);
  if (provider != "gmail" && provider != graph::kProvider) {
    MailMessage m = get_imap_service().get_message(s.session_id, message_id, folder);
    log::info(kLogger, "Loaded message " + message_summary(m));
    return m;
  }
  // Kept outside the try, so a provider's 404 while signing in is not reported as a missing
  // message.
  activate(s);
  try {
    MailMessage m = provider == graph::kProvider
                        ? graph::Mailbox(graph::get_microsoft_graph_mail_service(), *s.graph).get_message(message_id)
                        : gmail::Mailbox(gmail::get_gmail_service(), *s.gmail).get_message(message_id);
    log::info(kLogger, "Loaded message " + message_summary(m));
    return m;
  } catch (const http::HttpError&) {
    // Already in the form the caller expects, so it keeps its own status and detail, even for a
    // 404.
    throw;
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    // An empty optional never equals 404, so failures without a status, like those with another
    // one, are rethrown unchanged.
    if (failure_http_status(failure) == 404) {
      log::warning(kLogger, "Message not found id=" + message_id + " provider=" + provider);
      throw http::HttpError(404, "Message not found");
    }
    throw;
  }
}

}  // namespace postwarden::mail_dispatch
