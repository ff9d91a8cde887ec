// The deletion commands, the history and the restore through the test host, on a folder that
// the real queue has scanned.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/host_process.h"
#include "support/media_library.h"
#include "support/paths.h"

namespace kestrova {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using test::HostProcess;
using namespace std::chrono_literals;

json value_of(const json& reply, const std::string& what) {
  if (reply.value("ok", false) != true) throw std::runtime_error(what + " failed: " + reply.dump());
  return reply["value"];
}

TEST(RecoveryThroughTheHost, DeletesRestoresAndListsOnAScannedFolder) {
  test::TempDir dir;
  const fs::path library = dir.path() / "library";
  const fs::path photos = dir.path() / "photos";
  fs::create_directories(library);
  fs::create_directories(photos);
  for (int i = 0; i < 4; ++i)
    test::write_jpeg(photos / ("photo_" + std::to_string(i) + ".jpg"), test::noise_image(40 + i, 30, 3, i + 1));
  test::write_jpeg(photos / "photo_3.CR2", test::noise_image(8, 8, 3, 9));  // the RAW of photo_3

  HostProcess host(library);
  const json folder = value_of(host.ipc("add_folder", {{"folderPath", photos.string()},
                                                       {"folderName", nullptr},
                                                       {"toOptimize", false},
                                                       {"detectFaces", false},
                                                       {"maxSideSize", 1920}}),
                               "add_folder");
  const auto list = [&] {
    return value_of(host.ipc("list_images", {{"folderId", folder["id"]}, {"offset", 0}, {"limit", 100}}), "list_images");
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (list().size() < 4) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the folder scan did not finish";
    std::this_thread::sleep_for(100ms);
  }
  std::map<std::string, std::int64_t> ids;
  for (const auto& r : list()) ids[fs::path(r["path"].get<std::string>()).filename().string()] = r["id"];

  const auto error_of = [](const json& reply) { return reply.value("ok", true) ? json() : reply["error"]; };
  auto empty = error_of(host.ipc("preview_media_deletion", {{"imageIds", json::array()}, {"videoIds", json::array()}}));
  EXPECT_EQ(empty["method_name"], "media_recovery");
  EXPECT_EQ(empty["display_message"], "select between 1 and 100 assets");
  EXPECT_EQ(empty["action"], "Check if the folder exists and you have access permissions");
  EXPECT_EQ(error_of(host.ipc("preview_media_deletion", {{"imageIds", {999}}, {"videoIds", json::array()}}))["method_name"],
            "media_recovery");

  const json plan = value_of(host.ipc("preview_media_deletion",
                                      {{"imageIds", {ids["photo_0.jpg"], ids["photo_1.jpg"]}}, {"videoIds", json::array()}}),
                             "preview_media_deletion");
  ASSERT_EQ(plan["items"].size(), 2u);
  const json applied = value_of(host.ipc("apply_media_deletion", {{"planId", plan["plan_id"]}, {"includeFavorites", false}}),
                                "apply_media_deletion");
  EXPECT_EQ(applied["recovery_ids"].size(), 2u);
  EXPECT_FALSE(fs::exists(photos / "photo_0.jpg"));
  EXPECT_EQ(value_of(host.ipc("apply_media_deletion", {{"planId", plan["plan_id"]}, {"includeFavorites", false}}),
                     "apply again")["already_applied"],
            true);
  EXPECT_EQ(list().size(), 2u);

  const json history = value_of(host.ipc("recovery_history", {{"offset", 0}, {"limit", 20}, {"cloud", nullptr}}),
                                "recovery_history");
  ASSERT_EQ(history["items"].size(), 2u);
  EXPECT_EQ(history["items"][0]["state"], "trashed");
  EXPECT_EQ(error_of(host.ipc("recovery_history", {{"offset", 0}, {"limit", 0}}))["display_message"],
            "invalid history page");

  const std::string restored_id = applied["recovery_ids"][0];
  const json restored = value_of(host.ipc("restore_recovery", {{"recoveryId", restored_id}}), "restore_recovery");
  EXPECT_EQ(restored["restored"], true);
  EXPECT_EQ(list().size(), 3u);

  // The one-shot deletion: refused while the RAW twin stays behind, done for a plain photo.
  const json refused = error_of(host.ipc("delete_image", {{"imageId", ids["photo_3.jpg"]}}));
  EXPECT_EQ(refused["method_name"], "delete_image");
  EXPECT_EQ(refused["display_message"], "Could not complete deletion operation");
  EXPECT_TRUE(fs::exists(photos / "photo_3.jpg"));
  EXPECT_TRUE(value_of(host.ipc("delete_image", {{"imageId", ids["photo_2.jpg"]}}), "delete_image").is_null());
  EXPECT_FALSE(fs::exists(photos / "photo_2.jpg"));
  EXPECT_EQ(value_of(host.ipc("recovery_history", {{"offset", 0}, {"limit", 20}}), "history")["items"].size(), 3u);
}

}  // namespace
}  // namespace kestrova
