/*
 * Checks how media files are served: which bytes a range header selects, which type a path is
 * given, which original or preview an asset leads to, and how cloud and photo-library locators are
 * read. The parsing tests are tables of inputs and answers and touch no disk, while the asset
 * tests build a temporary library with real files and rows. Refusals arrive as MediaError, and
 * their exact text is compared through one shared helper, so rewording a message breaks these
 * tests. Within the asset tests order matters, because later steps reuse or overwrite files
 * written by earlier ones.
 */
#include "media/media_content.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "support/media_fixtures.h"
#include "support/media_library.h"

namespace kestrova::media_content {
namespace {
namespace fs = std::filesystem;
using test::MediaLibrary;

// Turns a refusal into a comparable string. A call that succeeds yields "<no error>", which
// matches no expected message, so a missing refusal fails the comparison. Only MediaError is
// caught; another exception type escapes and fails the test.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const MediaError& e) {
    return e.what();
  }
  return "<no error>";
}

// Both ends of a ByteRange are inclusive, so a whole file of 10 bytes is {0, 9} and a file of 1
// byte is {0, 0}.
TEST(ParseByteRange, FollowsTheRangeTable) {
  struct Case {
    std::optional<std::string> header;
    std::uint64_t size;
    std::variant<ByteRange, std::string> expected;
  };
  // An end past the file is cut to the last byte, but a start must lie below the size, so
  // "bytes=10-" on 10 bytes is refused. A suffix counts from the end: "-4" starts at 10 - 4 = 6,
  // and "-20" is cut to the whole file. A number may carry a plus sign but no space. The largest
  // 64-bit value still parses and is then cut to 9, while one more overflows and is an invalid
  // end. An empty file has no valid range, with or without a header.
  const Case cases[] = {
      {"bytes=0-", 10, ByteRange{0, 9}},
      {"bytes=5-100", 10, ByteRange{5, 9}},
      {"bytes=0-99", 1000, ByteRange{0, 99}},
      {"bytes=10-", 10, std::string("unsatisfiable byte range")},
      {"bytes=7-3", 10, std::string("unsatisfiable byte range")},
      {"bytes=-4", 10, ByteRange{6, 9}},
      {"bytes=-20", 10, ByteRange{0, 9}},
      {"bytes=-0", 10, std::string("empty byte range")},
      {"bytes=-", 10, std::string("invalid suffix")},
      {"bytes=-x", 10, std::string("invalid suffix")},
      {"bytes=+5-", 10, ByteRange{5, 9}},
      {"bytes=-+3", 10, ByteRange{7, 9}},
      {"bytes=+-", 10, std::string("invalid start")},
      {"Bytes=0-1", 10, std::string("invalid byte range")},
      {"bytes=", 10, std::string("invalid byte range")},
      {"bytes", 10, std::string("invalid byte range")},
      {"bytes=5", 10, std::string("invalid byte range")},
      {"bytes= 0-1", 10, std::string("invalid start")},
      {"bytes=0-1,5-9", 10, std::string("invalid end")},
      {"bytes=0-18446744073709551616", 10, std::string("invalid end")},
      {"bytes=0-18446744073709551615", 10, ByteRange{0, 9}},
      {std::nullopt, 10, ByteRange{0, 9}},
      {std::nullopt, 1, ByteRange{0, 0}},
      {std::nullopt, 0, std::string("empty media file")},
      {"bytes=0-", 0, std::string("empty media file")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("<none>") + " on " + std::to_string(c.size));
    // The alternative held by the variant decides whether the row must return a range or be
    // refused with that message.
    if (std::holds_alternative<ByteRange>(c.expected)) {
      EXPECT_EQ(parse_byte_range(c.header, c.size), std::get<ByteRange>(c.expected));
    } else {
      EXPECT_EQ(error_of([&] { parse_byte_range(c.header, c.size); }), std::get<std::string>(c.expected));
    }
  }
}

// Letter case is ignored and only the last extension of the final path component counts, so
// "a.tar.jpg" is a JPEG while ".jpg" and "/dir.jpg/file" have no extension at all. Unlisted
// formats such as TIFF, BMP and AVI get the generic type, and bytes that are not valid UTF-8 must
// not raise an error.
TEST(MimeTypeForPath, NamesTypesByExtensionOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b.jpg", "image/jpeg"},       {"/a/b.JPG", "image/jpeg"},        {"b.jpeg", "image/jpeg"},
      {"b.png", "image/png"},           {"b.gif", "image/gif"},            {"b.webp", "image/webp"},
      {"b.heic", "image/heic"},         {"b.HEIF", "image/heif"},          {"b.avif", "image/avif"},
      {"b.mp4", "video/mp4"},           {"b.M4V", "video/mp4"},            {"b.mov", "video/quicktime"},
      {"b.webm", "video/webm"},         {"b.mkv", "video/x-matroska"},     {"b.tiff", "application/octet-stream"},
      {"b.tif", "application/octet-stream"}, {"b.bmp", "application/octet-stream"},
      {"b.avi", "application/octet-stream"}, {"noext", "application/octet-stream"},
      {".jpg", "application/octet-stream"},  {"/dir.jpg/file", "application/octet-stream"},
      {"a.tar.jpg", "image/jpeg"},      {"b.\xff\xfe", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for_path(path), type) << path;
}

TEST(ResolveLocalOriginal, RefusesLinksOutOfTheFolderAndOtherDevices) {
  MediaLibrary lib;
  fs::path folder = lib.media_dir() / "photos";
  fs::path outside = lib.media_dir() / "photos2";
  fs::create_directories(folder);
  fs::create_directories(outside);
  test::write_file_bytes(folder / "in.jpg", {1, 2, 3});
  test::write_file_bytes(outside / "secret.jpg", {4, 5, 6});
  // Both links have paths inside the folder, so only following them tells them apart: this one
  // ends in the sibling folder, the next one at in.jpg.
  fs::create_symlink(outside / "secret.jpg", folder / "link.jpg");
  fs::create_symlink(folder / "in.jpg", folder / "inner-link.jpg");
  auto folder_id = lib.add_folder(folder);
  auto in = lib.asset_of_image(lib.add_image(folder_id, (folder / "in.jpg").string(), 1, 1));
  auto link = lib.asset_of_image(lib.add_image(folder_id, (folder / "link.jpg").string(), 1, 1));
  auto inner = lib.asset_of_image(lib.add_image(folder_id, (folder / "inner-link.jpg").string(), 1, 1));
  // A sibling folder whose name extends the folder's is not inside it.
  auto sibling = lib.asset_of_image(lib.add_image(folder_id, (outside / "secret.jpg").string(), 1, 1));
  // No file is written under this name, so the row exists without its original.
  auto gone = lib.asset_of_image(lib.add_image(folder_id, (folder / "gone.jpg").string(), 1, 1));
  const std::string device = lib.device_id();

  // The answer is the path with links resolved, so the inner link yields in.jpg's own path. The
  // expected value is made canonical too, as the temporary directory may itself be reached through
  // a link.
  EXPECT_EQ(resolve_local_original(lib.db(), in, device).path, fs::canonical(folder / "in.jpg").string());
  EXPECT_EQ(resolve_local_original(lib.db(), inner, device).path, fs::canonical(folder / "in.jpg").string());
  EXPECT_EQ(error_of([&] { resolve_local_original(lib.db(), link, device); }),
            "original is outside its indexed folder or not a regular file");
  EXPECT_EQ(error_of([&] { resolve_local_original(lib.db(), sibling, device); }),
            "original is outside its indexed folder or not a regular file");
  EXPECT_EQ(error_of([&] { resolve_local_original(lib.db(), gone, device); }), "original file is unavailable");
  // The asset is the one accepted above; only the device differs.
  EXPECT_EQ(error_of([&] { resolve_local_original(lib.db(), in, "another-device"); }),
            "media asset does not belong to this device");
}

TEST(ReadMediaPreview, FitsRenditionsTo1600AndServesValidThumbnails) {
  // The longer side becomes 1600 and the other keeps the proportion, enlarging small pictures as
  // well: 100x50 grows by 16 to 1600x800. For 1x10000 the width would be 0.16, so it is held at 1.
  EXPECT_EQ(preview_size(100, 50), (imaging::Size{1600, 800}));
  EXPECT_EQ(preview_size(4000, 3000), (imaging::Size{1600, 1200}));
  EXPECT_EQ(preview_size(3000, 4000), (imaging::Size{1200, 1600}));
  EXPECT_EQ(preview_size(1, 10000), (imaging::Size{1, 1600}));
  EXPECT_EQ(preview_size(1600, 1600), (imaging::Size{1600, 1600}));

  MediaLibrary lib;
  fs::path folder = lib.media_dir() / "p";
  fs::create_directories(folder);
  auto folder_id = lib.add_folder(folder);
  test::write_png(folder / "small.png", test::noise_image(100, 50, 4));
  auto small_id = lib.add_image(folder_id, (folder / "small.png").string(), 1, 1);
  // This read comes before the test stores a thumbnail, so the preview has to be made from the
  // original.
  auto preview = read_media_preview(lib.db(), lib.asset_of_image(small_id), lib.library_dir());
  imaging::Image decoded;
  std::string error;
  ASSERT_TRUE(imaging::decode_jpeg(preview.data(), preview.size(), decoded, error)) << error;
  EXPECT_EQ(decoded.width, 1600u);
  EXPECT_EQ(decoded.height, 800u);
  EXPECT_LE(preview.size(), kPreviewByteLimit);

  // A stored thumbnail is served as it is; a broken one is refused, never re-rendered.
  auto thumb = lib.library_dir() / "thumbnails" / (std::to_string(small_id) + ".jpg");
  // Six bytes that start like a JPEG but hold no picture: getting back exactly 6 shows that a
  // stored thumbnail is not decoded first.
  test::write_file_bytes(thumb, {0xFF, 0xD8, 0xFF, 0xE0, 1, 2});
  EXPECT_EQ(read_media_preview(lib.db(), lib.asset_of_image(small_id), lib.library_dir()).size(), 6u);
  test::write_file_bytes(thumb, {0xFF, 0xD8});
  EXPECT_EQ(error_of([&] { read_media_preview(lib.db(), lib.asset_of_image(small_id), lib.library_dir()); }),
            "invalid cached JPEG preview");
  // These bytes do not start like a JPEG either, so the size message shows that the limit is
  // checked before the content.
  test::write_file_bytes(thumb, std::vector<std::uint8_t>(kPreviewByteLimit + 10, 0xFF));
  EXPECT_EQ(error_of([&] { read_media_preview(lib.db(), lib.asset_of_image(small_id), lib.library_dir()); }),
            "preview exceeds the 5 MiB limit");

  // The clip is only a row, with neither a file nor a thumbnail. Unlike an image, a video gets no
  // preview rendered in place of a missing thumbnail.
  auto video_id = lib.add_video(folder_id, (folder / "clip.mp4").string(), 1, 1);
  EXPECT_EQ(error_of([&] { read_media_preview(lib.db(), lib.asset_of_video(video_id), lib.library_dir()); }),
            "no local thumbnail is available for this video");
  EXPECT_EQ(error_of([&] { read_media_preview(lib.db(), "no-such-asset", lib.library_dir()); }),
            "media asset was not found");
}

// There are three outcomes: nullopt for a locator that is not a cloud one, the asset ID, or a
// MediaError for a cloud locator that is malformed. The scheme must match in lower case and be
// followed by a colon to count as cloud.
TEST(ParseCloudMediaUri, TheHostIsTheAssetIdAndTheRestIsNotRead) {
  EXPECT_EQ(parse_cloud_media_uri("/photos/a.jpg"), std::nullopt);
  EXPECT_EQ(parse_cloud_media_uri("Zelm-cloud://abc"), std::nullopt);
  EXPECT_EQ(parse_cloud_media_uri("zelm-cloud"), std::nullopt);
  EXPECT_EQ(parse_cloud_media_uri("zelm-cloud://abc_D-9"), "abc_D-9");
  // The replica writes every locator with the form-encoded file name as its path.
  EXPECT_EQ(parse_cloud_media_uri("zelm-cloud://a/b"), "a");
  EXPECT_EQ(parse_cloud_media_uri("zelm-cloud://abc/My+holiday%2C+1.jpg"), "abc");
  EXPECT_EQ(parse_cloud_media_uri("zelm-cloud://abc/extra?x=1#y"), "abc");
  EXPECT_EQ(parse_cloud_media_uri("zelm-cloud://abc:/x"), "abc");  // an empty port is no port
  // An ID takes letters, digits, "_" and "-", as "abc_D-9" shows; a dot is refused, and so is
  // "a%41", although its escape stands for a plain letter. User details and a port number are
  // refused even when the ID is good.
  const std::pair<std::string, const char*> failures[] = {
      {"zelm-cloud://", "Cloud media has no asset ID"},
      {"zelm-cloud:abc", "Cloud media has no asset ID"},
      {"zelm-cloud:/abc", "Cloud media has no asset ID"},
      {"zelm-cloud://a.b", "Invalid cloud asset ID"},
      {"zelm-cloud://a%41", "Invalid cloud asset ID"},
      {"zelm-cloud://" + std::string(201, 'a'), "Invalid cloud asset ID"},
      {"zelm-cloud://user@abc", "Invalid cloud media URI"},
      {"zelm-cloud://:pw@abc", "Invalid cloud media URI"},
      {"zelm-cloud://abc:8080", "Invalid cloud media URI"},
      {"zelm-cloud://user@a.b", "Invalid cloud asset ID"},  // the host is judged first
      {"zelm-cloud://abc:x", "invalid port number"},
      {"zelm-cloud://a<b", "invalid domain character"},
  };
  for (const auto& [locator, message] : failures) {
    EXPECT_EQ(error_of([&] { parse_cloud_media_uri(locator); }), message) << locator;
  }
  // 200 characters is the longest ID accepted; the table above refuses 201.
  EXPECT_EQ(parse_cloud_media_uri("zelm-cloud://" + std::string(200, 'a')), std::string(200, 'a'));
  // The same 64 characters are refused in upper case, so the reference must not be case-folded
  // before this check.
  EXPECT_TRUE(is_apple_photos_reference("apple-photos://" + std::string(64, 'a')));
  EXPECT_FALSE(is_apple_photos_reference("apple-photos://" + std::string(64, 'A')));
}

}  // namespace
}  // namespace kestrova::media_content
