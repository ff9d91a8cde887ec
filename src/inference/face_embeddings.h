// Faces of images and video frames with one vector each (local detector and image encoder, or
// the hosted "/embed_faces" endpoint, by the setting `use_local_face_detection`), and their
// storage in the face vector tables with the media's face-processed flags.
#pragma once

#include <filesystem>
#include <vector>

#include "base/types.h"
#include "library/records.h"

namespace kestrova::embeddings {

struct FaceImageEmbeddings {
  std::vector<ImageRecord> images;             // the images analysed, in input order
  std::vector<std::vector<FaceInfo>> faces;    // one list per analysed image (hosted: per reply entry)
};

// The payload side of hosted face analysis of images (video frames use 512).
inline constexpr std::uint32_t kFacePayloadSide = 640;

Result<FaceImageEmbeddings> get_face_image_embeddings(const std::filesystem::path& library_dir,
                                                      const std::vector<ImageRecord>& images);
Result<std::vector<FaceInfo>> get_face_video_embeddings(const std::filesystem::path& library_dir,
                                                        const VideoRecord& video);

// The local detector and encoder over a batch of images or the frames of one video (both models
// must be loaded). Undecodable images and failing detections are left out.
Result<FaceImageEmbeddings> get_local_face_image_embeddings(const std::vector<ImageRecord>& images);
Result<std::vector<FaceInfo>> get_local_face_video_embeddings(const VideoRecord& video);

// One row per face (face_id -1), `face_processed` = 1 for every image paired with a face list,
// and the folders marked for sync; one transaction, all or nothing.
Result<void> add_face_image_embeddings_to_db(const std::filesystem::path& library_dir,
                                             const std::vector<ImageRecord>& images,
                                             const std::vector<std::vector<FaceInfo>>& faces);
Result<void> add_face_video_embeddings_to_db(const std::filesystem::path& library_dir, const VideoRecord& video,
                                             const std::vector<FaceInfo>& faces);

}  // namespace kestrova::embeddings
