/*
 * Checks how media requests are answered: parsing of Range headers, serving local files under the
 * asset scheme, and schemes backed by an installed handler. Requests go through
 * serve_media_scheme, and a response carries either an inline body or an open file with an offset
 * and a length, which read_body turns into text. The asset scope and the handlers outlive a single
 * request, so the tests reset what they set.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "media_schemes.h"
#include "support/paths.h"

namespace kestrova::media_schemes {
namespace {

namespace fs = std::filesystem;

// Reads just the slice the response describes: for bytes=2-5 that is 4 bytes from offset 2. pread
// leaves the descriptor's position alone. A failed read gives an empty string and a short one is
// trimmed, so either shows up as a mismatch in the caller.
std::string read_body(MediaResponse& r) {
  if (!r.file) return r.body;
  std::string out(r.file->length(), '\0');
  const ssize_t n = ::pread(r.file->fd(), out.data(), out.size(), static_cast<off_t>(r.file->offset()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// Names are compared case-sensitively and the first match wins. A missing header looks the same as
// an empty one.
std::string header(const MediaResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

// Slashes are escaped as well (%2F), so a whole path travels as one segment; a space becomes %20
// and # becomes %23.
std::string encode_segment(const std::string& path) {
  std::string out;
  // The bytes must be unsigned: isalnum is undefined for negative values other than EOF, and UTF-8
  // bytes are negative where char is signed.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

TEST(MediaSchemesTest, RangeHeaderParsesLikeHttp) {
  struct Case {
    std::string_view header;
    std::uint64_t size;
    RangeOutcome outcome;
    std::uint64_t first, last;
  };
  // Ends past the file are clamped (90-500 becomes 90-99), and a suffix longer than the file
  // covers all of it but stays Partial. Malformed, reversed, multiple or foreign-unit ranges fall
  // back to Whole, as does 2^64, one more than uint64_t holds. Unsatisfiable is kept for
  // well-formed ranges that select no byte.
  const Case cases[] = {
      {"bytes=0-9", 100, RangeOutcome::Partial, 0, 9},
      {"bytes=90-", 100, RangeOutcome::Partial, 90, 99},
      {"bytes=90-500", 100, RangeOutcome::Partial, 90, 99},
      {"bytes=-10", 100, RangeOutcome::Partial, 90, 99},
      {"bytes=-500", 100, RangeOutcome::Partial, 0, 99},
      {"Bytes=5-5", 100, RangeOutcome::Partial, 5, 5},
      {"bytes = 5-5", 100, RangeOutcome::Whole, 0, 99},
      {"bytes=100-", 100, RangeOutcome::Unsatisfiable, 0, 99},
      {"bytes=-0", 100, RangeOutcome::Unsatisfiable, 0, 99},
      {"bytes=0-", 0, RangeOutcome::Unsatisfiable, 0, 0},
      {"bytes=9-3", 100, RangeOutcome::Whole, 0, 99},
      {"bytes=0-1,5-6", 100, RangeOutcome::Whole, 0, 99},
      {"items=0-1", 100, RangeOutcome::Whole, 0, 99},
      {"bytes=x-1", 100, RangeOutcome::Whole, 0, 99},
      {"bytes=18446744073709551616-", 100, RangeOutcome::Whole, 0, 99},
  };
  for (const Case& c : cases) {
    auto [outcome, range] = parse_range(c.header, c.size);
    EXPECT_EQ(outcome, c.outcome) << c.header;
    // For the other outcomes the first and last columns are only filler and are not compared.
    if (outcome == RangeOutcome::Partial) {
      EXPECT_EQ(range.first, c.first) << c.header;
      EXPECT_EQ(range.last, c.last) << c.header;
    }
  }
}

// Builds three sibling folders: library_ is allowed directly, folder_ is supplied through the
// callback, and outside_ is in neither. The scope is cleared before and after each test so
// permissions don't carry over.
class AssetSchemeTest : public testing::Test {
 protected:
  void SetUp() override {
    asset_scope().clear_for_tests();
    fs::create_directories(library_ / "thumbnails");
    fs::create_directories(folder_ / "sub dir");
    fs::create_directories(outside_);
    // Each temporary stream closes at the end of its statement, so the contents are on disk before
    // a request reads them.
    std::ofstream(library_ / "thumbnails" / "1.jpg") << "0123456789";
    std::ofstream(folder_ / "sub dir" / "clip #1.mp4") << "abcdefghijklmnopqrstuvwxyz";
    std::ofstream(outside_ / "secret.txt") << "secret";
    fs::create_symlink(outside_ / "secret.txt", folder_ / "link.txt");
    asset_scope().allow(library_);
    // The callback captures this, so it must not be called once the fixture is gone.
    asset_scope().set_folder_source([this] { return std::vector<fs::path>{folder_}; });
  }
  void TearDown() override { asset_scope().clear_for_tests(); }

  MediaResponse get(const fs::path& path, std::optional<std::string> range = std::nullopt,
                    std::string method = "GET") {
    return serve_media_scheme("asset", {method, encode_segment(path.string()), std::move(range)});
  }

  // Must stay the first member: the paths below are initialised from it, in declaration order.
  test::TempDir tmp_;
  fs::path library_ = tmp_.path() / "library";
  fs::path folder_ = tmp_.path() / "photos";
  fs::path outside_ = tmp_.path() / "outside";
};

TEST_F(AssetSchemeTest, ServesFilesOfTheLibraryAndItsFoldersOnly) {
  struct Case {
    fs::path path;
    int status;
  };
  // Access is decided on the resolved path: a .. that stays inside the folder is served, while one
  // that leaves it, or a link that does, gets 403. Paths that don't exist answer 404, even beside
  // the allowed folders.
  const Case cases[] = {
      {library_ / "thumbnails" / "1.jpg", 200},
      {folder_ / "sub dir" / "clip #1.mp4", 200},
      {folder_ / "sub dir" / ".." / "sub dir" / "clip #1.mp4", 200},
      {outside_ / "secret.txt", 403},
      {folder_ / ".." / "outside" / "secret.txt", 403},
      {folder_ / "link.txt", 403},  // a link that leads out of the folder
      {tmp_.path() / "photos-evil" / "x", 404},
      {library_ / "missing.jpg", 404},
      {library_ / "thumbnails", 404},  // a directory is not a file
  };
  for (const Case& c : cases) EXPECT_EQ(get(c.path).status, c.status) << c.path;

  auto ok = get(folder_ / "sub dir" / "clip #1.mp4");
  EXPECT_EQ(ok.content_type, "video/mp4");
  EXPECT_EQ(header(ok, "Accept-Ranges"), "bytes");
  EXPECT_EQ(read_body(ok), "abcdefghijklmnopqrstuvwxyz");
}

TEST_F(AssetSchemeTest, PickedPathsBecomeReadable) {
  EXPECT_EQ(get(outside_ / "secret.txt").status, 403);
  // Allows this single file rather than its folder, and the request refused a moment ago now
  // succeeds.
  asset_scope().allow(outside_ / "secret.txt");
  auto r = get(outside_ / "secret.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(read_body(r), "secret");
}

TEST_F(AssetSchemeTest, RangesAnswer206Or416) {
  // The clip holds the 26 letters, so each slice shows its offsets. Both ends are inclusive: 2-5
  // is the 4 bytes cdef.
  const fs::path clip = folder_ / "sub dir" / "clip #1.mp4";
  auto part = get(clip, "bytes=2-5");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(header(part, "Content-Range"), "bytes 2-5/26");
  EXPECT_EQ(header(part, "Content-Length"), "4");
  EXPECT_EQ(read_body(part), "cdef");

  auto tail = get(clip, "bytes=-3");
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(read_body(tail), "xyz");

  // The last valid offset is 25, so 26 is already past the end; the 416 answer still reports the
  // size.
  auto past = get(clip, "bytes=26-");
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(header(past, "Content-Range"), "bytes */26");

  // HEAD gets the status and length a GET would, but no file to send.
  auto head = get(clip, "bytes=0-0", "HEAD");
  EXPECT_EQ(head.status, 206);
  EXPECT_FALSE(head.file.has_value());
  EXPECT_EQ(header(head, "Content-Length"), "1");

  EXPECT_EQ(get(clip, std::nullopt, "POST").status, 405);
}

TEST_F(AssetSchemeTest, MalformedRequestsAreRefused) {
  // In order: an escape cut short, an empty path, and an encoded NUL, at which C file calls would
  // end the path and see only /tmp.
  EXPECT_EQ(serve_media_scheme("asset", {"GET", "%2", std::nullopt}).status, 400);
  EXPECT_EQ(serve_media_scheme("asset", {"GET", "", std::nullopt}).status, 400);
  EXPECT_EQ(serve_media_scheme("asset", {"GET", "%2Ftmp%00x", std::nullopt}).status, 400);
}

TEST(MediaSchemesTest, CloudSchemesUseTheirInstalledHandler) {
  EXPECT_EQ(serve_media_scheme("zelm-photos", {"GET", "1/original", std::nullopt}).status, 503);
  // The handler sets no status, so the 200 expected below is the default of MediaResponse.
  set_scheme_handler("zelm", [](const MediaRequest& r) {
    MediaResponse out;
    out.body = "asset " + r.argument;
    return out;
  });
  auto r = serve_media_scheme("zelm", {"GET", "abc/original", std::nullopt});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "asset abc/original");
  // A null handler uninstalls the scheme, which returns to 503 and leaves nothing behind for other
  // tests.
  set_scheme_handler("zelm", nullptr);
  EXPECT_EQ(serve_media_scheme("zelm", {"GET", "abc/original", std::nullopt}).status, 503);
}

}  // namespace
}  // namespace kestrova::media_schemes
