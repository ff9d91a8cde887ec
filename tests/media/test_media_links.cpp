#include "media/media_links.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <stdexcept>

#include "support/media_fixtures.h"
#include "support/media_library.h"
#include "support/recording_clipboard.h"

namespace kestrova::media_links {
namespace {
namespace fs = std::filesystem;
using test::MediaLibrary;

// Records every argument vector instead of starting programs.
struct RecordingLauncher {
  RecordingLauncher() {
    set_program_launcher([this](const std::vector<std::string>& argv) -> std::optional<std::string> {
      std::lock_guard lock(mutex);
      launched.push_back(argv);
      return failure;
    });
  }
  ~RecordingLauncher() { set_program_launcher({}); }
  std::mutex mutex;
  std::vector<std::vector<std::string>> launched;
  std::optional<std::string> failure;
};

std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(ClipboardSize, ShrinksTheLongerSideTo1280Truncating) {
  const std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t> cases[] = {
      {4000, 3000, 1280, 960}, {3000, 4000, 960, 1280}, {6000, 4000, 1280, 853},
      {1280, 1281, 1279, 1280}, {1280, 1280, 1280, 1280}, {640, 480, 640, 480},
      {1, 5000, 1, 1280},
  };
  for (const auto& [w, h, ew, eh] : cases) {
    auto size = clipboard_size(w, h);
    EXPECT_EQ(size.width, ew) << w << "x" << h;
    EXPECT_EQ(size.height, eh) << w << "x" << h;
  }
}

TEST(OpenMedia, StartsXdgOpenWithTheWholePathAsOneArgumentOnlyInsideTheLibrary) {
  MediaLibrary lib;
  RecordingLauncher launcher;
  fs::path folder = lib.media_dir() / "my photos";
  fs::create_directories(folder);
  lib.add_folder(folder);
  test::write_file_bytes(folder / "a b.jpg", {1});
  test::write_file_bytes(lib.media_dir() / "outside.desktop", {1});
  fs::create_symlink(lib.media_dir() / "outside.desktop", folder / "trap.jpg");

  ASSERT_TRUE(open_image(lib.library_dir(), (folder / "a b.jpg").string()).ok());
  // A missing file inside a folder still goes to the opener, which reports it to the user.
  ASSERT_TRUE(open_video(lib.library_dir(), (folder / "missing.mp4").string()).ok());
  ASSERT_EQ(launcher.launched.size(), 2u);
  EXPECT_EQ(launcher.launched[0], (std::vector<std::string>{"xdg-open", (folder / "a b.jpg").string()}));

  for (const fs::path& refused : {lib.media_dir() / "outside.desktop", folder / "trap.jpg", fs::path("relative.jpg")}) {
    auto result = open_image(lib.library_dir(), refused.string());
    ASSERT_FALSE(result.ok()) << refused;
    EXPECT_EQ(result.error().display_message, "Unable to open the image in file explorer");
  }
  EXPECT_EQ(launcher.launched.size(), 2u);
  launcher.failure = "no such program";
  auto failed = open_video(lib.library_dir(), (folder / "a b.jpg").string());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().method_name, "open_video");
}

TEST(CopyImageToClipboard, HandsShrunkRgbaPixelsToTheClipboard) {
  MediaLibrary lib;
  test::RecordingClipboard clipboard;
  lib.add_folder(lib.media_dir());
  test::write_png(lib.media_dir() / "wide.png", test::noise_image(2000, 1000, 4));
  test::write_jpeg(lib.media_dir() / "small.jpg", test::noise_image(30, 20, 3));
  test::write_file_bytes(lib.media_dir() / "broken.jpg", {1, 2, 3});

  ASSERT_TRUE(copy_image_to_clipboard(lib.library_dir(), (lib.media_dir() / "wide.png").string()).ok());
  ASSERT_TRUE(copy_image_to_clipboard(lib.library_dir(), (lib.media_dir() / "small.jpg").string()).ok());
  auto images = clipboard.images();
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].width, 1280u);
  EXPECT_EQ(images[0].height, 640u);
  EXPECT_EQ(images[0].rgba.size(), 1280u * 640u * 4u);
  EXPECT_EQ(images[0].rgba[3], 128);  // the alpha channel is kept
  EXPECT_EQ(images[1].width, 30u);
  EXPECT_EQ(images[1].rgba[3], 255);

  auto broken = copy_image_to_clipboard(lib.library_dir(), (lib.media_dir() / "broken.jpg").string());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().method_name, "read_image");
  clipboard.fail_with("display refused");
  auto refused = copy_image_to_clipboard(lib.library_dir(), (lib.media_dir() / "small.jpg").string());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display_message, "Could not copy image to clipboard");
}

TEST(OpenMediaAsset, ReportsAvailabilityAndOpensLocalFiles) {
  MediaLibrary lib;
  RecordingLauncher launcher;
  auto folder = lib.add_folder(lib.media_dir());
  test::write_file_bytes(lib.media_dir() / "here.jpg", {1});
  auto here = lib.asset_of_image(lib.add_image(folder, (lib.media_dir() / "here.jpg").string(), 1, 1));
  auto gone = lib.asset_of_image(lib.add_image(folder, (lib.media_dir() / "gone.jpg").string(), 1, 1));
  auto deleted_id = lib.add_image(folder, (lib.media_dir() / "deleted.jpg").string(), 1, 1);
  auto deleted = lib.asset_of_image(deleted_id);
  lib.db().execute("DELETE FROM images WHERE id = ?1", deleted_id);

  auto link = open_media_asset(lib.db(), lib.library_dir(), here);
  EXPECT_EQ(link.availability, AssetAvailability::Local);
  EXPECT_EQ(launcher.launched.back(), (std::vector<std::string>{"xdg-open", (lib.media_dir() / "here.jpg").string()}));
  auto json = to_json_value(link);
  EXPECT_EQ(json.begin().key(), "asset_id");
  EXPECT_EQ(json["availability"], "local");
  EXPECT_EQ(json["device_name"], "This linux device");

  EXPECT_EQ(error_of([&] { open_media_asset(lib.db(), lib.library_dir(), gone); }),
            fmt::format("media asset {} is not a local file on this device", gone));
  EXPECT_EQ(error_of([&] { open_media_asset(lib.db(), lib.library_dir(), deleted); }),
            fmt::format("media asset {} was deleted", deleted));
  EXPECT_EQ(error_of([&] { open_media_asset(lib.db(), lib.library_dir(), "nope"); }), "media asset nope was not found");
  for (const std::string& bad : {std::string(), std::string("   "), std::string(129, 'a')}) {
    EXPECT_EQ(error_of([&] { open_media_asset(lib.db(), lib.library_dir(), bad); }), "invalid media asset ID");
  }
  // A Photos asset of this device goes to the viewer, which must have been installed first.
  auto photos_id = lib.add_image(folder, (lib.media_dir() / "photos.jpg").string(), 1, 1);
  auto photos = lib.asset_of_image(photos_id);
  lib.db().execute("UPDATE media_assets SET locator = ?1 WHERE id = ?2", "apple-photos://" + std::string(64, 'a'), photos);
  EXPECT_EQ(error_of([&] { open_media_asset(lib.db(), lib.library_dir(), photos); }), "The Zelm viewer is not ready");
  std::vector<nlohmann::json> shown;
  install_viewer_notifier([&](const nlohmann::json& payload) -> std::optional<std::string> {
    shown.push_back(payload);
    return std::nullopt;
  });
  EXPECT_EQ(open_media_asset(lib.db(), lib.library_dir(), photos).availability, AssetAvailability::Local);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["image"]["id"], photos_id);

  lib.db().execute("DELETE FROM app_settings WHERE key = 'local_device_id'");
  EXPECT_EQ(error_of([&] { open_media_asset(lib.db(), lib.library_dir(), "nope"); }), "local device identity is missing");
}

}  // namespace
}  // namespace kestrova::media_links
