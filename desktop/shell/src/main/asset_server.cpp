/*
 * Answers the web view's requests for the application's scheme out of the compiled-in file table.
 * register_asset_scheme gives WebKit a callback and the table pointer. For a request, the callback
 * cuts the URI down to its path, resolve_asset decodes that and tries a short list of table keys,
 * and content_type_for picks the MIME type from the key that answered. The body goes back as a
 * GLib memory stream, or the request ends in a not-found error.
 */
#include "asset_server.h"

#include <glib.h>

#include <cstring>

namespace ostrafen {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string percent_decode_utf8(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A percent sign without two hex digits after it is kept as it stands, so "100%" and "%zz"
    // pass through, while "%2F" gives 2 * 16 + 15 = 47, a slash.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(s[i]);
  }
  // The length is passed explicitly, so a NUL byte from "%00" is replaced like other invalid input
  // and cannot cut the copy below short.
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

std::string content_type_for(std::string_view key) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html"},          {".htm", "text/html"},
      {".js", "text/javascript"},      {".mjs", "text/javascript"},
      {".css", "text/css"},            {".json", "application/json"},
      {".svg", "image/svg+xml"},       {".png", "image/png"},
      {".jpg", "image/jpeg"},          {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},           {".webp", "image/webp"},
      {".avif", "image/avif"},         {".ico", "image/x-icon"},
      {".woff", "font/woff"},          {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},            {".txt", "text/plain"},
      {".wasm", "application/wasm"},   {".map", "application/json"},
      {".mp3", "audio/mpeg"},          {".wav", "audio/wav"},
      {".webmanifest", "application/manifest+json"},
  };
  // Table suffixes are lower case, so the key is folded first: "/Logo.PNG" gives image/png. Only
  // the end counts, so "/app.js.map" is application/json.
  std::string lower(key);
  for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
  for (const auto& [ext, type] : kTypes)
    if (ends_with(lower, ext)) return type;
  return "application/octet-stream";
}

std::optional<Asset> resolve_asset(const EmbeddedFiles& files, std::string_view request_path) {
  std::string_view p = request_path;
  // One trailing slash is dropped, so "/docs/" and "/docs" try the same keys; "/" becomes empty
  // and ends up as "index.html".
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = percent_decode_utf8(p);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  // For "/docs" the order is "/docs", "/docs.html", "/docs/index.html", "/index.html". The last
  // one lets addresses without a file of their own load the shared page.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                    "/index.html"};
  for (const auto& key : candidates) {
    // An entry that fails to decode looks the same as an absent one, so the search moves on to the
    // next key.
    if (auto body = files.get(key)) return Asset{key, std::move(*body), content_type_for(key)};
  }
  return std::nullopt;
}

namespace {

// The path of an ostrafen:// address, without query or fragment, still encoded.
std::string request_path_of(const char* uri) {
  std::string_view u = uri ? uri : "";
  auto scheme_end = u.find("://");
  if (scheme_end == std::string_view::npos) return "/";
  std::string_view rest = u.substr(scheme_end + 3);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return "/";
  rest = rest.substr(slash);
  // The cut comes before percent-decoding, so an encoded "%3F" or "%23" stays part of the file
  // name.
  auto cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  return std::string(rest);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto* files = static_cast<const EmbeddedFiles*>(user_data);
  std::string path = request_path_of(webkit_uri_scheme_request_get_uri(request));
  auto asset = resolve_asset(*files, path);
  if (!asset) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The GBytes takes over this string and deletes it with its last reference, so the body is not
  // copied again and stays valid while WebKit is still reading.
  auto* heap = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, const EmbeddedFiles* files) {
  // The const_cast only fits the gpointer parameter; the callback casts back to const. With no
  // destroy notify, ownership of the table stays with the caller.
  webkit_web_context_register_uri_scheme(context, kAppScheme, on_scheme_request,
                                         const_cast<EmbeddedFiles*>(files), nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(sm, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kAppScheme);
}

}  // namespace ostrafen
