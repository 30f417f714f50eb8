// The IMAP reply reader on arbitrary server bytes: the input is everything
// the server sends (greeting, then the replies; the first command's tag is
// "A1"), then the stream ends. It arrives in memory, in pieces of changing
// size, so lines and literals also straddle reads. Every outcome is a reply
// or one of the client's own errors, and the client closes its stream.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "imap_service/imap_wire.h"

namespace imap = postwarden::imap;

namespace {

class ServerBytes final : public imap::Transport {
 public:
  ServerBytes(std::string_view bytes, bool& closed) : rest_(bytes), closed_(closed) {}

  void send(std::string_view data, Deadline) override {
    if (closed_ || data.empty()) std::abort();
  }

  std::size_t read_some(char* into, std::size_t size, Deadline) override {
    if (closed_) std::abort();
    if (rest_.empty()) throw imap::StreamError("IMAP connection closed by the server");
    // Piece sizes that split lines, literal headers and CRLFs early in the
    // input, then take the rest in large reads.
    static constexpr std::size_t kPieces[] = {512, 1, 64, 7, 256, 2, 16384, 3, 65536};
    std::size_t n = std::min({size, rest_.size(), kPieces[reads_++ % std::size(kPieces)]});
    std::memcpy(into, rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

  void close() noexcept override { closed_ = true; }

 private:
  std::string_view rest_;
  bool& closed_;
  std::size_t reads_ = 0;
};

void parse_all(const imap::Response& response) {
  if (response.status != "OK" && response.status != "NO" && response.status != "BAD") std::abort();
  for (const auto& u : response.untagged) {
    try {
      (void)u.parse();
    } catch (const imap::StreamError&) {  // nested too deeply
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bool closed = false;
  {
    std::unique_ptr<imap::Connection> conn;
    try {
      conn = std::make_unique<imap::Connection>(
          std::make_unique<ServerBytes>(std::string_view(reinterpret_cast<const char*>(data), size), closed),
          imap::Limits{});
    } catch (const imap::ConnectError&) {
      if (!closed) std::abort();  // a refused greeting closes the stream
      return 0;
    }
    try {
      try {
        conn->login("someone@example.org", "secret");
      } catch (const imap::CommandError&) {
      }
      parse_all(conn->command("UID", {imap::Arg::atom("FETCH"), imap::Arg::atom("1:*"),
                                      imap::Arg::atom("(UID FLAGS BODY.PEEK[])")}));
      parse_all(conn->command("SELECT", {imap::Arg::string("INBOX")}));
      // A literal that waits for the go-ahead unless the server offers LITERAL+.
      parse_all(conn->command("APPEND", {imap::Arg::string("INBOX"), imap::Arg::atom("(\\Seen)"),
                                         imap::Arg::literal("Subject: x\r\n\r\nbody\r\n")}));
      conn->logout();
    } catch (const imap::StreamError&) {
      if (!conn->broken()) std::abort();
    } catch (const imap::CommandError&) {
    }
  }
  if (!closed) std::abort();
  return 0;
}
