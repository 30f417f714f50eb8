// The web interface's files compiled into the executable, each one Brotli
// stream under its absolute path ("/index.html").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ostrafen {

struct EmbeddedEntry {
  const char* key;
  const unsigned char* data;
  std::size_t size;
};

struct EmbeddedTable {
  const EmbeddedEntry* entries;
  std::size_t count;
};

// Defined by the generated table of each executable.
const EmbeddedTable& embedded_web_table();

// Decodes one complete Brotli stream; nullopt when it fails or ends early.
std::optional<std::string> decode_brotli_stream(const unsigned char* data, std::size_t size);

class EmbeddedFiles {
 public:
  explicit EmbeddedFiles(const EmbeddedTable& table);

  // The decoded bytes of the file stored under `key`, or nullopt ("missing").
  std::optional<std::string> get(std::string_view key) const;
  std::size_t size() const { return index_.size(); }

 private:
  std::unordered_map<std::string_view, const EmbeddedEntry*> index_;
};

}  // namespace ostrafen
