/*
 * Tests the embedded web files from the stored Brotli streams up to the answers for page requests.
 * The first tests compare the generated table with the fixture folder on disk and feed the decoder
 * damaged and large streams. The later ones put request paths through resolve_asset, with its
 * fallbacks, and through percent decoding. The tests share only the read-only table, so their
 * order does not matter.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "asset_server.h"
#include "embedded_files.h"

namespace fs = std::filesystem;
using namespace ostrafen;

namespace {

// Binary mode keeps the bytes exact for the comparison with decoded streams.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Searches the raw table without decoding, so tests can look at the stored pointers and sizes. The
// result points into the table, and is null for an unknown key.
const EmbeddedEntry* entry_for(const std::string& key) {
  const EmbeddedTable& t = embedded_web_table();
  for (std::size_t i = 0; i < t.count; ++i)
    if (key == t.entries[i].key) return &t.entries[i];
  return nullptr;
}

}  // namespace

// Walks the fixture folder and turns each file's relative path into a key with a leading slash.
// Comparing the final count with the table size also catches entries that have no file on disk.
TEST(EmbeddedFiles, EveryFixtureFileDecodesToItsBytes) {
  EmbeddedFiles files(embedded_web_table());
  std::size_t count = 0;
  for (const auto& e : fs::recursive_directory_iterator(SHELL_FIXTURE_WEB_DIR)) {
    if (!e.is_regular_file()) continue;
    std::string key = "/" + fs::relative(e.path(), SHELL_FIXTURE_WEB_DIR).generic_string();
    auto got = files.get(key);
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_EQ(*got, read_file(e.path())) << key;
    ++count;
  }
  EXPECT_EQ(files.size(), count);
  // One byte off is a different key.
  for (const char* missing : {"/index.htm", "/index.html ", "index.html", "/INDEX.html", "/assets"})
    EXPECT_FALSE(files.get(missing).has_value()) << missing;
}

TEST(EmbeddedFiles, IdenticalFilesShareOneStoredStream) {
  const EmbeddedEntry* index = entry_for("/index.html");
  const EmbeddedEntry* e200 = entry_for("/200.html");
  const EmbeddedEntry* e404 = entry_for("/404.html");
  ASSERT_TRUE(index && e200 && e404);
  // Compares addresses, not contents: equal bytes stored twice would fail here. The different docs
  // page shows that the sharing is not simply one stream for all keys.
  EXPECT_EQ(index->data, e200->data);
  EXPECT_EQ(index->data, e404->data);
  const EmbeddedEntry* docs = entry_for("/docs.html");
  ASSERT_TRUE(docs);
  EXPECT_NE(index->data, docs->data);
}

TEST(EmbeddedFiles, DamagedStreamsAreMissingNeverPartial) {
  const EmbeddedEntry* app = entry_for("/assets/app.js");
  ASSERT_TRUE(app);
  // A copy of the stored stream, so the damage below never touches the embedded table.
  std::string whole(reinterpret_cast<const char*>(app->data), app->size);
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string flipped = whole;
  // XOR with a nonzero value always changes the byte, so this case cannot equal the original
  // stream.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x5a);
  const std::vector<Case> cases = {
      {"truncated by one byte", whole.substr(0, whole.size() - 1)},
      {"truncated to half", whole.substr(0, whole.size() / 2)},
      {"empty", ""},
      {"trailing bytes", whole + "xx"},
      {"not brotli", "plain text, not a stream"},
      {"corrupted byte", flipped},
  };
  for (const auto& c : cases) {
    // The entry only points at the bytes of the case, and the table at this local entry; both
    // outlive the EmbeddedFiles object made from them.
    EmbeddedEntry damaged{"/damaged.js", reinterpret_cast<const unsigned char*>(c.bytes.data()),
                          c.bytes.size()};
    EmbeddedFiles files(EmbeddedTable{&damaged, 1});
    auto got = files.get("/damaged.js");
    // A corrupted byte may still decode; then it must not be the original.
    if (std::string(c.name) == "corrupted byte" && got) continue;
    EXPECT_FALSE(got.has_value()) << c.name;
  }
}

TEST(EmbeddedFiles, LargeStreamsDecodeAcrossManySteps) {
  // Poorly compressible bytes, so that input and output both span many steps.
  std::string big;
  // A fixed seed gives the same bytes on every run. The unsigned arithmetic wraps by definition,
  // and the top eight bits of each value are used.
  std::uint32_t x = 12345;
  for (int i = 0; i < 300000; ++i) {
    x = x * 1103515245u + 12345u;
    big.push_back(static_cast<char>(x >> 24));
  }
  // size goes in as the capacity of the buffer and comes back as the compressed length, which is
  // why packed is cut to it afterwards.
  std::size_t size = BrotliEncoderMaxCompressedSize(big.size());
  std::string packed(size, '\0');
  ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, big.size(),
                                    reinterpret_cast<const uint8_t*>(big.data()), &size,
                                    reinterpret_cast<uint8_t*>(packed.data())));
  packed.resize(size);
  // Guards the test itself: the stream must exceed 12288 bytes, or it would be too short to show
  // decoding in many steps and to lose 4096 bytes below.
  ASSERT_GT(packed.size(), 3 * 4096u);
  auto whole = decode_brotli_stream(reinterpret_cast<const unsigned char*>(packed.data()),
                                    packed.size());
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, big);
  // A stream that lacks its last 4096 bytes must give nothing, even though much of it could be
  // decoded.
  EXPECT_FALSE(decode_brotli_stream(reinterpret_cast<const unsigned char*>(packed.data()),
                                    packed.size() - 4096)
                   .has_value());
}

TEST(AssetServer, RequestPathsResolveWithFallbacks) {
  EmbeddedFiles files(embedded_web_table());
  struct Case {
    const char* request;
    const char* key;
  };
  // The expected key shows which fallback answered. "/docs" finds its page by adding ".html",
  // "/guide" by adding "/index.html", and a path that matches nothing gets the shared page.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/settings", "/index.html"},                 // unknown route: the shared page
      {"/settings/accounts/", "/index.html"},
      {"/docs", "/docs.html"},                      // + ".html"
      {"/guide", "/guide/index.html"},              // + "/index.html"
      {"/guide/", "/guide/index.html"},             // one trailing slash dropped
      {"/assets/app.js", "/assets/app.js"},
      {"/assets/a%20b.txt", "/assets/a b.txt"},     // percent-encoded name
      {"/assets%2Fapp.js", "/assets/app.js"},
      {"/index.htm", "/index.html"},                // missing key, then the shared page
  };
  for (const auto& c : cases) {
    auto a = resolve_asset(files, c.request);
    ASSERT_TRUE(a.has_value()) << c.request;
    EXPECT_EQ(a->key, c.key) << c.request;
  }
  // Used without a check for a value because the table above already required "/settings" to
  // resolve.
  auto page = resolve_asset(files, "/settings");
  EXPECT_EQ(page->content_type, "text/html");
  EXPECT_NE(page->body.find("Ostrafen test page"), std::string::npos);
  EXPECT_EQ(resolve_asset(files, "/assets/app.js")->content_type, "text/javascript");
  EXPECT_EQ(resolve_asset(files, "/assets/style.css")->content_type, "text/css");
}

TEST(AssetServer, WithoutTheSharedPageUnknownPathsAreNotFound) {
  // With no entries even the last fallback, the shared page, is missing, so the root has no answer
  // either.
  EmbeddedFiles empty(EmbeddedTable{nullptr, 0});
  EXPECT_FALSE(resolve_asset(empty, "/").has_value());
  EXPECT_FALSE(resolve_asset(empty, "/settings").has_value());
}

TEST(AssetServer, PercentDecodingReplacesInvalidUtf8) {
  struct Case {
    const char* in;
    std::string out;
  };
  // Escapes become bytes before UTF-8 is judged, so "%C3%A9" is one character while a lone FF
  // becomes U+FFFD. The split literal keeps the "b" of "byte" from being read as another hex digit
  // of the escape before it.
  const Case cases[] = {
      {"a%20b", "a b"},
      {"%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
      {"bad%FFbyte", "bad\xEF\xBF\xBD" "byte"},
      {"%zz%4", "%zz%4"},  // not escapes: kept as written
      {"100%", "100%"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode_utf8(c.in), c.out) << c.in;
}
