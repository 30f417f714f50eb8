// The unified mailbox routes: a page, one message and the server settings
// of an address, for whichever provider stands behind the session.
#include <algorithm>
#include <future>

#include "logging/logging.h"
#include "mail_provider/autoconfig.h"
#include "routers/auth_common.h"

namespace postwarden::routers::auth {

using http::Request;
using http::Response;
using Json = nlohmann::json;

// Copies the gmail and graph members too, so the mail dispatcher can use what the session was
// resolved with. The handles filled by hand in login and bootstrap set only the id, address and
// provider.
mail_dispatch::SessionHandle handle_of(const ResolvedSession& session) {
  mail_dispatch::SessionHandle h;
  h.session_id = session.session_id;
  h.user_email = session.user_email;
  h.provider = session.provider;
  h.gmail = session.gmail;
  h.graph = session.graph;
  return h;
}

int max_results_param(http::Params& q) {
  const std::int64_t value = q.integer("max_results", DEFAULT_MAILBOX_PAGE_SIZE, 1);
  // The cap comes before the narrowing cast: a request for 3000000000 becomes 2147483647 instead
  // of wrapping to a negative count.
  return static_cast<int>(std::min<std::int64_t>(value, INT32_MAX));
}

// The three flags passed in are defaults for this caller; a query parameter of the same name
// overrides its default.
mail_dispatch::InitialMailboxRequest initial_mailbox_params(http::Params& q, bool include_profile,
                                                            bool include_labels, bool include_folder_previews) {
  mail_dispatch::InitialMailboxRequest r;
  r.folder = q.text("folder", "inbox");
  r.max_results = max_results_param(q);
  r.include_profile = q.flag("include_profile", include_profile);
  r.include_labels = q.flag("include_labels", include_labels);
  r.include_folder_previews = q.flag("include_folder_previews", include_folder_previews);
  return r;
}

// Turns a captured exception into text by rethrowing it and sorting by type. The pointer must not
// be null, since std::rethrow_exception requires a real exception. A string detail is returned
// bare, because dump() would wrap it in quotes; any other detail becomes its JSON.
std::string failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const http::HttpError& e) {
    return e.detail().is_string() ? e.detail().get<std::string>() : e.detail().dump();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

void mount_mailbox_routes(http::RouteGroup& api) {
  api.get("/mailbox/messages", [](const Request& req) {
    ResolvedSession session = require_auth(req);
    http::Params q = http::Params::query(req);
    const std::string context_type = q.text("context_type", "folder");
    const std::string folder = q.text("folder", "inbox");
    const std::string query = q.text("query", "");
    const int max_results = max_results_param(q);
    const std::optional<std::string> page_token = q.text("page_token");
    q.finish();
    const std::string context = mail_dispatch::normalize_context_type(context_type);
    SharedPagePtr page =
        mail_dispatch::load_session_page(handle_of(session), context, folder, query, max_results, page_token);
    // A non-null pointer is JSON text ready to send, so the page is not serialised again. Null
    // falls through to building the JSON from the page itself.
    if (const std::string* text = page->json_text(mail_dispatch::page_json_text))
      return Response::bytes(*text, "application/json");
    return Response::json(page->page());
  });

  api.get("/mailbox/messages/{message_id}", [](const Request& req) {
    ResolvedSession session = require_auth(req);
    http::Params q = http::Params::query(req);
    const std::optional<std::string> folder = q.text("folder");
    q.finish();
    return Response::json(mail_dispatch::load_message(handle_of(session), req.path_param("message_id"), folder));
  });

  api.get("/auth/mail-autoconfig", [](const Request& req) {
    http::Params q = http::Params::query(req);
    const std::string email = q.required_text("email", 3, 254);
    q.finish();
    // The lookup waits on remote servers: keep it off the request's own thread.
    auto lookup = std::async(std::launch::async, [email] { return mail_provider::fetch_mail_autoconfig(email); });
    // get() rethrows whatever the lookup threw, so a failure leaves this handler as if it had been
    // thrown here.
    return Response::json(lookup.get());
  });
}

}  // namespace postwarden::routers::auth
