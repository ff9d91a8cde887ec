// The folder scan driving the real indexer: JPEG, PNG, HEIC, WebP and MP4 files become rows with
// hashes, capture evidence, thumbnails and folder counts; a file deleted from disk loses exactly
// its rows at the next scan.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libheif/heif.h>
#include <stdio.h>

#include <fstream>
#include <set>

#include <fmt/format.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/logging.h"

#include "media/image_decoding.h"
#include "media/images.h"
#include "media/media_indexer.h"
#include "media/videos.h"
#include "support/entry_swapper.h"
#include "support/media_fixtures.h"
#include "support/queue_test_support.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

bool write_heic(const fs::path& path) {
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code != heif_error_Ok) {
    heif_context_free(ctx);
    return false;
  }
  heif_image* img = nullptr;
  heif_image_create(96, 64, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img);
  heif_image_add_plane(img, heif_channel_interleaved, 96, 64, 8);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 96 * 3; ++x) plane[y * stride + x] = uint8_t(x + y);
  const bool ok = heif_context_encode_image(ctx, img, encoder, nullptr, nullptr).code == heif_error_Ok &&
                  heif_context_write_to_file(ctx, path.c_str()).code == heif_error_Ok;
  heif_encoder_release(encoder);
  heif_image_release(img);
  heif_context_free(ctx);
  return ok;
}

TEST(MediaScan, ScanIndexesEveryKindAndARescanRemovesExactlyTheDeletedFile) {
  TestLibrary lib;
  const fs::path root = lib.media_dir() / "photos";
  fs::create_directories(root);
  fs::create_directories(lib.library_dir() / "thumbnails");
  test::run_python(R"PY(
import sys
from PIL import Image
d = sys.argv[1]
img = Image.new("RGB", (120, 90), (200, 100, 50))
exif = Image.Exif()
exif[271] = "Fujifilm"
exif[0x8769] = {36867: "2022:01:02 03:04:05"}
img.save(d + "/a.jpg", exif=exif.tobytes())
img.save(d + "/b.png")
img.save(d + "/c.webp")
)PY",
                   {root.string()});
  const bool heic = write_heic(root / "d.heic");
  test::make_test_clip(root / "e.mp4", 6.0);
  // The gallery listing belongs to another module; the test double lists the rows as they are.
  lib.services.media = media_indexer::make_media_indexer(lib.library_dir(), lib.media);
  const auto folder = insert_folder(lib.library_dir(), root.string());
  auto queue = lib.start();

  auto scanned = folders::check_folder_initial(*queue, folder);
  ASSERT_TRUE(scanned.ok()) << scanned.error().display_message;
  const int64_t expected_images = heic ? 4 : 3;
  EXPECT_EQ(count(lib.library_dir(), "SELECT COUNT(*) FROM images"), expected_images);
  EXPECT_EQ(count(lib.library_dir(), "SELECT COUNT(*) FROM videos"), 1);
  auto record = folders::get_folder(lib.library_dir(), folder);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->images_count, expected_images);
  EXPECT_EQ(record->videos_count, 1);
  EXPECT_EQ(count(lib.library_dir(), "SELECT COUNT(*) FROM images WHERE length(hash) = 64"), expected_images);
  EXPECT_EQ(count(lib.library_dir(),
                  "SELECT COUNT(*) FROM media_assets WHERE capture_source = 'exif_original' AND camera_make = 'Fujifilm'"),
            1);
  size_t thumbs = 0;
  for (const auto& entry : fs::directory_iterator(lib.library_dir() / "thumbnails")) {
    EXPECT_EQ(entry.path().extension(), ".jpg");
    ++thumbs;
  }
  EXPECT_EQ(thumbs, size_t(expected_images + 1));

  fs::remove(root / "b.png");
  scanned = folders::check_folder_initial(*queue, folder);
  ASSERT_TRUE(scanned.ok()) << scanned.error().display_message;
  EXPECT_EQ(count(lib.library_dir(), "SELECT COUNT(*) FROM images"), expected_images - 1);
  EXPECT_EQ(count(lib.library_dir(), "SELECT COUNT(*) FROM images WHERE path LIKE '%b.png'"), 0);
  EXPECT_EQ(count(lib.library_dir(), "SELECT COUNT(*) FROM videos"), 1);
  EXPECT_EQ(folders::get_folder(lib.library_dir(), folder)->images_count, expected_images - 1);
  // The scans queued follow-up work; stop the worker before the library directory goes away.
  EXPECT_TRUE(queue->shutdown(std::chrono::seconds(30)));
}

// A new clip has no row yet: the scan's lookup of it is an answer, not a failure to log.
TEST(MediaScan, ANewClipIsScannedWithoutAnErrorLine) {
  TestLibrary lib;
  const fs::path root = lib.media_dir() / "clips";
  fs::create_directories(root);
  fs::create_directories(lib.library_dir() / "thumbnails");
  test::make_test_clip(root / "new.mp4", 1.0);
  lib.services.media = media_indexer::make_media_indexer(lib.library_dir(), lib.media);
  const auto folder = insert_folder(lib.library_dir(), root.string());
  auto queue = lib.start();
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
  logging::add_sink_for_tests(sink);
  auto scanned = folders::check_folder_initial(*queue, folder);
  logging::remove_sink_for_tests(sink);
  ASSERT_TRUE(scanned.ok()) << scanned.error().display_message;
  EXPECT_EQ(count(lib.library_dir(), "SELECT COUNT(*) FROM videos"), 1);
  for (const auto& line : sink->last_formatted()) EXPECT_EQ(line.find("[error]"), std::string::npos) << line;
  EXPECT_TRUE(queue->shutdown(std::chrono::seconds(30)));
}

// A subfolder exchanged again and again with a link to a private folder while the folder is
// scanned over and over: no row ever names a private file. Once the exchanges stop with the link
// where the subfolder was, the next scan removes every row that leads through it, thumbnail and
// all, and keeps the rows of the subfolder's files under the name they now have.
TEST(MediaScan, AScanNeverFollowsALinkSwappedInAndDropsRowsThroughOne) {
  TestLibrary lib;
  const fs::path root = lib.media_dir() / "photos";
  const fs::path sub = root / "sub";
  const fs::path link = root / "link";
  const fs::path secret = lib.media_dir() / "private";
  for (const auto& d : {sub, secret, lib.library_dir() / "thumbnails"}) fs::create_directories(d);
  test::write_png(root / "top.png", test::noise_image(24, 16, 3, 1));
  for (int i = 0; i < 3; ++i) {
    test::write_png(sub / fmt::format("own{}.png", i), test::noise_image(24, 16, 3, 10 + i));
    test::write_png(secret / fmt::format("secret{}.png", i), test::noise_image(24, 16, 3, 20 + i));
  }
  fs::create_symlink(secret, link);
  lib.services.media = media_indexer::make_media_indexer(lib.library_dir(), lib.media);
  const auto folder = insert_folder(lib.library_dir(), root.string());
  auto queue = lib.start();
  const std::string kSecretRows = "SELECT COUNT(*) FROM images WHERE path LIKE '%secret%'";

  int scans = 0;
  {
    test::EntrySwapper swapping(sub, link);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
      (void)folders::check_folder_initial(*queue, folder);
      ++scans;
      ASSERT_EQ(count(lib.library_dir(), kSecretRows), 0) << "after scan " << scans;
    }
    EXPECT_GT(swapping.swaps(), 100u);
  }
  EXPECT_GT(scans, 2);
  if (!fs::is_symlink(sub)) {
    ASSERT_EQ(::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
  }
  // A row an earlier walk made through the link, with its thumbnail.
  const std::string through = (sub / "secret0.png").string();
  ASSERT_TRUE(lib.services.media->process_new_file(through, folder, "", false, 0, std::nullopt).ok());
  const auto planted = lib.services.media->get_image_by_path(through);
  ASSERT_TRUE(planted.ok());
  ASSERT_TRUE(lib.services.media->make_image_thumbnail(planted.value(), {}).ok());

  ASSERT_TRUE(folders::check_folder_initial(*queue, folder).ok());
  EXPECT_EQ(count(lib.library_dir(), kSecretRows), 0);
  EXPECT_EQ(count(lib.library_dir(), "SELECT COUNT(*) FROM images WHERE path LIKE '%/sub/%'"), 0);
  EXPECT_EQ(count(lib.library_dir(), "SELECT COUNT(*) FROM images WHERE path LIKE '%/link/own%'"), 3);
  EXPECT_EQ(count(lib.library_dir(), "SELECT COUNT(*) FROM images"), 4);
  // Every thumbnail left belongs to a row.
  std::set<std::string> thumbnails, expected;
  for (const auto& entry : fs::directory_iterator(lib.library_dir() / "thumbnails")) {
    thumbnails.insert(entry.path().filename().string());
  }
  {
    auto db = open_db(lib.library_dir());
    auto rows = db.prepare("SELECT id FROM images");
    while (rows.step()) expected.insert(fmt::format("{}.jpg", rows.column_int64(0)));
  }
  EXPECT_FALSE(thumbnails.contains(fmt::format("{}.jpg", planted->id)));
  EXPECT_EQ(thumbnails, expected);
  EXPECT_TRUE(queue->shutdown(std::chrono::seconds(30)));
}

// How the thumbnail of image `id` is laid out: "landscape", "portrait", or "none" without one.
std::string thumbnail_shape(const fs::path& library, std::int64_t id) {
  ImageRecord image;
  image.id = id;
  auto decoded = image_decoding::read_image(images::thumbnail_path(library, image));
  if (!decoded.ok()) return "none";
  return decoded->image.width > decoded->image.height ? "landscape" : "portrait";
}

void draw_picture(const fs::path& path, int width, int height, const char* colour) {
  test::run_python(R"PY(
import sys
from PIL import Image
Image.new("RGB", (int(sys.argv[2]), int(sys.argv[3])), sys.argv[4]).save(sys.argv[1])
)PY",
                   {path.string(), std::to_string(width), std::to_string(height), colour});
}

// Edits made while the application was closed are found by the next start's scan (the file is
// read again, its thumbnail drawn anew); an edit the watcher reports while it runs redraws the
// thumbnail too; a file renamed while closed keeps its row, and with it its thumbnail.
TEST(MediaScan, EditsAndRenamesMadeWhileClosedAreFoundAtTheNextStart) {
  TestLibrary lib;
  const fs::path root = lib.media_dir() / "photos";
  fs::create_directories(root);
  fs::create_directories(lib.library_dir() / "thumbnails");
  draw_picture(root / "edited.png", 120, 90, "red");
  draw_picture(root / "kept.png", 120, 90, "green");
  draw_picture(root / "renamed.png", 120, 90, "blue");
  lib.services.media = media_indexer::make_media_indexer(lib.library_dir(), lib.media);
  const auto folder = insert_folder(lib.library_dir(), root.string());
  auto row = [&](const fs::path& p) {
    return images::get_image_by_path(lib.library_dir(), p.string());
  };
  {
    auto queue = lib.start();
    ASSERT_TRUE(folders::check_folder_initial(*queue, folder).ok());
    EXPECT_TRUE(queue->shutdown(std::chrono::seconds(30)));
  }
  const auto edited = row(root / "edited.png");
  const auto kept = row(root / "kept.png");
  const auto renamed = row(root / "renamed.png");
  ASSERT_TRUE(edited.ok() && kept.ok() && renamed.ok());
  EXPECT_EQ(thumbnail_shape(lib.library_dir(), edited->id), "landscape");

  // While closed: one picture redrawn upright, one renamed.
  draw_picture(root / "edited.png", 90, 120, "yellow");
  fs::rename(root / "renamed.png", root / "now-named.png");
  {
    auto queue = lib.start();
    ASSERT_TRUE(folders::check_folder_initial(*queue, folder).ok());
    auto now = row(root / "edited.png");
    ASSERT_TRUE(now.ok());
    EXPECT_EQ(now->id, edited->id);
    EXPECT_EQ(now->hash, images::calculate_file_hash((root / "edited.png").string()).value());
    EXPECT_NE(now->hash, edited->hash);
    EXPECT_EQ(thumbnail_shape(lib.library_dir(), edited->id), "portrait");
    EXPECT_EQ(row(root / "kept.png")->hash, kept->hash);
    auto moved = row(root / "now-named.png");
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(moved->id, renamed->id);
    EXPECT_FALSE(row(root / "renamed.png").ok());
    EXPECT_EQ(count(lib.library_dir(), "SELECT COUNT(*) FROM images"), 3);

    // While it runs: the watcher's batch redraws the thumbnail of the edited file.
    draw_picture(root / "edited.png", 120, 90, "purple");
    ASSERT_TRUE(folders::process_file_changes(*queue, folder, {(root / "edited.png").string()}).ok());
    EXPECT_EQ(thumbnail_shape(lib.library_dir(), edited->id), "landscape");
    EXPECT_TRUE(queue->shutdown(std::chrono::seconds(30)));
  }
  // Every thumbnail belongs to a row: the rename made none of its own.
  std::size_t thumbs = 0;
  for (const auto& entry : fs::directory_iterator(lib.library_dir() / "thumbnails")) {
    EXPECT_EQ(entry.path().extension(), ".jpg") << entry.path();
    ++thumbs;
  }
  EXPECT_EQ(thumbs, 3u);
}

// A row left without a thumbnail (its file was being replaced when the row was written) whose
// file is then renamed while the application is closed: the scan moves the row and draws the
// thumbnail it lacks, for a picture and for a video.
TEST(MediaScan, ARowMovedByTheScanGetsTheThumbnailItLacked) {
  TestLibrary lib;
  const fs::path root = lib.media_dir() / "photos";
  fs::create_directories(root);
  fs::create_directories(lib.library_dir() / "thumbnails");
  draw_picture(root / "picture.png", 120, 90, "teal");
  test::make_test_clip(root / "clip.mp4", 2.0);
  lib.services.media = media_indexer::make_media_indexer(lib.library_dir(), lib.media);
  const auto folder = insert_folder(lib.library_dir(), root.string());
  {
    auto queue = lib.start();
    ASSERT_TRUE(folders::check_folder_initial(*queue, folder).ok());
    EXPECT_TRUE(queue->shutdown(std::chrono::seconds(30)));
  }
  const auto picture = images::get_image_by_path(lib.library_dir(), (root / "picture.png").string());
  const auto clip = videos::get_video_by_path(lib.library_dir(), (root / "clip.mp4").string());
  ASSERT_TRUE(picture.ok() && clip.ok());
  const fs::path thumbnails[] = {images::thumbnail_path(lib.library_dir(), *picture),
                                 videos::video_thumbnail_path(lib.library_dir(), *clip)};
  for (const auto& t : thumbnails) ASSERT_TRUE(fs::remove(t)) << t;
  fs::rename(root / "picture.png", root / "renamed.png");
  fs::create_directories(root / "sub");
  fs::rename(root / "clip.mp4", root / "sub" / "clip.mp4");
  {
    auto queue = lib.start();
    ASSERT_TRUE(folders::check_folder_initial(*queue, folder).ok());
    EXPECT_TRUE(queue->shutdown(std::chrono::seconds(30)));
  }
  const auto moved_picture = images::get_image_by_path(lib.library_dir(), (root / "renamed.png").string());
  const auto moved_clip = videos::get_video_by_path(lib.library_dir(), (root / "sub" / "clip.mp4").string());
  ASSERT_TRUE(moved_picture.ok() && moved_clip.ok());
  EXPECT_EQ(moved_picture->id, picture->id);
  EXPECT_EQ(moved_clip->id, clip->id);
  for (const auto& t : thumbnails) EXPECT_TRUE(fs::exists(t)) << t;
}

// A rescan reads a known file again exactly when its size or its modification time (to the
// nanosecond) differs from its row's, in the folder's root and below it; a file left alone is not
// even hashed (its row's hash, spoiled here, stays as it is).
TEST(MediaScan, ARescanReadsAgainExactlyTheFilesWhoseSizeOrModificationTimeChanged) {
  enum class Edit { None, SameSizeOneNanosecondLater, NewSizeSameTime };
  struct Case {
    const char* file;
    Edit edit;
  };
  const Case cases[] = {
      {"untouched.png", Edit::None},
      {"sub/untouched.png", Edit::None},
      {"sub/deeper/same-size.png", Edit::SameSizeOneNanosecondLater},
      {"same-size.png", Edit::SameSizeOneNanosecondLater},
      {"sub/new-size.png", Edit::NewSizeSameTime},
  };
  TestLibrary lib;
  const fs::path root = lib.media_dir() / "photos";
  fs::create_directories(lib.library_dir() / "thumbnails");
  for (const auto& c : cases) {
    fs::create_directories((root / c.file).parent_path());
    draw_picture(root / c.file, 120, 90, "#0a141e");
  }
  lib.services.media = media_indexer::make_media_indexer(lib.library_dir(), lib.media);
  const auto folder = insert_folder(lib.library_dir(), root.string());
  {
    auto queue = lib.start();
    ASSERT_TRUE(folders::check_folder_initial(*queue, folder).ok());
    EXPECT_TRUE(queue->shutdown(std::chrono::seconds(30)));
  }
  ASSERT_EQ(count(lib.library_dir(), "SELECT COUNT(*) FROM images WHERE file_size IS NOT NULL"), std::ssize(cases));

  for (const auto& c : cases) {
    const fs::path p = root / c.file;
    const auto size = fs::file_size(p);
    const auto time = fs::last_write_time(p);
    if (c.edit == Edit::SameSizeOneNanosecondLater) {
      draw_picture(p, 120, 90, "#1e140a");
      ASSERT_EQ(fs::file_size(p), size) << c.file;
      fs::last_write_time(p, time + std::chrono::nanoseconds(1));
    } else if (c.edit == Edit::NewSizeSameTime) {
      draw_picture(p, 90, 120, "#1e140a");
      ASSERT_NE(fs::file_size(p), size) << c.file;
      fs::last_write_time(p, time);
    }
  }
  open_db(lib.library_dir()).execute("UPDATE images SET hash = 'spoiled'");
  {
    auto queue = lib.start();
    ASSERT_TRUE(folders::check_folder_initial(*queue, folder).ok());
    EXPECT_TRUE(queue->shutdown(std::chrono::seconds(30)));
  }
  auto conn = open_db(lib.library_dir());
  for (const auto& c : cases) {
    const fs::path p = root / c.file;
    const std::string path = p.string();
    const auto hash = conn.query_text("SELECT hash FROM images WHERE path = ?1", path).value_or("no row");
    const auto size = conn.query_int64("SELECT file_size FROM images WHERE path = ?1", path).value_or(-1);
    const auto mtime = conn.query_int64("SELECT file_mtime_ns FROM images WHERE path = ?1", path).value_or(-1);
    const auto since_epoch = std::chrono::file_clock::to_sys(fs::last_write_time(p)).time_since_epoch();
    if (c.edit == Edit::None) {
      EXPECT_EQ(hash, "spoiled") << c.file;
    } else {
      EXPECT_EQ(hash, images::calculate_file_hash(path).value()) << c.file;
    }
    EXPECT_EQ(size, static_cast<std::int64_t>(fs::file_size(p))) << c.file;
    EXPECT_EQ(mtime, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count()) << c.file;
  }
}

// A file whose bytes are written again unchanged (touched, or replaced by an identical copy) keeps
// its hash and takes its new modification time with its stamp, found by a rescan or by a batch of
// the watcher's; the next scan reads it no more.
TEST(MediaScan, AFileWrittenAgainUnchangedTakesItsNewModificationTime) {
  enum class Edit { Touched, ReplacedByACopy };
  enum class Seen { ByTheScan, ByAWatcherBatch };
  const struct {
    const char* file;
    Edit edit;
    Seen seen;
  } cases[] = {
      {"touched.png", Edit::Touched, Seen::ByTheScan},          {"replaced.png", Edit::ReplacedByACopy, Seen::ByTheScan},
      {"touched.mp4", Edit::Touched, Seen::ByTheScan},          {"watched.png", Edit::Touched, Seen::ByAWatcherBatch},
      {"watched-copy.png", Edit::ReplacedByACopy, Seen::ByAWatcherBatch}, {"watched.mp4", Edit::Touched, Seen::ByAWatcherBatch},
  };
  const auto is_video = [](const fs::path& p) { return p.extension() == ".mp4"; };
  TestLibrary lib;
  const fs::path root = lib.media_dir() / "photos";
  fs::create_directories(root);
  fs::create_directories(lib.library_dir() / "thumbnails");
  for (const auto& c : cases) {
    if (is_video(c.file)) test::make_test_clip(root / c.file, 1.0);
    else draw_picture(root / c.file, 120, 90, "#0a141e");
  }
  lib.services.media = media_indexer::make_media_indexer(lib.library_dir(), lib.media);
  const auto folder = insert_folder(lib.library_dir(), root.string());
  auto scan = [&](const std::vector<std::string>& batch) {
    auto queue = lib.start();
    if (batch.empty()) ASSERT_TRUE(folders::check_folder_initial(*queue, folder).ok());
    else ASSERT_TRUE(folders::process_file_changes(*queue, folder, batch).ok());
    EXPECT_TRUE(queue->shutdown(std::chrono::seconds(30)));
  };
  scan({});
  std::vector<std::string> batch;
  for (const auto& c : cases) {
    const fs::path p = root / c.file;
    const auto later = fs::last_write_time(p) + std::chrono::seconds(90);
    if (c.edit == Edit::ReplacedByACopy) {
      fs::copy_file(p, root / ".copy");
      fs::rename(root / ".copy", p);
    }
    fs::last_write_time(p, later);
    if (c.seen == Seen::ByAWatcherBatch) batch.push_back(p.string());
  }
  scan(batch);
  // The scan finds only what the batch left: the batch's cases were read by the batch alone.
  {
    auto conn = open_db(lib.library_dir());
    for (const auto& c : cases) {
      if (c.seen == Seen::ByTheScan) continue;
      const std::string path = (root / c.file).string();
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      const auto time = is_video(c.file) ? "SELECT video_modified_at FROM videos WHERE path = ?1"
                                         : "SELECT image_modified_at FROM images WHERE path = ?1";
      EXPECT_EQ(conn.query_int64(time, path).value_or(-1), st.st_mtime) << c.file << " after the watcher's batch";
    }
  }
  scan({});
  auto conn = open_db(lib.library_dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = (root / c.file).string();
    const std::string table = is_video(c.file) ? "video" : "image";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(conn.query_text(fmt::format("SELECT hash FROM {}s WHERE path = ?1", table), path).value_or(""),
              images::calculate_file_hash(path).value());
    EXPECT_EQ(conn.query_int64(fmt::format("SELECT {0}_modified_at FROM {0}s WHERE path = ?1", table), path).value_or(-1),
              st.st_mtime);
    EXPECT_EQ(conn.query_int64(fmt::format("SELECT file_mtime_ns FROM {}s WHERE path = ?1", table), path).value_or(-1),
              static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
  }
  conn.execute("UPDATE images SET hash = 'spoiled'");
  conn.execute("UPDATE videos SET hash = 'spoiled'");
  scan({});
  EXPECT_EQ(count(lib.library_dir(), "SELECT (SELECT COUNT(*) FROM images WHERE hash = 'spoiled') + "
                                     "(SELECT COUNT(*) FROM videos WHERE hash = 'spoiled')"),
            std::ssize(cases));
}

// With no model set up, an edited picture that had a vector and an edited video that had frames
// are read once: the scan records their new hash and stamp, their old content's vectors go, and
// the next scan reads neither again (a spoiled hash stays as it is).
TEST(MediaScan, EditedMediaWithoutAModelAreReadOnceAndLoseTheOldContentsVectors) {
  images::set_changed_image_hooks(nullptr, nullptr);
  videos::set_changed_video_hooks(nullptr, nullptr);
  TestLibrary lib;
  const fs::path root = lib.media_dir() / "photos";
  fs::create_directories(root);
  fs::create_directories(lib.library_dir() / "thumbnails");
  draw_picture(root / "picture.png", 120, 90, "red");
  test::make_test_clip(root / "clip.mp4", 2.0);
  lib.services.media = media_indexer::make_media_indexer(lib.library_dir(), lib.media);
  const auto folder = insert_folder(lib.library_dir(), root.string());
  auto scan = [&] {
    auto queue = lib.start();
    auto scanned = folders::check_folder_initial(*queue, folder);
    EXPECT_TRUE(scanned.ok()) << scanned.error().display_message;
    EXPECT_TRUE(queue->shutdown(std::chrono::seconds(30)));
  };
  scan();
  const std::int64_t picture =
      count(lib.library_dir(), "SELECT id FROM images WHERE path LIKE '%/picture.png'");
  const std::int64_t clip = count(lib.library_dir(), "SELECT id FROM videos WHERE path LIKE '%/clip.mp4'");
  ASSERT_GT(picture, 0);
  ASSERT_GT(clip, 0);
  {
    // The vectors a model gave the first contents.
    auto conn = open_db(lib.library_dir());
    conn.prepare("INSERT INTO image_embeddings (id, vector) VALUES (?1, ?2)")
        .bind(1, picture)
        .bind_blob(2, db::vector_blob(std::vector<float>(1152, 0.5f)))
        .run();
    for (int frame = 0; frame < 2; ++frame) {
      conn.prepare("INSERT INTO video_embeddings (video_id, vector) VALUES (?1, ?2)")
          .bind(1, clip)
          .bind_blob(2, db::vector_blob(std::vector<float>(1152, 0.25f * frame)))
          .run();
      conn.execute("INSERT INTO video_embedding_timestamps (embedding_id, video_id, timestamp_ms) VALUES (?1, ?2, ?3)",
                   conn.last_insert_rowid(), clip, frame * 1000);
    }
    conn.execute("UPDATE folders SET indexed_count = 2 WHERE id = ?1", folder);
  }

  draw_picture(root / "picture.png", 90, 120, "blue");
  test::make_test_clip(root / "clip.mp4", 3.0);
  scan();
  struct Media {
    const char* table;
    std::int64_t id;
    fs::path file;
    const char* vectors;
  };
  const Media media[] = {
      {"images", picture, root / "picture.png", "SELECT COUNT(*) FROM image_embeddings WHERE id = "},
      {"videos", clip, root / "clip.mp4", "SELECT COUNT(*) FROM video_embeddings WHERE video_id = "},
  };
  {
    auto conn = open_db(lib.library_dir());
    for (const auto& m : media) {
      SCOPED_TRACE(m.table);
      const std::string row = std::string(" FROM ") + m.table + " WHERE id = ?1";
      EXPECT_EQ(conn.query_text("SELECT hash" + row, m.id).value_or(""),
                images::calculate_file_hash(m.file.string()).value());
      EXPECT_EQ(conn.query_int64("SELECT file_size" + row, m.id).value_or(-1),
                static_cast<std::int64_t>(fs::file_size(m.file)));
      EXPECT_EQ(conn.query_int64(m.vectors + std::to_string(m.id)).value_or(-1), 0) << "the old content's vectors";
    }
    EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM video_embedding_timestamps WHERE video_id = ?1", clip).value_or(-1), 0);
    EXPECT_EQ(conn.query_int64("SELECT duration FROM videos WHERE id = ?1", clip).value_or(0), 3);
    EXPECT_EQ(conn.query_int64("SELECT indexed_count FROM folders WHERE id = ?1", folder).value_or(-1), 0);
    conn.execute("UPDATE images SET hash = 'spoiled' WHERE id = ?1", picture);
    conn.execute("UPDATE videos SET hash = 'spoiled' WHERE id = ?1", clip);
  }
  scan();
  auto conn = open_db(lib.library_dir());
  for (const auto& m : media) {
    EXPECT_EQ(conn.query_text(std::string("SELECT hash FROM ") + m.table + " WHERE id = ?1", m.id).value_or(""),
              "spoiled")
        << m.table << ": read again by the second scan";
  }
}

// `root` made a folder of the library, its files indexed by the real indexer (thumbnails drawn).
std::int64_t indexed_folder(TestLibrary& lib, const fs::path& root) {
  lib.services.media = media_indexer::make_media_indexer(lib.library_dir(), lib.media);
  return insert_folder(lib.library_dir(), root.string());
}

// One whole scan of the folder, on a queue started for it and shut down after, as a start of the
// application runs it.
void scan_once(TestLibrary& lib, std::int64_t folder) {
  auto queue = lib.start();
  ASSERT_TRUE(folders::check_folder_initial(*queue, folder).ok());
  EXPECT_TRUE(queue->shutdown(std::chrono::seconds(30)));
}

// A picture overwritten with another of the same size and its modification time put back (as
// tools that keep dates do) is read again: its change time differs. Rows recorded before the
// stamp held identity and change time, or with no stamp at all, are compared with what they have
// before they take the full stamp: an edit made while closed is read, an unchanged file is not
// even hashed (its spoiled hash stays).
TEST(MediaScan, ASameSizeEditWithItsTimeRestoredAndEditsBeforeTheFullStampAreReadAgain) {
  enum class Row { FullStamp, SizeAndTimeOnly, NoStamp };
  struct Case {
    const char* file;
    Row row;
    bool edited;
  };
  const Case cases[] = {
      {"restored-time.png", Row::FullStamp, true},      {"untouched.png", Row::FullStamp, false},
      {"old-stamp-edited.png", Row::SizeAndTimeOnly, true}, {"old-stamp.png", Row::SizeAndTimeOnly, false},
      {"no-stamp-edited.png", Row::NoStamp, true},      {"no-stamp.png", Row::NoStamp, false},
  };
  TestLibrary lib;
  const fs::path root = lib.media_dir() / "photos";
  fs::create_directories(root);
  fs::create_directories(lib.library_dir() / "thumbnails");
  for (const auto& c : cases) draw_picture(root / c.file, 120, 90, "#0a141e");
  const auto folder = indexed_folder(lib, root);
  const auto scan = [&] { scan_once(lib, folder); };
  scan();
  ASSERT_EQ(count(lib.library_dir(), "SELECT COUNT(*) FROM images WHERE file_ctime_ns IS NOT NULL"), std::ssize(cases));
  {
    auto conn = open_db(lib.library_dir());
    for (const auto& c : cases) {
      const std::string path = (root / c.file).string();
      // As an earlier release left them.
      if (c.row != Row::FullStamp) {
        conn.execute("UPDATE images SET file_device = NULL, file_inode = NULL, file_ctime_ns = NULL WHERE path = ?1", path);
      }
      if (c.row == Row::NoStamp) conn.execute("UPDATE images SET file_size = NULL, file_mtime_ns = NULL WHERE path = ?1", path);
      if (!c.edited) conn.execute("UPDATE images SET hash = 'spoiled' WHERE path = ?1", path);
    }
  }
  for (const auto& c : cases) {
    if (!c.edited) continue;
    const fs::path p = root / c.file;
    const auto size = fs::file_size(p);
    const auto time = fs::last_write_time(p);
    draw_picture(p, 120, 90, "#1e140a");
    ASSERT_EQ(fs::file_size(p), size) << c.file;
    // The full stamp sees the edit through the change time alone; the others through a
    // modification time a few seconds on.
    fs::last_write_time(p, c.row == Row::FullStamp ? time : time + std::chrono::seconds(5));
  }
  scan();
  auto conn = open_db(lib.library_dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = (root / c.file).string();
    const auto hash = conn.query_text("SELECT hash FROM images WHERE path = ?1", path).value_or("no row");
    EXPECT_EQ(hash, c.edited ? images::calculate_file_hash(path).value() : "spoiled");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(conn.query_int64("SELECT file_inode FROM images WHERE path = ?1", path).value_or(-1),
              static_cast<std::int64_t>(st.st_ino));
    EXPECT_EQ(conn.query_int64("SELECT file_ctime_ns FROM images WHERE path = ?1", path).value_or(-1),
              static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec);
  }
}

// Two identical copies, one a favourite and one in a collection: with one deleted and the other
// renamed while the application was closed, the renamed file keeps its own row (known by its
// device and inode), whichever of the two it is.
TEST(MediaScan, OfTwoIdenticalCopiesTheRenamedOneKeepsItsOwnRow) {
  struct Case {
    const char* renamed;
    const char* deleted;
    const char* colour;
  };
  const Case cases[] = {{"p1.png", "q1.png", "#204060"}, {"q2.png", "p2.png", "#604020"}};
  TestLibrary lib;
  const fs::path root = lib.media_dir() / "photos";
  fs::create_directories(root);
  fs::create_directories(lib.library_dir() / "thumbnails");
  for (const auto& c : cases) {
    draw_picture(root / c.renamed, 120, 90, c.colour);
    fs::copy_file(root / c.renamed, root / c.deleted);
  }
  const auto folder = indexed_folder(lib, root);
  const auto scan = [&] { scan_once(lib, folder); };
  scan();
  auto id_of = [&](const std::string& name) {
    return count(lib.library_dir(), fmt::format("SELECT COALESCE((SELECT id FROM images WHERE path = '{}'), -1)",
                                                (root / name).string()));
  };
  {
    auto conn = open_db(lib.library_dir());
    conn.execute("INSERT INTO collections (name, folder_id) VALUES ('Trip', ?1)", folder);
    for (const char* p : {"p1.png", "p2.png"}) {
      conn.execute("INSERT INTO favorite_images (image_id) VALUES (?1)", id_of(p));
    }
    for (const char* q : {"q1.png", "q2.png"}) {
      conn.execute("INSERT INTO collection_images (collection_id, image_id) VALUES (1, ?1)", id_of(q));
    }
  }
  std::vector<std::int64_t> kept;
  for (const auto& c : cases) {
    kept.push_back(id_of(c.renamed));
    fs::remove(root / c.deleted);
    fs::rename(root / c.renamed, root / (std::string("renamed-") + c.renamed));
  }
  scan();
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].renamed);
    EXPECT_EQ(id_of(std::string("renamed-") + cases[k].renamed), kept[k]);
  }
  EXPECT_EQ(count(lib.library_dir(), "SELECT COUNT(*) FROM images"), 2);
  EXPECT_EQ(count(lib.library_dir(), "SELECT COUNT(*) FROM favorite_images"), 1);
  EXPECT_EQ(count(lib.library_dir(), "SELECT COUNT(*) FROM collection_images"), 1);
}

// The folder `root` holding one picture, "p.png", indexed and scanned once.
std::int64_t folder_of_one_picture_scanned(TestLibrary& lib, const fs::path& root) {
  fs::create_directories(root);
  fs::create_directories(lib.library_dir() / "thumbnails");
  draw_picture(root / "p.png", 120, 90, "#406020");
  const auto folder = indexed_folder(lib, root);
  scan_once(lib, folder);
  return folder;
}

// A file renamed and given another modification time while the application was closed (a copy
// put back under a new name, a tool that touches what it renames) keeps its row, which now holds
// the time of the file at its new path, and the next scan, finding the file as recorded, keeps it.
TEST(MediaScan, ARenamedFileWithAnotherModificationTimeTakesThatTimeWithItsRow) {
  TestLibrary lib;
  const fs::path root = lib.media_dir() / "photos";
  const auto folder = folder_of_one_picture_scanned(lib, root);
  const auto scan = [&] { scan_once(lib, folder); };
  const auto id = count(lib.library_dir(), "SELECT id FROM images");
  fs::rename(root / "p.png", root / "q.png");
  fs::last_write_time(root / "q.png", fs::last_write_time(root / "q.png") - std::chrono::hours(30));
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    scan();
    const std::string path = (root / "q.png").string();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    auto conn = open_db(lib.library_dir());
    EXPECT_EQ(conn.query_int64("SELECT id FROM images WHERE path = ?1", path).value_or(-1), id);
    EXPECT_EQ(conn.query_int64("SELECT image_modified_at FROM images WHERE path = ?1", path).value_or(-1),
              static_cast<std::int64_t>(st.st_mtime));
  }
}

// A rename whose row cannot be written (here the stamp's write refused, as a busy database or a
// full disk would refuse it) keeps the row where it was, with its id and so its organisation, and
// leaves the new name unindexed; the next scan moves the row whole.
TEST(MediaScan, ARenameWhoseRowCannotBeWrittenWholeLeavesTheRowForTheNextScan) {
  TestLibrary lib;
  const fs::path root = lib.media_dir() / "photos";
  const auto folder = folder_of_one_picture_scanned(lib, root);
  const auto id = count(lib.library_dir(), "SELECT id FROM images");
  fs::rename(root / "p.png", root / "q.png");
  open_db(lib.library_dir())
      .execute_batch("CREATE TRIGGER refuse_stamp BEFORE UPDATE OF file_size ON images "
                     "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  scan_once(lib, folder);
  const std::string old_path = (root / "p.png").string(), new_path = (root / "q.png").string();
  {
    auto conn = open_db(lib.library_dir());
    EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM images").value_or(-1), 1);
    EXPECT_EQ(conn.query_int64("SELECT id FROM images WHERE path = ?1", old_path).value_or(-1), id);
    conn.execute_batch("DROP TRIGGER refuse_stamp");
  }
  scan_once(lib, folder);
  struct stat st {};
  ASSERT_EQ(::stat(new_path.c_str(), &st), 0);
  auto conn = open_db(lib.library_dir());
  EXPECT_EQ(conn.query_int64("SELECT id FROM images WHERE path = ?1", new_path).value_or(-1), id);
  EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM images").value_or(-1), 1);
  EXPECT_EQ(conn.query_int64("SELECT file_size FROM images WHERE id = ?1", id).value_or(-1),
            static_cast<std::int64_t>(st.st_size));
  EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM images WHERE path = ?1", old_path).value_or(-1), 0);
}

// A subfolder deleted at once loses its rows together, by the scan and by the watcher's change
// batch alike. A row whose removal the library refuses at the commit keeps its thumbnail, its
// favourite, its vector and its place in the folder's counts, and costs the other rows of its
// batch nothing; the next pass removes it.
TEST(MediaScan, ARowThatCannotBeRemovedWithItsSubfolderKeepsItsThumbnailAndOrganisationForTheNextPass) {
  for (const bool change_batch : {false, true}) {
    SCOPED_TRACE(change_batch ? "change batch" : "scan");
    TestLibrary lib;
    const fs::path root = lib.media_dir() / "photos";
    fs::create_directories(root / "trip");
    fs::create_directories(root / "party");
    fs::create_directories(lib.library_dir() / "thumbnails");
    draw_picture(root / "kept.png", 120, 90, "#406020");
    std::vector<std::string> trip, party;
    for (const char* colour : {"#a01010", "#10a010", "#1010a0", "#a0a010", "#10a0a0"}) {
      auto& sub = trip.size() < 3 ? trip : party;
      sub.push_back((root / (&sub == &trip ? "trip" : "party") / fmt::format("{}.png", colour + 1)).string());
      draw_picture(sub.back(), 120, 90, colour);
    }
    const auto folder = indexed_folder(lib, root);
    scan_once(lib, folder);
    std::vector<std::int64_t> ids, party_ids;
    {
      auto conn = open_db(lib.library_dir());
      for (const auto& path : trip) ids.push_back(conn.query_int64("SELECT id FROM images WHERE path = ?1", path).value_or(-1));
      for (const auto& path : party) party_ids.push_back(conn.query_int64("SELECT id FROM images WHERE path = ?1", path).value_or(-1));
      conn.prepare("INSERT INTO image_embeddings (id, vector) SELECT id, ?1 FROM images")
          .bind_blob(1, db::vector_blob(std::vector<float>(1152, 0.5f)))
          .run();
      conn.execute("INSERT INTO favorite_images (image_id) SELECT id FROM images");
      conn.execute("UPDATE folders SET indexed_count = 6 WHERE id = ?1", folder);
    }
    const auto thumbnail = [&](std::int64_t id) {
      ImageRecord image;
      image.id = id;
      return fs::exists(images::thumbnail_path(lib.library_dir(), image));
    };
    const auto pass = [&](const std::vector<std::string>& gone) {
      if (!change_batch) return scan_once(lib, folder);
      auto queue = lib.start();
      EXPECT_TRUE(folders::process_file_changes(*queue, folder, gone).ok());
      EXPECT_TRUE(queue->shutdown(std::chrono::seconds(30)));
    };
    const auto rows = [&](const std::string& sql) { return count(lib.library_dir(), sql); };
    // The pictures left, each with its favourite and its vector, and the folder's counts of them.
    const auto expect_left = [&](std::int64_t n) {
      EXPECT_EQ(rows("SELECT COUNT(*) FROM images"), n);
      EXPECT_EQ(rows("SELECT COUNT(*) FROM favorite_images"), n);
      EXPECT_EQ(rows("SELECT COUNT(*) FROM image_embeddings_rowids"), n);
      EXPECT_EQ(rows("SELECT images_count FROM folders"), n);
      EXPECT_EQ(rows("SELECT indexed_count FROM folders"), n);
    };
    // A whole batch that goes: the counts lose each of its rows.
    for (const auto id : party_ids) ASSERT_TRUE(thumbnail(id));
    fs::remove_all(root / "party");
    pass(party);
    expect_left(4);
    for (const auto id : party_ids) EXPECT_FALSE(thumbnail(id));
    {
      auto conn = open_db(lib.library_dir());
      // Refused at the commit, once the batch's rows and their dependants are all deleted.
      conn.execute_batch(fmt::format("CREATE TABLE holds_row (image_id INTEGER REFERENCES images(id) DEFERRABLE "
                                     "INITIALLY DEFERRED); INSERT INTO holds_row VALUES ({})",
                                     ids[1]));
    }
    const std::int64_t refused = ids[1];
    for (const auto id : ids) ASSERT_TRUE(thumbnail(id));
    fs::remove_all(root / "trip");
    pass(trip);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM images"), 2);
    EXPECT_EQ(rows(fmt::format("SELECT COUNT(*) FROM images WHERE id = {}", refused)), 1);
    EXPECT_EQ(rows(fmt::format("SELECT COUNT(*) FROM favorite_images WHERE image_id = {}", refused)), 1);
    EXPECT_EQ(rows(fmt::format("SELECT COUNT(*) FROM image_embeddings WHERE id = {}", refused)), 1);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM favorite_images"), 2);
    EXPECT_EQ(rows("SELECT images_count FROM folders"), 2);
    EXPECT_EQ(rows("SELECT indexed_count FROM folders"), 2);
    EXPECT_FALSE(thumbnail(ids[0]));
    EXPECT_TRUE(thumbnail(refused));
    EXPECT_FALSE(thumbnail(ids[2]));
    open_db(lib.library_dir()).execute_batch("DELETE FROM holds_row");
    pass(trip);
    expect_left(1);
    EXPECT_FALSE(thumbnail(refused));
  }
}

// Whether the thumbnail of image `id` is mostly red (the library's pictures) rather than blue.
bool thumbnail_is_red(const fs::path& library, std::int64_t id) {
  ImageRecord image;
  image.id = id;
  auto decoded = image_decoding::read_image(images::thumbnail_path(library, image));
  if (!decoded.ok() || decoded->image.channels < 3) return false;
  const auto& img = decoded->image;
  const std::size_t at = (std::size_t{img.height / 2} * img.width + img.width / 2) * img.channels;
  return img.pixels[at] > 150 && img.pixels[at + 2] < 100;
}

// Scans `folder` over and over for three seconds while `sub` is exchanged with `link`, running
// `between(round)` before each scan; then puts `sub` back in its place, scans once more and
// stops the queue.
void scan_during_link_swaps(PersistentQueueHandle& queue, std::int64_t folder, const fs::path& sub,
                            const fs::path& link, const std::function<void(int)>& between) {
  int rounds = 0;
  {
    test::EntrySwapper swapping(sub, link);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
      if (between) between(rounds);
      (void)folders::check_folder_initial(queue, folder);
      ++rounds;
    }
    EXPECT_GT(swapping.swaps(), 100u);
  }
  EXPECT_GT(rounds, 2);
  if (fs::is_symlink(sub)) {
    ASSERT_EQ(::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
  }
  ASSERT_TRUE(folders::check_folder_initial(queue, folder).ok());
  EXPECT_TRUE(queue.shutdown(std::chrono::seconds(30)));
}

// Each of the `expected` image rows lies under `sub`, holds the sha256 of the file at its path
// (with `with_time`, its modification time too) and has the library's red thumbnail.
void expect_rows_of_the_folders_own_files(const fs::path& library, const fs::path& sub, int expected, bool with_time) {
  auto conn = open_db(library);
  auto rows = conn.prepare("SELECT id, path, hash, image_modified_at FROM images");
  int checked = 0;
  while (rows.step()) {
    const std::string path = rows.column_text(1);
    SCOPED_TRACE(path);
    ASSERT_TRUE(path.starts_with(sub.string() + "/"));
    EXPECT_EQ(rows.column_text(2), images::calculate_file_hash(path).value());
    if (with_time) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(rows.column_int64(3), st.st_mtime);
    }
    EXPECT_TRUE(thumbnail_is_red(library, rows.column_int64(0)));
    ++checked;
  }
  EXPECT_EQ(checked, expected);
}

// A subfolder exchanged again and again (renameat2 RENAME_EXCHANGE) with a link to a private
// folder of pictures of the same names, while the folder is scanned over and over. Once the
// exchanges stop and one more scan has run, every row holds the sha256 of the file at its path,
// and every thumbnail shows the library's picture, never the private one.
TEST(MediaScan, ASubfolderSwappedWithALinkNeverLendsItsRowsThePrivateFiles) {
  TestLibrary lib;
  const fs::path root = lib.media_dir() / "photos";
  const fs::path sub = root / "sub";
  const fs::path link = root / "link";
  const fs::path secret = lib.media_dir() / "private";
  for (const auto& d : {sub, secret, lib.library_dir() / "thumbnails"}) fs::create_directories(d);
  constexpr int kFiles = 12;
  for (int i = 0; i < kFiles; ++i) {
    draw_picture(sub / fmt::format("p{}.png", i), 60 + i, 40, "red");
    draw_picture(secret / fmt::format("p{}.png", i), 60 + i, 40, "blue");
  }
  fs::create_symlink(secret, link);
  lib.services.media = media_indexer::make_media_indexer(lib.library_dir(), lib.media);
  const auto folder = insert_folder(lib.library_dir(), root.string());
  auto queue = lib.start();
  scan_during_link_swaps(*queue, folder, sub, link, {});
  expect_rows_of_the_folders_own_files(lib.library_dir(), sub, kFiles, false);
}

// The same exchange, now with every file known: between the scans half the files are edited (so
// the scan reads them again) and every thumbnail is deleted (so the scan draws it again). The private
// files carry an old modification time. Once idle, every row holds the sha256 and the time of the
// file at its path, and every thumbnail shows the library's picture.
TEST(MediaScan, KnownFilesReadAgainDuringALinkSwapNeverTakeThePrivatePictures) {
  TestLibrary lib;
  const fs::path root = lib.media_dir() / "photos";
  const fs::path sub = root / "sub";
  const fs::path link = root / "link";
  const fs::path secret = lib.media_dir() / "private";
  const fs::path edits = lib.media_dir() / "edits";
  const fs::path thumbnails = lib.library_dir() / "thumbnails";
  for (const auto& d : {sub, secret, edits, thumbnails}) fs::create_directories(d);
  constexpr int kFiles = 8;
  constexpr int kEdits = 3;
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 20);
  for (int i = 0; i < kFiles; ++i) {
    draw_picture(sub / fmt::format("p{}.png", i), 60 + i, 40, "red");
    draw_picture(secret / fmt::format("p{}.png", i), 60 + i, 40, "blue");
    fs::last_write_time(secret / fmt::format("p{}.png", i), old_time);
    for (int e = 0; e < kEdits; ++e) draw_picture(edits / fmt::format("p{}-{}.png", i, e), 60 + i, 41 + e, "red");
  }
  fs::create_symlink(secret, link);
  lib.services.media = media_indexer::make_media_indexer(lib.library_dir(), lib.media);
  const auto folder = insert_folder(lib.library_dir(), root.string());
  auto queue = lib.start();
  ASSERT_TRUE(folders::check_folder_initial(*queue, folder).ok());
  ASSERT_EQ(count(lib.library_dir(), "SELECT COUNT(*) FROM images"), kFiles);
  // Edits go into the folder's own directory, wherever the exchanges have put its name.
  const int own = ::open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(own, 0);
  auto edit = [&](int i, int e) {
    std::ifstream in(edits / fmt::format("p{}-{}.png", i, e), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int fd = ::openat(own, ".edit", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    ASSERT_EQ(::renameat(own, ".edit", own, fmt::format("p{}.png", i).c_str()), 0);
  };
  // Half the files are edited each round; the other half only lose their thumbnails.
  scan_during_link_swaps(*queue, folder, sub, link, [&](int round) {
    for (int i = round % 2; i < kFiles; i += 2) edit(i, round % kEdits);
    for (const auto& entry : fs::directory_iterator(thumbnails)) fs::remove(entry.path());
  });
  ::close(own);
  expect_rows_of_the_folders_own_files(lib.library_dir(), sub, kFiles, true);
}

}  // namespace
}  // namespace kestrova
