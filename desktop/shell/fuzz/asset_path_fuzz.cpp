// Request paths of the app's own scheme: whatever the path, the answer is a
// file of the embedded table or nothing.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "asset_server.h"
#include "embedded_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ostrafen::EmbeddedFiles files(ostrafen::embedded_web_table());
  static const std::set<std::string> keys = [] {
    std::set<std::string> out;
    const auto& table = ostrafen::embedded_web_table();
    for (std::size_t i = 0; i < table.count; ++i) out.insert(table.entries[i].key);
    return out;
  }();

  std::string_view path(reinterpret_cast<const char*>(data), size);
  auto asset = ostrafen::resolve_asset(files, path);
  if (asset) {
    if (!keys.count(asset->key)) std::abort();
    if (asset->content_type.empty()) std::abort();
  }
  const std::string decoded = ostrafen::percent_decode_utf8(path);
  if (path.find('%') == std::string_view::npos && decoded.size() < path.size()) std::abort();
  (void)ostrafen::content_type_for(path);
  (void)ostrafen::decode_brotli_stream(data, size);
  return 0;
}
