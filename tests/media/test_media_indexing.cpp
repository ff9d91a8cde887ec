/*
 * Runs pictures and videos through indexing, optimisation, change and removal with real files in a
 * temporary folder, then checks the result in the database, among the thumbnails and in the media
 * folder itself. Tests that need a library build their own, so rows and files do not carry over
 * between them. The usual path is to index a file, fetch its row as a record, and hand that record
 * to the next operation. The embedding and deletion hooks are set through free functions that take
 * no library, so they outlast a test's library and the tests reset them to null. The last test
 * calls command bodies directly, without a library.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "library/db.h"
#include "media/image_decoding.h"
#include "media/images.h"
#include "media/media_content.h"
#include "media/videos.h"
#include "support/media_fixtures.h"
#include "support/paths.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A library directory with data.db and thumbnails/, and one media folder.
class Library {
 public:
  // Both settings go into the folder's row only. The indexing calls take their own optimise flag
  // and size limit as arguments, so a test that wants the two to agree has to pass the values
  // twice.
  explicit Library(bool optimize = false, int64_t max_side = 1920) {
    lib_ = dir_.path() / "library";
    media_ = dir_.path() / "media";
    fs::create_directories(lib_ / "thumbnails");
    fs::create_directories(media_);
    auto conn = open();
    // The insert works on a directory that held no database a moment ago, so opening the library
    // must also create its tables.
    conn.execute("INSERT INTO folders (path, to_optimize, max_side_size) VALUES (?1, ?2, ?3)", media_.string(),
                 optimize, max_side);
    folder_id_ = conn.last_insert_rowid();
    // A fatal assertion cannot be used in a constructor because it expands to a return with a
    // value, so a failed close is reported without stopping the test.
    EXPECT_TRUE(db::close_database(std::move(conn)).ok());
  }
  // Throws on failure, since a fatal assertion only compiles in a function that returns void. Each
  // call gives a new connection owned by the caller, which therefore sees only what other
  // connections have committed.
  db::Db open() {
    auto opened = db::open_library_database(lib_);
    if (!opened.ok()) throw std::runtime_error(opened.error().display_message);
    return std::move(opened.value());
  }
  // A query that yields no value becomes -1, which no row count can equal, so a failed lookup
  // shows up as a mismatch and does not pass for zero.
  int64_t count(const std::string& sql) {
    auto conn = open();
    return conn.query_int64(sql).value_or(-1);
  }
  // A column name cannot be a bound parameter, so it is joined into the SQL text. Pass literals
  // only.
  int64_t folder_column(const std::string& column) {
    return count("SELECT " + column + " FROM folders WHERE id = " + std::to_string(folder_id_));
  }
  const fs::path& lib() const { return lib_; }
  const fs::path& media() const { return media_; }
  int64_t folder_id() const { return folder_id_; }
  std::string in_media(const std::string& name) const { return (media_ / name).string(); }

 private:
  // Its initialiser runs before the constructor body, which derives the other two paths from it.
  TempDir dir_{"indexing"};
  fs::path lib_, media_;
  int64_t folder_id_ = 0;
};

// A failed decode is reported but does not end the test. The caller then gets a default image, so
// later checks on its size or pixels must cope with an empty picture.
imaging::Image decode_file(const std::string& path) {
  auto d = image_decoding::read_image(path);
  EXPECT_TRUE(d.ok()) << path;
  return d.ok() ? d->image : imaging::Image{};
}

void make_photos(const fs::path& dir) {
  test::run_python(R"PY(
import sys
from PIL import Image
d = sys.argv[1]
img = Image.new("RGB", (400, 300), (30, 120, 200))
exif = Image.Exif()
exif[271] = "Canon"
exif[272] = "EOS"
exif[0x8769] = {36867: "2021:07:04 18:30:05", 36881: "+02:00"}
img.save(d + "/camera.jpg", quality=90, exif=exif.tobytes())
img.save(d + "/shot.png")
img.save(d + "/web.webp", quality=80)
Image.new("RGBA", (300, 400), (0, 0, 0, 0)).save(d + "/clear.png")
)PY",
                   {dir.string()});
}

TEST(ImageIndexing, NewFilesGetRowsHashesCaptureEvidenceAndThumbnails) {
  Library lib;
  make_photos(lib.media());
  test::write_file_bytes(lib.media() / "abc.gif", {'a', 'b', 'c'});     // corrupt, but hashable
  test::write_file_bytes(lib.media() / "empty.jpg", {});
  // Opening a named pipe for reading blocks until something writes to it, so indexing has to
  // reject it by its file type. Otherwise the test would hang here.
  ASSERT_EQ(::mkfifo(lib.in_media("pipe.jpg").c_str(), 0600), 0);
  fs::create_directories(lib.media() / ".zelm-trash");
  test::write_file_bytes(lib.media() / ".zelm-trash" / "gone.jpg", {1});

  for (const char* name : {"camera.jpg", "shot.png", "web.webp", "clear.png", "abc.gif", "empty.jpg"}) {
    std::string hash;
    // The call fills in the hash through its reference parameter. Even the empty file gets a full
    // digest of 64 hex characters, and a picture that cannot be decoded still counts as success.
    auto r = images::process_new_file(lib.lib(), lib.in_media(name), lib.folder_id(), hash, false, 1920);
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().display_message;
    EXPECT_EQ(hash.size(), 64u);
  }
  std::string hash;
  auto fifo = images::process_new_file(lib.lib(), lib.in_media("pipe.jpg"), lib.folder_id(), hash, false, 1920);
  ASSERT_FALSE(fifo.ok());  // only regular files are hashed
  EXPECT_EQ(fifo.error().display_message, "Could not access the image file");
  hash.clear();
  // A file inside this folder is passed over quietly: the call succeeds, yet the counts below show
  // that no row was added for it.
  EXPECT_TRUE(images::process_new_file(lib.lib(), (lib.media() / ".zelm-trash" / "gone.jpg").string(), lib.folder_id(),
                                       hash, false, 1920)
                  .ok());

  // Six are the files of the loop above. The pipe was refused and the file in .zelm-trash was
  // skipped, and neither may raise the folder's counter.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM images"), 6);
  EXPECT_EQ(lib.folder_column("images_count"), 6);

  auto abc = images::get_image_by_path(lib.lib(), lib.in_media("abc.gif"));
  ASSERT_TRUE(abc.ok());
  // This is the SHA-256 digest of the three bytes abc, so the hash covers the raw file content and
  // does not depend on the picture being readable.
  EXPECT_EQ(abc->hash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  auto camera = images::get_image_by_path(lib.lib(), lib.in_media("camera.jpg"));
  ASSERT_TRUE(camera.ok());
  // The offset is applied to the local time: 18:30:05 at +02:00 is 16:30:05 UTC on 2021-07-04,
  // which is 1625416205. Ignoring the offset would give a value 7200 higher.
  EXPECT_EQ(camera->created_at, 1625416205);
  {
    auto conn = lib.open();
    auto st = conn.prepare(
        "SELECT capture_source, capture_local_time, capture_offset_minutes, camera_make, camera_model, metadata_version "
        "FROM media_assets WHERE legacy_image_id = ?1");
    st.bind(1, camera->id);
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_text(0), "exif_original");
    // The asset row keeps the camera's wall-clock time as text without a zone, and the offset
    // separately in minutes, here 2 × 60 = 120. The original local time can thus be shown even
    // though created_at is in UTC.
    EXPECT_EQ(st.column_text(1), "2021-07-04T18:30:05");
    EXPECT_EQ(st.column_int64(2), 120);
    EXPECT_EQ(st.column_text(3), "Canon");
    EXPECT_EQ(st.column_text(4), "EOS");
    EXPECT_EQ(st.column_int64(5), 1);
  }

  // Thumbnails: 400 × 300 gives 341 × 256, 300 × 400 gives 256 × 341 and is opaque; the
  // corrupt and empty files are indexed without one.
  const auto thumb = imaging::to_rgb8(decode_file(images::thumbnail_path(lib.lib(), camera.value())));
  EXPECT_EQ(thumb.width, 341u);
  EXPECT_EQ(thumb.height, 256u);
  auto clear = images::get_image_by_path(lib.lib(), lib.in_media("clear.png"));
  const auto clear_thumb = decode_file(images::thumbnail_path(lib.lib(), clear.value()));
  EXPECT_EQ(clear_thumb.width, 256u);
  EXPECT_EQ(clear_thumb.height, 341u);
  EXPECT_EQ(clear_thumb.channels, 3u);
  EXPECT_FALSE(fs::exists(images::thumbnail_path(lib.lib(), abc.value())));
  for (const auto& entry : fs::directory_iterator(lib.lib() / "thumbnails"))
    EXPECT_EQ(entry.path().extension(), ".jpg") << "no temporary file is left behind";

  auto missing = images::get_image_by_path(lib.lib(), lib.in_media("nope.jpg"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display_message, "Could not locate the image in the database");
}

// Old prints scanned and restored archives carry modification times before 1970: they are
// indexed, with the capture date from the metadata where there is one, else the file's own time.
TEST(ImageIndexing, FilesDatedBefore1970AreIndexed) {
  Library lib;
  make_photos(lib.media());
  test::make_test_clip(lib.media() / "clip.mp4", 1.0);
  // From 1960 to 1970 there are 3653 days, three of them leap days, and 3653 × 86400 = 315619200
  // seconds. Negative times are valid values here and must not be taken for an error.
  constexpr int64_t k1960 = -315619200;  // 1960-01-01T00:00:00Z
  struct Case {
    const char* name;
    bool video;
    int64_t created;
    const char* source;
  };
  const Case cases[] = {
      {"camera.jpg", false, 1625416205, "exif_original"},
      {"shot.png", false, k1960, "filesystem_fallback"},
      {"clip.mp4", true, k1960, "filesystem_fallback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first entry is the access time, the second the modification time. They are set after the
    // files are written, because any later write would move the modification time back to now.
    const timespec times[2] = {{k1960, 0}, {k1960, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, lib.in_media(c.name).c_str(), times, 0), 0);
    std::string hash;
    auto indexed = c.video ? videos::process_new_video(lib.lib(), lib.in_media(c.name), lib.folder_id(), hash)
                           : images::process_new_file(lib.lib(), lib.in_media(c.name), lib.folder_id(), hash, false, 1920);
    ASSERT_TRUE(indexed.ok()) << indexed.error().display_message;
    auto conn = lib.open();
    const std::string table = c.video ? "videos" : "images";
    const std::string prefix = c.video ? "video" : "image";
    // The two tables differ only in the prefix of their date columns, so one query serves both.
    // The join also requires that the row's asset_uuid leads to an existing asset, or the step
    // below finds nothing.
    auto row = conn.prepare("SELECT " + prefix + "_created_at, " + prefix + "_modified_at, a.capture_source FROM " +
                            table + " m JOIN media_assets a ON a.id = m.asset_uuid WHERE m.path = ?1");
    row.bind(1, lib.in_media(c.name));
    ASSERT_TRUE(row.step());
    // The two dates are independent: camera.jpg takes its creation date from the metadata while
    // its modification date stays in 1960. The other two have no capture date, so both columns
    // hold the file's own time.
    EXPECT_EQ(row.column_int64(0), c.created);
    EXPECT_EQ(row.column_int64(1), k1960);
    EXPECT_EQ(row.column_text(2), c.source);
  }
}

// Where a picture loses its alpha (a JPEG thumbnail, a preview), its transparent parts show a
// plain background: the gallery tile's colour for thumbnails, white elsewhere; never the colour
// that lies hidden under alpha 0 (here magenta corners around an opaque green middle).
TEST(ImageIndexing, TransparentPartsShowTheBackgroundNotTheHiddenColour) {
  Library lib;
  test::run_python(R"PY(
import sys
from PIL import Image
img = Image.new("RGBA", (64, 64), (255, 0, 255, 0))
img.paste((0, 160, 0, 255), (16, 16, 48, 48))
img.save(sys.argv[1])
)PY",
                   {lib.in_media("corners.png")});
  std::string hash;
  ASSERT_TRUE(images::process_new_file(lib.lib(), lib.in_media("corners.png"), lib.folder_id(), hash, false, 1920).ok());
  auto record = images::get_image_by_path(lib.lib(), lib.in_media("corners.png"));
  ASSERT_TRUE(record.ok());
  // The preview comes back as JPEG bytes, so it is decoded again before its pixels can be
  // compared. The picture passed in still has its alpha channel, which makes the encoder
  // responsible for the background.
  const std::vector<std::uint8_t> preview = media_content::encode_preview(decode_file(lib.in_media("corners.png")));
  imaging::Image preview_image;
  std::string error;
  ASSERT_TRUE(imaging::decode_jpeg(preview.data(), preview.size(), preview_image, error)) << error;
  struct Case {
    const char* what;
    imaging::Image picture;
    std::array<int, 3> background;
  };
  const Case cases[] = {
      {"thumbnail", imaging::to_rgb8(decode_file(images::thumbnail_path(lib.lib(), record.value()))), {233, 230, 239}},
      {"preview", imaging::to_rgb8(preview_image), {255, 255, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The coordinates are unsigned. With an empty picture w - 2 would wrap to 4294967294 and the
    // lookup would read far outside the buffer, so the test stops first.
    ASSERT_GE(c.picture.width, 8u);
    // Rows are stored one after another with three bytes per pixel. In a picture 64 wide, at(1, 1)
    // starts at byte (1 × 64 + 1) × 3 = 195. Both pictures went through to_rgb8 first, which the
    // factor 3 relies on.
    const auto at = [&](std::uint32_t x, std::uint32_t y) {
      const std::uint8_t* p = c.picture.pixels.data() + (std::size_t{y} * c.picture.width + x) * 3;
      return std::array<int, 3>{p[0], p[1], p[2]};
    };
    const std::uint32_t w = c.picture.width, h = c.picture.height;
    // The samples lie one pixel in from the edges, well clear of the green square, which covers 16
    // to 48 of 64 in each direction. JPEG is lossy, hence a tolerance of 8 per channel instead of
    // an exact match.
    for (const auto& corner : {at(1, 1), at(w - 2, 1), at(1, h - 2), at(w - 2, h - 2)}) {
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(corner[i], c.background[i], 8) << "channel " << i;
    }
    const auto middle = at(w / 2, h / 2);
    EXPECT_NEAR(middle[0], 0, 8);
    EXPECT_NEAR(middle[1], 160, 8);
    EXPECT_NEAR(middle[2], 0, 8);
  }
}

TEST(ImageIndexing, ThumbnailIsWrittenOnceAndNeedsItsDirectory) {
  Library lib;
  make_photos(lib.media());
  std::string hash;
  ASSERT_TRUE(images::process_new_file(lib.lib(), lib.in_media("shot.png"), lib.folder_id(), hash, false, 1920).ok());
  auto rec = images::get_image_by_path(lib.lib(), lib.in_media("shot.png"));
  ASSERT_TRUE(rec.ok());
  const auto path = images::thumbnail_path(lib.lib(), rec.value());
  const auto before = test::read_file_bytes(path);
  // The source now holds a different picture in the other orientation, so a rebuilt thumbnail
  // would have different bytes. Identical bytes afterwards prove that an existing thumbnail is
  // left alone and the call still reports success.
  fs::copy_file(lib.media() / "clear.png", lib.media() / "shot.png", fs::copy_options::overwrite_existing);
  EXPECT_TRUE(images::make_image_thumbnail(lib.lib(), rec.value()).ok());
  EXPECT_EQ(test::read_file_bytes(path), before);

  fs::remove_all(lib.lib() / "thumbnails");
  // The file has already gone with its directory. Removing a path that does not exist returns
  // false and does not throw, so this line is harmless and makes the precondition explicit:
  // neither file nor directory is there.
  fs::remove(path);
  auto failed = images::make_image_thumbnail(lib.lib(), rec.value());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display_message, "Could not create thumbnail image");

  ImageRecord seven;
  seven.id = 42;
  // With an empty library path the result falls back to a relative app_data directory. The file
  // name comes from the record's id alone, so moving or renaming a picture does not change where
  // its thumbnail lies.
  EXPECT_EQ(images::thumbnail_path({}, seven), "app_data/thumbnails/42.jpg");
}

TEST(ImageOptimisation, WebpReplacesTheOriginalWhichIsKeptAndNothingUnrelatedIsOverwritten) {
  Library lib(true, 200);
  make_photos(lib.media());

  std::string hash;
  // The longer side is brought down to 200, so 400 × 300 becomes 200 × 150. The row is then found
  // under the .webp name, since the indexed file is the optimised one and no longer the PNG.
  ASSERT_TRUE(images::process_new_file(lib.lib(), lib.in_media("shot.png"), lib.folder_id(), hash, true, 200).ok());
  auto rec = images::get_image_by_path(lib.lib(), lib.in_media("shot.webp"));
  ASSERT_TRUE(rec.ok());
  EXPECT_TRUE(rec->is_optimized);
  EXPECT_FALSE(fs::exists(lib.media() / "shot.png"));
  EXPECT_TRUE(fs::exists(lib.media() / "_original" / "shot.png"));
  const auto webp = decode_file(lib.in_media("shot.webp"));
  EXPECT_EQ(webp.width, 200u);
  EXPECT_EQ(webp.height, 150u);
  auto file_hash = images::calculate_file_hash(lib.in_media("shot.webp"));
  // The stored hash must describe the file now at the row's path. Keeping the PNG's hash would
  // make the row disagree with the file on disk.
  EXPECT_EQ(rec->hash, file_hash.value());

  // camera.webp already exists and is someone else's picture: it must survive untouched, and
  // so must an earlier backup of the same name in _original.
  fs::copy_file(lib.media() / "web.webp", lib.media() / "camera.webp");
  const auto unrelated = test::read_file_bytes(lib.media() / "camera.webp");
  // Optimising camera.jpg would have to write camera.webp, a name already taken. The call fails
  // before it moves anything, so the source also stays where it is.
  auto refused = images::optimize_image(lib.in_media("camera.jpg"), 200);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(test::read_file_bytes(lib.media() / "camera.webp"), unrelated);
  EXPECT_TRUE(fs::exists(lib.media() / "camera.jpg"));

  fs::copy_file(lib.media() / "web.webp", lib.media() / "_original" / "clear.png");  // an earlier backup
  const auto earlier = test::read_file_bytes(lib.media() / "_original" / "clear.png");
  // The backup name is taken this time, not the target name. No clear.webp may appear either: a
  // refusal must not leave a converted file beside its untouched source.
  ASSERT_FALSE(images::optimize_image(lib.in_media("clear.png"), 200).ok());
  EXPECT_EQ(test::read_file_bytes(lib.media() / "_original" / "clear.png"), earlier);
  EXPECT_TRUE(fs::exists(lib.media() / "clear.png"));
  EXPECT_FALSE(fs::exists(lib.media() / "clear.webp"));

  // A WebP is rewritten in place, lossily, so its original bytes are kept in _original first;
  // a small picture is not resampled. A second backup of the same name is refused.
  const auto webp_original = test::read_file_bytes(lib.media() / "web.webp");
  // The limit of 1000 is above the picture's 400, so the width stays 400 and only the encoding
  // changes. Source and target are the same path, which is why the taken target name is no
  // obstacle here.
  auto in_place = images::optimize_image(lib.in_media("web.webp"), 1000);
  ASSERT_TRUE(in_place.ok());
  EXPECT_EQ(in_place.value(), lib.in_media("web.webp"));
  EXPECT_EQ(test::read_file_bytes(lib.media() / "_original" / "web.webp"), webp_original);
  EXPECT_NE(test::read_file_bytes(lib.media() / "web.webp"), webp_original);
  EXPECT_EQ(decode_file(lib.in_media("web.webp")).width, 400u);
  const auto rewritten = test::read_file_bytes(lib.media() / "web.webp");
  // Were this allowed, the already recompressed file would replace the true original in _original,
  // and a further lossy pass would be added to the visible one.
  ASSERT_FALSE(images::optimize_image(lib.in_media("web.webp"), 1000).ok());
  EXPECT_EQ(test::read_file_bytes(lib.media() / "_original" / "web.webp"), webp_original);
  EXPECT_EQ(test::read_file_bytes(lib.media() / "web.webp"), rewritten);

  // The path is a reference with a scheme and not a file on disk, so it is refused with a message
  // of its own.
  auto photos = images::optimize_image("apple-photos://" + std::string(64, 'a'), 200);
  ASSERT_FALSE(photos.ok());
  EXPECT_EQ(photos.error().display_message, "Apple Photos' originals cannot be optimized in place");

  for (const auto& entry : fs::directory_iterator(lib.media()))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

TEST(ChangedImages, EmbeddingRunsOutsideTheWriteLockAndAFailedOneStillRecordsTheEdit) {
  Library lib(true, 200);
  make_photos(lib.media());
  std::string hash;
  // The folder's row says to optimise, but the flag passed here is false and it decides: the file
  // is indexed as shot.png, which leaves the conversion for the second change below.
  ASSERT_TRUE(images::process_new_file(lib.lib(), lib.in_media("shot.png"), lib.folder_id(), hash, false, 200).ok());
  auto rec = images::get_image_by_path(lib.lib(), lib.in_media("shot.png"));
  ASSERT_TRUE(rec.ok());
  {
    auto conn = lib.open();
    conn.prepare("INSERT INTO image_embeddings (id, vector) VALUES (?1, ?2)")
        .bind(1, rec->id)
        .bind_blob(2, std::vector<uint8_t>(1152 * 4, 0))
        .run();
  }
  fs::copy_file(lib.media() / "clear.png", lib.media() / "shot.png", fs::copy_options::overwrite_existing);

  // First the embedding of the edited picture fails: the edit is recorded all the same, in place,
  // and the old picture's vector goes (the new one waits, as a new file's does).
  images::set_changed_image_hooks(
      [](const ImageRecord&) -> Result<std::vector<float>> {
        return make_app_error("offline", "get_image_embeddings", {}, "x", "Waiting for connection", "y");
      },
      nullptr);
  std::string changed_hash;
  auto failed = images::process_changed_image_file(lib.lib(), lib.folder_id(), changed_hash, rec.value(), false, 200);
  ASSERT_TRUE(failed.ok()) << failed.error().display_message;
  EXPECT_TRUE(fs::exists(lib.media() / "shot.png"));
  EXPECT_FALSE(fs::exists(lib.media() / "shot.webp"));
  EXPECT_FALSE(fs::exists(lib.media() / "_original"));
  // The record is read again because the next call works from the one it is given, and the old one
  // still carries the hash from before the edit.
  rec = images::get_image_by_path(lib.lib(), lib.in_media("shot.png"));
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->hash, images::calculate_file_hash(lib.in_media("shot.png")).value());
  EXPECT_EQ(lib.open().query_int64("SELECT COUNT(*) FROM image_embeddings WHERE id = ?1", rec->id).value_or(-1), 0);
  {
    // The failed run removed the vector, so one is put back. Without it the second hook would
    // never be called and lock_was_free would stay false.
    auto conn = lib.open();
    conn.prepare("INSERT INTO image_embeddings (id, vector) VALUES (?1, ?2)")
        .bind(1, rec->id)
        .bind_blob(2, std::vector<uint8_t>(1152 * 4, 0))
        .run();
  }

  // Then it succeeds; while it runs, another writer can take the write lock.
  bool lock_was_free = false;
  const fs::path library = lib.lib();
  images::set_changed_image_hooks(
      [&](const ImageRecord& image) -> Result<std::vector<float>> {
        auto conn = db::open_library_database(library);
        if (conn.ok()) {
          try {
            db::Transaction tx(conn.value());
            // No folder has the id 0, so nothing changes, but SQLite still needs the write lock to
            // run an UPDATE. If the caller held that lock, this would throw a db::Error and the
            // flag would stay false.
            conn->execute("UPDATE folders SET check_interval = check_interval WHERE id = 0");
            tx.commit();
            lock_was_free = true;
          } catch (const db::Error&) {
          }
        }
        EXPECT_TRUE(image_decoding::read_image(image.path).ok()) << "the embedder can read the new picture";
        return std::vector<float>(1152, 0.5f);
      },
      nullptr);
  changed_hash.clear();
  auto ok = images::process_changed_image_file(lib.lib(), lib.folder_id(), changed_hash, rec.value(), true, 200);
  ASSERT_TRUE(ok.ok()) << ok.error().display_message;
  EXPECT_TRUE(lock_was_free);
  auto updated = images::get_image_by_path(lib.lib(), lib.in_media("shot.webp"));
  ASSERT_TRUE(updated.ok());
  // The path changed from .png to .webp, yet the id is the same: the row is updated in place, so
  // whatever refers to the picture by id, such as its vector and thumbnail, stays attached.
  EXPECT_EQ(updated->id, rec->id);
  EXPECT_TRUE(updated->is_optimized);
  EXPECT_EQ(updated->hash, images::calculate_file_hash(lib.in_media("shot.webp")).value());
  EXPECT_TRUE(fs::exists(lib.media() / "_original" / "shot.png"));
  // The hook refers to locals of this test by reference, so it has to be removed before they go
  // out of scope.
  images::set_changed_image_hooks(nullptr, nullptr);
}

// Without local models or an account no image has a vector, and an optimisation alone leaves
// the picture as it was: in both cases the change is recorded even when no vector can be had.
// An edited picture whose model is gone is recorded too, and loses the old picture's vector.
TEST(ChangedImages, RecordedWhenNoNewVectorIsNeededOrPossible) {
  struct Case {
    const char* name;
    bool stored_vector;
    bool edit_picture;  // else the folder's optimisation is the only change
    bool vector_kept;
  };
  // The embedder fails in each case. Only the third keeps its vector: the picture was merely
  // optimised, so the old vector still describes it. In the fourth the content differs, and a
  // stale vector would make the picture match what it no longer shows.
  const Case cases[] = {
      {"no vector, picture edited", false, true, false},
      {"no vector, optimised", false, false, false},
      {"vector, optimised", true, false, true},
      {"vector, picture edited", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Library lib(true, 1920);
    make_photos(lib.media());
    std::string hash;
    ASSERT_TRUE(images::process_new_file(lib.lib(), lib.in_media("shot.png"), lib.folder_id(), hash, false, 1920).ok());
    auto rec = images::get_image_by_path(lib.lib(), lib.in_media("shot.png"));
    ASSERT_TRUE(rec.ok());
    const std::vector<uint8_t> stored(1152 * 4, 7);
    if (c.stored_vector) {
      auto conn = lib.open();
      conn.prepare("INSERT INTO image_embeddings (id, vector) VALUES (?1, ?2)").bind(1, rec->id).bind_blob(2, stored).run();
    }
    if (c.edit_picture)
      fs::copy_file(lib.media() / "clear.png", lib.media() / "shot.png", fs::copy_options::overwrite_existing);
    int embed_calls = 0;
    images::set_changed_image_hooks(
        [&](const ImageRecord&) -> Result<std::vector<float>> {
          ++embed_calls;
          return make_app_error("no models", "get_image_embeddings", {}, "x",
                                "Hosted image analysis requires a connected Zelm account", "y");
        },
        nullptr);

    std::string changed_hash;
    // Each case makes exactly one kind of change, an edit or an optimisation, so the outcome can
    // be put down to that one cause.
    const bool optimize = !c.edit_picture;
    auto changed =
        images::process_changed_image_file(lib.lib(), lib.folder_id(), changed_hash, rec.value(), optimize, 1920);
    // Reset before the checks, since a fatal one returns at once and would leave a hook that
    // refers to a counter which no longer exists.
    images::set_changed_image_hooks(nullptr, nullptr);

    EXPECT_EQ(embed_calls, c.stored_vector ? 1 : 0) << "a vector is asked for only when one is stored";
    EXPECT_TRUE(changed.ok()) << changed.error().display_message;
    const std::string now_at = lib.in_media(optimize ? "shot.webp" : "shot.png");
    // Looked up by id because the path depends on the case: an optimised picture has moved to
    // shot.webp, an edited one is still shot.png.
    auto row = images::get_image_by_id(lib.lib(), int32_t(rec->id));
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->path, now_at);
    EXPECT_EQ(row->hash, images::calculate_file_hash(now_at).value());
    EXPECT_EQ(row->is_optimized, optimize);
    EXPECT_EQ(fs::exists(lib.media() / "_original" / "shot.png"), optimize);
    auto conn = lib.open();
    auto st = conn.prepare("SELECT vector FROM image_embeddings WHERE id = ?1");
    st.bind(1, rec->id);
    ASSERT_EQ(st.step(), c.vector_kept);
    if (c.vector_kept) {
      EXPECT_EQ(st.column_blob(0), stored) << "the stored vector is kept";
    }
  }
}

// A sliver of a picture would need a thumbnail longer than JPEG allows: the thumbnail fails with
// the save error before anything is resampled, and the image is still indexed.
TEST(ImageIndexing, ThumbnailBeyondTheJpegLimitFailsWithTheSaveError) {
  Library lib;
  test::run_python(R"PY(
import sys
from PIL import Image
d = sys.argv[1]
Image.new("RGB", (1, 40000), (9, 9, 9)).save(d + "/tall.png")
Image.new("L", (300, 1), 128).save(d + "/wide.png")
Image.new("RGB", (255, 1), (1, 2, 3)).save(d + "/thin.png")
)PY",
                   {lib.media().string()});
  struct Case {
    const char* name;
    bool thumbnail;
  };
  // The shorter side is scaled to 256 and a JPEG side can hold at most 65535. The 300 × 1 picture
  // would need 300 × 256 = 76800 and fails, as does the 1 × 40000 one; 255 × 1 needs 65280 and
  // just fits.
  for (const Case& c : {Case{"tall.png", false}, Case{"wide.png", false}, Case{"thin.png", true}}) {
    SCOPED_TRACE(c.name);
    std::string hash;
    ASSERT_TRUE(images::process_new_file(lib.lib(), lib.in_media(c.name), lib.folder_id(), hash, false, 1920).ok());
    auto rec = images::get_image_by_path(lib.lib(), lib.in_media(c.name));
    ASSERT_TRUE(rec.ok());
    // Indexing succeeds even when the thumbnail fails, so the error is not visible there. Asking
    // for the thumbnail again brings it out; for thin.png the file already exists and the call
    // simply succeeds.
    auto made = images::make_image_thumbnail(lib.lib(), rec.value());
    EXPECT_EQ(made.ok(), c.thumbnail);
    EXPECT_EQ(fs::exists(images::thumbnail_path(lib.lib(), rec.value())), c.thumbnail);
    if (!made.ok()) {
      EXPECT_EQ(made.error().display_message, "Could not save image");
    }
  }
  EXPECT_EQ(decode_file(images::thumbnail_path(lib.lib(), images::get_image_by_path(lib.lib(), lib.in_media("thin.png")).value())).width,
            65280u);
  for (const auto& entry : fs::directory_iterator(lib.lib() / "thumbnails"))
    EXPECT_EQ(entry.path().extension(), ".jpg") << "no temporary file is left behind";
}

TEST(MediaRemoval, VanishedFilesRemoveExactlyTheirRowsAndCounters) {
  Library lib;
  make_photos(lib.media());
  const auto clip = lib.media() / "clip.mp4";
  test::make_test_clip(clip, 23.0, {"-metadata", "creation_time=2020-01-02T03:04:05.000000Z"});

  std::string hash;
  for (const char* name : {"camera.jpg", "shot.png"}) {
    hash.clear();
    ASSERT_TRUE(images::process_new_file(lib.lib(), lib.in_media(name), lib.folder_id(), hash, false, 1920).ok());
  }
  hash.clear();
  ASSERT_TRUE(videos::process_new_video(lib.lib(), clip.string(), lib.folder_id(), hash).ok());
  auto video = videos::get_video_by_path(lib.lib(), clip.string());
  ASSERT_TRUE(video.ok());
  EXPECT_EQ(video->duration, 23);
  // The creation_time tag written into the clip, 2020-01-02 03:04:05 UTC, as Unix seconds. The
  // date comes from the container and not from the file, which was made just now.
  EXPECT_EQ(video->created_at, 1577934245);
  const auto vthumb = decode_file(videos::video_thumbnail_path(lib.lib(), video.value()));
  EXPECT_EQ(vthumb.width, 341u);
  EXPECT_EQ(vthumb.height, 256u);
  EXPECT_EQ(lib.folder_column("videos_count"), 1);

  // The video and one image count as indexed.
  auto camera = images::get_image_by_path(lib.lib(), lib.in_media("camera.jpg"));
  {
    auto conn = lib.open();
    const std::vector<uint8_t> blob(1152 * 4, 0);
    conn.prepare("INSERT INTO image_embeddings (id, vector) VALUES (?1, ?2)").bind(1, camera->id).bind_blob(2, blob).run();
    conn.prepare("INSERT INTO video_embeddings (video_id, vector) VALUES (?1, ?2)").bind(1, video->id).bind_blob(2, blob).run();
    // The vectors were inserted directly, so the counter is set by hand to agree with them: one
    // image and one video. The second image has no vector and is not counted.
    conn.execute("UPDATE folders SET indexed_count = 2 WHERE id = ?1", lib.folder_id());
  }

  fs::remove(lib.media() / "camera.jpg");
  ASSERT_TRUE(images::process_deleted_file(lib.lib(), lib.in_media("camera.jpg"), lib.folder_id()).ok());
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM images"), 1);
  EXPECT_EQ(lib.folder_column("images_count"), 1);
  // The removed picture had a vector, so indexed_count drops from 2 to 1 along with images_count.
  // Removing the video below takes it to 0 although shot.png remains.
  EXPECT_EQ(lib.folder_column("indexed_count"), 1);
  // The asset row outlives the image row: it is marked with a deletion time and not erased.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM media_assets WHERE media_type = 'image' AND deleted_at IS NOT NULL"), 1);

  fs::remove(clip);
  ASSERT_TRUE(videos::process_deleted_video_file(lib.lib(), clip.string(), lib.folder_id()).ok());
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM videos"), 0);
  EXPECT_EQ(lib.folder_column("videos_count"), 0);
  EXPECT_EQ(lib.folder_column("indexed_count"), 0);

  // Not in the library: success, nothing removed.
  ASSERT_TRUE(images::process_deleted_file(lib.lib(), lib.in_media("never.jpg"), lib.folder_id()).ok());
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM images"), 1);
}

TEST(ChangedVideos, FrameRowsAreReplacedWithTheirTimes) {
  Library lib;
  const auto clip = lib.media() / "clip.mp4";
  test::make_test_clip(clip, 2.0);
  std::string hash;
  ASSERT_TRUE(videos::process_new_video(lib.lib(), clip.string(), lib.folder_id(), hash).ok());
  auto video = videos::get_video_by_path(lib.lib(), clip.string());
  ASSERT_TRUE(video.ok());
  {
    auto conn = lib.open();
    // One old vector with no time attached. After the change exactly three rows must remain, so a
    // count of four would mean the old one had been left behind.
    const std::vector<uint8_t> blob(1152 * 4, 0);
    conn.prepare("INSERT INTO video_embeddings (video_id, vector) VALUES (?1, ?2)").bind(1, video->id).bind_blob(2, blob).run();
  }
  videos::set_changed_video_hooks(
      [](const VideoRecord&) -> Result<std::vector<videos::FrameVector>> {
        std::vector<videos::FrameVector> frames;
        // The times are passed through as given and are not checked against the clip, which lasts
        // only 3 seconds although the last frame claims 10000 ms.
        for (int64_t t : {0, 5000, 10000}) frames.push_back({std::vector<float>(1152, 0.25f), t});
        return frames;
      },
      nullptr);
  test::make_test_clip(clip, 3.0);  // the file changes: longer, new bytes
  std::string new_hash;
  auto changed = videos::process_changed_video_file(lib.lib(), lib.folder_id(), new_hash, video.value());
  videos::set_changed_video_hooks(nullptr, nullptr);
  ASSERT_TRUE(changed.ok()) << changed.error().display_message;
  EXPECT_EQ(new_hash, images::calculate_file_hash(clip.string()).value());
  auto after = videos::get_video_by_path(lib.lib(), clip.string());
  EXPECT_EQ(after->duration, 3);
  EXPECT_EQ(after->hash, new_hash);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM video_embeddings WHERE video_id = " + std::to_string(video->id)), 3);
  auto conn = lib.open();
  // The join counts a time only if its vector row exists, so this checks that each of the three
  // vectors was stored with its own time. The subquery sorts them to keep the text independent of
  // insertion order.
  EXPECT_EQ(conn.query_text("SELECT group_concat(timestamp_ms) FROM (SELECT t.timestamp_ms FROM video_embedding_timestamps t "
                            "JOIN video_embeddings e ON e.id = t.embedding_id ORDER BY t.timestamp_ms)"),
            "0,5000,10000");
}

TEST(MediaRemoval, RowsInsideACallersTransaction) {
  Library lib;
  make_photos(lib.media());
  std::string hash;
  ASSERT_TRUE(images::process_new_file(lib.lib(), lib.in_media("shot.png"), lib.folder_id(), hash, false, 1920).ok());
  auto rec = images::get_image_by_path(lib.lib(), lib.in_media("shot.png"));
  auto conn = lib.open();
  {
    db::Transaction tx(conn);
    // An unknown id throws and does not pass silently. The transaction stays usable after the
    // exception, as the deletion and commit that follow depend on it.
    EXPECT_THROW(images::delete_image_rows(conn, rec->id + 100), db::Error);
    // Works on the caller's connection and leaves the commit to the caller. It returns the path
    // and folder the row held, which could not be queried any more once the row is gone.
    const auto [path, folder] = images::delete_image_rows(conn, rec->id);
    EXPECT_EQ(path, lib.in_media("shot.png"));
    EXPECT_EQ(folder, lib.folder_id());
    tx.commit();
  }
  EXPECT_EQ(conn.query_int64("SELECT images_count FROM folders WHERE id = ?1", lib.folder_id()), 0);
  EXPECT_THROW(videos::delete_video_rows(conn, 12345), db::Error);
}

TEST(VideoIndexing, UnreadableVideoIsIndexedWithZeroDurationAndNoThumbnail) {
  Library lib;
  // The two bytes are no video, so duration falls back to 0 and the date to the file's own time.
  // The upper-case extension must be accepted as well.
  test::write_file_bytes(lib.media() / "broken.MP4", {'n', 'o'});
  test::write_file_bytes(lib.media() / "clip.m4v", {'n', 'o'});
  std::string hash;
  ASSERT_TRUE(videos::process_new_video(lib.lib(), lib.in_media("broken.MP4"), lib.folder_id(), hash).ok());
  auto video = videos::get_video_by_path(lib.lib(), lib.in_media("broken.MP4"));
  ASSERT_TRUE(video.ok());
  EXPECT_EQ(video->duration, 0);
  EXPECT_FALSE(fs::exists(videos::video_thumbnail_path(lib.lib(), video.value())));
  {
    auto conn = lib.open();
    EXPECT_EQ(conn.query_text("SELECT capture_source FROM media_assets WHERE legacy_video_id = ?1", video->id),
              "filesystem_fallback");
  }
  // A hash that is already filled in is passed this time. The call succeeds but adds no row, so
  // the count below stays at the one for broken.MP4.
  hash = "given";
  ASSERT_TRUE(videos::process_new_video(lib.lib(), lib.in_media("clip.m4v"), lib.folder_id(), hash).ok());
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM videos"), 1);
}

}  // namespace
}  // namespace kestrova

namespace kestrova {
namespace {

// Stands in for the real command table: it keeps each registered body under its name so that a
// test can call it directly. The name is copied into a string because a view does not own its
// text. Registering a name twice keeps the later body.
class CapturingBodies : public CommandBodies {
 public:
  void add(std::string_view command, CommandBody body) override { bodies[std::string(command)] = std::move(body); }
  std::map<std::string, CommandBody> bodies;
};

TEST(MediaCommands, DeleteCommandsHandTheIdToTheRecoverableDeletion) {
  CapturingBodies table;
  images::register_media_commands(table);
  AppServices services;
  // With no deleter installed the command must answer with the feature-unavailable error and not
  // call an empty function. Setting null first makes this hold whatever ran before.
  images::set_legacy_media_deleter(nullptr);
  auto unavailable = table.bodies.at("delete_image")(services, {{"imageId", 7}});
  ASSERT_FALSE(unavailable.ok());
  EXPECT_EQ(unavailable.error(), feature_unavailable_error("delete_image"));

  std::vector<std::pair<std::string, int64_t>> calls;
  // Records the calls instead of deleting anything. It holds calls by reference, so it is removed
  // again at the end of the test, before that vector is destroyed.
  images::set_legacy_media_deleter([&](const std::string& type, int64_t id) -> Result<void> {
    calls.emplace_back(type, id);
    return {};
  });
  auto image = table.bodies.at("delete_image")(services, {{"imageId", 7}});
  auto video = table.bodies.at("delete_video")(services, {{"videoId", 9}});
  ASSERT_TRUE(image.ok());
  ASSERT_TRUE(video.ok());
  EXPECT_TRUE(image.value().is_null());
  // Both commands share one deleter, so the type string is all that tells image 7 from video 9.
  // The ids come from differently named arguments, imageId and videoId, and the comparison also
  // fixes the order and number of calls.
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, int64_t>>{{"image", 7}, {"video", 9}}));
  images::set_legacy_media_deleter(nullptr);
}

}  // namespace
}  // namespace kestrova
