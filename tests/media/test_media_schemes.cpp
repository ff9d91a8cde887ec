// Byte ranges, the asset scope, percent-decoding and file serving of the media schemes.
#include <gtest/gtest.h>

#include <fstream>

#include "media/media_schemes.h"
#include "support/paths.h"

namespace kestrova::media_schemes {
namespace {

TEST(Ranges, ParsedAgainstTheResourceSize) {
  struct Case {
    const char* header;
    std::uint64_t size;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;  // nullopt: see `unsatisfiable`
    bool unsatisfiable = false;
    bool ignored = false;
  };
  const Case cases[] = {
      {"bytes=0-99", 1000, {{0, 99}}},
      {"bytes=500-", 1000, {{500, 999}}},
      {"bytes=-100", 1000, {{900, 999}}},
      {"bytes=-5000", 1000, {{0, 999}}},
      {"bytes=900-5000", 1000, {{900, 999}}},
      {"bytes=0-0,5-9", 1000, {{0, 0}}},
      {"bytes=999-999", 1000, {{999, 999}}},
      {"bytes=1000-", 1000, std::nullopt, true},
      {"bytes=-0", 1000, std::nullopt, true},
      {"bytes=0-", 0, std::nullopt, true},
      {"bytes=9-3", 1000, std::nullopt, false, true},
      {"items=0-9", 1000, std::nullopt, false, true},
      {"bytes=a-b", 1000, std::nullopt, false, true},
      // Numbers beyond 64 bits are past any end, not malformed.
      {"bytes=0-99999999999999999999", 1000, {{0, 999}}},
      {"bytes=10-18446744073709551616", 1000, {{10, 999}}},
      {"bytes=-99999999999999999999", 1000, {{0, 999}}},
      {"bytes=99999999999999999999-", 1000, std::nullopt, true},
      {"bytes=99999999999999999999-99999999999999999999", 1000, std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto parsed = parse_range(c.header, c.size);
    if (c.ignored) {
      EXPECT_FALSE(parsed.has_value()) << c.header;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c.header;
    if (c.unsatisfiable) {
      EXPECT_TRUE(std::holds_alternative<Unsatisfiable>(*parsed)) << c.header;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ByteRange>(*parsed)) << c.header;
    auto r = std::get<ByteRange>(*parsed);
    EXPECT_EQ(std::make_pair(r.first, r.last), *c.range) << c.header;
  }
}

TEST(PercentDecode, OneSegment) {
  EXPECT_EQ(percent_decode("%2Fhome%2Fa%20b%2Fx.jpg"), std::optional<std::string>("/home/a b/x.jpg"));
  EXPECT_EQ(percent_decode("42%2Foriginal"), std::optional<std::string>("42/original"));
  EXPECT_EQ(percent_decode("%E2%82%AC"), std::optional<std::string>("\xE2\x82\xAC"));
  EXPECT_EQ(percent_decode("%2"), std::nullopt);
  EXPECT_EQ(percent_decode("%zz"), std::nullopt);
}

TEST(AssetScope, SymlinksAndDotDotCannotLeaveTheRoot) {
  test::TempDir dir;
  auto root = dir.path() / "library";
  std::filesystem::create_directories(root / "thumbnails");
  std::ofstream(dir.path() / "secret.txt") << "x";
  std::filesystem::create_symlink(dir.path() / "secret.txt", root / "link.txt");
  EXPECT_TRUE(path_is_inside(root / "thumbnails" / "1.jpg", root));
  EXPECT_FALSE(path_is_inside(root / ".." / "secret.txt", root));
  EXPECT_FALSE(path_is_inside(root / "link.txt", root));
  EXPECT_FALSE(path_is_inside(dir.path() / "library-other" / "a.jpg", root));
}

TEST(ServeFile, StatusesAndHeaders) {
  test::TempDir dir;
  auto file = dir.path() / "clip.mp4";
  std::ofstream(file, std::ios::binary) << "0123456789";
  auto allow_all = [](const std::filesystem::path&) { return true; };
  auto header = [](const Response& r, const std::string& name) {
    for (const auto& [k, v] : r.headers) {
      if (k == name) return v;
    }
    return std::string();
  };

  Response whole = serve_file({"GET", "asset", file.string(), std::nullopt}, allow_all);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.length, 10u);
  EXPECT_EQ(header(whole, "Content-Type"), "video/mp4");
  EXPECT_EQ(header(whole, "Accept-Ranges"), "bytes");

  Response part = serve_file({"HEAD", "asset", file.string(), "bytes=2-4"}, allow_all);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.offset, 2u);
  EXPECT_EQ(part.length, 3u);
  EXPECT_EQ(header(part, "Content-Range"), "bytes 2-4/10");

  Response huge_end = serve_file({"GET", "asset", file.string(), "bytes=0-99999999999999999999"}, allow_all);
  EXPECT_EQ(huge_end.status, 206);
  EXPECT_EQ(huge_end.length, 10u);
  EXPECT_EQ(header(huge_end, "Content-Range"), "bytes 0-9/10");

  Response past = serve_file({"GET", "asset", file.string(), "bytes=10-"}, allow_all);
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(header(past, "Content-Range"), "bytes */10");

  EXPECT_EQ(serve_file({"GET", "asset", file.string(), std::nullopt}, [](const auto&) { return false; }).status, 403);
  EXPECT_EQ(serve_file({"GET", "asset", "relative/clip.mp4", std::nullopt}, allow_all).status, 403);
  EXPECT_EQ(serve_file({"GET", "asset", (dir.path() / "none.mp4").string(), std::nullopt}, allow_all).status, 404);
  EXPECT_EQ(serve_file({"GET", "asset", dir.path().string(), std::nullopt}, allow_all).status, 404);
  EXPECT_EQ(serve_file({"POST", "asset", file.string(), std::nullopt}, allow_all).status, 405);
  // Active content is never labelled as a document.
  EXPECT_EQ(content_type_for("x.svg"), "application/octet-stream");
  EXPECT_EQ(content_type_for("x.html"), "application/octet-stream");
  EXPECT_EQ(content_type_for("X.JPG"), "image/jpeg");
}

TEST(ServeFile, StreamsTheCheckedFileNotTheNameItWasAskedBy) {
  test::TempDir dir;
  auto root = dir.path() / "folder";
  std::filesystem::create_directories(root);
  std::string bytes(1000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i);
  std::ofstream(root / "clip.mp4", std::ios::binary) << bytes;
  std::ofstream(dir.path() / "private.mp4", std::ios::binary) << bytes;
  std::filesystem::create_symlink(dir.path() / "private.mp4", root / "escape.mp4");
  std::filesystem::create_symlink(root / "clip.mp4", root / "alias.mp4");
  auto in_folder = [&](const std::filesystem::path& p) { return path_is_inside(p, root); };

  Response tail = serve_file({"GET", "asset", (root / "alias.mp4").string(), "bytes=-10"}, in_folder);
  ASSERT_EQ(tail.status, 206);
  EXPECT_EQ(tail.file->path(), std::filesystem::canonical(root / "clip.mp4"));
  std::string streamed;
  EXPECT_EQ(stream_file_range(*tail.file, tail.offset, tail.length,
                              [&](const char* d, std::size_t n) {
                                streamed.append(d, n);
                                return true;
                              }),
            10u);
  EXPECT_EQ(streamed, bytes.substr(990));

  EXPECT_EQ(serve_file({"GET", "asset", (root / "escape.mp4").string(), std::nullopt}, in_folder).status, 403);
  EXPECT_EQ(serve_file({"GET", "asset", (root / ".." / "private.mp4").string(), std::nullopt}, in_folder).status, 403);
}

}  // namespace
}  // namespace kestrova::media_schemes
