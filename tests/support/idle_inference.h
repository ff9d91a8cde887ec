// Inference services for tests that only care about a few of its answers: no models, no local
// backend beyond "auto" and "cpu", analysis unavailable, storing and clustering succeed. Tests
// derive from it and override what they look at.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/types.h"
#include "folders/library_services.h"

namespace kestrova::test {

class IdleInference : public library_services::InferenceServices {
 public:
  bool image_model_files_exist() override { return false; }
  bool face_model_files_exist() override { return false; }
  bool is_local_model_available() override { return false; }
  std::vector<std::string> list_available_inference_backends() override { return {"auto", "cpu"}; }
  void set_active_inference_backend(const std::string&) override {}
  void unload_disabled_local_models() override {}
  void start_model_preload() override {}
  Result<library_services::ImageEmbeddingBatch> get_image_embeddings(const std::vector<ImageRecord>&) override {
    return feature_unavailable_error("x");
  }
  Result<library_services::VideoEmbeddingBatch> get_video_embeddings(const std::vector<VideoRecord>&) override {
    return feature_unavailable_error("x");
  }
  Result<library_services::FaceImageEmbeddingBatch> get_face_image_embeddings(const std::vector<ImageRecord>&) override {
    return feature_unavailable_error("x");
  }
  Result<library_services::FaceVideoEmbeddings> get_face_video_embeddings(const VideoRecord&) override {
    return feature_unavailable_error("x");
  }
  Result<void> add_image_embeddings_to_db(const library_services::ImageEmbeddingBatch&) override { return {}; }
  Result<void> add_video_embeddings_to_db(const library_services::VideoEmbeddingBatch&) override { return {}; }
  Result<void> add_face_image_embeddings_to_db(const library_services::FaceImageEmbeddingBatch&) override { return {}; }
  Result<void> add_face_video_embeddings_to_db(const library_services::FaceVideoEmbeddings&) override { return {}; }
  Result<void> update_clusters(std::int64_t) override { return {}; }
};

}  // namespace kestrova::test
