#include "media/media_indexer.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.h"
#include "media/images.h"
#include "media/videos.h"

namespace kestrova::media_indexer {

namespace {

namespace fs = std::filesystem;

// The folder's rows in id order, one page. The scan asks for everything at once (offset 0, a
// very large limit); the gallery's own newest-first page is a different query.
constexpr const char* kListImagesSql =
    "SELECT i.id, i.path, i.hash, i.folder_id, i.is_optimized,\n"
    "       (EXISTS(SELECT 1 FROM image_embeddings e WHERE e.id = i.id) OR EXISTS(SELECT 1 FROM "
    "cloud_asset_index_state j WHERE j.asset_id=i.asset_uuid AND j.status='ready')),\n"
    "       i.image_created_at, i.image_modified_at, i.face_processed\n"
    "  FROM images i WHERE i.folder_id = ?1 ORDER BY i.id LIMIT ?2 OFFSET ?3";
constexpr const char* kListVideosSql =
    "SELECT v.id, v.path, v.hash, v.folder_id,\n"
    "       EXISTS(SELECT 1 FROM video_embeddings e WHERE e.video_id = v.id),\n"
    "       v.video_created_at, v.video_modified_at, v.duration, v.face_processed\n"
    "  FROM videos v WHERE v.folder_id = ?1 ORDER BY v.id LIMIT ?2 OFFSET ?3";

ErrorMetadata listing_metadata(std::int64_t folder_id, std::int64_t offset, std::int64_t limit) {
  return {{"folder_id", std::to_string(folder_id)}, {"offset", std::to_string(offset)},
          {"limit", std::to_string(limit)},         {"start_timestamp", "-1"},
          {"end_timestamp", "-1"},                  {"people_ids", ""}};
}

// The thumbnail path is given only when the file is there.
std::optional<std::string> existing(const std::string& path) {
  std::error_code ec;
  if (fs::exists(path, ec)) return path;
  return std::nullopt;
}

// One paged select over `sql`; `read` turns a row into a record. `noun` is "image" or "video".
template <typename Record, typename Read>
Result<std::vector<Record>> list_page(const fs::path& library_dir, const char* sql, std::string_view op,
                                      std::string_view noun, std::int64_t folder_id, std::int64_t offset,
                                      std::int64_t limit, Read read) {
  ErrorMetadata meta = listing_metadata(folder_id, offset, limit);
  const std::string plural = fmt::format("{}s", noun);
  if (offset < 0 || limit < 0) {
    return make_app_error(offset < 0 ? "gallery offset must be non-negative" : "gallery limit must be non-negative",
                          op, meta, fmt::format("Failed to resolve {} filters", noun),
                          fmt::format("Could not set up query to list {}", plural),
                          "Please try again or restart the application");
  }
  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return opened.error();
  db::Db conn = std::move(opened.value());
  std::vector<Record> out;
  std::optional<std::string> failure;
  try {
    auto st = conn.prepare(sql);
    st.bind(1, folder_id).bind(2, limit).bind(3, offset);
    while (st.step()) out.push_back(read(st));
  } catch (const db::Error& e) {
    failure = e.what();
  }
  auto closed = db::close_database(std::move(conn));
  if (failure) {
    return app_error_from_sqlite(*failure, op, meta, "Failed to execute shared media search",
                                 fmt::format("Could not retrieve {} from the database", plural),
                                 "Please try again or select a different folder");
  }
  if (!closed.ok()) return closed.error();
  return out;
}

// One file's work turned into that file's error whatever it throws (an allocation beyond the
// machine, a library's exception), so the scan records it and goes on with the next file.
template <typename Work>
auto per_file(std::string_view operation, const std::string& path, Work&& work) -> decltype(work()) {
  const auto failed = [&](std::string_view cause) {
    return app_error_from_str(cause, operation, {{"file_path", path}},
                              fmt::format("Unexpected failure while processing file: {}", path),
                              "Could not process this file", "The file was skipped; please check it and try again");
  };
  try {
    return work();
  } catch (const std::exception& e) {
    return failed(e.what());
  } catch (...) {
    return failed("unknown exception");
  }
}

// Paths travel as UTF-8 text everywhere past the scan (JSON to the page, media URLs, tool
// replies, sync locators): a name that is not valid UTF-8 would come back altered and never be
// found again, so such a file is refused here and the scan records why.
AppError name_not_utf8(std::string_view operation, const std::string& path) {
  return app_error_from_utf8("file name is not valid UTF-8", operation, {{"file_path", path}},
                             fmt::format("File name is not valid UTF-8: {}", path),
                             "The file name is not valid UTF-8 text", "Rename the file and scan the folder again");
}

class MediaIndexer final : public library_services::MediaIndexer {
 public:
  MediaIndexer(std::filesystem::path library_dir, std::shared_ptr<library_services::MediaIndexer> listings)
      : dir_(std::move(library_dir)), listings_(std::move(listings)) {}

  Result<bool> is_supported_image_file(const std::string& path, std::int64_t folder_id) override {
    return images::is_supported_image_file(dir_, path, folder_id);
  }
  Result<bool> is_supported_video_file(const std::string& path, std::int64_t folder_id) override {
    return videos::is_supported_video_file(dir_, path, folder_id);
  }
  Result<ImageRecord> get_image_by_path(const std::string& path) override { return images::get_image_by_path(dir_, path); }
  Result<VideoRecord> get_video_by_path(const std::string& path) override { return videos::get_video_by_path(dir_, path); }
  Result<bool> should_optimize_image(const std::string& path, std::int64_t folder_id) override {
    return images::should_optimize_image(dir_, path, folder_id);
  }
  Result<void> process_new_file(const std::string& path, std::int64_t folder_id, const std::string& known_hash,
                                bool optimize, std::int64_t max_side_size,
                                const std::optional<std::string>& stored_path) override {
    if (!utf8::is_valid(path)) return name_not_utf8("process_new_file", path);
    return per_file("process_new_file", path, [&]() -> Result<void> {
      std::string hash = known_hash;
      return images::process_new_file(dir_, path, folder_id, hash, optimize, max_side_size, stored_path);
    });
  }
  Result<void> process_new_video(const std::string& path, std::int64_t folder_id, const std::string& known_hash,
                                 const std::optional<std::string>& stored_path) override {
    if (!utf8::is_valid(path)) return name_not_utf8("process_new_video", path);
    return per_file("process_new_video", path, [&]() -> Result<void> {
      std::string hash = known_hash;
      return videos::process_new_video(dir_, path, folder_id, hash, stored_path);
    });
  }
  Result<std::string> calculate_file_hash(const std::string& path) override {
    return per_file("calculate_file_hash", path, [&] { return images::calculate_file_hash(path); });
  }
  Result<void> process_changed_image_file(std::int64_t folder_id, const std::string& known_hash, const ImageRecord& image,
                                          bool optimize, std::int64_t max_side_size) override {
    return per_file("process_changed_image_file", image.path, [&]() -> Result<void> {
      std::string hash = known_hash;
      return images::process_changed_image_file(dir_, folder_id, hash, image, optimize,
                                                int32_t(std::clamp<std::int64_t>(max_side_size, INT32_MIN, INT32_MAX)));
    });
  }
  Result<void> process_changed_video_file(std::int64_t folder_id, const std::string& known_hash,
                                          const VideoRecord& video) override {
    return per_file("process_changed_video_file", video.path, [&]() -> Result<void> {
      std::string hash = known_hash;
      return videos::process_changed_video_file(dir_, folder_id, hash, video);
    });
  }
  Result<void> make_image_thumbnail(const ImageRecord& image) override {
    return per_file("make_image_thumbnail", image.path, [&]() -> Result<void> {
      auto made = images::make_image_thumbnail(dir_, image);
      if (!made.ok()) return made.error();
      return {};
    });
  }
  Result<void> make_video_thumbnail(const VideoRecord& video) override {
    return per_file("make_video_thumbnail", video.path, [&]() -> Result<void> {
      auto made = videos::make_video_thumbnail(dir_, video);
      if (!made.ok()) return made.error();
      return {};
    });
  }
  Result<void> process_deleted_file(const std::string& path, std::int64_t folder_id) override {
    return per_file("process_deleted_file", path, [&] { return images::process_deleted_file(dir_, path, folder_id); });
  }
  Result<void> process_deleted_video_file(const std::string& path, std::int64_t folder_id) override {
    return per_file("process_deleted_video_file", path,
                    [&] { return videos::process_deleted_video_file(dir_, path, folder_id); });
  }
  Result<std::vector<ImageRecord>> list_images_simple(std::int64_t folder_id, std::int64_t offset,
                                                      std::int64_t limit) override {
    if (listings_) return listings_->list_images_simple(folder_id, offset, limit);
    return list_page<ImageRecord>(dir_, kListImagesSql, "list_images_simple", "image", folder_id, offset, limit,
                                  [this](const db::Statement& st) {
                                    ImageRecord r;
                                    r.id = st.column_int64(0);
                                    r.path = st.column_text(1);
                                    r.hash = st.column_text(2);
                                    r.folder_id = st.column_int64(3);
                                    r.is_optimized = st.column_int64(4) != 0;
                                    r.is_indexed = st.column_int64(5) != 0;
                                    r.created_at = st.column_int64(6);
                                    r.modified_at = st.column_int64(7);
                                    r.face_processed = st.column_int64(8) != 0;
                                    r.thumbnail_path = existing(images::thumbnail_path(dir_, r));
                                    return r;
                                  });
  }
  Result<std::vector<VideoRecord>> list_videos_simple(std::int64_t folder_id, std::int64_t offset,
                                                      std::int64_t limit) override {
    if (listings_) return listings_->list_videos_simple(folder_id, offset, limit);
    return list_page<VideoRecord>(dir_, kListVideosSql, "list_videos_simple", "video", folder_id, offset, limit,
                                  [this](const db::Statement& st) {
                                    VideoRecord r;
                                    r.id = st.column_int64(0);
                                    r.path = st.column_text(1);
                                    r.hash = st.column_text(2);
                                    r.folder_id = st.column_int64(3);
                                    r.is_indexed = st.column_int64(4) != 0;
                                    r.created_at = st.column_int64(5);
                                    r.modified_at = st.column_int64(6);
                                    r.duration = st.column_int64(7);
                                    r.face_processed = st.column_int64(8) != 0;
                                    r.thumbnail_path = existing(videos::video_thumbnail_path(dir_, r));
                                    return r;
                                  });
  }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<library_services::MediaIndexer> listings_;
};

}  // namespace

std::shared_ptr<library_services::MediaIndexer> make_media_indexer(
    const std::filesystem::path& library_dir, std::shared_ptr<library_services::MediaIndexer> listings) {
  return std::make_shared<MediaIndexer>(library_dir, std::move(listings));
}

void use_inference_for_changed_media(std::shared_ptr<library_services::InferenceServices> inference) {
  if (!inference) {
    images::set_changed_image_hooks(nullptr, nullptr);
    videos::set_changed_video_hooks(nullptr, nullptr);
    return;
  }
  images::set_changed_image_hooks(
      [inference](const ImageRecord& image) -> Result<std::vector<float>> {
        auto batch = inference->get_image_embeddings({image});
        if (!batch.ok()) return batch.error();
        if (batch->vectors.empty()) return make_app_error("no vector for the image", "process_changed_image_file", {},
                                                          "Embedding step returned no vector",
                                                          "Could not update image analysis data",
                                                          "The image was updated but search functionality may be limited");
        return std::move(batch->vectors.front());
      },
      nullptr);
  videos::set_changed_video_hooks(
      [inference](const VideoRecord& video) -> Result<std::vector<videos::FrameVector>> {
        auto batch = inference->get_video_embeddings({video});
        if (!batch.ok()) return batch.error();
        if (batch->frames.empty()) return make_app_error("no frames for the video", "process_changed_video_file", {},
                                                         "Embedding step returned no frame list",
                                                         "Could not update video analysis data",
                                                         "The video was updated but search functionality may be limited");
        std::vector<videos::FrameVector> frames;
        for (auto& [time_ms, vector] : batch->frames.front()) frames.push_back({std::move(vector), time_ms});
        return frames;
      },
      nullptr);
}

}  // namespace kestrova::media_indexer

namespace kestrova::library_services {

// The scan's default indexer is the real one of this build.
std::shared_ptr<MediaIndexer> library_media_indexer(const std::filesystem::path& library_dir) {
  return media_indexer::make_media_indexer(library_dir);
}

}  // namespace kestrova::library_services
