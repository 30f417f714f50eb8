/*
 * Runs the updater against a loopback HTTP server with keys made on the spot. SetUp lays out an
 * installed folder at 0.1.3, packs 0.2.0 as an archive and serves a feed and a download from a
 * second thread. A test fills in `manifest` and `served`, which the handlers read at each request,
 * then calls check() and hands the update it finds to download_and_install(). The outcome is
 * judged by the error text and by the VERSION file in the installed folder.
 */
#include <chrono>
#include <glib.h>
#include <httplib.h>
#include <sodium.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app_context.h"
#include "plugins/updater.h"
#include "test_support.h"

namespace ostrafen::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string b64(const std::string& s) {
  gchar* e = g_base64_encode(reinterpret_cast<const guchar*>(s.data()), s.size());
  std::string out(e);
  g_free(e);
  return out;
}

// A key pair made by the test, written the way the feed publishes it.
struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  std::string id = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  Signer() {
    // sodium_init() gives 0 the first time and 1 when it was already done, as for a second test in
    // the same process; both count as success.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }
  std::string pubkey() const {
    // The raw key is 2 bytes "Ed", 8 of id and 32 of key, 42 in all. It is encoded as the second
    // line of the text, and then the whole text is encoded once more.
    std::string raw = "Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    return b64("untrusted comment: minisign public key\n" + b64(raw) + "\n");
  }
  // Makes a minisign signature of the prehashed kind: the file is hashed and the 64-byte hash is
  // signed, which the mark "ED" tells, as against "Ed" in the public key. The secret key stays the
  // same whatever `key_id` says, so a foreign id spoils nothing but the id.
  std::string sign(const std::string& data, const std::string& key_id, const std::string& trusted,
                   bool tamper_trusted = false) const {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk);
    std::string s(reinterpret_cast<char*>(sig), sizeof sig);
    // The second signature covers the 64 raw bytes of the first one followed by the comment,
    // without its "trusted comment: " label.
    std::string global_msg = s + trusted;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()),
                         global_msg.size(), sk);
    // The extra "x" is added after both signatures were made, so the file signature still holds
    // and just the second one fails.
    std::string text = "untrusted comment: signature\n" + b64("ED" + key_id + s) + "\ntrusted comment: " +
                       (tamper_trusted ? trusted + "x" : trusted) + "\n" +
                       b64(std::string(reinterpret_cast<char*>(global), sizeof global)) + "\n";
    return b64(text);
  }
};

class Updater : public PrivateHome {
 protected:
  void SetUp() override {
    PrivateHome::SetUp();
    app_dir = root + "/install/Ostrafen";
    fs::create_directories(app_dir);
    std::ofstream(app_dir + "/VERSION") << "0.1.3";
    // The new version as a .tar.gz of the folder's contents.
    fs::create_directories(root + "/new");
    // The temporary stream closes at the end of the statement, so the file is complete before tar
    // reads it.
    std::ofstream(root + "/new/VERSION") << "0.2.0";
    std::string cmd = "tar -czf '" + root + "/update.tar.gz' -C '" + root + "/new' .";
    ASSERT_EQ(system(cmd.c_str()), 0);
    archive = read_file(root + "/update.tar.gz");
    server.Get("/feed/linux-x86_64.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifest.dump(), "application/json");
    });
    server.Get("/update.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(served, "application/gzip");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // stop() before the listener runs is lost and join() would wait forever.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    config.endpoints = {"http://127.0.0.1:" + std::to_string(port) + "/feed/{{target}}-{{arch}}.json"};
    config.pubkey = signer.pubkey();
    config.current_version = "0.1.3";
    config.install_dir = app_dir;
  }
  // The listener thread uses members of this object, so it has to end before they are destroyed;
  // destroying a thread that is still joinable would end the program.
  void TearDown() override {
    server.stop();
    thread.join();
    PrivateHome::TearDown();
  }
  json entry(const std::string& signature) {
    return {{"version", "0.2.0"},
            {"notes", "Fixes"},
            {"pub_date", "2026-12-01T00:00:00Z"},
            {"platforms",
             {{"linux-x86_64",
               {{"signature", signature}, {"url", "http://127.0.0.1:" + std::to_string(port) + "/update.tar.gz"}}}}}};
  }

  Signer signer;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  json manifest;
  // `archive` is the file as packed, which the tests sign; `served` is what the server hands out,
  // so the two can differ.
  std::string archive, served, app_dir;
  updater::UpdaterConfig config;
};

// The good signature has to be the last case: it raises VERSION to 0.2.0, while the cases before
// it expect to find 0.1.3 untouched.
TEST_F(Updater, InstallsOnlyWhatBothSignaturesVouchFor) {
  const std::string trusted = "timestamp:1765000000\tfile:update.tar.gz";
  std::string flipped = archive;
  flipped[flipped.size() / 2] ^= 1;
  struct Case {
    const char* name;
    std::string signature;
    std::string served;
    bool installs;
    const char* error_part;
  };
  const Case cases[] = {
      {"one flipped byte", signer.sign(archive, signer.id, trusted), flipped, false, "does not match"},
      {"wrong key id", signer.sign(archive, std::string(8, '\x09'), trusted), archive, false, "key ids differ"},
      {"bad trusted comment", signer.sign(archive, signer.id, trusted, true), archive, false, "trusted comment"},
      {"good signature", signer.sign(archive, signer.id, trusted), archive, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manifest = entry(c.signature);
    served = c.served;
    std::optional<updater::Update> update;
    std::string error;
    // check() succeeds for the bad signatures too. It reads the feed; the signature is held
    // against the file in download_and_install().
    ASSERT_TRUE(updater::check(config, update, &error)) << error;
    ASSERT_TRUE(update);
    EXPECT_EQ(update->version, "0.2.0");
    bool installed = updater::download_and_install(config, *update, &error);
    EXPECT_EQ(installed, c.installs) << error;
    if (c.error_part) {
      EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
      // The page words every signature failure by this one word.
      EXPECT_NE(error.find("Signature"), std::string::npos) << error;
    }
    EXPECT_EQ(read_file(app_dir + "/VERSION"), c.installs ? "0.2.0" : "0.1.3");
  }
  // Nothing but the installed folder is left beside it.
  int entries = 0;
  // After three refused updates and one installed, a leftover working folder would show up here as
  // a second entry.
  for (const auto& e : fs::directory_iterator(root + "/install")) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "Ostrafen");
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(Updater, ManifestRules) {
  std::string error;
  json unsigned_entry = entry("");
  EXPECT_FALSE(updater::parse_manifest(unsigned_entry, &error));
  EXPECT_EQ(error, "Signature missing: the update is not signed");
  unsigned_entry["platforms"]["linux-x86_64"].erase("signature");
  EXPECT_FALSE(updater::parse_manifest(unsigned_entry, &error));
  json other = entry("sig");
  // The right side copies the Linux entry before the assignment replaces the object, which leaves
  // a feed with no entry for this system.
  other["platforms"] = {{"darwin-aarch64", other["platforms"]["linux-x86_64"]}};
  EXPECT_FALSE(updater::parse_manifest(other, &error));
  json flat = {{"version", "1.0.0"}, {"url", "https://u/x"}, {"signature", "c2ln"}};
  EXPECT_TRUE(updater::parse_manifest(flat, &error));

  // Not newer: no update.
  manifest = entry(signer.sign(archive, signer.id, "t"));
  manifest["version"] = "0.1.3";
  std::optional<updater::Update> update;
  // True without an update means that the feed was read and offers nothing newer, as opposed to a
  // failure.
  ASSERT_TRUE(updater::check(config, update, &error)) << error;
  EXPECT_FALSE(update);

  EXPECT_EQ(updater::expand_endpoint("https://h/{{target}}-{{arch}}.json", "0.1.3"), "https://h/linux-x86_64.json");
  // The parts compare as numbers: 10 is above 9, although the text "0.10.0" sorts below "0.9.0". A
  // pre-release ranks below its release.
  const std::tuple<const char*, const char*, int> versions[] = {
      {"0.1.3", "0.1.3", 0}, {"0.2.0", "0.1.9", 1}, {"0.10.0", "0.9.0", 1}, {"1.0.0-beta", "1.0.0", -1}};
  for (const auto& [a, b, r] : versions) EXPECT_EQ(updater::compare_versions(a, b), r) << a << " " << b;

  // Plain HTTP to another host is never fetched.
  config.endpoints = {"http://192.0.2.1/feed.json"};
  // The loopback feed from SetUp is plain http as well and passes, so it is the host that decides.
  EXPECT_FALSE(updater::check(config, update, &error));
  EXPECT_NE(error.find("https"), std::string::npos) << error;
}

// The page describes an updater failure by words in its text: "updater" with
// "configured", "Signature" or "timeout" (case-sensitive). Each failure
// carries its word and keeps its own reason.
TEST_F(Updater, FailuresCarryThePagesWords) {
  // A listener that never answers: the request runs into its time limit.
  int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nobody accepts, yet the kernel completes the connection from the backlog, so the client
  // connects and then waits for an answer.
  ASSERT_EQ(listen(silent, 4), 0);
  getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string silent_feed = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/feed.json";

  const json endpoints = inner(nullptr).plugins["updater"]["endpoints"];
  ASSERT_EQ(endpoints.size(), 1u);
  const std::string builtin = endpoints[0].get<std::string>();
  EXPECT_EQ(updater::expand_endpoint(builtin, "0.1.3"),
            "https://updates.ostrafen.invalid/downloads/updates/linux-x86_64.json");

  const std::string trusted = "timestamp:1765000000\tfile:update.tar.gz";
  std::string flipped = archive;
  flipped[flipped.size() / 2] ^= 1;
  enum Word { NoFeed, Signature, Timeout };
  struct Case {
    const char* name;
    // An empty list differs from none: it stands for an updater without a feed, while nullopt
    // keeps the endpoints from SetUp.
    std::optional<std::vector<std::string>> endpoints;  // none: the test server's feed
    json manifest;
    std::string served;
    Word word;
    const char* reason;  // the rest of the text that stays
  };
  const Case cases[] = {
      {"no feed", std::vector<std::string>{}, {}, archive, NoFeed, nullptr},
      {"built-in placeholder feed", std::vector<std::string>{builtin}, {}, archive, NoFeed, nullptr},
      {"unsigned update", std::nullopt, entry(""), archive, Signature, "the update is not signed"},
      {"file does not match", std::nullopt, entry(signer.sign(archive, signer.id, trusted)), flipped,
       Signature, "does not match the downloaded file"},
      {"signed with another key", std::nullopt,
       entry(signer.sign(archive, std::string(8, '\x09'), trusted)), archive, Signature, "key ids differ"},
      {"feed never answers", std::vector<std::string>{silent_feed}, {}, archive, Timeout,
       "Timeout was reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updater::UpdaterConfig cfg = config;
    if (c.endpoints) cfg.endpoints = *c.endpoints;
    // The short limit is for the silent feed alone; elsewhere a slow machine could turn the
    // expected failure into a timeout.
    if (c.word == Timeout) cfg.timeout_ms = 300;
    manifest = c.manifest;
    served = c.served;
    std::optional<updater::Update> update;
    std::string error;
    bool ok = updater::check(cfg, update, &error);
    // If check() finds no update, ok stays true and the assertion below fails: each case must end
    // in an error, whichever step raises it.
    if (ok && update) ok = updater::download_and_install(cfg, *update, &error);
    ASSERT_FALSE(ok);
    auto has = [&](const char* w) { return error.find(w) != std::string::npos; };
    // Each word must be present exactly when its case calls for it. "Timeout was reached" does not
    // contain "timeout" in lower case, so that error needs the page's word in addition to its
    // reason.
    EXPECT_EQ(has("updater") && has("configured"), c.word == NoFeed) << error;
    EXPECT_EQ(has("Signature"), c.word == Signature) << error;
    EXPECT_EQ(has("timeout"), c.word == Timeout) << error;
    if (c.reason) { EXPECT_TRUE(has(c.reason)) << error; }
    EXPECT_EQ(read_file(app_dir + "/VERSION"), "0.1.3");
  }
  close(silent);
}

}  // namespace
}  // namespace ostrafen::testing
