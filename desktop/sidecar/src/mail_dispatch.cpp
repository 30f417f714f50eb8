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

std::string provider_of(const SessionHandle& s) { return s.provider.empty() ? "gmail" : s.provider; }

bool is_blank(const std::string& text) {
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

std::string message_summary(const MailMessage& m) {
  Json labels = m.labels;
  return "id=" + m.id + " is_preview=" + log::boolean(m.is_preview) +
         " body_text_len=" + std::to_string(m.body_text.size()) +
         " body_html_len=" + std::to_string(m.body_html.size()) + " snippet_len=" + std::to_string(m.snippet.size()) +
         " has_body=" + log::boolean(!is_blank(m.body_text) || !is_blank(m.body_html)) +
         " attachments=" + std::to_string(m.attachments.size()) + " labels=" + labels.dump();
}

std::optional<long> status_from_json(const Json& value) {
  if (value.is_number_integer()) return value.get<long>();
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    if (!text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
      return std::stol(text);
  }
  return std::nullopt;
}

}  // namespace

std::string normalize_context_type(const std::string& context_type) {
  std::string lowered = context_type;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lowered.empty()) lowered = "folder";
  if (lowered != "folder" && lowered != "query") throw http::HttpError(400, "context_type must be 'folder' or 'query'");
  return lowered;
}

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
  ImapService& imap = get_imap_service();
  return search ? imap.search_folder_messages(s.session_id, folder, query, max_results, page_token)
                : imap.get_folder_messages(s.session_id, folder, max_results, page_token);
}

Json empty_initial_mailbox(const InitialMailboxRequest& r) {
  Json out = {{"folder", r.folder},
              {"max_results", r.max_results},
              {"messages", Json::array()},
              {"nextPageToken", nullptr},
              {"resultSizeEstimate", 0}};
  if (r.include_profile) out["profile"] = nullptr;
  if (r.include_labels) out["labels"] = Json::array();
  return out;
}

Json load_initial_mailbox(SessionHandle s, const InitialMailboxRequest& r) {
  const std::string provider = provider_of(s);
  try {
    MailboxBootstrap bootstrap;
    const bool has_password = s.session_data.is_object() && s.session_data.contains("password") &&
                              s.session_data["password"].is_string() &&
                              !s.session_data["password"].get<std::string>().empty();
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
    out["folder"] = r.folder;
    out["max_results"] = r.max_results;
    return out;
  } catch (...) {
    std::string text = "unknown failure";
    try {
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
      std::rethrow_if_nested(e);
    } catch (...) {
      return failure_http_status(std::current_exception());
    }
  } catch (const Json& response) {
    if (response.is_object()) {
      for (const char* key : {"status_code", "status"})
        if (auto it = response.find(key); it != response.end())
          if (auto status = status_from_json(*it)) return status;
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
  activate(s);
  try {
    MailMessage m = provider == graph::kProvider
                        ? graph::Mailbox(graph::get_microsoft_graph_mail_service(), *s.graph).get_message(message_id)
                        : gmail::Mailbox(gmail::get_gmail_service(), *s.gmail).get_message(message_id);
    log::info(kLogger, "Loaded message " + message_summary(m));
    return m;
  } catch (const http::HttpError&) {
    throw;
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    if (failure_http_status(failure) == 404) {
      log::warning(kLogger, "Message not found id=" + message_id + " provider=" + provider);
      throw http::HttpError(404, "Message not found");
    }
    throw;
  }
}

}  // namespace postwarden::mail_dispatch
