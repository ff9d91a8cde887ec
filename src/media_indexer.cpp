/*
 * Ties the image and video functions, which take the library directory on each call, to one fixed
 * directory behind the library_services::MediaIndexer interface. Calls pass straight through and a
 * callee's error is returned to the caller; the two listing methods go to a second indexer handed
 * in at construction. Separately, use_inference_for_changed_media supplies the embedding step for
 * changed files. It does so through hooks set by free functions, so it is not tied to an indexer
 * object.
 */
#include "media_indexer.h"

#include "images.h"
#include "videos.h"

namespace kestrova::media_indexer {

namespace {

// Both members are set in the constructor and no method reassigns them. The class takes no lock,
// so concurrent calls meet only in the functions they forward to.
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
    // The callee takes the hash by non-const reference, so it works on a local copy: anything it
    // writes there is dropped on return and known_hash stays as the caller passed it. The other
    // process_new and process_changed methods do the same.
    std::string hash = known_hash;
    return images::process_new_file(dir_, path, folder_id, hash, optimize, max_side_size, stored_path);
  }
  Result<void> process_new_video(const std::string& path, std::int64_t folder_id, const std::string& known_hash,
                                 const std::optional<std::string>& stored_path) override {
    std::string hash = known_hash;
    return videos::process_new_video(dir_, path, folder_id, hash, stored_path);
  }
  Result<std::string> calculate_file_hash(const std::string& path) override { return images::calculate_file_hash(path); }
  Result<void> process_changed_image_file(std::int64_t folder_id, const std::string& known_hash, const ImageRecord& image,
                                          bool optimize, std::int64_t max_side_size) override {
    std::string hash = known_hash;
    // The limit narrows from 64 to 32 bits here. Clamping first keeps a huge limit huge:
    // 5000000000 becomes 2147483647, where a bare cast would give 705032704.
    return images::process_changed_image_file(dir_, folder_id, hash, image, optimize,
                                              int32_t(std::clamp<std::int64_t>(max_side_size, INT32_MIN, INT32_MAX)));
  }
  Result<void> process_changed_video_file(std::int64_t folder_id, const std::string& known_hash,
                                          const VideoRecord& video) override {
    std::string hash = known_hash;
    return videos::process_changed_video_file(dir_, folder_id, hash, video);
  }
  Result<void> make_image_thumbnail(const ImageRecord& image) override {
    // The interface reports only success or failure, so the string in a successful result is
    // discarded.
    auto made = images::make_image_thumbnail(dir_, image);
    if (!made.ok()) return made.error();
    return {};
  }
  Result<void> make_video_thumbnail(const VideoRecord& video) override {
    // The replace argument stays at its default, false.
    auto made = videos::make_video_thumbnail(dir_, video);
    if (!made.ok()) return made.error();
    return {};
  }
  Result<void> process_deleted_file(const std::string& path, std::int64_t folder_id) override {
    return images::process_deleted_file(dir_, path, folder_id);
  }
  Result<void> process_deleted_video_file(const std::string& path, std::int64_t folder_id) override {
    return videos::process_deleted_video_file(dir_, path, folder_id);
  }
  Result<std::vector<ImageRecord>> list_images_simple(std::int64_t folder_id, std::int64_t offset,
                                                      std::int64_t limit) override {
    // Without a listing source the call fails under its own operation name instead of returning an
    // empty list, so a caller can tell a missing source from a folder with no images.
    if (!listings_) return feature_unavailable_error("list_images_simple");
    return listings_->list_images_simple(folder_id, offset, limit);
  }
  Result<std::vector<VideoRecord>> list_videos_simple(std::int64_t folder_id, std::int64_t offset,
                                                      std::int64_t limit) override {
    if (!listings_) return feature_unavailable_error("list_videos_simple");
    return listings_->list_videos_simple(folder_id, offset, limit);
  }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<library_services::MediaIndexer> listings_;
};

}  // namespace

// A null `listings` is accepted: only the two listing methods then fail, the rest work as usual.
std::shared_ptr<library_services::MediaIndexer> make_media_indexer(
    const std::filesystem::path& library_dir, std::shared_ptr<library_services::MediaIndexer> listings) {
  return std::make_shared<MediaIndexer>(library_dir, std::move(listings));
}

// A null `inference` clears the hooks again. Otherwise each embedding lambda holds its own shared
// pointer, so the services live at least as long as the installed hooks. The second hook of each
// pair is null in both cases.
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
        // A batch can succeed and still hold no vector. This test must stay ahead of front(),
        // which is undefined on an empty vector.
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
        // One video was asked for, so only the first frame list is read. The batch pairs start
        // with the time while FrameVector starts with the vector, hence the swap: (5000, v)
        // becomes {v, 5000}. An empty inner list gives a successful empty result; only a missing
        // list is an error.
        for (auto& [time_ms, vector] : batch->frames.front()) frames.push_back({std::move(vector), time_ms});
        return frames;
      },
      nullptr);
}

}  // namespace kestrova::media_indexer
