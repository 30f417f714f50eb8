/*
 * Looks up the IMAP and SMTP servers for an email address by its domain. fetch_mail_autoconfig
 * checks the address, makes one blocking request and hands the answer to
 * read_mail_autoconfig_document, which parses the XML, picks one server of each kind and adjusts
 * ports to the connection type. Each step that cannot go on returns a failure result with its
 * message, so later steps can rely on the earlier ones. No state is kept between calls.
 */
#include "mail_provider/autoconfig.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "config/config.h"
#include "http_client/http_client.h"
#include "logging/logging.h"

namespace postwarden::mail_provider {

namespace {

void log_info(const std::string& message) { log::info("mail_provider.autoconfig", message); }

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// local@domain: no blanks or at signs in either half, and a dot in the domain
// with at least one character on each side of it.
std::optional<std::string> domain_of(const std::string& raw) {
  const std::string address = trim(raw);
  // Splits at the first at sign; a second one would land in the domain and is refused below. An at
  // sign in first place means an empty local part.
  const auto at = address.find('@');
  if (at == std::string::npos || at == 0) return std::nullopt;
  const std::string domain = address.substr(at + 1);
  for (char c : address)
    if (is_space(c)) return std::nullopt;
  if (domain.find('@') != std::string::npos) return std::nullopt;
  // Starting at 1 skips a leading dot, so "a@.com" is refused, and the test below refuses "a@b."
  // because nothing follows the dot.
  const auto dot = domain.find('.', 1);
  if (dot == std::string::npos || dot + 1 >= domain.size()) return std::nullopt;
  return lower(domain);
}

// Drops a namespace prefix, so "x:port" is matched as "port". The result is a view into `name`.
std::string_view local_name(const char* name) {
  std::string_view n(name);
  const auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Gathers matching elements at any depth in document order, which matters because the choice of a
// server takes the first that fits. The nodes are handles into the document and must not outlive
// it.
void collect(pugi::xml_node node, std::string_view name, std::vector<pugi::xml_node>& out) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    if (local_name(child.name()) == name) out.push_back(child);
    collect(child, name, out);
  }
}

// A missing or unreadable port is empty, which lets the caller apply a default. `socket_type` is
// in upper case and empty when the element is absent.
struct Server {
  std::string hostname;
  std::optional<std::int64_t> port;
  std::string socket_type;
};

// Looks at direct children only and passes over empty ones, so the first element of that name with
// text wins.
std::string child_text(pugi::xml_node server, std::string_view name) {
  for (pugi::xml_node child = server.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element || local_name(child.name()) != name) continue;
    std::string value = trim(child.child_value());
    if (!value.empty()) return value;
  }
  return {};
}

std::optional<std::int64_t> parse_port(const std::string& text) {
  // Ten digits fit easily in 64 bits, so the sum cannot overflow before the upper limit is tested
  // after the loop.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 0xFFFFFFFFLL) return std::nullopt;
  return value;
}

Server read_server(pugi::xml_node node) {
  return Server{child_text(node, "hostname"), parse_port(child_text(node, "port")),
                upper(child_text(node, "socketType"))};
}

// `type` must be given in lower case, as only the attribute is lowered. An element without the
// attribute reads as an empty type and is left out.
std::vector<Server> servers(const pugi::xml_document& doc, std::string_view element,
                            std::string_view type) {
  std::vector<pugi::xml_node> nodes;
  collect(doc, element, nodes);
  std::vector<Server> out;
  for (auto node : nodes)
    if (lower(node.attribute("type").value()) == type) out.push_back(read_server(node));
  return out;
}

MailAutoconfigResult failure(std::string message) {
  MailAutoconfigResult r;
  r.ok = false;
  r.message = std::move(message);
  return r;
}

}  // namespace

void to_json(nlohmann::json& j, const MailAutoconfigResult& r) {
  if (!r.ok) {
    j = nlohmann::json{{"ok", false}, {"message", r.message}};
    return;
  }
  j = nlohmann::json{{"ok", true},
                     {"imap_host", r.imap_host},
                     {"imap_port", r.imap_port},
                     {"smtp_host", r.smtp_host},
                     {"smtp_port", r.smtp_port},
                     {"smtp_starttls", r.smtp_starttls},
                     {"source", r.source},
                     {"domain", r.domain}};
}

// Only the service root comes from the configuration; the timeout and size limit keep the defaults
// of AutoconfigOptions.
AutoconfigOptions default_autoconfig_options() {
  AutoconfigOptions options;
  options.base_url = config::current().ispdb_base_url;
  return options;
}

MailAutoconfigResult fetch_mail_autoconfig(const std::string& address) {
  return fetch_mail_autoconfig(address, default_autoconfig_options());
}

MailAutoconfigResult fetch_mail_autoconfig(const std::string& address,
                                           const AutoconfigOptions& options) {
  const auto domain_opt = domain_of(address);
  if (!domain_opt) return failure("Enter a valid email address");
  const std::string& domain = *domain_opt;

  http::Request request;
  // Trailing slashes are removed because the path appended below starts with one.
  std::string base = options.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The domain is user input: always exactly one encoded path segment.
  request.url = base + "/v1.1/" + http::escape_path_segment(domain);
  request.headers = {{"User-Agent", AUTOCONFIG_USER_AGENT}};
  request.timeout_s = options.timeout_s;
  request.follow_redirects = true;
  request.max_redirects = 10;
  request.max_body_bytes = options.max_response_bytes;
  request.tls = http::TlsCheck::Always;

  const http::Result result = http::perform(request);
  // Transport failures are handled before the status is read, as there may be no usable response
  // behind them.
  if (result.failure == http::Failure::TooLarge) return failure("Settings response too large");
  if (result.failure == http::Failure::Network) {
    log_info("mail autoconfig request failed domain=" + domain + " err=" + result.error);
    return failure("Could not reach mail settings lookup service");
  }
  const long status = result.response.status;
  // Tested before the general case, so a domain the database does not know gets its own message
  // and is not logged as an error.
  if (status == 404) return failure("No automatic settings found for " + domain);
  if (status >= 300) {
    log_info("mail autoconfig HTTP error domain=" + domain + " code=" + std::to_string(status));
    return failure("Settings lookup failed (" + std::to_string(status) + ")");
  }
  return read_mail_autoconfig_document(domain, result.response.body);
}

MailAutoconfigResult read_mail_autoconfig_document(const std::string& domain, std::string_view body) {
  // Default parse options: no DTD processing, no external entities.
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size());
  if (!parsed) {
    log_info("mail autoconfig parse error domain=" + domain + " err=" + parsed.description() +
             " at offset " + std::to_string(parsed.offset));
    return failure("Could not parse provider settings");
  }

  // The pointers chosen below refer to elements of this vector, so it has to stay in place and
  // unchanged until the result is filled.
  const std::vector<Server> incoming = servers(doc, "incomingServer", "imap");
  const Server* imap = nullptr;
  // One full round per connection type: an SSL server is taken even when a STARTTLS one stands
  // before it in the document. Only when neither exists does the first server with a host name do.
  for (const char* wanted : {"SSL", "STARTTLS"}) {
    for (const auto& s : incoming)
      if (!s.hostname.empty() && s.socket_type == wanted) {
        imap = &s;
        break;
      }
    if (imap) break;
  }
  if (!imap)
    for (const auto& s : incoming)
      if (!s.hostname.empty()) {
        imap = &s;
        break;
      }
  if (!imap) return failure("No IMAP settings in database for " + domain);

  const std::vector<Server> outgoing = servers(doc, "outgoingServer", "smtp");
  const Server* smtp = nullptr;
  // Unlike for IMAP, SSL and STARTTLS rank equally here and document order decides.
  for (const auto& s : outgoing)
    if (!s.hostname.empty() && (s.socket_type == "STARTTLS" || s.socket_type == "SSL")) {
      smtp = &s;
      break;
    }
  if (!smtp)
    for (const auto& s : outgoing)
      if (!s.hostname.empty()) {
        smtp = &s;
        break;
      }

  // The result has no field for IMAP STARTTLS, so this combination cannot be passed on to the
  // caller. A STARTTLS server without a port does not match and gets 993 below.
  if (imap->socket_type == "STARTTLS" && imap->port == 143)
    return failure(
        "This provider uses STARTTLS on port 143; add support or enter IMAP SSL settings manually");

  MailAutoconfigResult r;
  r.ok = true;
  r.source = "mozilla-ispdb";
  r.domain = domain;
  r.imap_host = imap->hostname;
  std::int64_t imap_port = imap->port.value_or(993);
  // Port 143 with SSL, or with no type given, becomes 993. Another type, such as "PLAIN", keeps
  // 143.
  if (imap_port == 143 && (imap->socket_type == "SSL" || imap->socket_type.empty())) imap_port = 993;
  r.imap_port = imap_port;

  // Without any SMTP server the IMAP host is assumed to send mail too, on the submission port 587
  // with STARTTLS.
  if (!smtp) {
    r.smtp_host = imap->hostname;
    r.smtp_port = 587;
    r.smtp_starttls = true;
  } else {
    r.smtp_host = smtp->hostname;
    std::int64_t port = smtp->port.value_or(587);
    if (smtp->socket_type == "SSL") {
      r.smtp_starttls = false;
      // SSL keeps only 465 or 994. A server without a port starts from the default 587 and ends up
      // at 465 here.
      if (port != 465 && port != 994) port = 465;
    } else {
      // Applies to all types other than SSL, an empty one included; the port stays as listed, or
      // 587 when none was.
      r.smtp_starttls = true;
    }
    r.smtp_port = port;
  }
  return r;
}

}  // namespace postwarden::mail_provider
