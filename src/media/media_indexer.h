// The real per-file indexer the folder scan and the file-change step call (images.h, videos.h),
// behind the scan's MediaIndexer interface, and the wiring of the changed-media embedding step
// to the inference services.
#pragma once

#include <filesystem>
#include <memory>

#include "folders/library_services.h"
#include "media/images.h"
#include "media/videos.h"

namespace kestrova::media_indexer {

// Indexes the library at `library_dir`. The listings (`list_images_simple`, `list_videos_simple`)
// are answered by `listings` when given (the gallery module's newest-first page); without it, by
// a plain page of the folder's rows in id order, which is all the folder scan needs.
std::shared_ptr<library_services::MediaIndexer> make_media_indexer(
    const std::filesystem::path& library_dir, std::shared_ptr<library_services::MediaIndexer> listings = nullptr);

// Makes the changed-file handlers compute their vectors through `inference` (one record per
// call) and stage each new vector for sync through `stage_image` and `stage_video`, inside the
// transaction that writes it, as the embedding jobs stage a new file's.
void use_inference_for_changed_media(std::shared_ptr<library_services::InferenceServices> inference,
                                     images::StageImageSegmentFn stage_image = nullptr,
                                     videos::StageVideoSegmentsFn stage_video = nullptr);

}  // namespace kestrova::media_indexer
