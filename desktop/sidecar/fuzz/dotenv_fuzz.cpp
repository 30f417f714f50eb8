// The .env reader on arbitrary file text: never fails, and every pair it
// gives has a name that could be an environment variable.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/dotenv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pairs = postwarden::config::dotenv::parse(text);
  for (const auto& [name, value] : pairs) {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\n') != std::string::npos)
      std::abort();
    (void)value;
  }
  return 0;
}
