/*
 * Checks the asset table built into the program against the directory it was made from. The files
 * are read from disk afresh, and the table's paths, decompressed bytes and script hashes are
 * compared with them. Exact lookup and request lookup are tested side by side: the first must miss
 * on anything but a stored path, while the second falls back to the home page. The global
 * allocation operators are replaced for the whole test binary, with counting switched on by a flag
 * around the lookups that must not allocate.
 */
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "shell/embedded_assets.h"

// Counts heap allocations made on this thread while a test asks for it.
namespace {
// Per thread, so allocations made by other threads while a test is counting do not spoil its
// figure.
thread_local bool g_counting = false;
thread_local std::size_t g_allocations = 0;
}  // namespace

// malloc(0) may return null, which would be taken for exhausted memory here, so a zero size asks
// for one byte. The memory comes from malloc, so both operator delete forms below must hand it to
// free.
void* operator new(std::size_t size) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Kept out of line: inlined, GCC pairs the free() with the operator new of the call site and
// reports a mismatch that the replacement above rules out.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kestrova::embedded_assets {
namespace {

namespace fs = std::filesystem;

struct SourceFile {
  std::string url_path;
  std::string bytes;
};

// Rebuilds the expected table from disk, in whatever order the directory walk gives. Names
// starting with a dot are left out, and the count check in the first test relies on the table
// leaving out the same files.
std::vector<SourceFile> embedded_source_files() {
  const fs::path root = KESTROVA_EMBEDDED_SOURCE_DIR;
  std::vector<SourceFile> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    // The path relative to the root, with forward slashes on every platform: assets/a.js below the
    // root becomes "/assets/a.js".
    files.push_back({fmt::format("/{}", fs::relative(entry.path(), root).generic_string()), content.str()});
  }
  return files;
}

// Escapes the slashes and letters too, so a request matches only after full decoding: "/i" becomes
// "%2F%69". The unsigned char keeps both indexes within 0 to 15 for bytes above 0x7F.
std::string percent_encode_all(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

TEST(EmbeddedAssetsTest, EveryBuiltFileIsEmbeddedByteForByte) {
  const auto files = embedded_source_files();
  ASSERT_FALSE(files.empty());
  // The loop below shows that no file is missing from the table; equal counts show that the table
  // holds nothing extra.
  EXPECT_EQ(embedded_asset_map().entries.size(), files.size());
  for (const SourceFile& file : files) {
    const EmbeddedAsset* asset = find_embedded_asset(file.url_path);
    ASSERT_NE(asset, nullptr) << file.url_path;
    EXPECT_EQ(asset->path, file.url_path);
    // The same pointer, not just an equal path: a request for an existing file must end at the
    // entry that the exact lookup finds.
    EXPECT_EQ(lookup_asset(file.url_path), asset) << file.url_path;
    std::string bytes;
    ASSERT_TRUE(decompress_asset(*asset, bytes)) << file.url_path;
    EXPECT_EQ(bytes, file.bytes) << file.url_path;
  }
}

TEST(EmbeddedAssetsTest, PathsOutsideTheTableAreNotFound) {
  for (std::string_view path : {"", "/", "index.html", "/INDEX.HTML", "/index.htm", "/index.html/",
                                "/missing", "/assets", "//index.html", "/index.html?x=1"}) {
    // Exact lookup does no clean-up: case, a trailing or doubled slash, a query and a bare
    // directory each make it miss. Request lookup handles such forms separately.
    EXPECT_EQ(find_embedded_asset(path), nullptr) << path;
  }
}

TEST(EmbeddedAssetsTest, RequestsResolveAsTheWebViewExpects) {
  const EmbeddedAsset* home = find_embedded_asset("/index.html");
  ASSERT_NE(home, nullptr);
  struct Case {
    std::string url;
    std::string expected;
  };
  // Unknown paths, a malformed escape and a 5000-character string without a leading slash all end
  // at the home page, never at null.
  std::vector<Case> cases = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"kestrova-app://localhost", "/index.html"},
      {"kestrova-app://localhost/", "/index.html"},
      {"kestrova-app://localhost/?token=1#top", "/index.html"},
      {"/missing", "/index.html"},
      {"/missing/deeper/", "/index.html"},
      {"/%zz", "/index.html"},
      {std::string(5000, 'a'), "/index.html"},
  };
  for (const SourceFile& file : embedded_source_files()) {
    const std::string& p = file.url_path;
    cases.push_back({p + "?id=3&groupId=4", p});
    cases.push_back({"kestrova-app://localhost" + p + "#fragment", p});
    cases.push_back({percent_encode_all(p), p});
    if (p.ends_with("/index.html") && p != "/index.html") {
      const std::string dir = p.substr(0, p.size() - std::string_view("/index.html").size());
      // With both /folder.html and /folder/index.html present, "/folder/" belongs to /folder.html,
      // as the branch below expects. The directory case is added only when there is no such rival,
      // or the two expectations would clash.
      if (find_embedded_asset(dir + ".html") == nullptr) cases.push_back({dir + "/", p});
    } else if (p.ends_with(".html")) {
      // Drops the five characters of ".html": /folder/group.html is also reached as /folder/group,
      // with or without a trailing slash or a query. /index.html takes this branch too.
      const std::string route = p.substr(0, p.size() - 5);
      cases.push_back({route, p});
      cases.push_back({route + "/", p});
      cases.push_back({route + "?id=1", p});
    }
  }
  for (const Case& c : cases) {
    const EmbeddedAsset* asset = lookup_asset(c.url);
    ASSERT_NE(asset, nullptr) << c.url;
    EXPECT_EQ(asset->path, c.expected) << c.url;
  }
}

TEST(EmbeddedAssetsTest, LookupAllocatesNothing) {
  std::vector<std::string> urls = {"/", "/missing", "kestrova-app://localhost/folder/group?id=1&groupId=2",
                                   "/%69ndex.html", std::string(3000, 'x')};
  // The strings are built before counting starts, since building them allocates. The checks
  // likewise wait until counting is off.
  for (const SourceFile& file : embedded_source_files()) urls.push_back(file.url_path);
  g_allocations = 0;
  g_counting = true;
  std::size_t found = 0;
  for (const std::string& url : urls) {
    if (lookup_asset(url) != nullptr) ++found;
    if (find_embedded_asset(url) != nullptr) ++found;
  }
  g_counting = false;
  EXPECT_EQ(g_allocations, 0u);
  // Request lookup finds something for each URL through its fallback, so there is at least one hit
  // per URL; exact hits come on top.
  EXPECT_GE(found, urls.size());
}

TEST(EmbeddedAssetsTest, ResolvedAssetsCarryTheirContentType) {
  struct Case {
    std::string_view path;
    std::string_view type;
  };
  const Case cases[] = {
      {"/index.html", "text/html"}, {"/index.txt", "text/plain"}, {"/assets/a-1.js", "text/javascript"},
      {"/assets/a.css", "text/css"}, {"/logo.svg", "image/svg+xml"}, {"/blob.bin", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;

  const auto home = resolve_asset("/?x=1");
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(home->path, "/index.html");
  EXPECT_EQ(home->content_type, "text/html");
  EXPECT_NE(home->body.find("<html"), std::string::npos);
}

TEST(EmbeddedAssetsTest, CorruptBodyIsRefusedNotServed) {
  // The length is given because the bytes contain a NUL, at which a plain string_view would stop:
  // 2 bytes plus the 7 of "garbage" make 9.
  const EmbeddedAsset bogus{"/x.js", std::string_view("\x1b\x00garbage", 9), 100};
  // Starts non-empty so that the last check proves a failed decompression clears the output.
  std::string out = "stale";
  EXPECT_FALSE(decompress_asset(bogus, out));
  EXPECT_TRUE(out.empty());
}

TEST(EmbeddedAssetsTest, ScriptHashesAreTheSha256OfEachScript) {
  std::set<std::string> expected;
  for (const SourceFile& file : embedded_source_files()) {
    if (!file.url_path.ends_with(".js") && !file.url_path.ends_with(".mjs")) continue;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(file.bytes.data()), file.bytes.size(), digest);
    // 32 digest bytes encode to 44 characters, and EVP_EncodeBlock adds a terminating NUL, so 45
    // of the 64 bytes are used. The NUL is what lets the string be built from the pointer below.
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    expected.insert("'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'");
  }
  std::set<std::string> actual;
  for (std::string_view h : embedded_asset_map().script_hashes) actual.insert(std::string(h));
  EXPECT_EQ(actual, expected);
  // The set comparison hides repeats. This one fails if a hash is listed twice, so scripts with
  // identical bytes must share one entry.
  EXPECT_EQ(embedded_asset_map().script_hashes.size(), expected.size());
}

}  // namespace
}  // namespace kestrova::embedded_assets
