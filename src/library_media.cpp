// The media indexer of the folder work: the image and video services of this build behind the
// MediaIndexer interface.
#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "images.h"
#include "library_services.h"
#include "videos.h"

namespace kestrova::library_services {
namespace {

// Copies field by field between two separate types with the same meaning. A field added to the
// records has to be added here and in to_images, or it silently keeps its default.
ImageRecord from(const images::ImageRecord& r) {
  ImageRecord out;
  out.id = r.id;
  out.path = r.path;
  out.hash = r.hash;
  out.folder_id = r.folder_id;
  out.is_optimized = r.is_optimized;
  out.is_indexed = r.is_indexed;
  out.face_processed = r.face_processed;
  // Converted to float, the type this record holds; without a distance the optional stays empty.
  if (r.distance) out.distance = static_cast<float>(*r.distance);
  out.thumbnail_path = r.thumbnail_path;
  out.created_at = r.created_at;
  out.modified_at = r.modified_at;
  return out;
}

// The way back, for calls that hand a record to the image service.
images::ImageRecord to_images(const ImageRecord& r) {
  images::ImageRecord out;
  out.id = r.id;
  out.path = r.path;
  out.hash = r.hash;
  out.folder_id = r.folder_id;
  out.is_optimized = r.is_optimized;
  out.is_indexed = r.is_indexed;
  out.face_processed = r.face_processed;
  if (r.distance) out.distance = *r.distance;
  out.thumbnail_path = r.thumbnail_path;
  out.created_at = r.created_at;
  out.modified_at = r.modified_at;
  return out;
}

// Overloads `from` by argument type, so the lookups below read alike for images and videos. Pairs
// with to_videos, and the two must cover the same fields.
VideoRecord from(const videos::VideoRecord& r) {
  VideoRecord out;
  out.id = r.id;
  out.path = r.path;
  out.hash = r.hash;
  out.folder_id = r.folder_id;
  out.is_indexed = r.is_indexed;
  out.thumbnail_path = r.thumbnail_path;
  out.created_at = r.created_at;
  out.modified_at = r.modified_at;
  out.duration = r.duration;
  out.face_processed = r.face_processed;
  return out;
}

videos::VideoRecord to_videos(const VideoRecord& r) {
  videos::VideoRecord out;
  out.id = r.id;
  out.path = r.path;
  out.hash = r.hash;
  out.folder_id = r.folder_id;
  out.is_indexed = r.is_indexed;
  out.thumbnail_path = r.thumbnail_path;
  out.created_at = r.created_at;
  out.modified_at = r.modified_at;
  out.duration = r.duration;
  out.face_processed = r.face_processed;
  return out;
}

// Clamps before narrowing to 32 bits: 0 and -5 become 1, 1920 stays, and 5000000000 becomes
// 2147483647. A bare cast would turn 4294967296 into 0.
std::int32_t side(std::int64_t max_side_size) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(max_side_size, 1, INT32_MAX));
}

// Adapts the free functions of `images` and `videos` to the interface. It keeps nothing but the
// library directory, which it passes along on each call, and converts records on the way in and
// out. Failures come back as the error of the returned Result.
class LibraryMediaIndexer final : public MediaIndexer {
 public:
  explicit LibraryMediaIndexer(std::filesystem::path dir) : dir_(std::move(dir)) {}

  Result<bool> is_supported_image_file(const std::string& path, std::int64_t folder_id) override {
    return images::is_supported_image_file(dir_, path, folder_id);
  }
  Result<bool> is_supported_video_file(const std::string& path, std::int64_t folder_id) override {
    return videos::is_supported_video_file(dir_, path, folder_id);
  }
  Result<ImageRecord> get_image_by_path(const std::string& path) override {
    auto r = images::get_image_by_path(dir_, path);
    // An error passes through unchanged; `r` holds a record, and may be converted, only after this
    // check.
    if (!r) return r.error();
    return from(*r);
  }
  Result<VideoRecord> get_video_by_path(const std::string& path) override {
    auto r = videos::get_video_by_path(dir_, path);
    if (!r) return r.error();
    return from(*r);
  }
  Result<bool> should_optimize_image(const std::string& path, std::int64_t folder_id) override {
    return images::should_optimize_image(dir_, path, folder_id);
  }
  Result<void> process_new_file(const std::string& path, std::int64_t folder_id, const std::string& known_hash,
                                bool optimize, std::int64_t max_side_size,
                                const std::optional<std::string>& stored_path) override {
    // A local copy, so the caller's known_hash keeps its value whatever the call does with the
    // string.
    std::string hash = known_hash;
    return images::process_new_file(dir_, path, folder_id, hash, optimize, max_side_size, stored_path);
  }
  Result<void> process_new_video(const std::string& path, std::int64_t folder_id, const std::string& known_hash,
                                 const std::optional<std::string>& stored_path) override {
    std::string hash = known_hash;
    return videos::process_new_video(dir_, path, folder_id, hash, stored_path);
  }
  // The one method here that does not need dir_: the hash depends on the given path alone. There
  // is no separate version for videos.
  Result<std::string> calculate_file_hash(const std::string& path) override { return images::calculate_file_hash(path); }
  Result<void> process_changed_image_file(std::int64_t folder_id, const std::string& known_hash, const ImageRecord& image,
                                          bool optimize, std::int64_t max_side_size) override {
    std::string hash = known_hash;
    // The record is converted to the image service's type, and the size limit is brought into the
    // 32-bit range by side().
    return images::process_changed_image_file(dir_, folder_id, hash, to_images(image), optimize, side(max_side_size));
  }
  Result<void> process_changed_video_file(std::int64_t folder_id, const std::string& known_hash,
                                          const VideoRecord& video) override {
    std::string hash = known_hash;
    return videos::process_changed_video_file(dir_, folder_id, hash, to_videos(video));
  }
  Result<void> make_image_thumbnail(const ImageRecord& image) override {
    // The interface reports just success or failure, so the value the service returns on success
    // is dropped.
    auto r = images::make_image_thumbnail(dir_, to_images(image));
    if (!r) return r.error();
    return {};
  }
  Result<void> make_video_thumbnail(const VideoRecord& video) override {
    // As for images, the returned value is used for the error check alone.
    auto r = videos::make_video_thumbnail(dir_, to_videos(video));
    if (!r) return r.error();
    return {};
  }
  Result<void> process_deleted_file(const std::string& path, std::int64_t folder_id) override {
    return images::process_deleted_file(dir_, path, folder_id);
  }
  Result<void> process_deleted_video_file(const std::string& path, std::int64_t folder_id) override {
    return videos::process_deleted_video_file(dir_, path, folder_id);
  }
  // The gallery listing is not part of this build's media module yet; the scan needs only the
  // rows' identity, so they are read here in id order.
  Result<std::vector<ImageRecord>> list_images_simple(std::int64_t folder_id, std::int64_t offset,
                                                      std::int64_t limit) override {
    // Opened anew for each call; the class holds no connection. A failure to open arrives as a
    // Result, while later statement errors are thrown as db::Error and caught below.
    auto opened = db::open_library_database(dir_);
    if (!opened) return opened.error();
    std::vector<ImageRecord> out;
    try {
      // The columns are read by position, so this list and the column numbers below must change
      // together. is_indexed is worked out from image_embeddings rather than read from a column of
      // `images`, and a missing time becomes 0. ORDER BY id is what makes LIMIT and OFFSET cut the
      // folder into pages without gaps or repeats, as long as its rows stay the same between
      // calls.
      auto stmt = opened->prepare(
          "SELECT id, path, hash, folder_id, is_optimized, id IN (SELECT id FROM image_embeddings), face_processed, "
          "COALESCE(image_created_at, 0), COALESCE(image_modified_at, 0) FROM images WHERE folder_id = ?1 "
          "ORDER BY id LIMIT ?2 OFFSET ?3");
      // Limit is bound before offset, the reverse of the parameter order. With offset 200 and
      // limit 100 this gives the 201st to the 300th row; SQLite takes a negative limit as no
      // limit.
      stmt.bind(1, folder_id).bind(2, limit).bind(3, offset);
      while (stmt.step()) {
        // thumbnail_path and distance are not selected and stay empty, so code that needs the
        // thumbnail must fetch the full record.
        ImageRecord r;
        r.id = stmt.column_int64(0);
        r.path = stmt.column_text(1);
        r.hash = stmt.column_text(2);
        r.folder_id = stmt.column_int64(3);
        r.is_optimized = stmt.column_int64(4) != 0;
        r.is_indexed = stmt.column_int64(5) != 0;
        r.face_processed = stmt.column_int64(6) != 0;
        r.created_at = stmt.column_int64(7);
        r.modified_at = stmt.column_int64(8);
        out.push_back(std::move(r));
      }
    } catch (const db::Error& e) {
      // Rows gathered before the error are dropped; the caller gets either the whole page or an
      // error.
      return app_error_from_sqlite(e.what(), "list_images_simple", {{"folder_id", std::to_string(folder_id)}},
                                   "Failed to list images", "Could not load images", kDefaultAction);
    }
    // An unknown folder or an offset past the end gives an empty list, not an error, so a paging
    // caller can stop there.
    return out;
  }
  Result<std::vector<VideoRecord>> list_videos_simple(std::int64_t folder_id, std::int64_t offset,
                                                      std::int64_t limit) override {
    auto opened = db::open_library_database(dir_);
    if (!opened) return opened.error();
    std::vector<VideoRecord> out;
    try {
      // The subquery leaves out NULL video ids because one NULL in the list would make IN yield
      // NULL instead of 0 for a video without embeddings. As above, the column order is tied to
      // the numbers below.
      auto stmt = opened->prepare(
          "SELECT id, path, hash, folder_id, id IN (SELECT video_id FROM video_embeddings WHERE video_id IS NOT NULL), "
          "COALESCE(video_created_at, 0), COALESCE(video_modified_at, 0), duration, face_processed "
          "FROM videos WHERE folder_id = ?1 ORDER BY id LIMIT ?2 OFFSET ?3");
      // Same order as in the image query: limit is ?2, offset is ?3.
      stmt.bind(1, folder_id).bind(2, limit).bind(3, offset);
      while (stmt.step()) {
        // thumbnail_path is not selected here either and stays empty.
        VideoRecord r;
        r.id = stmt.column_int64(0);
        r.path = stmt.column_text(1);
        r.hash = stmt.column_text(2);
        r.folder_id = stmt.column_int64(3);
        r.is_indexed = stmt.column_int64(4) != 0;
        r.created_at = stmt.column_int64(5);
        r.modified_at = stmt.column_int64(6);
        r.duration = stmt.column_int64(7);
        r.face_processed = stmt.column_int64(8) != 0;
        out.push_back(std::move(r));
      }
    } catch (const db::Error& e) {
      return app_error_from_sqlite(e.what(), "list_videos_simple", {{"folder_id", std::to_string(folder_id)}},
                                   "Failed to list videos", "Could not load videos", kDefaultAction);
    }
    return out;
  }

 private:
  // Set by the constructor and only read afterwards.
  std::filesystem::path dir_;
};

}  // namespace

// Each call makes a new indexer with its own copy of the path. Nothing is opened or checked here,
// so a wrong directory does not show until a method is called.
std::shared_ptr<MediaIndexer> library_media_indexer(const std::filesystem::path& library_dir) {
  return std::make_shared<LibraryMediaIndexer>(library_dir);
}

}  // namespace kestrova::library_services
