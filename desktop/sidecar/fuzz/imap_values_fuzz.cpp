// The IMAP value parser on arbitrary untagged lines and literals, and the
// command encoder on arbitrary argument text: a string argument must come
// out as one quoted string or one literal, never as extra command text.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "imap_service/imap_wire.h"

namespace imap = postwarden::imap;

namespace {

std::size_t depth_of(const std::vector<imap::Value>& values, std::size_t depth = 0) {
  std::size_t deepest = depth;
  for (const auto& v : values)
    if (v.is_list()) deepest = std::max(deepest, depth_of(v.items, depth + 1));
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Line first; each later NUL-separated piece is one literal.
  imap::Untagged untagged;
  std::size_t nul = text.find('\0');
  untagged.line = std::string(text.substr(0, nul));
  while (nul != std::string_view::npos) {
    std::size_t next = text.find('\0', nul + 1);
    untagged.literals.emplace_back(text.substr(nul + 1, next == std::string_view::npos ? next : next - nul - 1));
    nul = next;
  }
  try {
    // Deeper lists are refused: parsing them once overflowed the stack.
    if (depth_of(untagged.parse()) > 256) std::abort();
  } catch (const imap::StreamError&) {
    // Lines nested too deeply are refused like any other broken reply.
  }
  (void)imap::upper(text);
  (void)imap::response_code_number(text, "UIDVALIDITY");
  (void)imap::response_code_number(text, "UIDNEXT");

  // The encoder: the argument never reaches the wire outside its quotes or literal.
  const std::string arg(text.substr(0, text.find('\0')));
  auto pieces = imap::encode_command("A1", "SEARCH", {imap::Arg::atom("SUBJECT"), imap::Arg::string(arg)}, false);
  if (pieces.size() == 1) {
    const std::string& wire = pieces[0].text;
    if (wire.find('\r') != wire.size() - 2 || wire.find('\n') != wire.size() - 1) std::abort();
  } else if (pieces.size() == 2) {
    if (pieces[0].literal != arg || !pieces[0].needs_continuation) std::abort();
  } else {
    std::abort();
  }
  try {
    (void)imap::encode_command("A2", "APPEND", {imap::Arg::literal(std::string(text))}, true);
  } catch (const std::invalid_argument&) {
    if (text.find('\0') == std::string_view::npos) std::abort();
  }
  return 0;
}
