// The folder scan over the real indexer and its own listings (no gallery module, no test
// double): a folder added through the folder records is scanned into image and video rows with
// hashes, thumbnails and counts; a rescan of an unchanged folder adds nothing, and a file
// deleted from disk loses exactly its row. The listings page the folder's rows in id order.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "folders/folders.h"
#include "media/media_indexer.h"
#include "support/media_fixtures.h"
#include "support/queue_test_support.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

std::int64_t count(const fs::path& dir, const std::string& sql) {
  auto conn = open_db(dir);
  return conn.query_int64(sql).value_or(-1);
}

std::vector<std::int64_t> ids_of(const fs::path& dir, const std::string& table) {
  auto conn = open_db(dir);
  auto stmt = conn.prepare("SELECT id FROM " + table + " ORDER BY id");
  std::vector<std::int64_t> out;
  while (stmt.step()) out.push_back(stmt.column_int64(0));
  return out;
}

// A library whose media services are the real indexer, with a folder of three images and one
// clip added through the folder records.
struct ScannedFolder {
  TestLibrary lib;
  fs::path root = lib.media_dir() / "holiday";
  std::int64_t folder_id = 0;
  std::shared_ptr<PersistentQueueHandle> queue;

  ScannedFolder() {
    fs::create_directories(root);
    fs::create_directories(lib.library_dir() / "thumbnails");
    test::run_python(R"PY(
import sys
from PIL import Image
d = sys.argv[1]
Image.new("RGB", (120, 90), (200, 100, 50)).save(d + "/a.jpg")
Image.new("RGB", (80, 60), (10, 200, 30)).save(d + "/b.png")
Image.new("RGB", (64, 64), (0, 0, 255)).save(d + "/c.jpg")
)PY",
                     {root.string()});
    test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=2:size=64x48:rate=10", "-pix_fmt", "yuv420p",
                      (root / "clip.mp4").string()});
    lib.services.media = media_indexer::make_media_indexer(lib.library_dir());
    folders::AddFolderArgs args;
    args.path = root.string();
    auto added = folders::add_folder_record(lib.library_dir(), args);
    if (!added.ok()) throw std::runtime_error(added.error().display_message);
    folder_id = added->id;
    queue = lib.start();
  }
  ~ScannedFolder() {
    if (queue) queue->shutdown(std::chrono::seconds(10));
  }
  fs::path dir() const { return lib.library_dir(); }
};

TEST(MediaIndexer, ScanIndexesImagesAndVideosAndARescanRemovesExactlyTheDeletedFile) {
  ScannedFolder f;
  auto scanned = folders::check_folder_initial(*f.queue, f.folder_id);
  ASSERT_TRUE(scanned.ok()) << scanned.error().display_message;

  EXPECT_EQ(count(f.dir(), "SELECT COUNT(*) FROM images"), 3);
  EXPECT_EQ(count(f.dir(), "SELECT COUNT(*) FROM videos"), 1);
  EXPECT_EQ(count(f.dir(), "SELECT COUNT(*) FROM images WHERE length(hash) = 64"), 3);
  EXPECT_EQ(count(f.dir(), "SELECT COUNT(*) FROM videos WHERE length(hash) = 64 AND duration = 2"), 1);
  auto record = folders::get_folder(f.dir(), f.folder_id);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->images_count, 3);
  EXPECT_EQ(record->videos_count, 1);

  const auto images_before = ids_of(f.dir(), "images");
  const auto videos_before = ids_of(f.dir(), "videos");
  ASSERT_EQ(images_before.size(), 3u);
  ASSERT_EQ(videos_before.size(), 1u);
  for (auto id : images_before) EXPECT_TRUE(fs::exists(f.dir() / "thumbnails" / fmt::format("{}.jpg", id))) << id;
  EXPECT_TRUE(fs::exists(f.dir() / "thumbnails" / fmt::format("video_{}.jpg", videos_before[0])));

  // An unchanged folder: the listing finds every row, so nothing is added or replaced.
  scanned = folders::check_folder_initial(*f.queue, f.folder_id);
  ASSERT_TRUE(scanned.ok()) << scanned.error().display_message;
  EXPECT_EQ(ids_of(f.dir(), "images"), images_before);
  EXPECT_EQ(ids_of(f.dir(), "videos"), videos_before);
  EXPECT_EQ(folders::get_folder(f.dir(), f.folder_id)->images_count, 3);

  auto b = f.lib.services.media->get_image_by_path((f.root / "b.png").string());
  ASSERT_TRUE(b.ok());
  fs::remove(f.root / "b.png");
  scanned = folders::check_folder_initial(*f.queue, f.folder_id);
  ASSERT_TRUE(scanned.ok()) << scanned.error().display_message;
  std::vector<std::int64_t> expected;
  std::copy_if(images_before.begin(), images_before.end(), std::back_inserter(expected),
               [&](std::int64_t id) { return id != b->id; });
  EXPECT_EQ(ids_of(f.dir(), "images"), expected);
  EXPECT_EQ(ids_of(f.dir(), "videos"), videos_before);
  record = folders::get_folder(f.dir(), f.folder_id);
  EXPECT_EQ(record->images_count, 2);
  EXPECT_EQ(record->videos_count, 1);

  fs::remove(f.root / "clip.mp4");
  scanned = folders::check_folder_initial(*f.queue, f.folder_id);
  ASSERT_TRUE(scanned.ok()) << scanned.error().display_message;
  EXPECT_EQ(ids_of(f.dir(), "images"), expected);
  EXPECT_EQ(count(f.dir(), "SELECT COUNT(*) FROM videos"), 0);
  EXPECT_EQ(folders::get_folder(f.dir(), f.folder_id)->videos_count, 0);
}

TEST(MediaIndexer, ListingsPageTheFolderRowsInIdOrder) {
  ScannedFolder f;
  ASSERT_TRUE(folders::check_folder_initial(*f.queue, f.folder_id).ok());
  auto& media = *f.lib.services.media;
  const auto all = ids_of(f.dir(), "images");
  ASSERT_EQ(all.size(), 3u);

  struct Case {
    std::int64_t folder, offset, limit;
    std::vector<std::int64_t> ids;
  };
  const std::vector<Case> cases = {
      {f.folder_id, 0, 10'000'000, all},
      {f.folder_id, 0, 2, {all[0], all[1]}},
      {f.folder_id, 2, 2, {all[2]}},
      {f.folder_id, 5, 2, {}},
      {f.folder_id, 0, 0, {}},
      {f.folder_id + 1, 0, 10, {}},
  };
  for (const auto& c : cases) {
    auto page = media.list_images_simple(c.folder, c.offset, c.limit);
    ASSERT_TRUE(page.ok()) << c.offset << "/" << c.limit;
    std::vector<std::int64_t> ids;
    for (const auto& image : *page) {
      ids.push_back(image.id);
      EXPECT_EQ(image.folder_id, f.folder_id);
      EXPECT_EQ(image.hash.size(), 64u);
      ASSERT_TRUE(image.thumbnail_path.has_value());
      EXPECT_TRUE(fs::exists(*image.thumbnail_path));
    }
    EXPECT_EQ(ids, c.ids) << "folder " << c.folder << " offset " << c.offset << " limit " << c.limit;
  }

  auto videos = media.list_videos_simple(f.folder_id, 0, 10);
  ASSERT_TRUE(videos.ok());
  ASSERT_EQ(videos->size(), 1u);
  EXPECT_EQ(videos->front().path, (f.root / "clip.mp4").string());
  EXPECT_EQ(videos->front().duration, 2);
  ASSERT_TRUE(videos->front().thumbnail_path.has_value());
  EXPECT_TRUE(fs::exists(*videos->front().thumbnail_path));

  // A thumbnail that is gone is not offered.
  fs::remove(*videos->front().thumbnail_path);
  videos = media.list_videos_simple(f.folder_id, 0, 10);
  ASSERT_TRUE(videos.ok());
  EXPECT_FALSE(videos->front().thumbnail_path.has_value());

  for (auto [offset, limit] : {std::pair<std::int64_t, std::int64_t>{-1, 10}, {0, -1}}) {
    auto bad = media.list_images_simple(f.folder_id, offset, limit);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().display_message, "Could not set up query to list images");
    auto bad_videos = media.list_videos_simple(f.folder_id, offset, limit);
    ASSERT_FALSE(bad_videos.ok());
    EXPECT_EQ(bad_videos.error().display_message, "Could not set up query to list videos");
  }
}

}  // namespace
}  // namespace kestrova
