#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <libheif/heif.h>

#include "media/image_decoding.h"
#include "media/media_routes.h"
#include "support/entry_swapper.h"
#include "support/media_fixtures.h"
#include "support/paths.h"

namespace kestrova::media_routes {
namespace {

namespace fs = std::filesystem;
using media_schemes::Request;
using media_schemes::Response;

std::string body_of(const Response& r) {
  if (!r.file) return r.body;
  std::string out;
  media_schemes::stream_file_range(*r.file, r.offset, r.length, [&](const char* data, std::size_t size) {
    out.append(data, size);
    return true;
  });
  return out;
}

class AssetRouteTest : public testing::Test {
 protected:
  void SetUp() override {
    asset_scope().clear_for_tests();
    fs::create_directories(library_ / "thumbnails");
    fs::create_directories(folder_ / "sub dir");
    fs::create_directories(outside_);
    std::ofstream(library_ / "thumbnails" / "1.jpg") << "0123456789";
    std::ofstream(folder_ / "sub dir" / "clip #1.mp4") << "abcdefghijklmnopqrstuvwxyz";
    std::ofstream(outside_ / "secret.txt") << "secret";
    fs::create_symlink(outside_ / "secret.txt", folder_ / "link.txt");
    fs::create_symlink(outside_, folder_ / "linked dir");
    asset_scope().set_library_dir(library_);
    asset_scope().set_folder_source([this] { return std::vector<fs::path>{folder_}; });
  }
  void TearDown() override { asset_scope().clear_for_tests(); }

  Response get(const fs::path& path, std::optional<std::string> range = std::nullopt) {
    return serve(Request{"GET", "asset", path.string(), std::move(range)});
  }

  test::TempDir tmp_;
  fs::path library_ = tmp_.path() / "library";
  fs::path folder_ = tmp_.path() / "photos";
  fs::path outside_ = tmp_.path() / "outside";
};

TEST_F(AssetRouteTest, ServesTheLibraryAndItsFoldersOnly) {
  struct Case {
    fs::path path;
    int status;
  };
  const Case cases[] = {
      {library_ / "thumbnails" / "1.jpg", 200},
      {folder_ / "sub dir" / "clip #1.mp4", 200},
      {folder_ / "sub dir" / ".." / "sub dir" / "clip #1.mp4", 200},
      {outside_ / "secret.txt", 403},
      {folder_ / ".." / "outside" / "secret.txt", 403},
      {folder_ / "link.txt", 403},                   // a link that leads out of the folder
      {folder_ / "linked dir" / "secret.txt", 403},  // so does a linked directory
      {tmp_.path() / "photos-evil" / "x", 403},      // a sibling sharing the folder's prefix
      {library_ / "thumbnails" / "missing.jpg", 404},
      {"relative/path.jpg", 403},
  };
  for (const Case& c : cases) EXPECT_EQ(get(c.path).status, c.status) << c.path;
  auto ok = get(folder_ / "sub dir" / "clip #1.mp4", "bytes=2-5");
  EXPECT_EQ(ok.status, 206);
  EXPECT_EQ(body_of(ok), "cdef");
}

// The page may load thumbnails and playback copies from the library directory, never the
// database, the MCP descriptor with its token or the vault, not even through a library folder,
// a pick or a link that contains them.
TEST_F(AssetRouteTest, TheLibraryDirectoryServesOnlyItsMediaFolders) {
  for (const char* dir : {"playback-cache", "apple-photos-cache", "models", "cloud-media"}) fs::create_directories(library_ / dir);
  for (const fs::path& file : {library_ / "data.db", library_ / "mcp-service.json", library_ / "credentials.hold",
                               library_ / "playback-cache" / "v.mp4", library_ / "apple-photos-cache" / "p.mov",
                               library_ / "models" / "tokenizer.json", library_ / "cloud-media" / "a.jpg",
                               tmp_.path() / "logs" / "app.log", tmp_.path() / "notes.txt"}) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "bytes";
  }
  fs::create_symlink(library_ / "data.db", folder_ / "db-link");
  asset_scope().deny(tmp_.path() / "logs");
  // The user added a folder that holds the library directory and the logs, and picked the database.
  asset_scope().set_folder_source([this] { return std::vector<fs::path>{tmp_.path(), folder_}; });
  asset_scope().allow(library_ / "data.db");

  struct Case {
    fs::path path;
    int status;
  };
  const Case cases[] = {
      {library_ / "thumbnails" / "1.jpg", 200},
      {library_ / "playback-cache" / "v.mp4", 200},
      {library_ / "apple-photos-cache" / "p.mov", 200},
      {library_ / "data.db", 403},
      {library_ / "mcp-service.json", 403},
      {library_ / "credentials.hold", 403},
      {library_ / "models" / "tokenizer.json", 403},
      {library_ / "cloud-media" / "a.jpg", 403},
      {library_ / "thumbnails" / ".." / "data.db", 403},
      {folder_ / "db-link", 403},
      {tmp_.path() / "logs" / "app.log", 403},
      {tmp_.path() / "notes.txt", 200},  // the rest of the folder stays visible
  };
  for (const Case& c : cases) EXPECT_EQ(get(c.path).status, c.status) << c.path;
}

// A folder's directory and a link to the library directory are exchanged while the page asks
// for the same name again and again. Whatever the name leads to at each moment, an answer is the
// folder's own file, whole and as long as it says, or a refusal: never the library's descriptor.
TEST_F(AssetRouteTest, ASwapRaceServesNothingOfTheLibraryDirectory) {
  const std::string token = "library-descriptor-token-" + std::string(64, 'f');
  const std::string decoy = "the folder's own file";
  std::ofstream(library_ / "mcp-service.json") << token;
  fs::create_directories(folder_ / "sub");
  std::ofstream(folder_ / "sub" / "mcp-service.json") << decoy;
  fs::create_symlink(library_, folder_ / "swap");

  int served = 0;
  {
    test::EntrySwapper swapping(folder_ / "sub", folder_ / "swap");
    for (int i = 0; i < 3000; ++i) {
      const Response r = get(folder_ / "sub" / "mcp-service.json");
      if (r.status != 200) {
        ASSERT_TRUE(r.status == 403 || r.status == 404) << r.status;
        continue;
      }
      ++served;
      ASSERT_EQ(r.length, decoy.size());
      ASSERT_EQ(body_of(r), decoy);
    }
    EXPECT_GT(swapping.swaps(), 100u);
  }
  EXPECT_GT(served, 0);
}

TEST_F(AssetRouteTest, FoldersAndPicksCountFromTheMomentTheyExist) {
  EXPECT_EQ(get(outside_ / "secret.txt").status, 403);
  asset_scope().allow(outside_ / "secret.txt");
  EXPECT_EQ(get(outside_ / "secret.txt").status, 200);

  std::vector<fs::path> folders;
  asset_scope().set_folder_source([&] { return folders; });
  EXPECT_EQ(get(folder_ / "sub dir" / "clip #1.mp4").status, 403);  // the folder was removed
  folders.push_back(folder_);
  EXPECT_EQ(get(folder_ / "sub dir" / "clip #1.mp4").status, 200);
}

// A `width` x `height` HEIC of one colour; false when libheif has no HEVC encoder here.
bool write_solid_heic(const fs::path& path, int width, int height) {
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code != heif_error_Ok) {
    heif_context_free(ctx);
    return false;
  }
  heif_image* img = nullptr;
  heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img);
  heif_image_add_plane(img, heif_channel_interleaved, width, height, 8);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = plane + y * stride + x * 3;
      p[0] = 240, p[1] = 20, p[2] = 200;
    }
  }
  heif_encoder_set_lossy_quality(encoder, 90);
  const bool written = heif_context_encode_image(ctx, img, encoder, nullptr, nullptr).code == heif_error_Ok &&
                       heif_context_write_to_file(ctx, path.c_str()).code == heif_error_Ok;
  heif_encoder_release(encoder);
  heif_image_release(img);
  heif_context_free(ctx);
  return written;
}

// The web view decodes neither HEIC nor TIFF: both reach it as a JPEG of the whole picture, whatever
// range was asked, while the formats it decodes go byte for byte with their ranges.
TEST_F(AssetRouteTest, PicturesTheWebViewCannotDecodeGoAsAJpegRendition) {
  if (!write_solid_heic(folder_ / "phone.HEIC", 96, 64)) GTEST_SKIP() << "libheif has no HEVC encoder here";
  test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=0xf014c8:size=80x40", "-frames:v", "1", (folder_ / "scan.tif").string()});
  test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=0xf014c8:size=80x40", "-frames:v", "1", (folder_ / "plain.jpg").string()});
  std::ofstream(folder_ / "broken.heic") << "not a picture";
  const std::string plain = body_of(get(folder_ / "plain.jpg"));

  struct Case {
    fs::path path;
    std::optional<std::string> range;
    int status;
    std::string type;
    std::uint32_t width, height;  // of the picture the body holds
  };
  const Case cases[] = {
      {folder_ / "phone.HEIC", std::nullopt, 200, "image/jpeg", 96, 64},
      {folder_ / "phone.HEIC", "bytes=0-9", 200, "image/jpeg", 96, 64},
      {folder_ / "phone.HEIC", "bytes=99999999-", 200, "image/jpeg", 96, 64},
      {folder_ / "scan.tif", std::nullopt, 200, "image/jpeg", 80, 40},
      {folder_ / "plain.jpg", std::nullopt, 200, "image/jpeg", 80, 40},
      {folder_ / "broken.heic", std::nullopt, 422, "text/plain; charset=utf-8", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.filename().string() + " " + c.range.value_or("-"));
    const Response r = get(c.path, c.range);
    ASSERT_EQ(r.status, c.status);
    std::string type;
    bool ranges = false;
    for (const auto& [name, value] : r.headers) {
      if (name == "Content-Type") type = value;
      if (name == "Accept-Ranges") ranges = true;
    }
    EXPECT_EQ(type, c.type);
    if (c.status != 200) {
      EXPECT_EQ(r.body, "Could not decode image");
      continue;
    }
    const std::string body = body_of(r);
    EXPECT_EQ(ranges, c.path.extension() == ".jpg");
    if (c.path.extension() == ".jpg") {
      EXPECT_EQ(body, plain);
      continue;
    }
    const fs::path copy = tmp_.path() / "rendition.jpg";
    std::ofstream(copy, std::ios::binary) << body;
    auto decoded = image_decoding::read_image(copy.string());
    ASSERT_TRUE(decoded.ok()) << "not a JPEG";
    EXPECT_EQ(decoded->image.width, c.width);
    EXPECT_EQ(decoded->image.height, c.height);
    // The colour survives: the picture itself, not a placeholder, is shown.
    const std::uint8_t* middle = decoded->image.pixels.data() + (c.height / 2 * c.width + c.width / 2) * decoded->image.channels;
    EXPECT_NEAR(middle[0], 240, 12);
    EXPECT_NEAR(middle[1], 20, 12);
    EXPECT_NEAR(middle[2], 200, 12);
  }
}

TEST(MediaRoutesTest, CloudSchemesUseTheirInstalledHandler) {
  EXPECT_EQ(serve(Request{"GET", "zelm-photos", "1/original", std::nullopt}).status, 503);
  set_scheme_handler("zelm", [](const Request& r) {
    Response out;
    out.body = "asset " + r.argument;
    return out;
  });
  auto r = serve(Request{"GET", "zelm", "abc/original", std::nullopt});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "asset abc/original");
  EXPECT_EQ(serve(Request{"GET", "zelm-photos", "abc/original", std::nullopt}).status, 503);
  set_scheme_handler("zelm", nullptr);
  EXPECT_EQ(serve(Request{"GET", "zelm", "abc/original", std::nullopt}).status, 503);
}

}  // namespace
}  // namespace kestrova::media_routes
