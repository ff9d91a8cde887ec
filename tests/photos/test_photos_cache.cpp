// The Photos media cache and scan against the scripted bridge, in process: exports that lie about
// their result, a source removed mid-export, concurrent fetches of one asset, a cancelled scan,
// eviction, unsafe cache directories and the viewer's size limit.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/library_dir.h"
#include "fake_photos/fake_photos.h"
#include "photos/photos_bridge.h"
#include "photos/photos_cache.h"
#include "photos/photos_content.h"
#include "photos/photos_records.h"
#include "photos/photos_requests.h"
#include "photos/photos_scan.h"
#include "photos/photos_sources.h"
#include "support/paths.h"

namespace kestrova::photos {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

class PhotosCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<test::FakePhotos>();
    fake_->set_library({{.id = "P1", .filename = "p1.jpg", .created_at = 1600000000.0, .modified_at = 1600000000.0},
                        {.id = "P2", .filename = "p2.jpg", .created_at = 1600000100.0, .modified_at = 1600000100.0},
                        {.id = "V1", .media_type = "video", .filename = "v1.mp4", .created_at = 1600000200.0,
                         .modified_at = 1600000200.0, .duration_ms = 1999}},
                       {});
    install_photos_bridge(fake_);
    install_photos_media_hooks();
    fs::create_directories(dir_.path() / "thumbnails");
    folder_id_ = add_apple_photos_source(dir_.path(), json::object(), nullptr)["folder_id"].get<std::int64_t>();
    auto opened = db::open_library_database(dir_.path());
    ASSERT_TRUE(opened);
    db_.emplace(std::move(*opened));
    // The inventory alone: fetches need the asset rows, not the library rows of an import.
    upsert_apple_photos_asset(*db_, folder_id_, inventory());
  }
  void TearDown() override { install_photos_bridge(nullptr); }

  std::vector<Asset> inventory() {
    auto reply = fake_->request({{"action", "scan"}, {"album_id", nullptr}});
    auto decoded = decode_assets(json::parse(reply.value())["assets"]);
    EXPECT_TRUE(decoded);
    return decoded.value();
  }
  Asset asset(const std::string& local_id) {
    for (auto& a : inventory()) {
      if (a.id == local_id) return a;
    }
    ADD_FAILURE() << local_id;
    return {};
  }
  std::string locator(const std::string& local_id) {
    return std::string(kPhotosLocatorPrefix) + photos_asset_key(folder_id_, asset(local_id));
  }
  std::string cache_key(const std::string& local_id, const std::string& ext = "jpg") {
    const Asset a = asset(local_id);
    return photos_asset_key(folder_id_, a) + "-" + photos_asset_revision(a) + "." + ext;
  }
  fs::path cache_dir() const { return dir_.path() / "apple-photos-cache"; }
  std::vector<std::string> cache_entries(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(cache_dir())) {
      const std::string name = e.path().filename().string();
      if (name.rfind(prefix, 0) == 0) found.push_back(name);
    }
    return found;
  }
  std::int64_t count(const std::string& sql) { return db_->query_int64(sql).value_or(-1); }
  void set_export(test::ExportMode mode, std::chrono::milliseconds delay = 0ms) {
    auto knobs = fake_->knobs();
    knobs.export_mode = mode;
    knobs.export_delay = delay;
    fake_->set_knobs(knobs);
  }

  test::TempDir dir_;
  std::shared_ptr<test::FakePhotos> fake_;
  std::int64_t folder_id_ = 0;
  std::optional<db::Db> db_;
};

// A library moved under a directory whose name is not UTF-8 gives cache paths that cannot be
// stored as text: the import fails before writing a row rather than storing a mangled path.
TEST(PhotosImport, ACachePathThatIsNotTextFailsTheImportBeforeAnyRowIsWritten) {
  test::TempDir parent("kestrova-photos");
  const fs::path made = parent.path() / "library";
  auto fake = std::make_shared<test::FakePhotos>();
  fake->set_library({{.id = "P1", .filename = "p1.jpg", .created_at = 1600000000.0, .modified_at = 1600000000.0}}, {});
  install_photos_bridge(fake);
  install_photos_media_hooks();
  fs::create_directories(made / "thumbnails");
  const auto folder = add_apple_photos_source(made, json::object(), nullptr)["folder_id"].get<std::int64_t>();
  const fs::path library = parent.path() / "library-\xff";
  fs::rename(made, library);
  auto opened = db::open_library_database(library);
  ASSERT_TRUE(opened);
  auto decoded = decode_assets(json::parse(fake->request({{"action", "scan"}, {"album_id", nullptr}}).value())["assets"]);
  ASSERT_TRUE(decoded);
  upsert_apple_photos_asset(*opened, folder, decoded.value());
  const Asset& asset = decoded.value().front();
  const std::string key = photos_asset_key(folder, asset);
  const std::string locator = std::string(kPhotosLocatorPrefix) + key;
  // Already cached: the fetch hands back the cached file's path without asking Photos (whose
  // replies, JSON text, could not name such a path).
  fs::create_directories(library / "apple-photos-cache");
  std::ofstream(library / "apple-photos-cache" / (key + "-" + photos_asset_revision(asset) + ".jpg")) << "jpeg";
  std::string failure;
  try {
    import_photos_asset(library, *opened, folder, asset, locator);
  } catch (const PhotosError& e) {
    failure = e.full_text();
  }
  install_photos_bridge(nullptr);
  EXPECT_EQ(failure, "Invalid Photos cache path");
  EXPECT_EQ(opened->query_int64("SELECT COUNT(*) FROM images"), 0);
  EXPECT_EQ(opened->query_int64("SELECT COUNT(*) FROM apple_photos_assets WHERE indexed_revision IS NOT NULL"), 0);
}

TEST_F(PhotosCacheTest, ExportsThatMisreportTheirResultLeaveNothingBehind) {
  const struct {
    test::ExportMode mode;
    const char* text;
  } cases[] = {{test::ExportMode::Empty, "PhotoKit returned an incomplete resource"},
               {test::ExportMode::WrongBytes, "PhotoKit returned an incomplete resource"},
               {test::ExportMode::OtherPath, "PhotoKit returned an unexpected export path"}};
  for (const auto& c : cases) {
    set_export(c.mode);
    try {
      (void)fetch_apple_photos_resource(dir_.path(), locator("P1"));
      ADD_FAILURE() << c.text;
    } catch (const PhotosError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    EXPECT_EQ(cache_entries("pending-"), std::vector<std::string>{}) << c.text;
    EXPECT_FALSE(fs::exists(cache_dir() / cache_key("P1"))) << c.text;
    EXPECT_EQ(count("SELECT COUNT(*) FROM apple_photos_cache"), 0) << c.text;
  }
  // The same asset is cached once the bridge tells the truth.
  set_export(test::ExportMode::Normal);
  auto resource = fetch_apple_photos_resource(dir_.path(), locator("P1"));
  EXPECT_EQ(fs::path(resource->path()).filename(), cache_key("P1"));
  EXPECT_EQ(cache_entries("pending-"), std::vector<std::string>{});
}

TEST_F(PhotosCacheTest, SourceRemovedDuringASlowExportImportsNothing) {
  set_export(test::ExportMode::Normal, 800ms);
  const Asset p1 = asset("P1");
  std::optional<std::string> failure;
  std::thread import([&] {
    auto opened = db::open_library_database(dir_.path());
    try {
      import_photos_asset(dir_.path(), *opened, folder_id_, p1, locator("P1"));
    } catch (const PhotosError& e) {
      failure = e.what();
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (fake_->export_count() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  db_->execute("DELETE FROM apple_photos_sources WHERE folder_id=?1", folder_id_);
  import.join();
  EXPECT_EQ(failure, std::optional<std::string>("Apple Photos source or asset was removed during import"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 0);
  EXPECT_EQ(cache_entries("pending-"), std::vector<std::string>{});
}

TEST_F(PhotosCacheTest, ParallelFetchesOfOneUncachedAssetExportOnce) {
  set_export(test::ExportMode::Normal, 300ms);
  std::string paths[4];
  std::vector<std::thread> threads;
  for (auto& path : paths) {
    threads.emplace_back([&] { path = fetch_apple_photos_resource(dir_.path(), locator("P2"))->path(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fake_->export_count(), 1);
  for (const auto& path : paths) EXPECT_EQ(fs::path(path).filename(), cache_key("P2"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM apple_photos_cache"), 1);
}

TEST_F(PhotosCacheTest, ScanCancelledAtAnyPointRemovesNothing) {
  // Thumbnailing reads the original through the process's library directory, recorded once per
  // process; no other test of this program needs it.
  ASSERT_EQ(library_dir::set_app_data_dir(dir_.path()), std::nullopt);
  scan_apple_photos_source(dir_.path(), folder_id_, nullptr);
  ASSERT_EQ(count("SELECT COUNT(*) FROM images"), 2);
  ASSERT_EQ(count("SELECT COUNT(*) FROM videos"), 1);
  fake_->set_library({{.id = "P1", .filename = "p1.jpg", .created_at = 1600000000.0, .modified_at = 1700000000.0}}, {});
  // The scan asks before storing the inventory (1), before its one asset (2) and before removal (3).
  for (int stop_at : {1, 2, 3}) {
    int asked = 0;
    try {
      scan_apple_photos_source(dir_.path(), folder_id_, [&] { return ++asked == stop_at; });
      ADD_FAILURE() << stop_at;
    } catch (const PhotosError& e) {
      EXPECT_STREQ(e.what(), "Apple Photos scan cancelled") << stop_at;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 2) << stop_at;
    EXPECT_EQ(count("SELECT COUNT(*) FROM videos"), 1) << stop_at;
    EXPECT_EQ(count("SELECT COUNT(*) FROM apple_photos_assets"), 3) << stop_at;
  }
  scan_apple_photos_source(dir_.path(), folder_id_, nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM videos"), 0);
}

// Sparse files stand in for large exports: the trim reads sizes, never contents.
void sparse_file(const fs::path& path, std::uint64_t size) {
  { std::ofstream(path, std::ios::binary).flush(); }
  fs::resize_file(path, size);
}

TEST_F(PhotosCacheTest, TrimEvictsLeastRecentlyUsedFirstAndSkipsHeldFiles) {
  fs::create_directories(cache_dir());
  const std::string hex(64, 'a'), hex_b(64, 'b'), hex_c(64, 'c'), hex_d(64, 'd');
  const std::string oldest = hex + "-r.jpg", held = hex_b + "-r.jpg", middle = hex_c + "-r.jpg",
                    newest = hex_d + "-r.mp4";
  for (const auto& name : {oldest, held, middle, newest}) sparse_file(cache_dir() / name, 2 * kGiB);
  // The held file is older still, so it would go first if the trim ignored readers.
  const std::pair<std::string, int> rows[] = {{held, 5}, {oldest, 10}, {middle, 20}, {newest, 30}};
  for (const auto& [key, used] : rows) {
    db_->execute("INSERT INTO apple_photos_cache(cache_key,size,last_used) VALUES(?1,?2,?3)", key,
                 static_cast<std::int64_t>(2 * kGiB), used);
  }
  // A file nobody registered counts as never used, ahead of every row; its name breaks the tie
  // with nothing, but it must be registered before the trim sums the sizes.
  const std::string stray = std::string(64, 'e') + "-r.jpg";
  sparse_file(cache_dir() / stray, 1 * kGiB);

  const int fd = ::open((cache_dir() / held).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);
  trim_photos_cache(*db_, cache_dir(), 0);
  // 9 GiB: the stray (1), the held one skipped, then the oldest (2) and the middle one (2) leave 4 GiB.
  EXPECT_FALSE(fs::exists(cache_dir() / stray));
  EXPECT_TRUE(fs::exists(cache_dir() / held));
  EXPECT_FALSE(fs::exists(cache_dir() / oldest));
  EXPECT_FALSE(fs::exists(cache_dir() / middle));
  EXPECT_TRUE(fs::exists(cache_dir() / newest));
  EXPECT_EQ(count("SELECT COUNT(*) FROM apple_photos_cache"), 2);
  // Registration left the surviving rows' use times alone.
  EXPECT_EQ(count("SELECT last_used FROM apple_photos_cache WHERE cache_key='" + newest + "'"), 30);
  EXPECT_EQ(count("SELECT last_used FROM apple_photos_cache WHERE cache_key='" + held + "'"), 5);

  // Room for 4 GiB more needs the held file gone too, so the trim reports a full cache.
  try {
    trim_photos_cache(*db_, cache_dir(), 4 * kGiB);
    ADD_FAILURE();
  } catch (const PhotosError& e) {
    EXPECT_STREQ(e.what(), "Photos cache is full. Close other video viewers and try again");
  }
  EXPECT_TRUE(fs::exists(cache_dir() / held));
  EXPECT_FALSE(fs::exists(cache_dir() / newest));
  ::close(fd);
  trim_photos_cache(*db_, cache_dir(), 4 * kGiB);
  EXPECT_FALSE(fs::exists(cache_dir() / held));
  EXPECT_FALSE(fs::exists(cache_dir() / newest));
  EXPECT_EQ(count("SELECT COUNT(*) FROM apple_photos_cache"), 0);
}

// The trim skips re-listing a directory it has registered and that has not changed since; a
// file added later or a row removed behind its back must still be registered again.
TEST_F(PhotosCacheTest, RegistrationFollowsChangesAfterASettledDirectory) {
  fs::create_directories(cache_dir());
  const std::string first = std::string(64, '1') + "-r.jpg", second = std::string(64, '2') + "-r.jpg";
  sparse_file(cache_dir() / first, 10);
  fs::last_write_time(cache_dir(), fs::file_time_type::clock::now() - 1h);
  auto rows = [&] { return count("SELECT COUNT(*) FROM apple_photos_cache"); };
  trim_photos_cache(*db_, cache_dir(), 0);
  ASSERT_EQ(rows(), 1);
  trim_photos_cache(*db_, cache_dir(), 0);
  EXPECT_EQ(rows(), 1);
  db_->execute("DELETE FROM apple_photos_cache");
  trim_photos_cache(*db_, cache_dir(), 0);
  EXPECT_EQ(rows(), 1);
  sparse_file(cache_dir() / second, 20);
  trim_photos_cache(*db_, cache_dir(), 0);
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(count("SELECT size FROM apple_photos_cache WHERE cache_key='" + second + "'"), 20);
}

TEST_F(PhotosCacheTest, LinkedCacheDirectoryOrEntryIsRefused) {
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const struct {
    const char* name;
    std::function<void()> arrange;
    const char* text;
  } cases[] = {
      {"directory link", [&] { fs::create_directory_symlink(elsewhere, cache_dir()); },
       "Photos cache cannot be a symbolic link"},
      {"file in place of the directory", [&] { std::ofstream(cache_dir()).put('x'); },
       "Photos cache cannot be a symbolic link"},
      {"entry link",
       [&] {
         fs::create_directories(cache_dir());
         sparse_file(elsewhere / "target.jpg", 10);
         fs::create_symlink(elsewhere / "target.jpg", cache_dir() / cache_key("P1"));
       },
       "Photos cache entry cannot be a symbolic link"},
  };
  for (const auto& c : cases) {
    fs::remove_all(cache_dir());
    c.arrange();
    try {
      (void)fetch_apple_photos_resource(dir_.path(), locator("P1"));
      ADD_FAILURE() << c.name;
    } catch (const PhotosError& e) {
      EXPECT_STREQ(e.what(), c.text) << c.name;
    }
    EXPECT_EQ(fake_->export_count(), 0) << c.name;
    EXPECT_TRUE(fs::is_empty(elsewhere) || fs::exists(elsewhere / "target.jpg")) << c.name;
  }
  fs::remove_all(cache_dir());
}

TEST_F(PhotosCacheTest, ViewerServesImagesUpTo64MiB) {
  fs::create_directories(cache_dir());
  const struct {
    std::uint64_t size;
    int status;
  } cases[] = {{kPhotosViewerLimit, 200}, {kPhotosViewerLimit + 1, 404}};
  for (const auto& c : cases) {
    sparse_file(cache_dir() / cache_key("P1"), c.size);
    const auto response = serve_photos_media(dir_.path(), {"GET", "zelm-photos", locator("P1").substr(15), std::nullopt});
    EXPECT_EQ(response.status, c.status) << c.size;
    if (c.status == 200) {
      EXPECT_EQ(response.body.size(), c.size);
    } else {
      EXPECT_EQ(response.body, "Photos image is too large for the viewer; export a copy");
    }
  }
  EXPECT_EQ(fake_->export_count(), 0);
}

}  // namespace
}  // namespace kestrova::photos
