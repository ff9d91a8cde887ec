/*
 * Translates between the batch types of the library_services interface and the types the embedding
 * functions work with. Each get_ call passes on the stored library directory, hands an error back
 * unchanged and on success moves the vectors into the interface's batch; the matching add_ call
 * converts such a batch back and has it stored. Batches pair media and vectors by position, so the
 * conversions keep list order and empty lists. The directory is the one piece of state and does
 * not change after construction; model preloading runs on a detached thread that holds no
 * reference to the object.
 */
#include "inference/inference_services.h"

#include <pthread.h>

#include <thread>

#include "base/logging.h"
#include "inference/duplicate_clusters.h"
#include "inference/embeddings.h"
#include "inference/face_embeddings.h"
#include "inference/local_embeddings.h"
#include "inference/local_inference.h"
#include "library/app_settings.h"

namespace kestrova::embeddings {
namespace {

namespace ls = library_services;

// Gives every face the id -1 that new rows carry and the id of its image or video. The vectors are
// copied, because the batch is const and still belongs to the caller.
std::vector<FaceInfo> to_face_infos(const std::vector<ls::FaceEmbedding>& faces, std::int64_t media_id) {
  std::vector<FaceInfo> out;
  out.reserve(faces.size());
  for (const auto& face : faces) {
    out.push_back(FaceInfo{0, 0, -1, media_id, face.x_start, face.y_start, face.x_end, face.y_end, face.vector});
  }
  return out;
}

// Takes the list by value so that each vector can be moved out; callers hand theirs over with
// std::move.
std::vector<ls::FaceEmbedding> to_face_embeddings(std::vector<FaceInfo> faces) {
  std::vector<ls::FaceEmbedding> out;
  out.reserve(faces.size());
  for (auto& face : faces) {
    out.push_back(
        ls::FaceEmbedding{face.x_start, face.y_start, face.x_end, face.y_end, std::move(face.embedding), face.frame_ms});
  }
  return out;
}

class LocalAndHostedInference final : public ls::InferenceServices {
 public:
  explicit LocalAndHostedInference(std::filesystem::path library_dir) : library_dir_(std::move(library_dir)) {}

  bool image_model_files_exist() override { return local_embeddings::image_model_files_exist(); }
  bool face_model_files_exist() override { return local_embeddings::face_model_files_exist(); }
  bool is_local_model_available() override { return local_embeddings::is_local_model_available(); }

  std::vector<std::string> list_available_inference_backends() override {
    std::vector<std::string> names;
    for (auto backend : local_inference::available_inference_backends()) {
      names.emplace_back(local_inference::inference_backend_name(backend));
    }
    return names;
  }
  // A name that does not parse leaves the current backend as it was and reports nothing.
  void set_active_inference_backend(const std::string& backend) override {
    if (auto parsed = local_inference::parse_inference_backend(backend)) {
      local_inference::set_current_inference_backend(*parsed);
    }
  }
  void unload_disabled_local_models() override { local_embeddings::unload_disabled_local_models(); }

  void start_model_preload() override {
    const bool text = is_local_search_enabled(library_dir_) && local_embeddings::is_local_model_available();
    // Face detection needs the image encoder too, which turns each detected face into its vector,
    // so either switch is reason enough to load it.
    const bool image = (is_local_indexing_enabled(library_dir_) || is_local_face_detection_enabled(library_dir_)) &&
                       local_embeddings::image_model_files_exist();
    const bool face = is_local_face_detection_enabled(library_dir_) && local_embeddings::face_model_files_exist();
    if (!text && !image && !face) return;
    // The three decisions are made on the calling thread and captured by value. The detached
    // thread may therefore outlive this object.
    std::thread([text, image, face] {
      // Linux accepts at most 15 characters plus the terminating null here; this name has exactly
      // 15, and a longer one would be refused.
      pthread_setname_np(pthread_self(), "zelm-model-prel");
      // Each initialiser logs its own failure through its error record.
      if (text) (void)local_embeddings::initialize_local_embeddings(false);
      if (image) (void)local_embeddings::initialize_local_image_embeddings(false);
      if (face) (void)local_embeddings::initialize_local_face_detector(false);
    }).detach();
  }

  Result<ls::ImageEmbeddingBatch> get_image_embeddings(const std::vector<ImageRecord>& batch) override {
    // The qualified name is needed: unqualified, it would find this member function itself, which
    // hides the free function of the same name.
    auto computed = embeddings::get_image_embeddings(library_dir_, batch);
    if (!computed.ok()) return computed.error();
    return ls::ImageEmbeddingBatch{std::move(computed->images), std::move(computed->vectors)};
  }

  Result<ls::VideoEmbeddingBatch> get_video_embeddings(const std::vector<VideoRecord>& batch) override {
    auto computed = embeddings::get_video_embeddings(library_dir_, batch);
    if (!computed.ok()) return computed.error();
    ls::VideoEmbeddingBatch out;
    out.videos = std::move(computed->videos);
    for (auto& frames : computed->frames) {
      // A video without frames still gets its empty list, so frames[i] keeps belonging to
      // videos[i].
      auto& converted = out.frames.emplace_back();
      for (auto& frame : frames) converted.emplace_back(frame.time_ms, std::move(frame.vector));
    }
    return out;
  }

  Result<ls::FaceImageEmbeddingBatch> get_face_image_embeddings(const std::vector<ImageRecord>& batch) override {
    auto computed = embeddings::get_face_image_embeddings(library_dir_, batch);
    if (!computed.ok()) return computed.error();
    ls::FaceImageEmbeddingBatch out;
    out.images = std::move(computed->images);
    for (auto& faces : computed->faces) out.faces.push_back(to_face_embeddings(std::move(faces)));
    return out;
  }

  Result<ls::FaceVideoEmbeddings> get_face_video_embeddings(const VideoRecord& video) override {
    auto computed = embeddings::get_face_video_embeddings(library_dir_, video);
    if (!computed.ok()) return computed.error();
    return ls::FaceVideoEmbeddings{video, to_face_embeddings(std::move(computed.value()))};
  }

  Result<void> add_image_embeddings_to_db(const ls::ImageEmbeddingBatch& batch) override {
    return embeddings::add_image_embeddings_to_db(library_dir_, batch.images, batch.vectors);
  }

  Result<void> add_video_embeddings_to_db(const ls::VideoEmbeddingBatch& batch) override {
    std::vector<std::vector<videos::FrameVector>> frames;
    for (const auto& list : batch.frames) {
      auto& converted = frames.emplace_back();
      // The interface's pair has the time first, while FrameVector takes the vector first.
      for (const auto& [time_ms, vector] : list) converted.push_back({vector, time_ms});
    }
    return embeddings::add_video_embeddings_to_db(library_dir_, batch.videos, frames);
  }

  Result<void> add_face_image_embeddings_to_db(const ls::FaceImageEmbeddingBatch& batch) override {
    std::vector<std::vector<FaceInfo>> faces;
    for (std::size_t i = 0; i < batch.faces.size(); ++i) {
      // A face list past the end of the images gets media id 0 instead of reading outside the
      // vector.
      faces.push_back(to_face_infos(batch.faces[i], i < batch.images.size() ? batch.images[i].id : 0));
    }
    return embeddings::add_face_image_embeddings_to_db(library_dir_, batch.images, faces);
  }

  Result<void> add_face_video_embeddings_to_db(const ls::FaceVideoEmbeddings& faces) override {
    return embeddings::add_face_video_embeddings_to_db(library_dir_, faces.video,
                                                       to_face_infos(faces.faces, faces.video.id));
  }

  Result<void> update_clusters(std::int64_t folder_id) override {
    return embeddings::update_clusters(library_dir_, folder_id);
  }

 private:
  std::filesystem::path library_dir_;
};

}  // namespace

std::shared_ptr<library_services::InferenceServices> make_inference_services(std::filesystem::path library_dir) {
  return std::make_shared<LocalAndHostedInference>(std::move(library_dir));
}

}  // namespace kestrova::embeddings
