// The queue's inference services backed by the real subsystem: the local model slots, the image,
// video and face embeddings with their storage, and the duplicate clusters.
#pragma once

#include <filesystem>
#include <memory>

#include "folders/library_services.h"

namespace kestrova::embeddings {

// Everything reads its settings and opens its connections under `library_dir`.
std::shared_ptr<library_services::InferenceServices> make_inference_services(std::filesystem::path library_dir);

}  // namespace kestrova::embeddings
