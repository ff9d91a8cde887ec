// The folder scan over the real indexer and its own listings (no gallery module, no test
// double): a folder added through the folder records is scanned into image and video rows with
// hashes, thumbnails and counts; a rescan of an unchanged folder adds nothing, and a file
// deleted from disk loses exactly its row. The listings page the folder's rows in id order.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/utf8.h"
#include "folders/folders.h"
#include "media/images.h"
#include "media/media_indexer.h"
#include "support/media_fixtures.h"
#include "support/queue_test_support.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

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

  // `listings` answers the folder listings in place of the indexer's own page when given.
  explicit ScannedFolder(std::shared_ptr<library_services::MediaIndexer> listings = nullptr) {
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
    lib.services.media = media_indexer::make_media_indexer(lib.library_dir(), std::move(listings));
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

// A rescan reads the folder's rows once, with the rows another folder holds for the same paths,
// and decides each file from that read: the folder's listing is never asked (here it would fail).
// Each file ends as the table says, whatever state it was left in.
TEST(MediaIndexer, ARescanDecidesEveryFileFromOneReadOfTheFolder) {
  auto listings = std::make_shared<FakeMedia>(fs::path{});
  listings->fail_listing = true;
  ScannedFolder f(listings);
  const fs::path outer = f.lib.media_dir();  // a folder holding this one, with rows of its own
  const auto outer_id = insert_folder(f.dir(), outer.string());
  ASSERT_TRUE(folders::check_folder_initial(*f.queue, f.folder_id).ok());
  auto& media = *f.lib.services.media;
  const auto id_of = [&](const std::string& name) { return media.get_image_by_path((f.root / name).string())->id; };
  const auto a = id_of("a.jpg"), c = id_of("c.jpg");
  {
    auto conn = open_db(f.dir());
    // b.png twice in this folder (both rows go with the file); a.jpg and the new e.jpg also in the
    // outer folder, a.jpg's row there the newer one.
    for (auto [path, folder] : {std::pair{f.root / "b.png", f.folder_id}, {f.root / "a.jpg", outer_id},
                                {f.root / "e.jpg", outer_id}}) {
      conn.execute("INSERT INTO images (path, folder_id, hash) VALUES (?1, ?2, 'h')", path.string(), folder);
    }
  }
  fs::remove(f.root / "b.png");
  fs::remove(f.dir() / "thumbnails" / fmt::format("{}.jpg", c));
  fs::copy_file(f.root / "a.jpg", f.root / "d.jpg");
  fs::copy_file(f.root / "a.jpg", f.root / "e.jpg");

  auto scanned = folders::check_folder_initial(*f.queue, f.folder_id);
  ASSERT_TRUE(scanned.ok()) << scanned.error().display_message;

  struct Case {
    const char* file;
    std::int64_t rows_here, rows_outer;
    std::int64_t kept_id;  // the id its first row keeps, 0 for any
  };
  const Case cases[] = {
      {"a.jpg", 1, 1, a},  // unchanged, found among the rows of two folders
      {"b.png", 0, 0, 0},  // gone from disk: both of its rows removed
      {"c.jpg", 1, 0, c},  // its thumbnail made again
      {"d.jpg", 1, 0, 0},  // new
      {"e.jpg", 0, 1, 0},  // the outer folder's file: known, not indexed a second time
  };
  auto conn = open_db(f.dir());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.file);
    const std::string path = (f.root / k.file).string();
    EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM images WHERE path = ?1 AND folder_id = ?2", path, f.folder_id),
              k.rows_here);
    EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM images WHERE path = ?1 AND folder_id = ?2", path, outer_id),
              k.rows_outer);
    if (k.kept_id != 0) {
      EXPECT_EQ(conn.query_int64("SELECT MIN(id) FROM images WHERE path = ?1", path), k.kept_id);
    }
    if (k.rows_here != 0) {
      const auto id = conn.query_int64("SELECT MIN(id) FROM images WHERE path = ?1 AND folder_id = ?2", path,
                                       f.folder_id);
      EXPECT_TRUE(fs::exists(f.dir() / "thumbnails" / fmt::format("{}.jpg", id.value_or(0))));
    }
  }
  EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM videos WHERE folder_id = ?1", f.folder_id), 1);
}

// The read of a folder's rows gives each path the oldest row any folder holds for it, however the
// path comes to be shared: another folder's row of a file inside this folder, a row of this folder
// outside its path that another folder also holds, or the folder's own two rows of one path.
TEST(MediaIndexer, TheReadOfAFolderGivesEachSharedPathItsOldestRow) {
  TestLibrary lib;
  const fs::path base = lib.media_dir();
  const auto folder = insert_folder(lib.library_dir(), (base / "photos").string());
  const auto outer = insert_folder(lib.library_dir(), base.string());
  struct Row {
    std::int64_t id;
    fs::path path;
    std::int64_t folder;
  };
  struct Case {
    const char* what;
    std::vector<Row> rows;
    fs::path path;             // looked up in the read
    std::int64_t expected_id;  // the row the read gives it
  };
  const fs::path inside = base / "photos" / "a.jpg", outside = base / "b.jpg", twice = base / "photos" / "c.jpg";
  const Case cases[] = {
      {"another folder's older row of a file inside the folder", {{1, inside, outer}, {2, inside, folder}}, inside, 1},
      {"the folder's row outside its path, older in another folder", {{1, outside, outer}, {2, outside, folder}},
       outside, 1},
      {"two rows of the folder with one path", {{1, twice, folder}, {2, twice, folder}}, twice, 1},
  };
  auto media = media_indexer::make_media_indexer(lib.library_dir());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    {
      auto conn = open_db(lib.library_dir());
      conn.execute("DELETE FROM images");
      for (const auto& row : k.rows) {
        conn.execute("INSERT INTO images (id, path, folder_id, hash) VALUES (?1, ?2, ?3, 'h')", row.id,
                     row.path.string(), row.folder);
      }
    }
    auto known = media->known_files(folder);
    ASSERT_TRUE(known.ok() && known->has_value());
    const auto& images = (*known)->images;
    const auto* row = images.find(k.path.string());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->id, k.expected_id);
    // One entry per row of the folder, in path order, each holding the row the read gives its path.
    const auto folder_rows = std::count_if(k.rows.begin(), k.rows.end(), [&](const Row& r) { return r.folder == folder; });
    ASSERT_EQ(images.size(), static_cast<std::size_t>(folder_rows));
    for (std::size_t n = 0; n < images.size(); ++n) {
      EXPECT_EQ(images[n].id, images.find(images.path(n))->id);
      if (n > 0) {
        EXPECT_LE(images.path(n - 1), images.path(n));
      }
    }
  }
}

// Whether each row's media asset has its capture evidence is read from one pass over the assets
// for a folder that is much of the library and per row for a small one: both tell every row,
// picture and video, as its asset has it, an asset whose evidence was never read included.
TEST(MediaIndexer, TheReadOfAFolderTellsEachRowsCaptureEvidenceWhateverShareOfTheLibraryItIs) {
  ScannedFolder f;
  ASSERT_TRUE(folders::check_folder_initial(*f.queue, f.folder_id).ok());
  auto& media = *f.lib.services.media;
  const auto a = media.get_image_by_path((f.root / "a.jpg").string()).value().id;
  {
    auto conn = open_db(f.dir());
    ASSERT_GT(conn.query_int64("SELECT COUNT(*) FROM media_assets WHERE metadata_version > 0").value_or(0), 0);
    conn.execute("UPDATE media_assets SET metadata_version = 0 WHERE legacy_image_id = ?1", a);
  }
  for (const bool small_share : {false, true}) {
    SCOPED_TRACE(small_share ? "a small share of the library" : "the whole library");
    if (small_share) {
      const auto other = insert_folder(f.dir(), (f.lib.media_dir() / "elsewhere").string());
      open_db(f.dir()).execute("INSERT INTO images (id, path, folder_id, hash) VALUES (1000000, ?1, ?2, 'h')",
                               (f.lib.media_dir() / "elsewhere" / "x.jpg").string(), other);
    }
    auto known = media.known_files(f.folder_id);
    ASSERT_TRUE(known.ok() && known->has_value());
    auto conn = open_db(f.dir());
    for (const bool video : {false, true}) {
      const auto& rows = video ? (*known)->videos : (*known)->images;
      ASSERT_EQ(rows.size(), video ? 1u : 3u);
      for (std::size_t n = 0; n < rows.size(); ++n) {
        SCOPED_TRACE(std::string(rows.path(n)));
        const bool captured =
            conn.query_int64(video ? "SELECT EXISTS(SELECT 1 FROM media_assets WHERE legacy_video_id = ?1 AND "
                                     "metadata_version > 0)"
                                   : "SELECT EXISTS(SELECT 1 FROM media_assets WHERE legacy_image_id = ?1 AND "
                                     "metadata_version > 0)",
                             rows[n].id)
                .value_or(0) != 0;
        EXPECT_EQ(rows[n].has_capture_metadata, captured);
        EXPECT_EQ(rows[n].has_capture_metadata, rows[n].id != a || video);
      }
    }
  }
}

// A thumbnail deleted while the application was closed is drawn again by the next rescan, for a
// picture and a video alike, both when the folder is most of the library (the rescan lists the
// thumbnails folder once) and when it is a small part of it (each row's thumbnail is looked for).
// Thumbnails still there are left as they are.
TEST(MediaIndexer, ThumbnailsDeletedWhileClosedAreDrawnAgainByTheRescan) {
  for (const bool listed : {true, false}) {
    SCOPED_TRACE(listed ? "listed" : "looked for one by one");
    ScannedFolder f;
    ASSERT_TRUE(folders::check_folder_initial(*f.queue, f.folder_id).ok());
    auto& media = *f.lib.services.media;
    if (!listed) {
      // Another folder's row far up the ids: this folder holds a sliver of the library.
      const auto other = insert_folder(f.dir(), (f.lib.media_dir() / "elsewhere").string());
      open_db(f.dir()).execute("INSERT INTO images (id, path, folder_id, hash) VALUES (1000000, ?1, ?2, 'h')",
                               (f.lib.media_dir() / "elsewhere" / "x.jpg").string(), other);
    }
    const auto a = media.get_image_by_path((f.root / "a.jpg").string()).value().id;
    const auto c = media.get_image_by_path((f.root / "c.jpg").string()).value().id;
    const auto clip = media.get_video_by_path((f.root / "clip.mp4").string()).value().id;
    const fs::path thumbnails = f.dir() / "thumbnails";
    const fs::path kept = thumbnails / fmt::format("{}.jpg", c);
    const auto kept_written = fs::last_write_time(kept);
    fs::remove(thumbnails / fmt::format("{}.jpg", a));
    fs::remove(thumbnails / fmt::format("video_{}.jpg", clip));

    // Listed or looked for, the read tells which thumbnails are there.
    auto known = media.known_files(f.folder_id);
    ASSERT_TRUE(known.ok() && known->has_value());
    ASSERT_TRUE((*known)->image_thumbnails.has_value());
    ASSERT_TRUE((*known)->video_thumbnails.has_value());
    EXPECT_FALSE((*known)->image_thumbnails->contains(a));
    EXPECT_TRUE((*known)->image_thumbnails->contains(c));
    EXPECT_FALSE((*known)->video_thumbnails->contains(clip));

    ASSERT_TRUE(folders::check_folder_initial(*f.queue, f.folder_id).ok());
    EXPECT_TRUE(fs::exists(thumbnails / fmt::format("{}.jpg", a)));
    EXPECT_TRUE(fs::exists(thumbnails / fmt::format("video_{}.jpg", clip)));
    EXPECT_EQ(fs::last_write_time(kept), kept_written);
  }
}

// The listing counts a thumbnail only under the very name the thumbnail of that id is written
// under; a name that merely reads as the id (a leading zero, a sign, another case or a suffix)
// would let a missing thumbnail pass as present. The look for one id at a time counts the same.
TEST(MediaIndexer, AThumbnailListingCountsOnlyTheNamesThumbnailsAreWrittenUnder) {
  test::TempDir library{"kestrova-thumbnails"};
  const fs::path dir = library.path() / "thumbnails";
  fs::create_directories(dir / "12.jpg");  // whatever stands at the name counts, as for the look per file
  for (const char* name : {"5.jpg", "video_7.jpg", "04.jpg", "+6.jpg", "8.JPG", "9.jpg.tmp", "video_08.jpg",
                           "video_.jpg", "video_x.jpg", "10", ".jpg", "3a.jpg", "99999999999999999999.jpg",
                           "video_11.jpeg", "video11.jpg"}) {
    std::ofstream(dir / name) << "x";
  }
  const auto listed = images::list_thumbnails(library.path());
  ASSERT_TRUE(listed.has_value());
  for (std::int64_t id = 0; id < 20; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(listed->images.contains(id), id == 5 || id == 12);
    EXPECT_EQ(listed->videos.contains(id), id == 7);
  }
  EXPECT_FALSE(images::list_thumbnails(library.path() / "missing").has_value());
  // Looked for one id at a time, the same names count.
  std::vector<std::int64_t> ids;
  for (std::int64_t id = 0; id < 20; ++id) ids.push_back(id);
  const auto looked = images::look_up_thumbnails(library.path(), ids, ids);
  ASSERT_TRUE(looked.has_value());
  for (std::int64_t id = 0; id < 20; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(looked->images.contains(id), id == 5 || id == 12);
    EXPECT_EQ(looked->videos.contains(id), id == 7);
  }
  EXPECT_FALSE(images::look_up_thumbnails(library.path() / "missing", ids, ids).has_value());
}

// One bad file never stops a scan: a sliver picture is indexed without a thumbnail, a name that
// is not valid UTF-8 is refused with a scan issue, and whatever a file's work throws comes back as
// that file's error.
TEST(MediaIndexer, BadFilesAreRecordedAndTheRestOfTheFolderIsIndexed) {
  ScannedFolder f;
  test::run_python(R"PY(
import sys
from PIL import Image
Image.new("RGB", (1, 40000), (9, 9, 9)).save(sys.argv[1] + "/sliver.png")
)PY",
                   {f.root.string()});
  const std::string latin1_name = (f.root / "caf\xe9.jpg").string();  // "café" in Latin-1
  fs::copy_file(f.root / "a.jpg", latin1_name);

  auto scanned = folders::check_folder_initial(*f.queue, f.folder_id);
  ASSERT_TRUE(scanned.ok()) << scanned.error().display_message;
  EXPECT_EQ(count(f.dir(), "SELECT COUNT(*) FROM images"), 4);
  EXPECT_EQ(count(f.dir(), "SELECT COUNT(*) FROM videos"), 1);
  auto& media = *f.lib.services.media;
  auto sliver = media.get_image_by_path((f.root / "sliver.png").string());
  ASSERT_TRUE(sliver.ok());
  EXPECT_FALSE(fs::exists(f.dir() / "thumbnails" / fmt::format("{}.jpg", sliver->id)));
  EXPECT_FALSE(media.get_image_by_path(latin1_name).ok());
  {
    auto conn = open_db(f.dir());
    // The issue keeps the name as text (shown with U+FFFD), so it can always be sent on as JSON.
    EXPECT_EQ(conn.query_text("SELECT reason FROM scan_issues WHERE path = ?1", utf8::lossy(latin1_name)),
              std::optional<std::string>("process_new_file: The file name is not valid UTF-8 text"));
    EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM scan_issues WHERE path = ?1", latin1_name), 0);
  }

  // A rescan asks for the sliver's thumbnail again and records why there is none.
  scanned = folders::check_folder_initial(*f.queue, f.folder_id);
  ASSERT_TRUE(scanned.ok()) << scanned.error().display_message;
  EXPECT_EQ(count(f.dir(), "SELECT COUNT(*) FROM images"), 4);
  {
    auto conn = open_db(f.dir());
    EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM scan_issues WHERE path = ?1 AND reason = ?2",
                               (f.root / "sliver.png").string(), "make_image_thumbnail: Could not save image"),
              std::optional<std::int64_t>(1));
  }

  auto a = media.get_image_by_path((f.root / "a.jpg").string());
  ASSERT_TRUE(a.ok());
  {
    auto conn = open_db(f.dir());
    conn.prepare("INSERT INTO image_embeddings (id, vector) VALUES (?1, ?2)")
        .bind(1, a->id)
        .bind_blob(2, std::vector<std::uint8_t>(1152 * 4, 0))
        .run();
  }
  images::set_changed_image_hooks([](const ImageRecord&) -> Result<std::vector<float>> { throw std::bad_alloc(); },
                                  nullptr);
  Result<void> thrown;
  EXPECT_NO_THROW(thrown = media.process_changed_image_file(f.folder_id, std::string(64, '0'), *a, false, 1920, {}));
  images::set_changed_image_hooks(nullptr, nullptr);
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().display_message, "Could not process this file");
  EXPECT_EQ(media.get_image_by_path((f.root / "a.jpg").string())->hash, a->hash);
}

// Turning optimisation on for an indexed folder converts each image once, also with no way to
// compute vectors; later scans leave the converted files alone.
TEST(MediaIndexer, OptimisationOfAnIndexedFolderHappensOnce) {
  ScannedFolder f;
  ASSERT_TRUE(folders::check_folder_initial(*f.queue, f.folder_id).ok());
  {
    auto conn = open_db(f.dir());
    conn.execute("UPDATE folders SET to_optimize = 1 WHERE id = ?1", f.folder_id);
  }
  const auto ids = ids_of(f.dir(), "images");
  ASSERT_TRUE(folders::check_folder_initial(*f.queue, f.folder_id).ok());
  EXPECT_EQ(ids_of(f.dir(), "images"), ids);
  EXPECT_EQ(count(f.dir(), "SELECT COUNT(*) FROM images WHERE is_optimized = 1 AND path LIKE '%.webp'"), 3);

  std::map<std::string, fs::file_time_type> written;
  for (const char* name : {"a.webp", "b.webp", "c.webp"}) {
    ASSERT_TRUE(fs::exists(f.root / "_original" / fs::path(name).replace_extension(name[0] == 'b' ? "png" : "jpg")));
    written[name] = fs::last_write_time(f.root / name);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(folders::check_folder_initial(*f.queue, f.folder_id).ok());
  EXPECT_EQ(ids_of(f.dir(), "images"), ids);
  for (const auto& [name, time] : written) EXPECT_EQ(fs::last_write_time(f.root / name), time) << name;
  EXPECT_FALSE(fs::exists(f.root / "_original" / "_original"));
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


// The rows a batch of new files leaves behind, in a form two libraries can compare: everything
// but the generated asset ids and the wall-clock stamps.
std::vector<std::string> indexed_rows(const fs::path& dir) {
  auto conn = open_db(dir);
  std::vector<std::string> out;
  const char* queries[] = {
      "SELECT 'image', id, path, hash, folder_id, image_created_at, image_modified_at, is_optimized FROM images "
      "ORDER BY id",
      "SELECT 'video', id, path, hash, folder_id, video_created_at, video_modified_at, duration FROM videos "
      "ORDER BY id",
      "SELECT 'asset', media_type, legacy_image_id, legacy_video_id, locator, filename, mime_type, width, height, "
      "duration_ms, captured_at, modified_at, fingerprint FROM media_assets ORDER BY legacy_image_id, legacy_video_id",
  };
  for (const char* sql : queries) {
    auto st = conn.prepare(sql);
    while (st.step()) {
      std::string row;
      for (int c = 0; c < st.column_count(); ++c) row += (st.column_is_null(c) ? "NULL" : st.column_text(c)) + "|";
      out.push_back(row);
    }
  }
  std::vector<std::string> thumbnails;
  for (const auto& entry : fs::directory_iterator(dir / "thumbnails")) {
    thumbnails.push_back(fmt::format("thumbnail {} {}", entry.path().filename().string(), fs::file_size(entry.path())));
  }
  std::sort(thumbnails.begin(), thumbnails.end());
  out.insert(out.end(), thumbnails.begin(), thumbnails.end());
  return out;
}

// The batch that runs the file work on every core writes the rows the one-by-one loop writes,
// with the same ids, the same thumbnails and the same per-file answers, broken files included.
TEST(MediaIndexer, ParallelBatchWritesTheRowsOfTheSerialLoop) {
  test::TempDir media_dir{"kestrova-batch"};
  const fs::path root = media_dir.path() / "mixed";
  fs::create_directories(root);
  test::run_python(R"PY(
import sys
from PIL import Image
d = sys.argv[1]
for i in range(24):
    Image.new("RGB", (64 + 7 * i, 48 + 5 * i), (10 * i, 255 - 10 * i, 3 * i)).save(f"{d}/p{i:02}.jpg", quality=90)
Image.new("RGB", (1, 40000), (9, 9, 9)).save(d + "/sliver.png")
open(d + "/garbage.jpg", "wb").write(b"not a picture at all" * 10)
open(d + "/empty.png", "wb").close()
data = open(d + "/p03.jpg", "rb").read()
open(d + "/truncated.jpg", "wb").write(data[: len(data) // 3])
)PY",
                   {root.string()});
  fs::copy_file(root / "p01.jpg", root / "caf\xe9.jpg");
  test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=1:size=64x48:rate=10", "-pix_fmt", "yuv420p",
                    (root / "clip.mp4").string()});

  std::vector<library_services::NewFile> files;
  for (const auto& entry : fs::directory_iterator(root)) {
    files.push_back({entry.path().string(), entry.path().extension() == ".mp4", false, {}, {}});
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  // The clip sits between images so that its row is written in its turn.
  auto clip = std::find_if(files.begin(), files.end(), [](const auto& f) { return f.is_video; });
  ASSERT_NE(clip, files.end());
  const auto clip_file = *clip;
  files.erase(clip);
  files.insert(files.begin() + static_cast<std::ptrdiff_t>(files.size() / 2), clip_file);

  const auto never = [] { return false; };
  struct Run {
    TestLibrary lib;
    std::vector<std::string> answers;
  };
  auto index = [&](Run& run, bool parallel) {
    fs::create_directories(run.lib.library_dir() / "thumbnails");
    auto media = media_indexer::make_media_indexer(run.lib.library_dir());
    folders::AddFolderArgs args;
    args.path = root.string();
    auto added = folders::add_folder_record(run.lib.library_dir(), args);
    ASSERT_TRUE(added.ok());
    auto results = parallel ? media->process_new_files(files, added->id, 1920, never)
                            : media->library_services::MediaIndexer::process_new_files(files, added->id, 1920, never);
    ASSERT_EQ(results.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      run.answers.push_back(files[i].path + ": " + (results[i].ok() ? "ok" : results[i].error().display_message));
    }
  };
  Run serial, parallel;
  index(serial, false);
  index(parallel, true);
  EXPECT_EQ(parallel.answers, serial.answers);
  const auto rows = indexed_rows(serial.lib.library_dir());
  EXPECT_EQ(indexed_rows(parallel.lib.library_dir()), rows);
  // The fixture has what it claims: good files indexed, broken ones refused.
  EXPECT_GE(count(serial.lib.library_dir(), "SELECT COUNT(*) FROM images"), 24);
  EXPECT_EQ(count(serial.lib.library_dir(), "SELECT COUNT(*) FROM videos"), 1);
  EXPECT_GE(std::count_if(serial.answers.begin(), serial.answers.end(),
                          [](const std::string& a) { return !a.ends_with(": ok"); }),
            1);

  // Stopped before it starts, the batch writes nothing and says so for every file.
  Run stopped;
  fs::create_directories(stopped.lib.library_dir() / "thumbnails");
  auto media = media_indexer::make_media_indexer(stopped.lib.library_dir());
  folders::AddFolderArgs args;
  args.path = root.string();
  auto added = folders::add_folder_record(stopped.lib.library_dir(), args);
  ASSERT_TRUE(added.ok());
  for (const auto& r : media->process_new_files(files, added->id, 1920, [] { return true; })) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display_message, "Indexing was stopped");
  }
  EXPECT_EQ(count(stopped.lib.library_dir(), "SELECT COUNT(*) FROM images"), 0);
  EXPECT_EQ(count(stopped.lib.library_dir(), "SELECT COUNT(*) FROM videos"), 0);
}

}  // namespace
}  // namespace kestrova
