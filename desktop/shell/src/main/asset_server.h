// Serves the embedded web files to the web view under ostrafen://localhost.
#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>

#include "embedded_files.h"

namespace ostrafen {

inline constexpr const char* kAppScheme = "ostrafen";
inline constexpr const char* kAppOrigin = "ostrafen://localhost";

struct Asset {
  std::string key;  // the table key that answered
  std::string body;
  std::string content_type;
};

// Percent-decodes as UTF-8; invalid sequences become U+FFFD.
std::string percent_decode_utf8(std::string_view s);

// The request path (without query) to the file served for it: exact name,
// then ".html", then "/index.html", then the shared page; nullopt = not found.
std::optional<Asset> resolve_asset(const EmbeddedFiles& files, std::string_view request_path);

std::string content_type_for(std::string_view key);

// Registers the scheme on the context as secure and CORS-enabled and
// answers its requests from `files` (which must outlive the context).
void register_asset_scheme(WebKitWebContext* context, const EmbeddedFiles* files);

}  // namespace ostrafen
