/*
 * Works out who receives a message and hands it to an SMTP server through libcurl.
 * envelope_recipients parses the to, cc and bcc texts with GMime into bare addresses; smtp_send
 * takes such a list, wraps each address in angle brackets and uploads the message through a read
 * callback. Both report failure by throwing SmtpError. Several curl options hold pointers to
 * locals of smtp_send, which therefore have to live until the transfer ends.
 */
#include "imap_service/smtp_sender.h"

#include <curl/curl.h>
#include <gmime/gmime.h>
#include <openssl/ssl.h>

#include <cstring>
#include <memory>

#include "imap_service/imap_wire.h"
#include "mail_records.h"

namespace postwarden {

namespace {

bool has_line_break_or_nul(const std::string& text) {
  // The explicit length of 3 keeps the NUL in the search set; without it the string would end
  // before that character.
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// Groups are flattened by recursion, so their members appear in place. Order and duplicates are
// kept, and a null list adds nothing.
void collect(InternetAddressList* list, std::vector<std::string>& out) {
  if (!list) return;
  const int count = internet_address_list_length(list);
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
      if (addr && *addr) out.emplace_back(addr);
    } else if (INTERNET_ADDRESS_IS_GROUP(address)) {
      collect(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out);
    }
  }
}

// The read position in a message that the caller still owns.
struct Upload {
  const std::string* data;
  std::size_t offset = 0;
};

size_t read_upload(char* buffer, size_t size, size_t items, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const std::size_t room = size * items;
  const std::size_t left = upload->data->size() - upload->offset;
  // Returning 0 tells curl that the data is finished. With 100000 bytes and room for 65536, the
  // calls return 65536, then 34464, then 0.
  const std::size_t n = left < room ? left : room;
  std::memcpy(buffer, upload->data->data() + upload->offset, n);
  upload->offset += n;
  return n;
}

// Adds the extra CA file to the system trust instead of replacing it.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
  const auto* ca_file = static_cast<const std::string*>(user);
  // An empty path changes nothing. A file that cannot be loaded fails the connection instead of
  // going on with the system trust alone.
  if (!ca_file->empty() &&
      SSL_CTX_load_verify_locations(static_cast<SSL_CTX*>(ssl_ctx), ca_file->c_str(), nullptr) != 1)
    return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

std::vector<std::string> envelope_recipients(const std::string& to, const std::string& cc, const std::string& bcc) {
  for (const std::string* text : {&to, &cc, &bcc})
    if (has_line_break_or_nul(*text)) throw SmtpError("recipient text holds a line break");
  ensure_gmime_initialized();
  std::vector<std::string> out;
  for (const std::string* text : {&to, &cc, &bcc}) {
    if (text->empty()) continue;
    // Text that cannot be parsed gives a null list and so adds no recipients.
    InternetAddressList* list = internet_address_list_parse(nullptr, text->c_str());
    collect(list, out);
    if (list) g_object_unref(list);
  }
  // These strings come out of the parser and are not plain slices of the input, so they are
  // checked again.
  for (const std::string& r : out)
    if (has_line_break_or_nul(r)) throw SmtpError("recipient address holds a line break");
  return out;
}

void smtp_send(const SmtpTarget& target, const std::string& from, const std::vector<std::string>& recipients,
               const std::string& mime) {
  if (has_line_break_or_nul(from)) throw SmtpError("sender address holds a line break");
  // The static initialiser runs once per process, even when several threads send at the same time.
  static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)initialised;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw SmtpError("could not start the SMTP client (0)");

  // The host is set as a host, never pasted into a URL text.
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  // "smtps" starts TLS at once, while "smtp" connects in clear and upgrades. The 0 in the message
  // stands where a reply code would, as no server has answered yet.
  if (curl_url_set(url.get(), CURLUPART_SCHEME, target.starttls ? "smtp" : "smtps", 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_HOST, target.host.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PORT, std::to_string(target.port).c_str(), 0) != CURLUE_OK)
    throw SmtpError("invalid SMTP server address (0)");

  std::unique_ptr<curl_slist, SlistDeleter> rcpt;
  for (const std::string& r : recipients) {
    const std::string bracketed = "<" + r + ">";
    curl_slist* next = curl_slist_append(rcpt.get(), bracketed.c_str());
    // Appending returns the head of the same list, so the old pointer is let go first; reset alone
    // would free nodes that are still in use.
    rcpt.release();
    rcpt.reset(next);
  }
  const std::string mail_from = "<" + from + ">";
  Upload upload{&mime};
  const std::string ca_file = imap::mail_ca_file();
  char error[CURL_ERROR_SIZE] = {0};

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_CURLU, url.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // STARTTLS is required, never tried: no password goes out in clear.
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  // Sets the lowest version accepted, not the only one.
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (imap::skips_certificate_check(target.host)) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 makes curl require that the certificate matches the host name.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file.empty()) {
      curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca);
      curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &ca_file);
    }
  }
  curl_easy_setopt(c, CURLOPT_USERNAME, target.user.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, target.password.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, mail_from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  // Without this option curl gives up at the first refused recipient.
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT_ALLLOWFAILS, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &read_upload);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(mime.size()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, target.connect_timeout_ms);
  // Together with the time below this ends a stalled transfer. No total time limit is set, so a
  // large message on a slow line can still finish.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, target.low_speed_time_s);
  // Keeps curl from using signals for timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    // The buffer starts zeroed, so an empty first character means curl left no details and the
    // general text for the code is used. The number stays 0 when no reply arrived.
    std::string text = error[0] ? error : curl_easy_strerror(rc);
    throw SmtpError(text + " (" + std::to_string(code) + ")");
  }
}

}  // namespace postwarden
