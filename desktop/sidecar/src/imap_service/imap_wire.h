// A small IMAP4rev1 client over OpenSSL: TLS with certificate checks, tagged
// commands whose replies are read up to their own tag, literals both ways,
// and one encoder for every string argument so outside text never shapes a
// command.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace postwarden::imap {

using Millis = std::chrono::milliseconds;

// Time limits of one connection; a silent server must never hold a thread.
struct Limits {
  Millis connect{15000};
  Millis tls{15000};
  Millis reply{60000};
  Millis noop{10000};
};

// The connection could not be made: refused, unreachable, name lookup,
// TLS handshake, untrusted certificate, time-out before the greeting.
class ConnectError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server answered NO or BAD; text() is its response text.
class CommandError : public std::runtime_error {
 public:
  CommandError(std::string status, std::string text)
      : std::runtime_error(status + " " + text), status_(std::move(status)), text_(std::move(text)) {}
  const std::string& status() const { return status_; }
  const std::string& text() const { return text_; }

 private:
  std::string status_;
  std::string text_;
};

// The stream was lost, timed out or carried something out of protocol (a
// foreign tag). The connection is unusable afterwards.
class StreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One argument of a command.
struct Arg {
  enum class Kind { Atom, String, Literal };
  Kind kind = Kind::Atom;
  std::string text;
  static Arg atom(std::string t) { return {Kind::Atom, std::move(t)}; }
  // Quoted, or a literal when it holds CR, LF or 8-bit bytes. NUL is refused.
  static Arg string(std::string t) { return {Kind::String, std::move(t)}; }
  // Always a literal (message bodies of APPEND).
  static Arg literal(std::string t) { return {Kind::Literal, std::move(t)}; }
};

// A parsed piece of a response: atom, string (quoted or literal), NIL or a
// parenthesised list.
struct Value {
  enum class Kind { Atom, String, Nil, List };
  Kind kind = Kind::Atom;
  std::string text;
  std::vector<Value> items;
  bool is_list() const { return kind == Kind::List; }
};

// One untagged response ("* ..."): its line with each literal replaced by
// "{n}" and the literal bytes kept in order.
struct Untagged {
  std::string line;
  std::vector<std::string> literals;
  // The response as values, literals resolved (parsed on demand). Throws
  // StreamError on lists nested deeper than any real reply.
  std::vector<Value> parse() const;
};

struct Response {
  std::string status;  // OK, NO or BAD
  std::string text;    // text after the status, response code included
  std::vector<Untagged> untagged;
  bool ok() const { return status == "OK"; }
};

// Encodes one string argument; throws std::invalid_argument on NUL.
// `literal_plus`: the {n+} form; otherwise the caller waits for "+".
struct EncodedPiece {
  std::string text;           // what goes on the wire up to the literal bytes
  bool needs_continuation = false;
  std::string literal;        // bytes that follow (after "+" when needed)
};
std::vector<EncodedPiece> encode_command(const std::string& tag, const std::string& name,
                                         const std::vector<Arg>& args, bool literal_plus);

// Test hook: every command as sent, tag left out, LOGIN arguments masked.
using CommandHook = std::function<void(const std::string& command)>;
void set_command_hook(CommandHook hook);

// Test hook: capabilities that connections made from now on act as if the
// server had not announced them.
void set_hidden_capabilities(std::vector<std::string> names);

// Extra CA file for mail servers (setting OSTRAFEN_MAIL_CA_FILE, empty when unset).
std::string mail_ca_file();

// True when no certificate is checked for this host (the local bridge).
bool skips_certificate_check(const std::string& host);

// The byte stream below a connection: TLS over TCP in the service; tests
// may hand a connection any other stream.
class Transport {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  virtual ~Transport() = default;
  // Sends every byte before the deadline. Throws StreamError.
  virtual void send(std::string_view data, Deadline deadline) = 0;
  // Reads 1..size bytes into `into` before the deadline. Throws StreamError
  // on time-out, end of stream or a lost connection.
  virtual std::size_t read_some(char* into, std::size_t size, Deadline deadline) = 0;
  virtual void close() noexcept = 0;
};

class Connection {
 public:
  // Connects with TLS and reads the greeting. Throws ConnectError.
  Connection(const std::string& host, int port, const Limits& limits);
  // Reads the greeting from an open stream. Throws ConnectError.
  Connection(std::unique_ptr<Transport> transport, const Limits& limits);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one command and reads its reply up to its own tag. NO/BAD are
  // returned, not thrown. Throws StreamError (connection then broken).
  Response command(const std::string& name, const std::vector<Arg>& args = {}, Millis reply_limit = Millis{0});
  // command() that throws CommandError unless OK.
  Response ok(const std::string& name, const std::vector<Arg>& args = {});

  // LOGIN, then the capabilities (from the OK, else CAPABILITY).
  void login(const std::string& user, const std::string& password);
  void logout() noexcept;

  bool has_capability(std::string_view name) const;
  // Sees every untagged response, in the order of arrival (mailbox size
  // and removals are announced there, also amid other commands' replies).
  using Observer = std::function<void(const Untagged&)>;
  void set_observer(Observer observer) { observer_ = std::move(observer); }
  bool broken() const { return broken_; }
  const Limits& limits() const { return limits_; }
  void set_reply_limit(Millis limit) { limits_.reply = limit; }

 private:
  void send_all(std::string_view data, Millis limit);
  // A wait's end, read from the clock only when a read has to wait: most
  // lines of a reply are in the buffer already.
  class LazyDeadline {
   public:
    explicit LazyDeadline(Millis limit) : limit_(limit) {}
    std::chrono::steady_clock::time_point at() {
      if (!set_) at_ = std::chrono::steady_clock::now() + limit_;
      set_ = true;
      return at_;
    }

   private:
    Millis limit_;
    bool set_ = false;
    std::chrono::steady_clock::time_point at_;
  };
  std::string read_line(Millis limit);  // one line without CRLF; literals stay raw
  // read_line as a view into the buffer, valid until the next read.
  std::string_view next_line(LazyDeadline& deadline);
  // Reads the literals `out.line` announces and the line parts after them.
  void read_literals(Untagged& out, Millis limit);
  void read_greeting();
  void fill(std::chrono::steady_clock::time_point deadline);
  void read_capabilities(const std::string& text);
  [[noreturn]] void fail_stream(const std::string& what);

  Limits limits_;
  std::unique_ptr<Transport> transport_;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::uint64_t next_tag_ = 1;
  std::set<std::string> capabilities_;
  bool literal_plus_ = false;   // looked up once, not per command
  bool literal_minus_ = false;
  Observer observer_;
  bool broken_ = false;
};

// Helpers for reading replies.
std::string upper(std::string_view text);
// The number after "[NAME " in a response text ("UIDVALIDITY"), or -1.
long long response_code_number(std::string_view text, std::string_view name);

}  // namespace postwarden::imap
