// Image and video embeddings: the client of the hosted embedding endpoints, the vectors of a
// batch of images or of the sampled frames of videos (locally or hosted, by the settings), and
// their storage in the vector tables. The fill steps of the work queue are the main callers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context_error.h"
#include "base/types.h"
#include "cloud/network.h"
#include "library/records.h"
#include "media/imaging.h"
#include "media/videos.h"

namespace kestrova::embeddings {

// ---- hosted client ---------------------------------------------------------------------------

// The `result` vectors of "/embeddings", or one error record. A 402 is the search-credits error
// only when `method_name` is "get_text_embedding"; an unreachable service (back-off, connection
// failures, 408/425/429/5xx, a reply that times out) is the `remote_unavailable` record.
Result<std::vector<std::vector<float>>> call_embedding_service(const std::string& url,
                                                               const network::RemoteCredential& credential,
                                                               const network::GetEmbeddingRequest& request,
                                                               std::string_view method_name,
                                                               const ErrorMetadata& metadata,
                                                               std::string_view invalid_reply_display,
                                                               std::string_view connection_display);

// The `result` list of "/embed_faces", one entry per picture sent.
Result<std::vector<network::FaceEmbeddingInfo>> call_face_embedding_service(
    const std::string& url, const network::RemoteCredential& credential,
    const network::GetFaceEmbeddingRequest& request, std::string_view method_name, const ErrorMetadata& metadata);

// The HTTP status of the first status failure in the chain; transport failures carry none.
std::optional<int> remote_error_status(const ContextError& error);

// ---- hosted picture payloads -----------------------------------------------------------------

// The shorter side becomes `side`, the ratio computed in 32-bit floats and the other side
// truncated (4000 × 3000 at 512 → 682 × 512). Small pictures are enlarged the same way.
imaging::Size hosted_payload_size(std::uint32_t width, std::uint32_t height, std::uint32_t side);

// RGB, resized with Lanczos3 to hosted_payload_size, lossless WebP, lower-case hex. False with
// `error` set when the encoder refuses the picture (such as a side beyond 16383 pixels).
bool hosted_picture_hex(const imaging::Image& picture, std::uint32_t side, std::string& hex, std::string& error);

// The payload side of image and video-frame embeddings.
inline constexpr std::uint32_t kEmbeddingPayloadSide = 512;

// The hosted payloads of a video's sampled frames, with the time of each, made as the frames
// are decoded so that only one full-size frame is held at a time. A frame the encoder refuses
// is logged as `method_name` with the caller's metadata and left out; a decoding failure is the
// call's error.
struct FramePayloads {
  std::vector<std::string> hex;
  std::vector<std::int64_t> times_ms;
};
Result<FramePayloads> hosted_video_payloads(const std::string& video_path, std::string_view method_name,
                                            const ErrorMetadata& metadata);

// ---- image and video embeddings --------------------------------------------------------------

struct ImageEmbeddings {
  std::vector<ImageRecord> images;              // those that were analysed, in input order
  std::vector<std::vector<float>> vectors;      // aligned with images
};

struct VideoEmbeddings {
  std::vector<VideoRecord> videos;                         // the input, unchanged
  std::vector<std::vector<videos::FrameVector>> frames;    // per video, in frame order
};

// Local (setting `use_local_indexing`) or hosted vectors of a batch of images. A hosted reply
// whose vector count differs from the pictures sent is refused: pairing it by position could
// give an image another image's vector.
Result<ImageEmbeddings> get_image_embeddings(const std::filesystem::path& library_dir,
                                             const std::vector<ImageRecord>& images);

// Local or hosted vectors of every sampled frame of each video (one request per video).
Result<VideoEmbeddings> get_video_embeddings(const std::filesystem::path& library_dir,
                                             const std::vector<VideoRecord>& videos);

// The frame vectors of one video, as the changed-video step needs them.
Result<std::vector<videos::FrameVector>> get_video_frame_vectors(const std::filesystem::path& library_dir,
                                                                 const VideoRecord& video);

// The local image encoder over a batch: undecodable or failing images are left out; fails with
// "No images could be processed" when none succeeds. Needs the encoder loaded.
Result<ImageEmbeddings> get_local_image_embeddings(const std::vector<ImageRecord>& images);

// ---- storage ---------------------------------------------------------------------------------

// The head of a storing call's error metadata: "<kind>_count", "first_<kind>_id" (one record or
// more) and "last_<kind>_id" (two or more).
template <typename Record>
ErrorMetadata batch_metadata(std::string_view kind, const std::vector<Record>& records) {
  const std::string k(kind);
  ErrorMetadata metadata{{k + "_count", std::to_string(records.size())}};
  if (!records.empty()) metadata["first_" + k + "_id"] = std::to_string(records.front().id);
  if (records.size() >= 2) metadata["last_" + k + "_id"] = std::to_string(records.back().id);
  return metadata;
}

using db::vector_blob;

// One row per (image, vector) pair, paired by position up to the shorter list; one transaction,
// all or nothing.
Result<void> add_image_embeddings_to_db(const std::filesystem::path& library_dir,
                                        const std::vector<ImageRecord>& images,
                                        const std::vector<std::vector<float>>& vectors);

// One `video_embeddings` row and one `video_embedding_timestamps` row per frame; one
// transaction, all or nothing.
Result<void> add_video_embeddings_to_db(const std::filesystem::path& library_dir,
                                        const std::vector<VideoRecord>& videos,
                                        const std::vector<std::vector<videos::FrameVector>>& frames);


}  // namespace kestrova::embeddings
