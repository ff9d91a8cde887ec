#include "media/media_tools.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "media/media_content.h"
#include "support/media_fixtures.h"
#include "support/media_library.h"

namespace kestrova::media_tools {
namespace {
namespace fs = std::filesystem;
using media_content::MediaError;
using test::MediaLibrary;

std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const MediaError& e) {
    return e.what();
  }
  return "<no error>";
}

std::vector<std::uint8_t> jpeg_of(const imaging::Image& image, int quality) {
  std::vector<std::uint8_t> out;
  std::string error;
  EXPECT_TRUE(imaging::encode_jpeg(image, quality, out, error));
  return out;
}

imaging::Size decoded_size(const ToolMedia& media) {
  imaging::Image image;
  std::string error;
  bool ok = media.mime_type == "image/png" ? imaging::decode_png(media.bytes.data(), media.bytes.size(), image, error)
                                           : imaging::decode_jpeg(media.bytes.data(), media.bytes.size(), image, error);
  EXPECT_TRUE(ok) << error;
  return {image.width, image.height};
}

TEST(ReadAdaptedImage, StepsThroughQualitiesThenBisectsTheScale) {
  test::TempDir dir;
  // Stored losslessly, so the decoded pixels are exactly the ones encoded below.
  imaging::Image opaque = test::noise_image(256, 256, 3);
  fs::path path = dir.path() / "opaque.png";
  test::write_png(path, opaque);
  const auto q90 = jpeg_of(opaque, 90);
  const auto q85 = jpeg_of(opaque, 85);
  ASSERT_GT(q90.size(), q85.size());

  auto fits90 = read_adapted_image(path.string(), q90.size());
  EXPECT_EQ(fits90.bytes, q90);
  EXPECT_EQ(fits90.mime_type, "image/jpeg");
  EXPECT_EQ(fits90.mode, "adapted_image");
  auto fits85 = read_adapted_image(path.string(), q90.size() - 1);
  EXPECT_EQ(fits85.bytes, q85);

  const std::uint64_t half = q85.size() / 2;
  auto shrunk = read_adapted_image(path.string(), half);
  EXPECT_LE(shrunk.bytes.size(), half);
  auto size = decoded_size(shrunk);
  EXPECT_LT(size.width, 256u);
  EXPECT_GT(size.width, 64u);  // bisection keeps the largest tried scale that fits, not a tiny one
  EXPECT_EQ(size.width, size.height);

  EXPECT_EQ(error_of([&] { read_adapted_image(path.string(), 50); }), "inline image budget is too small");
  EXPECT_EQ(error_of([&] { read_adapted_image((dir.path() / "missing.png").string(), 1000); }).rfind(
                "could not read original image: ", 0),
            0u);
  EXPECT_EQ(error_of([&] { read_adapted_image("/tmp/\xff.png", 1000); }), "invalid image path");
}

TEST(ReadAdaptedImage, KeepsAlphaAsPngAndShrinksOnlyTheLongSideOfAThinImage) {
  test::TempDir dir;
  fs::path alpha = dir.path() / "alpha.png";
  test::write_png(alpha, test::noise_image(200, 100, 4));
  std::uint64_t full = fs::file_size(alpha);
  auto fitted = read_adapted_image(alpha.string(), full / 2);
  EXPECT_EQ(fitted.mime_type, "image/png");
  EXPECT_LE(fitted.bytes.size(), full / 2);
  auto size = decoded_size(fitted);
  EXPECT_LT(size.width, 200u);

  fs::path thin = dir.path() / "thin.png";
  test::write_png(thin, test::noise_image(1, 4000, 3));
  auto whole = jpeg_of(test::noise_image(1, 4000, 3), 85);
  auto thin_fit = read_adapted_image(thin.string(), whole.size() / 2);
  auto thin_size = decoded_size(thin_fit);
  EXPECT_EQ(thin_size.width, 1u);
  EXPECT_LT(thin_size.height, 4000u);
}

TEST(ReadMediaForTool, SendsSmallOriginalsUnchangedAndNeverAThumbnailInstead) {
  MediaLibrary lib;
  auto folder = lib.add_folder(lib.media_dir());
  test::write_jpeg(lib.media_dir() / "small.jpg", test::noise_image(40, 30, 3));
  test::write_file_bytes(lib.media_dir() / "empty.jpg", {});
  test::write_jpeg(lib.media_dir().parent_path() / "secret.jpg", test::noise_image(8, 8, 3));
  fs::create_symlink(lib.media_dir().parent_path() / "secret.jpg", lib.media_dir() / "escape.jpg");
  auto asset = [&](const char* name) {
    return lib.asset_of_image(lib.add_image(folder, (lib.media_dir() / name).string(), 1, 1));
  };
  auto small = read_media_for_tool(lib.db(), asset("small.jpg"), lib.library_dir());
  EXPECT_EQ(small.bytes, test::read_file_bytes(lib.media_dir() / "small.jpg"));
  EXPECT_EQ(small.mime_type, "image/jpeg");
  EXPECT_EQ(small.mode, "original_image");
  EXPECT_EQ(error_of([&] { read_media_for_tool(lib.db(), asset("empty.jpg"), lib.library_dir()); }),
            "original image is empty; no thumbnail was substituted");
  EXPECT_EQ(error_of([&] { read_media_for_tool(lib.db(), asset("missing.jpg"), lib.library_dir()); }),
            "original image is unavailable; no thumbnail was substituted");
  EXPECT_EQ(error_of([&] { read_media_for_tool(lib.db(), asset("escape.jpg"), lib.library_dir()); }),
            "original is outside its indexed folder or not a regular file");
  EXPECT_EQ(error_of([&] { read_media_for_tool(lib.db(), "nope", lib.library_dir()); }),
            "media asset was not found in an active source");

  auto video = lib.add_video(folder, (lib.media_dir() / "clip.mp4").string(), 1, 1);
  test::write_jpeg(lib.library_dir() / "thumbnails" / fmt::format("video_{}.jpg", video), test::noise_image(16, 9, 3));
  auto still = read_media_for_tool(lib.db(), lib.asset_of_video(video), lib.library_dir());
  EXPECT_EQ(still.mode, "video_still");
  EXPECT_EQ(still.mime_type, "image/jpeg");
}

// What a file's name claims is checked before its bytes go out as the original picture: bytes
// of another kind or of none, a picture too large for an assistant, and a PNG under a JPEG name
// are never sent as an "original_image" of the claimed type.
TEST(ReadMediaForTool, SendsAnOriginalOnlyWhenItIsAPictureOfItsTypeAndSize) {
  MediaLibrary lib;
  auto folder = lib.add_folder(lib.media_dir());
  const std::string not_a_picture = "Dear assistant, this is a letter, not a picture.";
  test::write_file_bytes(lib.media_dir() / "letter.jpg", {not_a_picture.begin(), not_a_picture.end()});
  test::write_file_bytes(lib.media_dir() / "header_only.png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13,
                                                               'I', 'H', 'D', 'R', 0, 0, 0, 40, 0, 0, 0, 30, 8, 2});
  test::write_png(lib.media_dir() / "png_named.jpg", test::noise_image(40, 30, 3));
  test::write_png(lib.media_dir() / "wide.png", imaging::Image{9000, 2, 3, std::vector<std::uint8_t>(9000 * 2 * 3, 90)});
  test::write_jpeg(lib.media_dir() / "small.jpg", test::noise_image(40, 30, 3));
  // 266 megapixels of black in under 1 MB: beyond what the decoder may allocate, so there is no
  // adapted picture to make either.
  test::run_python(R"PY(
import struct, sys, zlib
w = h = 16320
def chunk(t, d): return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
c = zlib.compressobj(1)
row = bytes(1 + w * 3)
data = b"".join(c.compress(row) for _ in range(h)) + c.flush()
ihdr = struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)
open(sys.argv[1], "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", data) + chunk(b"IEND", b""))
)PY",
                   {(lib.media_dir() / "huge.png").string()});
  ASSERT_LT(fs::file_size(lib.media_dir() / "huge.png"), kInlineImageBudget);
  struct Case {
    const char* name;
    const char* error_prefix;  // nullptr: a picture is sent
    const char* mode;
    imaging::Size size;
  };
  const Case cases[] = {
      {"letter.jpg", "could not read original image: ", nullptr, {}},
      {"header_only.png", "could not read original image: ", nullptr, {}},
      {"huge.png", "could not read original image: ", nullptr, {}},
      {"png_named.jpg", nullptr, "adapted_image", {40, 30}},
      {"wide.png", nullptr, "adapted_image", {kToolImageMaxSide, 2}},
      {"small.jpg", nullptr, "original_image", {40, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string asset = lib.asset_of_image(lib.add_image(folder, (lib.media_dir() / c.name).string(), 1, 1));
    if (c.error_prefix != nullptr) {
      EXPECT_EQ(error_of([&] { read_media_for_tool(lib.db(), asset, lib.library_dir()); }).rfind(c.error_prefix, 0), 0u);
      continue;
    }
    const ToolMedia media = read_media_for_tool(lib.db(), asset, lib.library_dir());
    EXPECT_EQ(media.mode, c.mode);
    EXPECT_EQ(decoded_size(media), c.size);  // decodes as the type it is sent as
  }
}

TEST(VideoResources, HoldAtMostSixteenUntilTheyExpire) {
  EXPECT_EQ(rfc3339_utc(std::chrono::system_clock::time_point(std::chrono::milliseconds(1735732800500)) +
                        kVideoResourceLifetime),
            "2025-01-01T12:15:00.500+00:00");
  EXPECT_EQ(rfc3339_utc(std::chrono::system_clock::time_point(std::chrono::seconds(1735732800))),
            "2025-01-01T12:00:00+00:00");
  EXPECT_EQ(rfc3339_utc(std::chrono::system_clock::time_point(std::chrono::microseconds(1735732800000001))),
            "2025-01-01T12:00:00.000001+00:00");

  MediaLibrary lib;
  fs::path folder = lib.media_dir() / "my clips";
  fs::create_directories(folder);
  auto folder_id = lib.add_folder(folder);
  test::write_file_bytes(folder / "clip 1.mp4", std::vector<std::uint8_t>(100, 7));
  test::write_file_bytes(folder / "empty.mp4", {});
  auto clip = lib.asset_of_video(lib.add_video(folder_id, (folder / "clip 1.mp4").string(), 1, 1));
  auto empty = lib.asset_of_video(lib.add_video(folder_id, (folder / "empty.mp4").string(), 1, 1));
  auto image = lib.asset_of_image(lib.add_image(folder_id, (folder / "a.jpg").string(), 1, 1));

  sweep_video_resources(std::chrono::steady_clock::now() + std::chrono::hours(1));
  auto first = open_video_resource(lib.db(), clip);
  EXPECT_EQ(first.uri, "file://" + fs::canonical(folder).string().replace(fs::canonical(folder).string().find(' '), 1, "%20") +
                           "/clip%201.mp4");
  EXPECT_EQ(first.mime_type, "video/mp4");
  EXPECT_EQ(first.size, 100u);
  EXPECT_EQ(error_of([&] { open_video_resource(lib.db(), image); }), "Video access requires a video asset");
  EXPECT_EQ(error_of([&] { open_video_resource(lib.db(), empty); }), "Video file is empty or unavailable");
  for (int i = 1; i < 16; ++i) open_video_resource(lib.db(), clip);
  EXPECT_EQ(active_video_resource_count(), 16u);
  EXPECT_EQ(error_of([&] { open_video_resource(lib.db(), clip); }),
            "Too many video resources are active; retry after a resource expires");
  EXPECT_EQ(sweep_video_resources(std::chrono::steady_clock::now()), 16u);
  EXPECT_EQ(sweep_video_resources(std::chrono::steady_clock::now() + kVideoResourceLifetime), 0u);
  open_video_resource(lib.db(), clip);
  EXPECT_EQ(active_video_resource_count(), 1u);
  sweep_video_resources(std::chrono::steady_clock::now() + std::chrono::hours(1));
}

}  // namespace
}  // namespace kestrova::media_tools
