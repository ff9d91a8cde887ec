/*
 * Finds the faces in images and videos, gives each an embedding vector, and stores the results in
 * the library database. The library's local face detection setting picks the route: the local
 * detector followed by the image encoder on each crop, or one hosted request carrying encoded
 * pictures. Both routes yield FaceInfo entries with edges and a vector, so the storing functions
 * need not know where a face came from. Results pair with pictures by position, so whatever leaves
 * a picture out must do so on both sides. Storing runs in one transaction that also sets the
 * processed flag and marks the affected folders for synchronization.
 */
#include "inference/face_embeddings.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "cloud/network.h"
#include "cloud/oauth.h"
#include "inference/embeddings.h"
#include "inference/local_embeddings.h"
#include "inference/sync_staging.h"
#include "library/app_settings.h"
#include "library/db.h"
#include "media/image_decoding.h"
#include "media/imaging.h"
#include "media/videos.h"

namespace kestrova::embeddings {
namespace {

// Shown when the credential lookup of send_face_request fails, together with the hint below; a
// failure of the request itself is worded by call_face_embedding_service.
constexpr std::string_view kCredentialDisplay = "Hosted face analysis requires a connected Zelm account";
constexpr std::string_view kFaceCredentialHint = "Connect your account in App Settings and try again";

// Built on each call. The hosted functions keep the result in a local, so the back-off check and
// the request that follows it use the same string.
std::string faces_url() { return network::server_url() + "/embed_faces"; }

// Edges as fractions → the crop rectangle in pixels, at least 1 × 1 before clipping.
imaging::Image crop_face(const imaging::Image& picture, const local_embeddings::FaceBox& box) {
  // The edges are fractions of the whole picture, so horizontal ones scale by the width and
  // vertical ones by the height. In a picture 200 pixels wide, edges 0.25 and 0.75 become columns
  // 50 and 150, a crop 100 wide.
  const float w = static_cast<float>(picture.width), h = static_cast<float>(picture.height);
  const std::uint32_t x1 = imaging::saturating_u32(box.x1 * w), y1 = imaging::saturating_u32(box.y1 * h);
  const std::uint32_t x2 = imaging::saturating_u32(box.x2 * w), y2 = imaging::saturating_u32(box.y2 * h);
  // The sides are unsigned, so a reversed box is turned into 0 here; a plain subtraction would
  // wrap to a huge size.
  std::uint32_t width = x2 < x1 ? 0 : x2 - x1, height = y2 < y1 ? 0 : y2 - y1;
  if (width == 0) width = 1;
  if (height == 0) height = 1;
  // Clamping the corner first keeps the subtractions below from wrapping, and with the clipped
  // sides the copy stays inside the source rows. A box that starts at the right edge of a 200
  // pixel picture gets left = 200 and a width clipped to 0, so the crop can still be empty.
  const std::uint32_t left = std::min(x1, picture.width), top = std::min(y1, picture.height);
  width = std::min(width, picture.width - left);
  height = std::min(height, picture.height - top);
  imaging::Image out;
  out.width = width;
  out.height = height;
  out.channels = picture.channels;
  out.pixels.resize(std::size_t{width} * height * picture.channels);
  for (std::uint32_t row = 0; row < height; ++row) {
    // The source offset steps by the full picture's row, while each copy takes only the crop's
    // row; the output rows are packed without a gap.
    const auto* from = picture.pixels.data() + (std::size_t{top} + row) * picture.row_bytes() +
                       std::size_t{left} * picture.channels;
    std::copy(from, from + out.row_bytes(), out.pixels.data() + std::size_t{row} * out.row_bytes());
  }
  return out;
}

// Runs the detector, then embeds each face crop; faces whose crop fails are left out.
Result<std::vector<FaceInfo>> local_faces(const imaging::Image& picture, std::int64_t media_id, std::int64_t frame_ms) {
  // A detector error is returned as it is, and the callers decide whether it ends the batch or
  // only costs them this picture or frame.
  auto boxes = local_embeddings::detect_faces_local(picture);
  if (!boxes.ok()) return boxes.error();
  std::vector<FaceInfo> faces;
  for (const auto& box : boxes.value()) {
    auto vector = local_embeddings::get_local_embedding_for_image(crop_face(picture, box));
    if (!vector.ok()) {
      // An unusable model would fail on the next crops too, so this error goes up and ends the
      // whole call. Other errors drop this one face, which means an empty list can stand for no
      // face found or for none that could be embedded.
      if (is_model_unusable(vector.error())) return vector.error();
      continue;
    }
    // FaceInfo is filled by position, so this list and the one in faces_of_entry must both change
    // when its fields are reordered. The edges stay fractions, as the detector gave them, not the
    // crop's pixels.
    faces.push_back(FaceInfo{frame_ms, 0, -1, media_id, box.x1, box.y1, box.x2, box.y2, std::move(vector.value())});
  }
  return faces;
}

// Face k of a reply entry is box k with embedding k. A box of fewer than four numbers or a box
// without its embedding breaks that pairing: the reply is treated as invalid.
Result<std::vector<FaceInfo>> faces_of_entry(const network::FaceEmbeddingInfo& entry, std::int64_t media_id,
                                             std::int64_t frame_ms, std::string_view method_name,
                                             const ErrorMetadata& metadata) {
  std::vector<FaceInfo> faces;
  for (std::size_t k = 0; k < entry.face_bboxes.size(); ++k) {
    const auto& box = entry.face_bboxes[k];
    // Numbers after the fourth in a box, and embeddings after the last box, are ignored. With
    // three boxes and two embeddings, k = 2 fails here; the two faces already built are discarded
    // and the callers return the error for their whole request.
    if (box.size() < 4 || k >= entry.embeddings.size()) {
      return app_error_from_io("Failed to read JSON: a face box without its four edges or its embedding",
                               method_name, metadata, "Failed to parse embedding service response",
                               "Received an invalid response from the image analysis service",
                               "The service may be experiencing issues - please try again later");
    }
    faces.push_back(FaceInfo{frame_ms, 0, -1, media_id, box[0], box[1], box[2], box[3], entry.embeddings[k]});
  }
  return faces;
}

// Loads what local_faces needs: the image encoder for the crops and the detector for the boxes.
// `failure` is written only when the result is false, so callers read it only then.
bool local_models_ready(Result<void>& failure) {
  if (auto loaded = local_embeddings::initialize_local_image_embeddings(false); !loaded.ok()) {
    failure = loaded.error();
    return false;
  }
  if (auto loaded = local_embeddings::initialize_local_face_detector(false); !loaded.ok()) {
    failure = loaded.error();
    return false;
  }
  return true;
}

// One hosted face request: the endpoint joins the metadata, the credential is resolved for this
// call and the request gets its own id.
Result<std::vector<network::FaceEmbeddingInfo>> send_face_request(const std::string& url,
                                                                  network::GetFaceEmbeddingRequest& request,
                                                                  std::string_view method, ErrorMetadata& metadata) {
  // The caller's metadata is changed in place, so an invalid reply found later by faces_of_entry
  // also reports the endpoint.
  metadata["api_endpoint"] = url;
  auto credential = oauth::resolve_remote_credential();
  if (!credential.ok()) {
    return network::remote_request_error(std::move(credential).error(), method, kCredentialDisplay,
                                         kFaceCredentialHint);
  }
  request.request_id = network::random_uuid();
  return call_face_embedding_service(url, credential.value(), request, method, metadata);
}

}  // namespace

// Runs the local models over a batch; both must be loaded already, as get_face_image_embeddings
// does through local_models_ready. The output can be shorter than the input, but its images and
// faces stay aligned.
Result<FaceImageEmbeddings> get_local_face_image_embeddings(const std::vector<ImageRecord>& images) {
  FaceImageEmbeddings out;
  for (const auto& image : images) {
    auto decoded = image_decoding::read_image(image.path);
    if (!decoded.ok()) continue;
    auto faces = local_faces(decoded->image, image.id, 0);
    if (!faces.ok()) {
      if (is_model_unusable(faces.error())) return faces.error();
      continue;
    }
    // A picture without faces is kept with an empty list, so storing still marks it as processed.
    // Pictures skipped above are absent from both lists and get no mark.
    out.images.push_back(image);
    out.faces.push_back(std::move(faces.value()));
  }
  // An empty input batch ends here too, with an image_count of 0.
  if (out.images.empty()) {
    return app_error_from_str("No images could be processed", "get_local_face_image_embeddings",
                              {{"image_count", std::to_string(images.size())}},
                              "All images in the batch failed face detection",
                              "Could not detect faces in any images in this batch",
                              "The images may be corrupted or in unsupported formats");
  }
  return out;
}

// Collects the faces of all decoded frames in one flat list, each carrying its frame's time. A
// frame whose detection fails is passed over unless the model is unusable. The models must be
// loaded beforehand.
Result<std::vector<FaceInfo>> get_local_face_video_embeddings(const VideoRecord& video) {
  std::vector<FaceInfo> out;
  std::size_t frames = 0;
  std::optional<AppError> unusable;
  auto read = videos::for_each_video_frame(video.path, [&](videos::VideoFrame&& frame) {
    // Counted before detection, so the "No frames extracted" error means that decoding delivered
    // nothing. A video with frames but no faces succeeds with an empty list.
    ++frames;
    auto faces = local_faces(frame.image, video.id, frame.time_ms);
    if (faces.ok()) {
      for (auto& face : faces.value()) out.push_back(std::move(face));
    } else if (is_model_unusable(faces.error())) {
      // The callback can only answer whether to go on, so the error is parked outside it and the
      // false returned below stops the decoding.
      unusable = faces.error();
    }
    return !unusable;
  });
  // Checked before the reader's own result, so that the model error, the real reason for stopping
  // early, is the one reported.
  if (unusable) return *unusable;
  if (!read.ok()) return read.error();
  if (frames == 0) {
    return app_error_from_str("No frames extracted", "get_local_face_video_embeddings",
                              {{"video_id", std::to_string(video.id)}},
                              fmt::format("No frames could be extracted from video {}", video.path),
                              "Could not extract frames from video",
                              "The video may be corrupted or in an unsupported format");
  }
  return out;
}

// Takes either the local route or a single hosted request for the whole batch. The hosted route
// encodes the pictures first, sends them together, then turns reply entry j into the faces of the
// j-th picture sent.
Result<FaceImageEmbeddings> get_face_image_embeddings(const std::filesystem::path& library_dir,
                                                      const std::vector<ImageRecord>& images) {
  if (is_local_face_detection_enabled(library_dir)) {
    Result<void> failure;
    if (!local_models_ready(failure)) return failure.error();
    return get_local_face_image_embeddings(images);
  }
  constexpr std::string_view kMethod = "get_face_embeddings";
  const std::string url = faces_url();
  // Asked before any decoding, so a service in back-off costs no picture work.
  if (!network::check_remote_backoff(url).ok()) return network::remote_unavailable_error("get_face_image_embeddings");
  ErrorMetadata metadata{{"image_count", std::to_string(images.size())}};
  if (!images.empty()) metadata["first_image_path"] = images.front().path;
  if (images.size() >= 2) metadata["last_image_path"] = images.back().path;

  FaceImageEmbeddings out;
  network::GetFaceEmbeddingRequest request;
  std::size_t failed = 0;
  for (std::size_t i = 0; i < images.size(); ++i) {
    metadata["current_image_id"] = std::to_string(images[i].id);
    metadata["current_image_path"] = images[i].path;
    metadata["current_index"] = std::to_string(i);
    auto decoded = image_decoding::read_image(images[i].path);
    // On the hosted route a picture that cannot be decoded ends the whole batch, while the local
    // route leaves it out. Only a refusal by the encoder, below, is skipped and counted here.
    if (!decoded.ok()) return decoded.error();
    std::string hex, error;
    if (!hosted_picture_hex(decoded->image, kFacePayloadSide, hex, error)) {
      (void)app_error_from_image(error, kMethod, metadata, "Failed to encode image to hex",
                                 "Could not encode image to hex", kDefaultAction);
      ++failed;
      continue;
    }
    // The payload and its image are appended together, which keeps request position and out.images
    // in step. If the second of three pictures is refused, reply entry 1 belongs to the third
    // picture, not the second.
    request.image_bytes.push_back(std::move(hex));
    out.images.push_back(images[i]);
  }
  metadata["successful_count"] = std::to_string(out.images.size());
  metadata["failed_count"] = std::to_string(failed);
  if (out.images.empty()) {
    return app_error_from_str("No images could be processed", kMethod, metadata,
                              "All images in the batch failed to process", "Could not analyze any images in this batch",
                              "The images may be corrupted or in unsupported formats");
  }
  auto reply = send_face_request(url, request, kMethod, metadata);
  if (!reply.ok()) return reply.error();
  // Entries beyond the pictures sent belong to nothing and are ignored.
  const std::size_t entries = std::min(reply->size(), out.images.size());
  for (std::size_t j = 0; j < entries; ++j) {
    auto faces = faces_of_entry(reply.value()[j], out.images[j].id, 0, kMethod, metadata);
    if (!faces.ok()) return faces.error();
    out.faces.push_back(std::move(faces.value()));
  }
  return out;
}

// Same two routes for one video. The hosted one sends the sampled frames in one request and
// flattens the reply into a single list, taking each face's time from the frame at the same
// position.
Result<std::vector<FaceInfo>> get_face_video_embeddings(const std::filesystem::path& library_dir,
                                                        const VideoRecord& video) {
  if (is_local_face_detection_enabled(library_dir)) {
    Result<void> failure;
    if (!local_models_ready(failure)) return failure.error();
    return get_local_face_video_embeddings(video);
  }
  constexpr std::string_view kMethod = "get_face_video_embeddings";
  const std::string url = faces_url();
  if (!network::check_remote_backoff(url).ok()) return network::remote_unavailable_error(kMethod);
  ErrorMetadata metadata{{"video_id", std::to_string(video.id)}};
  auto payloads = hosted_video_payloads(video.path, kMethod, metadata);
  if (!payloads.ok()) return payloads.error();
  // This reference stays valid because only the hex strings are moved out of the payloads below;
  // the times remain in place and serve as the count of frames sent.
  const std::vector<std::int64_t>& times = payloads->times_ms;
  network::GetFaceEmbeddingRequest request;
  request.image_bytes = std::move(payloads->hex);
  if (times.empty()) {
    return app_error_from_str("No frames could be encoded", kMethod, metadata,
                              fmt::format("All frames failed to encode for video {}", video.path),
                              "Could not process video frames for face detection",
                              "The video may be corrupted or in an unsupported format");
  }
  auto reply = send_face_request(url, request, kMethod, metadata);
  if (!reply.ok()) return reply.error();
  std::vector<FaceInfo> out;
  const std::size_t entries = std::min(reply->size(), times.size());
  for (std::size_t j = 0; j < entries; ++j) {
    auto faces = faces_of_entry(reply.value()[j], video.id, times[j], kMethod, metadata);
    if (!faces.ok()) return faces.error();
    for (auto& face : faces.value()) out.push_back(std::move(face));
  }
  return out;
}

// ---- storage ---------------------------------------------------------------------------------

namespace {

// The storing functions set the step before the work it names, so when a db::Error is caught the
// current value tells which part failed and face_store_error can choose the message.
enum class FaceStep { Begin, PrepareInsert, PrepareUpdate, Insert, Update, Sync, Commit };

// `current_id` appears only in the insert message, and Commit leaves the switch for the return at
// the end.
AppError face_store_error(const db::Error& e, FaceStep step, bool video, std::int64_t current_id,
                          std::string_view method_name, const ErrorMetadata& metadata) {
  switch (step) {
    case FaceStep::Begin:
      return db::to_app_error(e, method_name, metadata, "Failed to start database transaction",
                              video ? "Could not begin saving video analysis data"
                                    : "Could not begin saving image analysis data");
    case FaceStep::PrepareInsert:
      return db::to_app_error(e, method_name, metadata, "Failed to prepare database statement for inserting embeddings",
                              video ? "Could not set up database operation to save video analysis"
                                    : "Could not set up database operation to save image analysis");
    case FaceStep::PrepareUpdate:
      return db::to_app_error(e, method_name, metadata,
                              "Failed to prepare database statement for updating image face processed status",
                              "Could not set up database operation to update image face processed status");
    case FaceStep::Insert:
      return db::to_app_error(e, method_name, metadata,
                              fmt::format("Failed to insert face embedding for {} ID {}", video ? "video" : "image",
                                          current_id),
                              "Could not save analysis data for a face embedding",
                              "The database may be full or locked - try again later");
    case FaceStep::Update:
      return db::to_app_error(e, method_name, metadata,
                              "Failed to execute database statement for updating image face processed status",
                              "Could not update image face processed status in the database",
                              "Verify the image still exists and try again");
    case FaceStep::Sync:
      return db::to_app_error(e, method_name, metadata,
                              video ? "Failed to mark video face candidates for synchronization"
                                    : "Failed to mark face candidates for synchronization",
                              "Could not queue the updated face analysis", "Please try again");
    case FaceStep::Commit:
      break;
  }
  return db::to_app_error(e, method_name, metadata, "Failed to commit database transaction",
                          "Could not finalize saving image analysis data",
                          "Some image analysis may not have been saved properly");
}

// Shared by the image and video tables: placeholders 1 to 6 are the media id, the four edges and
// the vector. Both INSERT texts must keep that order and write their other columns as constants.
void insert_face(db::Statement& insert, std::int64_t media_id, const FaceInfo& face) {
  insert.bind(1, media_id)
      .bind(2, static_cast<double>(face.x_start))
      .bind(3, static_cast<double>(face.y_start))
      .bind(4, static_cast<double>(face.x_end))
      .bind(5, static_cast<double>(face.y_end))
      .bind_blob(6, vector_blob(face.embedding));
  insert.run();
}

// A face of a picture's earlier content that is someone's, or was taken off someone.
struct AssignedFace {
  // The row in face_image_embeddings, not the assignment's own row. It is the only field filled at
  // first; the edges stay 0 until assigned_faces reads the box.
  std::int64_t embedding_id = 0;
  float x_start = 0, y_start = 0, x_end = 0, y_end = 0;
  bool kept = false;
};

// Each edge may move by this share of the box's width or height and still be the same face.
constexpr float kSameFaceTolerance = 0.1f;

// The largest edge shift, as a share of the earlier box's side. For an earlier box from 0.2 to
// 0.6, a start moved to 0.22 gives 0.02 / 0.4 = 0.05 and matches, while 0.25 gives 0.125 and does
// not. The 1e-3 floor prevents division by zero for a flat box.
float box_gap(const AssignedFace& old, const FaceInfo& face) {
  const float w = std::max(old.x_end - old.x_start, 1e-3f), h = std::max(old.y_end - old.y_start, 1e-3f);
  const float dx = std::max(std::abs(face.x_start - old.x_start), std::abs(face.x_end - old.x_end)) / w;
  const float dy = std::max(std::abs(face.y_start - old.y_start), std::abs(face.y_end - old.y_end)) / h;
  return std::max(dx, dy);
}

// The faces of the picture's earlier content that carry an assignment, found through the
// assignments' own index: a first detection pays one empty lookup. (Detections that carried
// none were dropped when the picture was re-read.)
std::vector<AssignedFace> assigned_faces(db::Db& conn, std::int64_t image_id) {
  std::vector<AssignedFace> out;
  // DISTINCT matters because several assignments may share one embedding, which must appear once
  // as a candidate.
  auto ids = conn.prepare(
      "SELECT DISTINCT embedding_id FROM face_images WHERE image_id = ?1 AND embedding_id IS NOT NULL");
  ids.bind(1, image_id);
  while (ids.step()) out.push_back({ids.column_int64(0)});
  auto box = conn.prepare("SELECT x_start, y_start, x_end, y_end FROM face_image_embeddings WHERE id = ?1");
  // Drops candidates whose embedding row no longer exists, since there is no box to compare. Their
  // assignments are then left untouched by the storing function. The one statement is reset before
  // each new id is bound.
  std::erase_if(out, [&](AssignedFace& face) {
    box.reset();
    box.bind(1, face.embedding_id);
    if (!box.step()) return true;
    face.x_start = static_cast<float>(box.column_double(0));
    face.y_start = static_cast<float>(box.column_double(1));
    face.x_end = static_cast<float>(box.column_double(2));
    face.y_end = static_cast<float>(box.column_double(3));
    return false;
  });
  return out;
}

}  // namespace

// Stores the faces of a batch and carries earlier assignments over to the new rows. Lists are
// paired by position up to the shorter one, and a picture with an empty list is still marked as
// processed.
Result<void> add_face_image_embeddings_to_db(const std::filesystem::path& library_dir,
                                             const std::vector<ImageRecord>& images,
                                             const std::vector<std::vector<FaceInfo>>& faces) {
  constexpr std::string_view kMethod = "add_face_image_embeddings_to_db";
  ErrorMetadata metadata = batch_metadata("image", images);
  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return opened.error();
  db::Db& conn = opened.value();
  FaceStep step = FaceStep::Begin;
  std::int64_t current_id = 0;
  try {
    // Written from the start: the batch reads a picture's earlier faces before its first insert,
    // and a read begun first would fail that insert at once once any other commit had landed.
    db::Transaction tx(conn);
    step = FaceStep::PrepareInsert;
    auto insert = conn.prepare(
        "INSERT INTO face_image_embeddings (face_id, image_id, x_start, y_start, x_end, y_end, vector) "
        "VALUES (-1, ?, ?, ?, ?, ?, ?)");
    step = FaceStep::PrepareUpdate;
    auto update = conn.prepare("UPDATE images SET face_processed = 1 WHERE id = ?");
    const std::size_t pairs = std::min(images.size(), faces.size());
    for (std::size_t i = 0; i < pairs; ++i) {
      current_id = images[i].id;
      // A picture found again after its file changed: a new face in the box of an earlier one
      // takes over that face's assignments; the earlier faces not found again go with theirs.
      step = FaceStep::Insert;
      // Read before this picture's inserts, so the list holds only earlier faces. A failure while
      // reading is reported as an insert failure.
      std::vector<AssignedFace> earlier = assigned_faces(conn, current_id);
      for (const auto& face : faces[i]) {
        metadata["current_image_id"] = std::to_string(current_id);
        metadata["current_index"] = std::to_string(i);
        step = FaceStep::Insert;
        insert_face(insert, current_id, face);
        // Must be read before the next insert on this connection, as it then names that row
        // instead. The assignments are pointed at this id below.
        const std::int64_t inserted = conn.last_insert_rowid();
        AssignedFace* same = nullptr;
        for (auto& old : earlier) {
          // Each new face takes the closest earlier face still free, in the order the new faces
          // come, so one earlier face is never handed to two. With gaps of 0.08 and 0.04 the
          // second is chosen; on a tie the first found stays.
          if (old.kept || box_gap(old, face) > kSameFaceTolerance) continue;
          if (!same || box_gap(old, face) < box_gap(*same, face)) same = &old;
        }
        if (same) {
          same->kept = true;
          // Assignments move to the new row before the old one is deleted, so they never refer to
          // a row that is gone.
          conn.execute("UPDATE face_images SET embedding_id = ?1 WHERE embedding_id = ?2 AND image_id = ?3",
                       inserted, same->embedding_id, current_id);
          conn.execute("DELETE FROM face_image_embeddings WHERE id = ?1", same->embedding_id);
        }
      }
      for (const auto& old : earlier) {
        if (old.kept) continue;
        // Nothing took over this face, so its assignments to the picture go first and then its
        // embedding row.
        conn.execute("DELETE FROM face_images WHERE embedding_id = ?1 AND image_id = ?2", old.embedding_id, current_id);
        conn.execute("DELETE FROM face_image_embeddings WHERE id = ?1", old.embedding_id);
      }
      step = FaceStep::Update;
      update.bind(1, current_id);
      update.run();
    }
    step = FaceStep::Sync;
    std::set<std::int64_t> folders;
    // The set marks each folder once, however many pictures share it. Marking happens before the
    // commit on the same connection, so it belongs to the same transaction as the rows.
    for (const auto& image : images) folders.insert(image.folder_id);
    for (std::int64_t folder : folders) sync_staging::mark_sync_domain_dirty(conn, folder);
    step = FaceStep::Commit;
    tx.commit();
  } catch (const db::Error& e) {
    return face_store_error(e, step, false, current_id, kMethod, metadata);
  }
  // The rows are committed by now; the outcome of closing becomes the result of the call.
  return db::close_database(std::move(conn));
}

// Adds one row per face and marks the video as processed, even when the list is empty. Unlike the
// image version it does not look for earlier faces or move assignments.
Result<void> add_face_video_embeddings_to_db(const std::filesystem::path& library_dir, const VideoRecord& video,
                                             const std::vector<FaceInfo>& faces) {
  constexpr std::string_view kMethod = "add_face_video_embeddings_to_db";
  const ErrorMetadata metadata{{"video_id", std::to_string(video.id)}};
  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return opened.error();
  db::Db& conn = opened.value();
  FaceStep step = FaceStep::Begin;
  try {
    // Deferred is enough here because the first statement run is already a write; no earlier read
    // can go stale before it, as could happen in the image version.
    db::Transaction tx(conn, db::TransactionKind::Deferred);
    step = FaceStep::PrepareInsert;
    auto insert = conn.prepare(
        "INSERT INTO face_video_embeddings (face_id, video_id, x_start, y_start, x_end, y_end, vector, frame_idx) "
        "VALUES (-1, ?, ?, ?, ?, ?, ?, -1)");
    step = FaceStep::PrepareUpdate;
    auto update = conn.prepare("UPDATE videos SET face_processed = 1 WHERE id = ?");
    step = FaceStep::Insert;
    for (const auto& face : faces) insert_face(insert, video.id, face);
    step = FaceStep::Update;
    update.bind(1, video.id);
    update.run();
    step = FaceStep::Sync;
    sync_staging::mark_sync_domain_dirty(conn, video.folder_id);
    step = FaceStep::Commit;
    tx.commit();
  } catch (const db::Error& e) {
    return face_store_error(e, step, true, video.id, kMethod, metadata);
  }
  return db::close_database(std::move(conn));
}

}  // namespace kestrova::embeddings
