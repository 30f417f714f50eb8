/*
 * Mounts one set of mail and calendar routes for the family it is given: IMAP, Apple Mail or
 * Microsoft Graph. Each handler captures that family and begins with authorize, which resolves the
 * session, refuses one that belongs elsewhere and, for Graph, activates the account and builds its
 * Mailbox. After that the handlers branch: Graph requests go to this Mailbox, while IMAP and Apple
 * share the one ImapService, which finds the account by session id. Query values are read, closed
 * with finish and only then used.
 */
#include "routers/provider_family.h"

#include <algorithm>
#include <future>
#include <optional>

#include "db_correspondents.h"
#include "http/validation.h"
#include "icloud_caldav_calendar.h"
#include "imap_service/imap_service.h"
#include "logging/logging.h"
#include "mail_records.h"
#include "microsoft_graph_mail_service/mailbox.h"
#include "models/attachments.h"
#include "models/records.h"
#include "routers/dependencies.h"

namespace postwarden::routers {
namespace {

using Json = nlohmann::json;
using http::Request;
using http::Response;
using Family = ProviderFamily;

// There is no default case, so a compiler can warn when a new family is added without a prefix.
// The last return is reached only by a value outside the enum.
const char* prefix_of(Family f) {
  switch (f) {
    case Family::Imap: return "/imap";
    case Family::Apple: return "/apple";
    case Family::Graph: return "/graph";
  }
  return "";
}

// The names are string literals, so handlers can keep the pointer long after mounting has ended.
const char* logger_of(Family f) {
  switch (f) {
    case Family::Imap: return "imap";
    case Family::Apple: return "apple_mail";
    case Family::Graph: return "graph_mail";
  }
  return "";
}

// Needs a non-null pointer, since the text is reached by rethrowing. Anything that is not a
// std::exception gets the fixed phrase.
std::string failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// An empty text counts as blank, as all_of is true for an empty range. The unsigned char parameter
// matters: isspace is undefined for negative values, which bytes of UTF-8 text can be where char
// is signed.
bool is_blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

// The caller of one route: the resolved session and, in the Graph family,
// the mailbox of that session's own account.
struct Caller {
  ResolvedSession session;
  // Set by authorize for an activated Graph caller and empty for IMAP, Apple and the status route.
  std::optional<graph::Mailbox> graph;

  const std::string& id() const { return session.session_id; }
  // Dereferences without a check, so call it only in a Graph branch and only after authorize has
  // activated the account.
  graph::Mailbox& mailbox() { return *graph; }
};

// Apple and Graph each accept a single provider, while IMAP takes whatever the others do not
// claim: "icloud" passes, but "gmail", the Graph provider and "apple_mail" are sent to their own
// endpoints. A token that names no provider resolves as "gmail", so IMAP refuses it with the Gmail
// hint.
void family_check(Family family, const std::string& provider) {
  switch (family) {
    case Family::Imap:
      if (provider == "gmail") throw http::HttpError(400, "Use the /api/gmail endpoints for Gmail accounts");
      if (provider == graph::kProvider)
        throw http::HttpError(400, "Use the /api/graph endpoints for Microsoft sign-in accounts");
      if (provider == "apple_mail")
        throw http::HttpError(400, "Use the /api/apple endpoints for Apple Mail (iCloud IMAP) sessions");
      break;
    case Family::Apple:
      if (provider != "apple_mail")
        throw http::HttpError(400,
                              "These routes are for Apple Mail (iCloud IMAP) sessions only. Use /api/imap for other "
                              "providers or /api/graph for Microsoft.");
      break;
    case Family::Graph:
      if (provider != graph::kProvider) throw http::HttpError(400, "Use /api/imap or /api/gmail for this account type");
      break;
  }
}

// The session first, then the family check, and only then the account's
// activation: a session of another family is refused without touching its
// provider, and the Graph status route activates nothing.
Caller authorize(const Request& req, Family family, bool activate = true) {
  // This resolver also accepts the session cookie, unlike the Gmail routes, which need the Bearer
  // header.
  auto resolved = get_current_session(req);
  if (!resolved) throw http::HttpError(401, "Authentication required");
  // The session is moved out here, so everything below must read it through caller and not through
  // resolved.
  Caller caller{std::move(*resolved), std::nullopt};
  family_check(family, caller.session.provider);
  if (family == Family::Graph && activate) {
    auto& service = graph::get_microsoft_graph_mail_service();
    auto activation = service.authenticate_user(caller.id());
    // Activation can fail in two ways, with no result at all or with a result that has no context.
    // Both must be caught before the context is dereferenced below.
    if (!activation || !activation.context) throw http::HttpError(401, "Invalid session");
    caller.session.graph = activation.context;
    caller.graph.emplace(service, *activation.context);
  }
  return caller;
}

int max_results_of(http::Params& q) {
  // The last argument is the lower bound of 1, so only the upper end still needs a cap before the
  // cast: 3000000000 becomes 2147483647.
  const std::int64_t value = q.integer("max_results", DEFAULT_MAILBOX_PAGE_SIZE, 1);
  return static_cast<int>(std::min<std::int64_t>(value, INT32_MAX));
}

// Treats "page_token=" like an absent token, so the IMAP calls see one form of "first page". The
// Graph branches turn the absent token back into an empty string.
std::optional<std::string> page_token_of(http::Params& q) {
  auto token = q.text("page_token");
  if (token && token->empty()) return std::nullopt;
  return token;
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. "é" is the
// bytes C3 A9; A9 is skipped, so the count is 1.
std::size_t char_count(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](unsigned char c) { return (c & 0xC0) != 0x80; }));
}

// Lengths, counts and labels only: never message text.
std::string detail_summary(const MailMessage& m) {
  // A body of blanks alone does not count: "\n" gives a body_text_len of 1 but leaves has_body
  // false if the HTML is blank too.
  const bool has_body = !is_blank(m.body_text) || !is_blank(m.body_html);
  return "{'present': True, 'id': " + log::repr(m.id) + ", 'is_preview': " + log::boolean(m.is_preview) +
         ", 'body_text_len': " + std::to_string(char_count(m.body_text)) +
         ", 'body_html_len': " + std::to_string(char_count(m.body_html)) + ", 'has_body': " + log::boolean(has_body) +
         ", 'snippet_len': " + std::to_string(char_count(m.snippet)) +
         ", 'attachment_count': " + std::to_string(m.attachments.size()) + ", 'labels': " + log::repr_list(m.labels) +
         "}";
}

// The IMAP session behind an iCloud calendar route.
ImapSession calendar_session(const Caller& caller, Family family) {
  // Only the IMAP family needs this test, as it admits several providers. An Apple caller has
  // already been held to "apple_mail" by the family check.
  if (family == Family::Imap && caller.session.provider != "icloud")
    throw http::HttpError(400,
                          "CalDAV calendar endpoints are only for accounts using the iCloud IMAP provider. For Apple "
                          "Mail sign-in, use /api/apple/calendar/*.");
  auto session = get_imap_service().get_session(caller.id());
  // The caller was authorized, but calendar calls need the stored address and password, so a
  // session no longer found ends in 401 here.
  if (!session) throw http::HttpError(401, "Session expired");
  return *session;
}

using ImapChange = bool (ImapService::*)(const std::string&, const std::string&, const std::optional<std::string>&);
using GraphChange = bool (graph::Mailbox::*)(const std::string&);

// Sends or saves a draft for all families; the draft flag picks the method. The else branch below
// serves IMAP and Apple alike.
Response send_route(const Request& req, Family family, bool draft) {
  Caller caller = authorize(req, family);
  auto body = http::read_body<models::SendEmailRequest>(req);
  // Undecodable attachments are refused before anything is sent.
  auto attachments = models::decode_outgoing_attachments(body.attachments);
  // These plain strings are for Graph, whose methods take no optionals. The IMAP calls and the
  // correspondents record get the optional fields as they came.
  const std::string cc = body.cc.value_or("");
  const std::string bcc = body.bcc.value_or("");
  SendResult result;
  try {
    if (family == Family::Graph) {
      const auto files = attachments.value_or(std::vector<models::OutgoingAttachment>{});
      result = draft ? caller.mailbox().save_draft(body.to, body.subject, body.body, cc, bcc, files, body.is_html)
                     : caller.mailbox().send_message(body.to, body.subject, body.body, cc, bcc, files, body.is_html);
    } else {
      ImapService& imap = get_imap_service();
      result = draft ? imap.save_draft(caller.id(), body.to, body.subject, body.body, body.cc, body.bcc, body.is_html,
                                       attachments)
                     : imap.send_message(caller.id(), body.to, body.subject, body.body, body.cc, body.bcc,
                                         body.is_html, attachments);
    }
    // Recipients are recorded only after success, and for a draft only if To is filled in: a draft
    // with just a cc leaves no record, while a sent message with just a cc does.
    if (result.success && (!draft || !is_blank(body.to)))
      db::upsert_from_outgoing_headers(caller.id(), caller.session.user_email, body.to, body.cc, body.bcc);
  } catch (const http::HttpError&) {
    // Caught first so that the wider handlers below cannot replace its status with 500.
    throw;
  } catch (const ImapClientError& e) {
    throw http::HttpError(500, e.what());
  } catch (const std::exception& e) {
    // Other Graph failures become a 500 with their text. For IMAP and Apple, only ImapClientError
    // is translated and the rest passes on unchanged.
    if (family == Family::Graph) throw http::HttpError(500, e.what());
    throw;
  }
  return Response::json(result);
}

// Takes the same change in both forms and calls the one that fits the family. IMAP also gets the
// optional folder from the body, while Graph works from the message id alone. A false result is
// answered as success false, not as an error.
Response change_route(const Request& req, Family family, ImapChange imap_change, GraphChange graph_change) {
  Caller caller = authorize(req, family);
  auto action = http::read_body<models::MessageAction>(req);
  if (family == Family::Graph) return Response::json({{"success", (caller.mailbox().*graph_change)(action.message_id)}});
  return Response::json({{"success", (get_imap_service().*imap_change)(caller.id(), action.message_id, action.folder)}});
}

Response folder_route(const Request& req, Family family, const std::string& key) {
  Caller caller = authorize(req, family);
  http::Params q = http::Params::query(req);
  const int max_results = max_results_of(q);
  const auto token = page_token_of(q);
  q.finish();
  if (family == Family::Graph) return Response::json(caller.mailbox().get_folder_messages(key, max_results, token.value_or("")));
  // On the IMAP side "unread" is not a folder but the inbox filtered by the UNSEEN search, so it
  // must branch off before the folder lookup. Graph takes the key as it is.
  if (key == "unread") return Response::json(get_imap_service().get_messages(caller.id(), "INBOX", max_results, "UNSEEN", token));
  return Response::json(get_imap_service().get_folder_messages(caller.id(), key, max_results, token));
}

}  // namespace

void mount_provider_family(http::RouteGroup& api, Family family) {
  http::RouteGroup g = api.group(prefix_of(family));
  const char* logger = logger_of(family);

  g.get("/status", [family](const Request& req) {
    // Passing false skips activation, so mailbox() must not be used in this handler.
    Caller caller = authorize(req, family, false);
    // The Graph family answers from the token alone: no Graph call.
    const bool authenticated =
        family == Family::Graph || get_imap_service().get_session(caller.id()).has_value();
    return Response::json({{"available", true},
                           {"authenticated", authenticated},
                           {"user_email", caller.session.user_email},
                           {"provider", caller.session.provider}});
  });

  g.get("/profile", [family](const Request& req) {
    Caller caller = authorize(req, family);
    if (family == Family::Graph) return Response::json(caller.mailbox().get_profile());
    return Response::json(get_imap_service().get_profile(caller.id()));
  });

  g.get("/calendar/list", [family, logger](const Request& req) {
    Caller caller = authorize(req, family);
    // Returns before the guarded part below, so a Graph failure keeps its own form and is not
    // turned into a 400 here.
    if (family == Family::Graph) return Response::json({{"calendars", caller.mailbox().list_graph_calendars()}});
    // Stays outside the try, so its 400 for a wrong provider and 401 for a lost session keep their
    // status.
    ImapSession session = calendar_session(caller, family);
    try {
      return Response::json({{"calendars", icloud::list_icloud_calendars(session.user_email, session.password)}});
    } catch (...) {
      auto failure = std::current_exception();
      log::exception(logger,
                     family == Family::Imap ? "iCloud CalDAV calendar list failed" : "Apple iCloud calendar list failed",
                     failure);
      throw http::HttpError(400, failure_text(failure));
    }
  });

  g.post("/calendar/import", [family, logger](const Request& req) {
    Caller caller = authorize(req, family);
    auto body = http::read_body<models::CalendarImportBody>(req);
    if (family == Family::Graph) {
      // Unlike the Graph listing, the import is guarded: a failure is logged and answered as 400
      // with its text.
      try {
        CalendarImportResult result;
        result.event = caller.mailbox().import_graph_calendar_event(body.calendar_id, body.ics_text);
        return Response::json(result);
      } catch (...) {
        auto failure = std::current_exception();
        log::exception(logger, "Graph calendar import failed", failure);
        throw http::HttpError(400, failure_text(failure));
      }
    }
    ImapSession session = calendar_session(caller, family);
    try {
      // Runs the import on a thread of its own, yet the handler still waits for it in get. That
      // wait keeps the captured references valid, and get rethrows the worker's exception here,
      // where the catch can log and translate it.
      auto work = std::async(std::launch::async, [&] {
        return icloud::import_ics_to_icloud_calendar(session.user_email, session.password, body.calendar_id,
                                                     body.ics_text);
      });
      return Response::json(work.get());
    } catch (...) {
      auto failure = std::current_exception();
      log::exception(logger,
                     family == Family::Imap ? "iCloud CalDAV calendar import failed" : "Apple iCloud calendar import failed",
                     failure);
      throw http::HttpError(400, failure_text(failure));
    }
  });

  g.get("/bootstrap", [family](const Request& req) {
    Caller caller = authorize(req, family);
    http::Params q = http::Params::query(req);
    const std::string folder = q.text("folder", "inbox");
    const int max_results = max_results_of(q);
    const bool include_profile = q.flag("include_profile", false);
    const bool include_labels = q.flag("include_labels", false);
    // For Graph the flag is not even read and previews are always on, so
    // include_folder_previews=false has an effect only for IMAP and Apple.
    const bool include_previews = family == Family::Graph || q.flag("include_folder_previews", true);
    q.finish();
    if (family == Family::Graph)
      return Response::json(caller.mailbox().get_bootstrap(folder, max_results, include_profile, include_labels, true));
    return Response::json(get_imap_service().get_bootstrap(caller.id(), folder, max_results, include_profile,
                                                           include_labels, include_previews));
  });

  g.get("/messages", [family](const Request& req) {
    Caller caller = authorize(req, family);
    http::Params q = http::Params::query(req);
    const std::string query = q.text("query", "");
    const std::optional<std::string> folder = q.text("folder");
    const int max_results = max_results_of(q);
    const auto token = page_token_of(q);
    q.finish();
    if (family == Family::Graph) {
      std::string key = folder.value_or("");
      // Graph folder keys are compared in lower case, so "Sent" becomes "sent"; an absent or empty
      // folder becomes "inbox" just below.
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      if (key.empty()) key = "inbox";
      // A query of blanks alone is treated as none and lists the folder instead of searching it.
      if (!is_blank(query))
        return Response::json(caller.mailbox().search_folder_messages(key, query, max_results, token.value_or("")));
      return Response::json(caller.mailbox().get_folder_messages(key, max_results, token.value_or("")));
    }
    // An empty folder is none (the inbox), as on the Gmail and Graph routes.
    if (folder && !folder->empty())
      return Response::json(get_imap_service().search_folder_messages(caller.id(), *folder, query, max_results, token));
    // The query goes along even when empty, so this one call covers both listing and searching the
    // inbox.
    return Response::json(get_imap_service().get_messages(caller.id(), "INBOX", max_results, query, token));
  });

  g.get("/messages/{message_id}", [family, logger](const Request& req) {
    Caller caller = authorize(req, family);
    const std::string id = req.path_param("message_id");
    // Graph needs only the id, so it returns before the folder is read and before the detail
    // logging below.
    if (family == Family::Graph) return Response::json(caller.mailbox().get_message(id));
    http::Params q = http::Params::query(req);
    const std::optional<std::string> folder = q.text("folder");
    q.finish();
    // The word "None" is for the log alone; the service gets the optional itself and can tell an
    // absent folder from a named one.
    const std::string folder_text = folder.value_or("None");
    const std::string tag = family == Family::Imap ? "[imap.message_detail] " : "[apple.message_detail] ";
    log::info(logger, tag + "start session_id=" + caller.id() +
                          (family == Family::Imap ? " provider=" + caller.session.provider : std::string()) +
                          " message_id=" + id + " folder=" + folder_text);
    try {
      MailMessage message = get_imap_service().get_message(caller.id(), id, folder);
      log::info(logger, tag + "success session_id=" + caller.id() + " message_id=" + id +
                            (family == Family::Imap ? " folder=" + folder_text : std::string()) +
                            " summary=" + detail_summary(message));
      return Response::json(message);
    } catch (...) {
      log::exception(logger, tag + "failure session_id=" + caller.id() + " message_id=" + id + " folder=" + folder_text,
                     std::current_exception());
      // Logging must not change the outcome, so the original exception goes on with its type
      // intact.
      throw;
    }
  });

  // The two routes differ only in the last argument: false sends, true saves a draft.
  g.post("/send", [family](const Request& req) { return send_route(req, family, false); });
  g.post("/drafts/save", [family](const Request& req) { return send_route(req, family, true); });

  // Pairs a path with the same change in both families. A swapped pointer of the same type would
  // still compile, so keep each row to one action.
  struct ChangeRoute {
    const char* path;
    ImapChange imap;
    GraphChange graph;
  };
  const ChangeRoute changes[] = {
      {"/messages/mark-read", &ImapService::mark_as_read, &graph::Mailbox::mark_as_read},
      {"/messages/mark-unread", &ImapService::mark_as_unread, &graph::Mailbox::mark_as_unread},
      {"/messages/star", &ImapService::star_message, &graph::Mailbox::star_message},
      {"/messages/unstar", &ImapService::unstar_message, &graph::Mailbox::unstar_message},
      {"/messages/spam", &ImapService::mark_as_spam, &graph::Mailbox::mark_as_spam},
      {"/messages/archive", &ImapService::archive_message, &graph::Mailbox::archive_message},
  };
  for (const ChangeRoute& c : changes)
    g.post(c.path, [family, c](const Request& req) { return change_route(req, family, c.imap, c.graph); });

  g.del("/messages/{message_id}", [family](const Request& req) {
    Caller caller = authorize(req, family);
    const std::string id = req.path_param("message_id");
    // Graph deletes by id alone, so the folder parameter matters only to IMAP and Apple.
    if (family == Family::Graph) return Response::json({{"success", caller.mailbox().delete_message(id)}});
    http::Params q = http::Params::query(req);
    const std::optional<std::string> folder = q.text("folder");
    q.finish();
    return Response::json({{"success", get_imap_service().delete_message(caller.id(), id, folder)}});
  });

  g.get("/labels", [family](const Request& req) {
    Caller caller = authorize(req, family);
    if (family == Family::Graph) return Response::json({{"labels", caller.mailbox().get_labels()}});
    return Response::json({{"labels", get_imap_service().get_labels(caller.id())}});
  });

  // Each key serves as both the path and the folder name given to folder_route. The handler keeps
  // its own string copy, as the loop variable does not outlive mounting.
  for (const char* key : {"inbox", "sent", "drafts", "starred", "spam", "unread"})
    g.get(std::string("/") + key, [family, key = std::string(key)](const Request& req) {
      return folder_route(req, family, key);
    });
}

}  // namespace postwarden::routers
