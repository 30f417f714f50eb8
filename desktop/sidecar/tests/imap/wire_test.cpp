// The IMAP wire layer: how arguments are encoded, and a real conversation
// with Dovecot (literals both ways, masking in the command hook, failures).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/mail_servers.h"
#include "imap_service/imap_wire.h"
#include "support/loopback_port.h"

namespace postwarden::imap {
namespace {

using testing::DovecotServer;

std::string joined(const std::vector<EncodedPiece>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p.text + (p.needs_continuation ? "<+>" : "") + p.literal;
  return out;
}

TEST(ImapWireEncoding, EveryStringArgumentGoesThroughOneEncoder) {
  struct Case {
    std::string text;
    bool literal_plus;
    std::string wire;
  } cases[] = {
      {"plain", false, "A1 X \"plain\"\r\n"},
      {"Sent Messages", false, "A1 X \"Sent Messages\"\r\n"},
      {"a\"b\\c", false, "A1 X \"a\\\"b\\\\c\"\r\n"},
      // A line break must never end the command early: it travels as a literal.
      {"x\r\nA2 DELETE INBOX", false, "A1 X {18}\r\n<+>x\r\nA2 DELETE INBOX\r\n"},
      {"x\r\nA2 DELETE INBOX", true, "A1 X {18+}\r\nx\r\nA2 DELETE INBOX\r\n"},
      {"\xc3\xb6", false, "A1 X {2}\r\n<+>\xc3\xb6\r\n"},
      {"", false, "A1 X \"\"\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joined(encode_command("A1", "X", {Arg::string(c.text)}, c.literal_plus)), c.wire) << c.text;
  }
  EXPECT_EQ(joined(encode_command("A7", "UID FETCH", {Arg::atom("1:5"), Arg::atom("(UID)")}, false)),
            "A7 UID FETCH 1:5 (UID)\r\n");
  EXPECT_THROW(encode_command("A1", "X", {Arg::string(std::string("a\0b", 3))}, true), std::invalid_argument);
}

TEST(ImapWireParsing, ResponsesBecomeValuesWithLiteralsInPlace) {
  Untagged u;
  u.line = "12 FETCH (UID 40 FLAGS (\\Seen $Label) BODY[HEADER.FIELDS (SUBJECT FROM)] {5} X \"q\\\"d\" NIL)";
  u.literals = {"hello"};
  auto values = u.parse();
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].text, "12");
  EXPECT_EQ(values[1].text, "FETCH");
  const auto& items = values[2].items;
  ASSERT_EQ(items.size(), 9u);
  EXPECT_EQ(items[3].items.size(), 2u);
  EXPECT_EQ(items[4].text, "BODY[HEADER.FIELDS (SUBJECT FROM)]");
  EXPECT_EQ(items[5].text, "hello");
  EXPECT_EQ(items[7].text, "q\"d");
  EXPECT_EQ(items[8].kind, Value::Kind::Nil);
  EXPECT_EQ(response_code_number("[UIDVALIDITY 1700000001] UIDs valid", "UIDVALIDITY"), 1700000001);
  EXPECT_EQ(response_code_number("no code", "UIDVALIDITY"), -1);

  // Nesting costs a stack frame per level: past 256 levels the reply is refused.
  auto nested = [](int depth) {
    Untagged deep;
    deep.line = "1 FETCH " + std::string(depth, '(') + std::string(depth, ')');
    return deep;
  };
  EXPECT_EQ(nested(256).parse().size(), 3u);
  EXPECT_THROW(nested(257).parse(), StreamError);
  EXPECT_THROW(nested(100000).parse(), StreamError);
}

TEST(ImapWireConnect, UnreadableCaFileLeavesNoSocketOpen) {
  const auto listener = postwarden::testing::bind_loopback(8);
  auto open_fds = [] {
    auto it = std::filesystem::directory_iterator("/proc/self/fd");
    return std::distance(std::filesystem::begin(it), std::filesystem::end(it));
  };
  ::setenv("OSTRAFEN_MAIL_CA_FILE", "/nonexistent/ca.pem", 1);
  const auto before = open_fds();
  EXPECT_THROW(Connection("127.0.0.1", listener.port, Limits{}), ConnectError);
  EXPECT_EQ(open_fds(), before);
  ::unsetenv("OSTRAFEN_MAIL_CA_FILE");
  ::close(listener.fd);
}

class ImapWireServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new DovecotServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void TearDown() override { set_command_hook(nullptr); }
  static DovecotServer* server;
};
DovecotServer* ImapWireServer::server = nullptr;

TEST_F(ImapWireServer, LoginWithAwkwardPasswordAndLiteralRoundTrip) {
  const std::string password = "p\"w \\ \xc3\xb6";
  const std::string user = server->add_user("wire", password);
  std::vector<std::string> sent;
  set_command_hook([&](const std::string& line) { sent.push_back(line); });

  Connection conn("127.0.0.1", server->imaps_port(), Limits{});
  conn.login(user, password);
  EXPECT_TRUE(conn.has_capability("IMAP4rev1"));
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], "LOGIN *** ***");

  // A message body with line breaks goes out as a literal and comes back as one.
  const std::string eml = "Subject: round trip\r\nFrom: a@example.test\r\n\r\nline one\r\nline two\r\n";
  EXPECT_TRUE(conn.command("APPEND", {Arg::string("INBOX"), Arg::atom("(\\Seen)"), Arg::literal(eml)}).ok());
  EXPECT_TRUE(conn.command("EXAMINE", {Arg::string("INBOX")}).ok());
  Response r = conn.ok("UID FETCH", {Arg::atom("1:*"), Arg::atom("(UID BODY.PEEK[])")});
  ASSERT_EQ(r.untagged.size(), 1u);
  auto values = r.untagged[0].parse();
  ASSERT_EQ(values.size(), 3u);
  ASSERT_TRUE(values[2].is_list());
  EXPECT_EQ(values[2].items.back().text, eml);

  Response bad = conn.command("SELECT", {Arg::string("No Such Box")});
  EXPECT_EQ(bad.status, "NO");
  EXPECT_FALSE(bad.text.empty());
  EXPECT_THROW(conn.ok("SELECT", {Arg::string("No Such Box")}), CommandError);
  conn.logout();
  for (const auto& line : sent) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

TEST_F(ImapWireServer, ConnectFailuresAreConnectErrors) {
  Limits limits;
  // Nothing listens; TLS spoken to the plain port; a name whose certificate
  // is not trusted without the extra CA file.
  EXPECT_THROW(Connection("127.0.0.1", testing::free_loopback_port(), limits), ConnectError);
  limits.tls = Millis{2000};
  EXPECT_THROW(Connection("127.0.0.1", server->plain_port(), limits), ConnectError);
  EXPECT_THROW(Connection("localhost", server->imaps_port(), limits), ConnectError);
}

// A TLS peer on 127.0.0.1 that greets and then follows a script: it gets
// the text received so far and a writer, and says what to do next.
class ScriptedServer {
 public:
  using Step = std::function<bool(const std::string& received, const std::function<void(const std::string&)>& send)>;

  explicit ScriptedServer(std::string greeting, Step step) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, greeting, step] {
      const auto& cert = testing::test_certificate();
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(ctx, cert.cert.c_str());
      SSL_CTX_use_PrivateKey_file(ctx, cert.key.c_str(), SSL_FILETYPE_PEM);
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        auto send = [ssl](const std::string& text) { SSL_write(ssl, text.data(), static_cast<int>(text.size())); };
        send(greeting);
        char buf[4096];
        // Until the client closes: every chunk goes to the script.
        for (bool more = true; more;) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          received_.append(buf, static_cast<std::size_t>(n));
          more = step(received_, send);
        }
        while (SSL_read(ssl, buf, sizeof buf) > 0) {
        }
      }
      SSL_free(ssl);
      ::close(fd);
      SSL_CTX_free(ctx);
    });
  }
  ~ScriptedServer() {
    thread_.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }
  const std::string& received() const { return received_; }  // after the client is gone

 private:
  int listen_fd_;
  int port_;
  std::string received_;
  std::thread thread_;
};

TEST(ImapWireProtocol, ForeignTagsSilenceAndLiteralHandshakes) {
  Limits limits;
  limits.reply = Millis{300};
  {
    // A reply carrying another tag breaks the connection: later replies could
    // no longer be matched to their commands.
    ScriptedServer server("* OK ready\r\n", [](const std::string& got, const auto& send) {
      if (got.find("\r\n") == std::string::npos) return true;
      send("* 1 EXISTS\r\nA9 OK not yours\r\n");
      return false;
    });
    auto conn = std::make_unique<Connection>("127.0.0.1", server.port(), limits);
    EXPECT_THROW(conn->command("NOOP"), StreamError);
    EXPECT_TRUE(conn->broken());
    EXPECT_THROW(conn->command("NOOP"), StreamError);
    conn.reset();
  }
  {
    // A server that never answers: the reply limit ends the wait.
    ScriptedServer server("* OK ready\r\n", [](const std::string&, const auto&) { return false; });
    auto conn = std::make_unique<Connection>("127.0.0.1", server.port(), limits);
    EXPECT_THROW(conn->command("NOOP"), StreamError);
    EXPECT_TRUE(conn->broken());
    conn.reset();
  }
  {
    // A literal the size of a disk is refused before anything is read into memory.
    ScriptedServer server("* OK ready\r\n", [](const std::string& got, const auto& send) {
      if (got.find("\r\n") == std::string::npos) return true;
      send("* 1 FETCH (BODY[] {600000000}\r\nabc");
      return false;
    });
    auto conn = std::make_unique<Connection>("127.0.0.1", server.port(), limits);
    EXPECT_THROW(conn->command("UID FETCH", {Arg::atom("1"), Arg::atom("(BODY.PEEK[])")}), StreamError);
    EXPECT_TRUE(conn->broken());
    conn.reset();
  }
  {
    // Without LITERAL+ the literal waits for the go-ahead; a refused literal
    // ends the command without sending its bytes and leaves the stream usable.
    std::string seen;
    ScriptedServer server("* OK [CAPABILITY IMAP4rev1] ready\r\n", [&](const std::string& got, const auto& send) {
      if (got == "A1 LOGIN {5}\r\n") {
        send("+ go ahead\r\n");
      } else if (got == "A1 LOGIN {5}\r\nu\r\nx1 \"pw\"\r\n") {
        send("A1 OK [CAPABILITY IMAP4rev1] welcome\r\n");
      } else if (got.size() > 40 && got.find("A2 SELECT {2}\r\n") != std::string::npos &&
                 got.find("A2 SELECT {2}\r\n") + 15 == got.size()) {
        send("A2 NO no literals today\r\n");
      } else if (got.find("A3 NOOP\r\n") != std::string::npos) {
        send("A3 OK fine\r\n");
        return false;
      }
      return true;
    });
    auto conn = std::make_unique<Connection>("127.0.0.1", server.port(), limits);
    conn->login("u\r\nx1", "pw");
    Response refused = conn->command("SELECT", {Arg::string("\xc3\xb6")});
    EXPECT_EQ(refused.status, "NO");
    EXPECT_EQ(refused.text, "no literals today");
    EXPECT_TRUE(conn->command("NOOP").ok());
    conn.reset();
    EXPECT_EQ(server.received().find("\xc3\xb6"), std::string::npos);
  }
}

}  // namespace
}  // namespace postwarden::imap
