/*
 * Speaks the client side of IMAP over a byte stream that is normally TLS on a non-blocking TCP
 * socket. A command is encoded into pieces, sent through the transport, and answered from one
 * growing read buffer, from which lines and literals are cut until the reply with the command's
 * own tag arrives. Untagged replies met on the way are collected and shown to the observer, and
 * can later be parsed into nested values. A stream failure marks the connection broken, and
 * further sends and fills then refuse to run. The command hook and the hidden capability names are
 * process-wide and share one mutex.
 */
#include "imap_service/imap_wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace postwarden::imap {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Bounds on what a server may make us hold in memory.
constexpr std::size_t kMaxLine = 64u << 20;
// Applies to each literal separately, not to the sum of the literals in one reply.
constexpr std::size_t kMaxLiteral = 512u << 20;
// Lists deeper than any real reply (a body structure nests once per MIME
// level); each level costs a stack frame while parsing.
constexpr std::size_t kMaxListDepth = 256;

// Guards both the hook slot and the hidden capability names. Being a function-local static, it is
// constructed on first use, whatever order other static objects are set up in.
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
CommandHook& hook_slot() {
  static CommandHook hook;
  return hook;
}

// Names are stored in upper case, which is what read_capabilities() compares them with.
std::set<std::string>& hidden_capabilities() {
  static std::set<std::string> names;
  return names;
}

std::string logged_command(const std::string& name, const std::vector<Arg>& args);

// Copies the hook under the lock but calls it after the lock is released, so a hook that itself
// calls set_command_hook() does not deadlock.
void run_hook(const std::string& name, const std::vector<Arg>& args) {
  CommandHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  if (hook) hook(logged_command(name, args));
}

// Empties the calling thread's OpenSSL error queue, oldest entry first, and joins the entries with
// "; ". A second call straight afterwards returns an empty string, so callers keep the text before
// doing further cleanup.
std::string openssl_error_text() {
  std::string out;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// The buffer has the size of an IPv6 address, which also holds the smaller IPv4 result. Only the
// return value matters; the bytes are dropped.
bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// One client context per extra CA file: loading the system store costs a
// few milliseconds, so it is done once.
SSL_CTX* client_context(const std::string& ca_file) {
  static std::mutex m;
  // Lives as long as the process: never destroyed, so its contexts stay reachable.
  static auto& contexts = *new std::map<std::string, SSL_CTX*>;
  // Held while the context is built as well, so two threads asking for the same file cannot both
  // load it and overwrite each other's entry. A context that fails to load is not stored, so the
  // next call tries again.
  std::lock_guard lock(m);
  if (auto it = contexts.find(ca_file); it != contexts.end()) return it->second;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) throw ConnectError("TLS setup failed: " + openssl_error_text());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(ctx);
  if (!ca_file.empty() && SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1) {
    std::string why = openssl_error_text();
    SSL_CTX_free(ctx);
    throw ConnectError("could not load CA file " + ca_file + ": " + why);
  }
  // Partial writes let SSL_write report progress after part of the data, which send() handles by
  // advancing its view. The moving buffer mode allows a retry from another address as long as the
  // bytes are the same.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  contexts[ca_file] = ctx;
  return ctx;
}

// Turns a deadline into a poll() time-out. A passed deadline gives 0, a single check without
// waiting, because a negative value would make poll() wait forever; very long waits are capped at
// the largest int.
int remaining_ms(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return left > 2147483647 ? 2147483647 : static_cast<int>(left);
}

// Waits for the socket; false on time-out.
bool wait_fd(int fd, short events, SteadyClock::time_point deadline) {
  // The remaining time is computed anew on every pass, so signals that interrupt poll() cannot
  // stretch the wait. A positive result may also mean an error or hang-up on the socket, which the
  // caller's next socket or TLS call then reports.
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Empty text gives false and is therefore sent as "" in quotes.
bool needs_quoting_as_literal(const std::string& text) {
  for (unsigned char c : text)
    if (c == '\r' || c == '\n' || c >= 0x80) return true;
  return false;
}

// Escapes only the quote and the backslash: a"b becomes "a\"b". CR, LF and 8-bit bytes pass
// through unchanged, so callers must first rule them out with needs_quoting_as_literal().
std::string quote(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Builds the hook's text separately from the wire form. Arguments that travel as literals appear
// only as their byte count, such as {5}, and the name check ignores case, so "login" is masked
// too.
std::string logged_command(const std::string& name, const std::vector<Arg>& args) {
  std::string line = name;
  const bool mask = upper(name) == "LOGIN";
  for (const Arg& a : args) {
    line += ' ';
    if (mask) {
      line += "***";
    } else if (a.kind == Arg::Kind::Atom) {
      line += a.text;
    } else if (a.kind == Arg::Kind::Literal || needs_quoting_as_literal(a.text)) {
      line += "{" + std::to_string(a.text.size()) + "}";
    } else {
      line += quote(a.text);
    }
  }
  return line;
}

// Response parsing --------------------------------------------------------

struct ValueParser {
  // Both are references, so the parser must not outlive the response it reads.
  const std::string& line;
  const std::vector<std::string>& literals;
  std::size_t pos = 0;
  // Index of the next unused literal. Markers in the line and entries in literals have the same
  // order, so one counter is enough to pair them.
  std::size_t literal_index = 0;
  std::size_t depth = 0;

  void skip_blanks() {
    while (pos < line.size() && line[pos] == ' ') ++pos;
  }

  // Reads values until the end of the line or, inside a list, until its closing parenthesis. "1
  // FETCH (UID 7)" gives the atoms 1 and FETCH and a list of the atoms UID and 7. A stray ")" at
  // top level is skipped, and a list left open ends with the line.
  std::vector<Value> parse_sequence(bool in_list) {
    std::vector<Value> out;
    for (;;) {
      skip_blanks();
      if (pos >= line.size()) return out;
      char c = line[pos];
      if (c == ')') {
        ++pos;
        if (in_list) return out;
        continue;
      }
      if (c == '(') {
        // Checked before recursing, so 256 open levels are accepted and the 257th throws before it
        // costs another stack frame.
        if (++depth > kMaxListDepth) throw StreamError("IMAP reply nested too deeply");
        ++pos;
        Value v;
        v.kind = Value::Kind::List;
        v.items = parse_sequence(true);
        --depth;
        out.push_back(std::move(v));
        continue;
      }
      if (c == '"') {
        ++pos;
        Value v;
        v.kind = Value::Kind::String;
        while (pos < line.size() && line[pos] != '"') {
          // Drops the backslash and keeps the character after it, whatever that is, so an escaped
          // quote does not end the string.
          if (line[pos] == '\\' && pos + 1 < line.size()) ++pos;
          v.text += line[pos++];
        }
        // Steps over the closing quote. If it was missing, pos ends one past the line's size,
        // which the >= test at the top of the loop accepts as the end.
        ++pos;
        out.push_back(std::move(v));
        continue;
      }
      if (c == '{') {
        // A marker such as {12} or {12+} stands for the next literal. Text that only starts with a
        // brace, such as {abc}, falls through and is read as an atom.
        std::size_t close = line.find('}', pos);
        bool digits = close != std::string::npos && close > pos + 1;
        for (std::size_t i = pos + 1; digits && i < close; ++i)
          if (!(std::isdigit(static_cast<unsigned char>(line[i])) || (line[i] == '+' && i + 1 == close)))
            digits = false;
        if (digits) {
          pos = close + 1;
          Value v;
          v.kind = Value::Kind::String;
          if (literal_index < literals.size()) v.text = literals[literal_index++];
          out.push_back(std::move(v));
          continue;
        }
      }
      Value v;
      // Counts open square brackets and hides the list depth member of the same name. Blanks and
      // parentheses inside brackets do not end an atom, so BODY[HEADER.FIELDS (FROM TO)] stays one
      // value.
      int depth = 0;
      std::size_t start = pos;
      while (pos < line.size()) {
        char d = line[pos];
        if (d == '[') ++depth;
        if (d == ']' && depth > 0) --depth;
        if (depth == 0 && (d == ' ' || d == '(' || d == ')')) break;
        ++pos;
      }
      v.text = line.substr(start, pos - start);
      // Only the bare word becomes Nil. A quoted "NIL" was handled above and stays a string.
      v.kind = upper(v.text) == "NIL" ? Value::Kind::Nil : Value::Kind::Atom;
      out.push_back(std::move(v));
    }
  }
};

}  // namespace

// Works byte by byte and keeps the length, so a position found in the upper-case copy is valid in
// the original text; response_code_number() depends on that. The cast to unsigned char is needed
// because toupper() is undefined for negative values other than EOF.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Searches in upper case but reads the digits from the original text. "[UIDVALIDITY 42] ok" with
// the name "uidvalidity" gives 42; a missing code, or one with no digit after the blank, gives -1.
long long response_code_number(std::string_view text, std::string_view name) {
  std::string wanted = "[" + upper(name) + " ";
  std::string up = upper(text);
  std::size_t at = up.find(wanted);
  if (at == std::string::npos) return -1;
  std::size_t p = at + wanted.size();
  long long value = 0;
  bool any = false;
  while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p]))) {
    // Far past any 32-bit code value: unreadable, not an overflow.
    if (value > 0xFFFFFFFFLL) return -1;
    value = value * 10 + (text[p] - '0');
    any = true;
    ++p;
  }
  return any ? value : -1;
}

// The parser refers to this object only during the call; the returned values own their text.
std::vector<Value> Untagged::parse() const {
  ValueParser parser{line, literals};
  return parser.parse_sequence(false);
}

// Splits a command after each literal. With tag A3, name LOGIN and the strings bob and p, LF, q,
// the first piece is A3 LOGIN "bob" {3} plus CRLF with the three bytes as its literal, and the
// second is just the closing CRLF.
std::vector<EncodedPiece> encode_command(const std::string& tag, const std::string& name,
                                         const std::vector<Arg>& args, bool literal_plus) {
  std::vector<EncodedPiece> pieces(1);
  pieces.back().text = tag + " " + name;
  for (const Arg& a : args) {
    if (a.text.find('\0') != std::string::npos) throw std::invalid_argument("NUL byte in an IMAP argument");
    // Fetched anew for each argument, because emplace_back() below may move the pieces and leave
    // the old reference dangling.
    std::string& text = pieces.back().text;
    text += ' ';
    if (a.kind == Arg::Kind::Atom) {
      text += a.text;
    } else if (a.kind == Arg::Kind::String && !needs_quoting_as_literal(a.text)) {
      text += quote(a.text);
    } else {
      // The count is in bytes, as the protocol requires, not in characters.
      text += "{" + std::to_string(a.text.size()) + (literal_plus ? "+" : "") + "}\r\n";
      pieces.back().needs_continuation = !literal_plus;
      pieces.back().literal = a.text;
      pieces.emplace_back();
    }
  }
  pieces.back().text += "\r\n";
  return pieces;
}

void set_command_hook(CommandHook hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}

// Replaces the earlier set rather than adding to it. The names take effect whenever a connection
// next reads a capability list.
void set_hidden_capabilities(std::vector<std::string> names) {
  std::lock_guard lock(hook_mutex());
  hidden_capabilities().clear();
  for (const auto& n : names) hidden_capabilities().insert(upper(n));
}

// Trims surrounding white space, and a value made only of white space counts as unset. The
// environment is read on each call, so a changed path leads to a new context for later
// connections.
std::string mail_ca_file() {
  const char* value = std::getenv("OSTRAFEN_MAIL_CA_FILE");
  if (!value) return {};
  std::string text(value);
  auto b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

// Compares the exact text. "localhost", "::1" and other loopback addresses still have their
// certificates checked.
bool skips_certificate_check(const std::string& host) { return host == "127.0.0.1"; }

namespace {

// The service's stream: TLS over a non-blocking TCP socket, every wait
// bounded by a deadline.
class TlsTransport final : public Transport {
 public:
  TlsTransport(const std::string& host, int port, const Limits& limits);
  ~TlsTransport() override { close(); }

  void send(std::string_view data, Deadline deadline) override {
    while (!data.empty()) {
      // SSL_get_error() also looks at the thread's error queue, so an old entry left there could
      // turn a harmless "try again" into a lost connection.
      ERR_clear_error();
      // SSL_write takes an int length, so each call is capped at 1 MiB and the loop sends the
      // rest.
      int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      wait_io(n, deadline);
    }
  }

  std::size_t read_some(char* into, std::size_t size, Deadline deadline) override {
    for (;;) {
      ERR_clear_error();
      int n = SSL_read(ssl_, into, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
      if (n > 0) return static_cast<std::size_t>(n);
      wait_io(n, deadline);
    }
  }

  // Can be called repeatedly, since both handles are reset. That matters because the connection
  // closes the transport explicitly and the destructor then does so again.
  void close() noexcept override {
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Returns only when the socket is ready for another try; everything else throws. The direction
  // to wait for comes from OpenSSL, not from the caller, because a TLS write may first need to
  // read and the reverse.
  void wait_io(int ssl_result, Deadline deadline) {
    int err = SSL_get_error(ssl_, ssl_result);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!wait_fd(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
        throw StreamError("IMAP server timed out");
      return;
    }
    if (err == SSL_ERROR_ZERO_RETURN) throw StreamError("IMAP connection closed by the server");
    std::string detail = openssl_error_text();
    throw StreamError("IMAP connection lost" + (detail.empty() ? std::string() : ": " + detail));
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

// Works in three steps: resolve the host, connect to the first address that answers, then run the
// TLS handshake. Each failure after the socket is stored must release it by hand before throwing
// ConnectError.
TlsTransport::TlsTransport(const std::string& host, int port, const Limits& limits) {
  static std::once_flag sigpipe_once;
  // A peer that closes mid-write must fail the write, not end the process.
  std::call_once(sigpipe_once, [] { ::signal(SIGPIPE, SIG_IGN); });

  // One deadline covers all addresses together, so a host with many dead addresses does not
  // multiply the wait. Once it expires, the loop stops instead of trying the next address.
  const auto connect_deadline = SteadyClock::now() + limits.connect;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port_text = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found); rc != 0)
    throw ConnectError("cannot resolve " + host + ": " + gai_strerror(rc));
  std::string last_error = "no address";
  for (addrinfo* ai = found; ai && fd_ < 0; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // A non-blocking connect finishes in the background. The socket turns writable on success and
    // on failure alike, so SO_ERROR must be read to tell which it was.
    if (rc != 0 && errno == EINPROGRESS) {
      if (!wait_fd(fd, POLLOUT, connect_deadline)) {
        ::close(fd);
        last_error = "connect timed out";
        break;
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      // Puts the outcome where a direct connect failure leaves it, so the branch below can report
      // both the same way.
      errno = err;
    }
    if (rc != 0) {
      last_error = std::strerror(errno);
      ::close(fd);
      continue;
    }
    fd_ = fd;
  }
  ::freeaddrinfo(found);
  if (fd_ < 0) throw ConnectError("connect to " + host + ":" + port_text + " failed: " + last_error);
  // Sends small writes at once instead of holding them back to be merged, which would add delay to
  // short commands that each wait for a reply.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // A failed constructor runs no destructor: every throw below closes first.
  SSL_CTX* ctx = nullptr;
  try {
    ctx = client_context(mail_ca_file());
  } catch (const ConnectError&) {
    close();
    throw;
  }
  ERR_clear_error();
  ssl_ = SSL_new(ctx);
  if (!ssl_) {
    std::string why = openssl_error_text();
    close();
    throw ConnectError("TLS setup failed: " + why);
  }
  SSL_set_fd(ssl_, fd_);
  if (skips_certificate_check(host)) {
    SSL_set_verify(ssl_, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
    // An address is matched against the certificate's IP entries. A name is matched as a host name
    // and also sent in the handshake, so a server with several names can pick the right
    // certificate; that extension does not carry IP addresses.
    if (is_ip_literal(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, host.c_str());
      SSL_set1_host(ssl_, host.c_str());
    }
  }
  // The handshake has its own time limit, which starts after the TCP connection is up.
  const auto tls_deadline = SteadyClock::now() + limits.tls;
  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(ssl_);
    if (r == 1) break;
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!wait_fd(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, tls_deadline)) {
        close();
        throw ConnectError("TLS handshake timed out");
      }
      continue;
    }
    std::string why;
    // The verification result names the actual certificate problem, so it is preferred over the
    // general text from the error queue.
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) why = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    std::string detail = openssl_error_text();
    if (why.empty()) why = detail.empty() ? "TLS handshake failed" : "TLS handshake failed: " + detail;
    close();
    throw ConnectError(why);
  }
}

}  // namespace

Connection::Connection(const std::string& host, int port, const Limits& limits)
    : limits_(limits), transport_(std::make_unique<TlsTransport>(host, port, limits)) {
  read_greeting();
}

Connection::Connection(std::unique_ptr<Transport> transport, const Limits& limits)
    : limits_(limits), transport_(std::move(transport)) {
  read_greeting();
}

// The greeting belongs to setting up the connection. A failed constructor
// runs no destructor: the stream is closed here.
void Connection::read_greeting() {
  // The inner block turns a stream failure into ConnectError, so callers of the constructor see
  // one error type for a missing greeting. The outer block closes the stream on any exception.
  try {
    std::string greeting;
    try {
      greeting = read_line(limits_.reply);
    } catch (const StreamError& e) {
      throw ConnectError(std::string("no greeting: ") + e.what());
    }
    // PREAUTH means the session is already authenticated. Any other greeting, such as BYE, is
    // refused.
    if (greeting.rfind("* OK", 0) != 0 && greeting.rfind("* PREAUTH", 0) != 0)
      throw ConnectError("unexpected greeting");
    read_capabilities(greeting);
  } catch (...) {
    transport_->close();
    throw;
  }
}

Connection::~Connection() {
  if (transport_) transport_->close();
}

void Connection::fail_stream(const std::string& what) {
  broken_ = true;
  throw StreamError(what);
}

// The limit starts anew with each call and covers all of the data given to it. After a failure
// part of the command may have gone out, so the stream cannot be used again.
void Connection::send_all(std::string_view data, Millis limit) {
  if (broken_) throw StreamError("IMAP connection is broken");
  try {
    transport_->send(data, SteadyClock::now() + limit);
  } catch (const StreamError&) {
    broken_ = true;
    throw;
  }
}

void Connection::fill(SteadyClock::time_point deadline) {
  if (broken_) throw StreamError("IMAP connection is broken");
  // Drops the consumed front only once it makes up at least half of the buffer, so the bytes moved
  // never outnumber those removed. With 100 bytes buffered, nothing moves at pos_ 40, but at 50
  // the front is erased. This and the append below invalidate views into the buffer.
  if (pos_ > 0 && pos_ >= buffer_.size() / 2) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[65536];
  std::size_t n = 0;
  try {
    n = transport_->read_some(chunk, sizeof chunk, deadline);
  } catch (const StreamError&) {
    broken_ = true;
    throw;
  }
  buffer_.append(chunk, n);
}

std::string Connection::read_line(Millis limit) {
  LazyDeadline deadline(limit);
  return std::string(next_line(deadline));
}

std::string_view Connection::next_line(LazyDeadline& deadline) {
  // Counted from pos_, not from the start of the buffer, so it stays right when fill() erases the
  // consumed front. It also keeps a long line arriving in many chunks from being searched from its
  // beginning each time.
  std::size_t from = 0;  // bytes of the unread part already searched
  for (;;) {
    const char* begin = buffer_.data() + pos_;
    if (const void* found = std::memchr(begin + from, '\n', buffer_.size() - pos_ - from)) {
      const char* nl = static_cast<const char*>(found);
      // Accepts CRLF and a bare LF. The nl > begin test keeps an empty line from looking at the
      // byte before it.
      const char* end = nl > begin && nl[-1] == '\r' ? nl - 1 : nl;
      pos_ = static_cast<std::size_t>(nl - buffer_.data()) + 1;
      return std::string_view(begin, static_cast<std::size_t>(end - begin));
    }
    from = buffer_.size() - pos_;
    if (from > kMaxLine) fail_stream("IMAP reply line too long");
    fill(deadline.at());
  }
}

// Turns "1 FETCH (BODY[] {5}", five raw bytes and ")" into the single line "1 FETCH (BODY[] {5})"
// with the bytes in literals. It repeats while the newest part ends in another marker, and one
// deadline covers the whole run.
void Connection::read_literals(Untagged& out, Millis limit) {
  LazyDeadline deadline(limit);
  std::size_t segment = 0;  // where the part read last begins
  for (;;) {
    // A line ending in {n} announces n bytes of literal data.
    const std::string_view line(out.line.data() + segment, out.line.size() - segment);
    // The shortest marker, {0}, has three characters.
    if (line.size() < 3 || line.back() != '}') return;
    std::size_t open = line.rfind('{');
    if (open == std::string_view::npos) return;
    const std::string_view digits = line.substr(open + 1, line.size() - open - 2);
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      return;
    std::size_t size = 0;
    // The digit count is tested first, then from_chars reports a number too big for size_t, and
    // the size limit comes last. Failing here, before any literal byte is read, means nothing that
    // large is ever buffered.
    if (digits.size() > 10 || std::from_chars(digits.data(), digits.data() + digits.size(), size).ec != std::errc() ||
        size > kMaxLiteral)
      fail_stream("IMAP literal too large");
    while (buffer_.size() - pos_ < size) fill(deadline.at());
    out.literals.emplace_back(buffer_, pos_, size);
    pos_ += size;
    // Only the part added next is examined on the following pass. If that part is empty, the
    // joined line still ends in the old {5}, which would otherwise be taken for a new literal.
    segment = out.line.size();
    out.line += next_line(deadline);
  }
}

// Sends the pieces, pausing wherever the server must agree to a literal, then reads up to the
// tagged reply. A reply_limit of zero or less selects the connection's own limit.
Response Connection::command(const std::string& name, const std::vector<Arg>& args, Millis reply_limit) {
  if (broken_) throw StreamError("IMAP connection is broken");
  const Millis limit = reply_limit.count() > 0 ? reply_limit : limits_.reply;
  const std::string tag = "A" + std::to_string(next_tag_++);
  bool literal_plus = literal_plus_;
  if (!literal_plus && literal_minus_) {
    // LITERAL- allows literals without waiting only up to 4096 bytes. The choice is made for the
    // whole command, so one larger argument makes every literal in it wait.
    literal_plus = std::all_of(args.begin(), args.end(), [](const Arg& a) { return a.text.size() <= 4096; });
  }
  std::vector<EncodedPiece> pieces = encode_command(tag, name, args, literal_plus);
  // Runs after encoding, so a command refused for a NUL byte is never reported, and before
  // sending, so one that then fails on the wire is.
  run_hook(name, args);

  Response response;
  auto read_tagged_or_untagged = [&](bool want_continuation) -> bool {
    // Returns true when the continuation came; false when the reply is complete.
    for (;;) {
      // A view into the read buffer: used up before the next read.
      LazyDeadline deadline(limit);
      const std::string_view line = next_line(deadline);
      if (line.size() >= 2 && line[0] == '*' && line[1] == ' ') {
        Untagged& u = response.untagged.emplace_back();
        // Room for the line's end after a literal (a FETCH's ")").
        u.line.reserve(line.size() + 14);
        u.line.assign(line.substr(2));
        read_literals(u, limit);
        // Called once the literals are complete. The reference points into response.untagged,
        // which may move when the next reply is added, so an observer must copy what it wants to
        // keep.
        if (observer_) observer_(u);
        continue;
      }
      if (!line.empty() && line[0] == '+') {
        if (want_continuation) return true;
        fail_stream("unexpected continuation request from the IMAP server");
      }
      // The blank after the tag is part of the match: while waiting for A1, a line starting with
      // "A12 " is not mistaken for the reply.
      if (line.size() > tag.size() && line.compare(0, tag.size(), tag) == 0 && line[tag.size()] == ' ') {
        const std::string_view rest = line.substr(tag.size() + 1);
        // "A7 OK [READ-WRITE] done" gives the status OK and the text "[READ-WRITE] done". Without
        // a second blank, the whole rest is the status and the text is empty.
        const std::size_t sp = rest.find(' ');
        response.status = upper(rest.substr(0, sp));
        response.text = sp == std::string_view::npos ? std::string() : std::string(rest.substr(sp + 1));
        if (response.status != "OK" && response.status != "NO" && response.status != "BAD")
          fail_stream("malformed IMAP reply status");
        return false;
      }
      std::size_t sp = line.find(' ');
      fail_stream("IMAP reply with a foreign tag " + std::string(line.substr(0, std::min<std::size_t>(sp, 16))) +
                  " while waiting for " + tag);
    }
  };

  // Gathers bytes until the server must be waited for. Without waiting, the whole command leaves
  // in one send; otherwise a literal goes out together with the text that follows it.
  std::string pending;
  for (const EncodedPiece& piece : pieces) {
    pending += piece.text;
    if (piece.needs_continuation) {
      send_all(pending, limit);
      pending.clear();
      // A tagged reply came instead of "+", so the command is over. The literal and later pieces
      // must not be sent, since the server would read them as new commands; the connection stays
      // usable.
      if (!read_tagged_or_untagged(true)) return response;  // refused the literal
    }
    pending += piece.literal;
  }
  send_all(pending, limit);
  read_tagged_or_untagged(false);
  return response;
}

Response Connection::ok(const std::string& name, const std::vector<Arg>& args) {
  Response r = command(name, args);
  if (!r.ok()) throw CommandError(r.status, r.text);
  return r;
}

// Replaces the known set with the list in a response code: "[CAPABILITY IMAP4rev1 LITERAL+] ready"
// gives IMAP4REV1 and LITERAL+. Text without such a code leaves the earlier set as it was, and a
// missing "]" takes the rest of the text.
void Connection::read_capabilities(const std::string& text) {
  std::string up = upper(text);
  std::size_t at = up.find("[CAPABILITY ");
  if (at == std::string::npos) return;
  std::size_t end = up.find(']', at);
  std::string list = up.substr(at + 12, end == std::string::npos ? std::string::npos : end - at - 12);
  capabilities_.clear();
  std::size_t p = 0;
  while (p < list.size()) {
    std::size_t q = list.find(' ', p);
    if (q == std::string::npos) q = list.size();
    if (q > p) capabilities_.insert(list.substr(p, q - p));
    p = q + 1;
  }
  {
    std::lock_guard lock(hook_mutex());
    for (const auto& name : hidden_capabilities()) capabilities_.erase(name);
  }
  // Computed after the hidden names are removed, so hiding LITERAL+ also changes how commands are
  // sent.
  literal_plus_ = capabilities_.count("LITERAL+") > 0;
  literal_minus_ = capabilities_.count("LITERAL-") > 0;
}

void Connection::login(const std::string& user, const std::string& password) {
  Response r = command("LOGIN", {Arg::string(user), Arg::string(password)});
  if (!r.ok()) throw CommandError(r.status, r.text);
  // Servers may announce different capabilities after login, so the set is refreshed. A list sent
  // with the OK saves the extra round trip of a CAPABILITY command.
  if (upper(r.text).find("[CAPABILITY ") != std::string::npos) {
    read_capabilities(r.text);
    return;
  }
  Response caps = ok("CAPABILITY");
  for (const Untagged& u : caps.untagged) {
    // The untagged line holds the same list without brackets; adding them lets read_capabilities()
    // handle both forms. Other untagged replies that arrive in between are skipped.
    if (upper(u.line.substr(0, 11)) == "CAPABILITY ") read_capabilities("[" + u.line + "]");
  }
}

// Uses the short noop limit so that closing down does not wait long for a silent server, and drops
// any error because nothing may leave a noexcept function. The transport itself stays open until
// the destructor.
void Connection::logout() noexcept {
  if (broken_) return;
  try {
    command("LOGOUT", {}, limits_.noop);
  } catch (...) {
  }
  // Set after a successful logout too, so later commands throw instead of writing to a session
  // that has ended.
  broken_ = true;
}

// Ignores the case of the name, since the stored names are in upper case.
bool Connection::has_capability(std::string_view name) const { return capabilities_.count(upper(name)) > 0; }

}  // namespace postwarden::imap
