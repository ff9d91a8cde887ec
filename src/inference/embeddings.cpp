/*
 * Turns pictures and video frames into embedding vectors, with the local model or through the
 * hosted service, and stores them in the library database. get_image_embeddings and
 * get_video_embeddings choose the route from the library's indexing setting. The hosted route
 * decodes, resizes and hex-encodes pictures as WebP, sends one request per image batch or per
 * video, and checks the reply's count and vector lengths. Results pair records with vectors by
 * index, and the storing functions depend on that pairing. Storing is a separate call that writes
 * its whole batch in one transaction, so a caller computes first and stores afterwards.
 */
#include "inference/embeddings.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "cloud/oauth.h"
#include "inference/local_embeddings.h"
#include "inference/sync_staging.h"
#include "library/app_settings.h"
#include "library/db.h"
#include "media/image_decoding.h"

namespace kestrova::embeddings {
namespace {

// Texts shared by several error records below. The credential hint goes with a failure to resolve
// the account's credential, the connection hint with a request that failed, and the parse texts
// with a reply that arrived but could not be used.
constexpr std::string_view kConnectionHint = "Please try again when the connection is available";
constexpr std::string_view kParseLog = "Failed to parse embedding service response";
constexpr std::string_view kParseHint = "The service may be experiencing issues - please try again later";
constexpr std::string_view kImageInvalidReply = "Received an invalid response from the image analysis service";
constexpr std::string_view kImageConnection = "Could not connect to the image analysis service";
constexpr std::string_view kCredentialHint = "Connect your account in App Settings and try again";

// Replies hold at most a few hundred vectors of 1152 numbers; anything far beyond is not ours.
constexpr std::size_t kReplyLimit = 256u << 20;

// Put together anew on each call from the current server address. The same string serves as the
// key of the back-off check and as the request's target, so the two must not be built differently.
std::string embeddings_url() { return network::server_url() + "/embeddings"; }

// Walks the whole chain of causes, because a time-out may sit beneath context added by the layers
// above it. An I/O error of another kind does not count.
bool timed_out(const ContextError& error) {
  for (const auto& cause : error.chain()) {
    if (cause.kind == ErrorCause::Kind::Io && cause.io == IoKind::TimedOut) return true;
  }
  return false;
}

// Reads and decodes a reply body: a time-out is the service being unreachable, anything else
// (a cut-off body included) an invalid reply.
template <typename Parsed, typename Parse>
Result<Parsed> read_reply(http::Reply& reply, Parse parse, std::string_view method_name,
                          const ErrorMetadata& metadata, std::string_view invalid_reply_display) {
  // The cap is 256 × 1,048,576 = 268,435,456 bytes. It is far above the real need: 300 vectors of
  // 1152 numbers are 345,600 numbers, a few megabytes even when written as text.
  auto body = reply.read_all(kReplyLimit);
  if (!body.ok()) {
    // Must be tested before the general case below, which would otherwise report a stalled
    // connection as a malformed reply and give the user the wrong advice.
    if (timed_out(body.error())) return network::remote_unavailable_error(method_name);
    return app_error_from_io("Failed to read JSON: " + body.error().full_text(), method_name, metadata, kParseLog,
                             invalid_reply_display, kParseHint);
  }
  auto parsed = parse(body.value());
  if (!parsed.ok()) {
    return app_error_from_io("Failed to read JSON: " + parsed.error().full_text(), method_name, metadata, kParseLog,
                             invalid_reply_display, kParseHint);
  }
  return std::move(parsed).value();
}

std::string index_text(std::size_t value) { return std::to_string(value); }

// The tables store vectors of exactly one length: a reply with another would fail every insert
// while its job completed, so it fails the job instead, naming what came back.
std::optional<AppError> wrong_size_reply(const std::vector<std::vector<float>>& vectors, std::string_view method_name,
                                         const ErrorMetadata& metadata) {
  // Stops at the first vector of another length and reports only that one. An empty list passes,
  // so this check cannot stand in for the count check; both callers compare the counts first.
  for (const auto& vector : vectors) {
    if (vector.size() == local_embeddings::kEmbeddingDimension) continue;
    AppError error = app_error_from_string(
        fmt::format("a vector of {} values where {} are stored", vector.size(), local_embeddings::kEmbeddingDimension),
        method_name, metadata, "The embedding service returned vectors of the wrong size",
        "The image analysis service returned vectors of the wrong size",
        "Nothing was indexed. Try again later, or switch Media indexing to Local in App Settings");
    // Set after construction, as the helper takes no code. It marks the failure as one of the
    // model and not of a single picture or video.
    error.code = AppErrorCode::ModelUnusable;
    return error;
  }
  return std::nullopt;
}

}  // namespace

// ---- hosted client ---------------------------------------------------------------------------

std::optional<int> remote_error_status(const ContextError& error) {
  // Gives the first HTTP status found in the error's causes, or nothing when the request failed
  // without one, for example before an answer arrived.
  if (const ErrorCause* status = error.first_status()) return status->status;
  return std::nullopt;
}

// Sends the request, then reads and parses the reply, and moves the vectors out instead of copying
// them. Neither their number nor their length is checked here, since only the caller knows how
// many inputs it sent; a caller has to do both before it pairs vectors with inputs.
Result<std::vector<std::vector<float>>> call_embedding_service(const std::string& url,
                                                               const network::RemoteCredential& credential,
                                                               const network::GetEmbeddingRequest& request,
                                                               std::string_view method_name,
                                                               const ErrorMetadata& metadata,
                                                               std::string_view invalid_reply_display,
                                                               std::string_view connection_display) {
  auto reply = network::request_embeddings(url, credential, request);
  if (!reply.ok()) {
    // An empty optional never equals 402, so a failure without a status falls through to the
    // general error. The method name selects the case: a 402 during image or video indexing does
    // not become the search-credits message, because those callers pass other names. Renaming the
    // text search method without changing this string would lose the message.
    if (method_name == "get_text_embedding" && remote_error_status(reply.error()) == 402) {
      return network::search_credits_exhausted_error();
    }
    return network::remote_request_error(std::move(reply).error(), method_name, connection_display, kConnectionHint);
  }
  auto parsed = read_reply<network::GetEmbeddingResponse>(*reply.value(), network::parse_embedding_response,
                                                          method_name, metadata, invalid_reply_display);
  if (!parsed.ok()) return parsed.error();
  return std::move(parsed.value().result);
}

// Takes the same path as call_embedding_service, with the display texts fixed to the image ones
// and no special answer for a 402. The result is again unchecked for count and length.
Result<std::vector<network::FaceEmbeddingInfo>> call_face_embedding_service(
    const std::string& url, const network::RemoteCredential& credential,
    const network::GetFaceEmbeddingRequest& request, std::string_view method_name, const ErrorMetadata& metadata) {
  auto reply = network::request_face_embeddings(url, credential, request);
  if (!reply.ok()) {
    return network::remote_request_error(std::move(reply).error(), method_name, kImageConnection, kConnectionHint);
  }
  auto parsed = read_reply<network::GetFaceEmbeddingResponse>(
      *reply.value(), network::parse_face_embedding_response, method_name, metadata, kImageInvalidReply);
  if (!parsed.ok()) return parsed.error();
  return std::move(parsed.value().result);
}

// ---- hosted picture payloads -----------------------------------------------------------------

imaging::Size hosted_payload_size(std::uint32_t width, std::uint32_t height, std::uint32_t side) {
  // Scales the shorter side to `side` and keeps the aspect ratio, so small pictures are enlarged
  // too. With a side of 256, 800x400 has ratio 2 and becomes 512x256, while 400x800 has ratio 0.5
  // and becomes 256x512. A square takes the second branch and comes out as side x side.
  const float ratio = static_cast<float>(width) / static_cast<float>(height);
  const float target = static_cast<float>(side);
  if (ratio > 1.0f) return {imaging::saturating_u32(ratio * target), side};
  return {side, imaging::saturating_u32(target / ratio)};
}

// Writes `hex` only on success; on false the caller reads `error` instead. Since the longer side
// is not capped by the scaling, a very long strip can fail here: with a side of 512, a 6400x100
// picture would need 32768x512 and is refused.
bool hosted_picture_hex(const imaging::Image& picture, std::uint32_t side, std::string& hex, std::string& error) {
  const imaging::Image rgb = imaging::to_rgb8(picture);
  const imaging::Size size = hosted_payload_size(rgb.width, rgb.height, side);
  // WebP holds at most 16383 pixels a side; refuse before the resampler allocates a huge picture.
  if (size.width == 0 || size.height == 0 || size.width > 16383 || size.height > 16383) {
    error = fmt::format("a {}x{} picture cannot be encoded as WebP", size.width, size.height);
    return false;
  }
  const imaging::Image resized = imaging::resize(rgb, size.width, size.height, imaging::Filter::Lanczos3);
  std::vector<std::uint8_t> webp;
  if (!imaging::encode_webp_lossless(resized, webp, error)) return false;
  hex = network::hex_encode(std::string_view(reinterpret_cast<const char*>(webp.data()), webp.size()));
  return true;
}

// Adds to `hex` and `times_ms` together, so entry i of one belongs to entry i of the other. A
// frame that cannot be encoded is left out of both and the walk goes on. The result may therefore
// be empty without an error, and the caller has to test for that.
Result<FramePayloads> hosted_video_payloads(const std::string& video_path, std::string_view method_name,
                                            const ErrorMetadata& metadata) {
  FramePayloads out;
  auto read = videos::for_each_video_frame(video_path, [&](videos::VideoFrame&& frame) {
    std::string hex, error;
    if (!hosted_picture_hex(frame.image, kEmbeddingPayloadSide, hex, error)) {
      (void)app_error_from_image(error, method_name, metadata, "Failed to encode image to hex",
                                 "Could not encode image to hex", kDefaultAction);
      return true;
    }
    out.hex.push_back(std::move(hex));
    out.times_ms.push_back(frame.time_ms);
    return true;
  });
  if (!read.ok()) return read.error();
  return out;
}

// ---- image embeddings ------------------------------------------------------------------------

Result<ImageEmbeddings> get_local_image_embeddings(const std::vector<ImageRecord>& images) {
  // Decoding a picture and stretching it to the encoder's square take most of its time and need
  // no model, so the batch's pictures are prepared on several threads (each holding one decoded
  // picture at a time, and the batch its small squares) and then go through the encoder one by
  // one in input order, as they did when each was prepared under the encoder's lock.
  std::vector<std::optional<imaging::Image>> prepared(images.size());
  // Hands out the picture indices. Each increment yields a different value, so no two threads ever
  // write the same slot of `prepared`, and the slots need no lock.
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;  // the first exception of a helper, thrown again on this thread
  // Runs on the helpers and on the calling thread alike. A slot left empty means that its picture
  // could not be decoded. Exceptions are caught here because one that escaped a helper thread
  // would end the process.
  auto prepare = [&] {
    try {
      for (std::size_t i = next++; i < images.size(); i = next++) {
        // The encoder squeezes every picture to 512 × 512: a JPEG decoded by its DCT down to a
        // shorter side of at least 512 gives it all it keeps, at a fraction of the decode.
        auto decoded = image_decoding::read_image(images[i].path, image_decoding::DecodeHint{512, 1});
        if (!decoded.ok()) continue;  // logged by its constructor
        prepared[i] = local_embeddings::image_encoder_input(decoded->image);
      }
    } catch (...) {
      // Moves the counter to the end so that the other threads find no more work after the picture
      // they hold. Only the first exception is kept, under the mutex, as several threads may fail
      // at once.
      next = images.size();
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1. Three
  // pictures on eight cores give 3 threads; an empty batch gives 0, and the loop below then starts
  // no helper.
  const std::size_t threads =
      std::min<std::size_t>(images.size(), std::max(1u, std::thread::hardware_concurrency()));
  {
    // The inner block matters: leaving it joins the helpers, so after it `prepared` and `failure`
    // can be read without the lock.
    std::vector<std::jthread> helpers;
    // Counts from 1 because the calling thread is a worker itself, through the direct call that
    // follows. Three threads thus mean two helpers.
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(prepare);
    prepare();
  }
  if (failure) std::rethrow_exception(failure);
  ImageEmbeddings out;
  for (std::size_t i = 0; i < images.size(); ++i) {
    if (!prepared[i]) continue;
    auto vector = local_embeddings::get_local_embedding_for_image(*prepared[i]);
    // Frees the square as soon as it is encoded, so the batch's memory shrinks while the encoder
    // works through it.
    prepared[i].reset();
    if (!vector.ok()) {
      if (is_model_unusable(vector.error())) return vector.error();  // every other picture would fail alike
      continue;
    }
    // Record and vector are added together, so skipped pictures leave no gap: if the second of
    // three fails, the result holds the first and third, each beside its own vector. Callers must
    // use the returned records and not their own input list.
    out.images.push_back(images[i]);
    out.vectors.push_back(std::move(vector.value()));
  }
  // Also reached for an empty input batch, which is therefore an error and not an empty success.
  if (out.vectors.empty()) {
    return app_error_from_str("No images could be processed", "get_local_image_embeddings",
                              {{"image_count", index_text(images.size())}},
                              "All images in the batch failed to process", "Could not analyze any images in this batch",
                              "The images may be corrupted or in unsupported formats");
  }
  return out;
}

namespace {

Result<ImageEmbeddings> get_hosted_image_embeddings(const std::vector<ImageRecord>& images) {
  constexpr std::string_view kMethod = "get_image_embeddings";
  const std::string url = embeddings_url();
  // Asked before any decoding, so that while the service is in its back-off period a batch fails
  // at once instead of preparing pictures that cannot be sent.
  if (!network::check_remote_backoff(url).ok()) return network::remote_unavailable_error(kMethod);

  // Grows as the call proceeds, so an error built later carries what was known by then. After the
  // loop the current_* entries still name the last picture handled, even when the failure concerns
  // the whole batch.
  ErrorMetadata metadata{{"image_count", index_text(images.size())}, {"request_type", "image"}};
  if (!images.empty()) metadata["first_image_path"] = images.front().path;
  if (images.size() >= 2) metadata["last_image_path"] = images.back().path;

  ImageEmbeddings prepared;
  network::GetEmbeddingRequest request;
  request.request_type = "image";
  std::size_t failed = 0;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const ImageRecord& image = images[i];
    metadata["current_image_id"] = std::to_string(image.id);
    metadata["current_image_path"] = image.path;
    metadata["current_index"] = index_text(i);
    auto decoded = image_decoding::read_image(image.path);
    // A picture that cannot be decoded ends the whole call here, whereas one that decodes but
    // cannot be encoded is counted in `failed` and left out.
    if (!decoded.ok()) return decoded.error();
    std::string hex, error;
    if (!hosted_picture_hex(decoded->image, kEmbeddingPayloadSide, hex, error)) {
      (void)app_error_from_image(error, kMethod, metadata, "Failed to encode image to hex",
                                 "Could not encode image to hex", kDefaultAction);
      ++failed;
      continue;
    }
    // The payload, its media entry and the kept record are added in the same step, after
    // everything that can skip the picture. Adding one of them earlier would shift the vectors
    // against the images.
    request.image_bytes.push_back(std::move(hex));
    request.media.push_back({"image", image.hash});
    prepared.images.push_back(image);
  }
  metadata["successful_count"] = index_text(prepared.images.size());
  metadata["failed_count"] = index_text(failed);
  if (prepared.images.empty()) {
    return app_error_from_str("No images could be processed", kMethod, metadata,
                              "All images in the batch failed to process", "Could not analyze any images in this batch",
                              "The images may be corrupted or in unsupported formats");
  }
  metadata["api_endpoint"] = url;
  auto credential = oauth::resolve_remote_credential();
  if (!credential.ok()) {
    return network::remote_request_error(std::move(credential).error(), kMethod,
                                         "Hosted image analysis requires a connected Zelm account", kCredentialHint);
  }
  request.request_id = network::random_uuid();
  auto vectors = call_embedding_service(url, credential.value(), request, kMethod, metadata, kImageInvalidReply,
                                        kImageConnection);
  if (!vectors.ok()) return vectors.error();
  // Vectors are matched to images by position alone, so a reply with one too few or too many gives
  // no way to tell which is which. The whole batch is refused: 10 pictures sent and 9 vectors
  // received stores nothing.
  if (vectors->size() != prepared.images.size()) {
    return app_error_from_string(
        fmt::format("Expected {} image embeddings, received {}", prepared.images.size(), vectors->size()), kMethod,
        metadata, "The embedding service returned a mismatched image count",
        "Could not align image analysis results with their images", "Please retry indexing the images");
  }
  if (auto wrong = wrong_size_reply(*vectors, kMethod, metadata)) return *wrong;
  prepared.vectors = std::move(vectors.value());
  return prepared;
}

}  // namespace

Result<ImageEmbeddings> get_image_embeddings(const std::filesystem::path& library_dir,
                                             const std::vector<ImageRecord>& images) {
  if (is_local_indexing_enabled(library_dir)) {
    // The model has to be loaded before the first picture is encoded. A failure to load is
    // returned as it is, with no fallback to the hosted service.
    if (auto loaded = local_embeddings::initialize_local_image_embeddings(false); !loaded.ok()) return loaded.error();
    return get_local_image_embeddings(images);
  }
  return get_hosted_image_embeddings(images);
}

// ---- video embeddings ------------------------------------------------------------------------

namespace {

// Encodes frames one at a time as they are read, so only the vectors pile up. A frame that fails
// for a reason of its own is dropped with its time stamp; an unusable model ends the walk, since
// the callback then returns false.
Result<std::vector<videos::FrameVector>> local_video_frames(const VideoRecord& video, ErrorMetadata& metadata) {
  constexpr std::string_view kMethod = "get_local_video_embeddings";
  std::vector<videos::FrameVector> out;
  std::size_t frames = 0;
  std::optional<AppError> unusable;
  auto read = videos::for_each_video_frame(video.path, [&](videos::VideoFrame&& frame) {
    ++frames;
    auto vector = local_embeddings::get_local_embedding_for_image(frame.image);
    if (vector.ok()) out.push_back({std::move(vector.value()), frame.time_ms});
    if (!vector.ok() && is_model_unusable(vector.error())) unusable = vector.error();
    return !unusable;
  });
  // Tested before the reader's own result, so the model's error is the one reported, whatever the
  // reader says about a walk that was stopped early.
  if (unusable) return *unusable;
  if (!read.ok()) return read.error();
  // Counting the frames separates two failures that both leave `out` empty: a video that yielded
  // no frame, and one whose frames were read but could not be embedded.
  if (frames == 0) {
    return app_error_from_str("No frames extracted", kMethod, metadata,
                              fmt::format("No frames could be extracted from video {}", video.path),
                              "Could not extract frames from video",
                              "The video may be corrupted or in an unsupported format");
  }
  if (out.empty()) {
    return app_error_from_str("No frames could be embedded", kMethod, metadata,
                              fmt::format("Failed to compute embeddings for any frame of video {}", video.path),
                              "Could not analyze video frames", "The video may be corrupted or in an unsupported format");
  }
  return out;
}

Result<std::vector<videos::FrameVector>> hosted_video_frames(const std::string& url, const VideoRecord& video,
                                                             ErrorMetadata& metadata) {
  constexpr std::string_view kMethod = "get_video_embeddings";
  metadata["current_video_path"] = video.path;
  auto payloads = hosted_video_payloads(video.path, kMethod, metadata);
  if (!payloads.ok()) return payloads.error();
  // Refers into `payloads`, which must outlive it. Moving the hex strings out below leaves the
  // time stamps untouched.
  const std::vector<std::int64_t>& times = payloads->times_ms;
  network::GetEmbeddingRequest request;
  request.request_type = "image";
  request.image_bytes = std::move(payloads->hex);
  // Covers both a video without frames and one whose frames all failed to encode, and returns
  // before a credential is resolved or a request sent.
  if (times.empty()) {
    return app_error_from_str("No frames could be encoded", kMethod, metadata,
                              fmt::format("All frames failed to encode for video {}", video.path),
                              "Could not process video frames", "The video may be corrupted or in an unsupported format");
  }
  auto credential = oauth::resolve_remote_credential();
  if (!credential.ok()) {
    return network::remote_request_error(std::move(credential).error(), kMethod,
                                         "Hosted video analysis requires a connected Zelm account", kCredentialHint);
  }
  request.request_id = network::random_uuid();
  // One entry for the whole video, although image_bytes holds one payload per frame. An image
  // batch, in contrast, adds one media entry per picture.
  request.media.push_back({"video", video.hash});
  auto vectors = call_embedding_service(url, credential.value(), request, kMethod, metadata, kImageInvalidReply,
                                        kImageConnection);
  if (!vectors.ok()) return vectors.error();
  // The reply carries no time stamps that are used here; each vector takes its time from the same
  // position in `times`. With unequal counts the loop below would run past the vectors or give
  // frames the wrong moment.
  if (vectors->size() != times.size()) {
    return app_error_from_string(
        fmt::format("Expected {} video frame embeddings, received {}", times.size(), vectors->size()), kMethod,
        metadata, "The embedding service returned a mismatched video frame count",
        "Could not align video frames with their timestamps", "Please retry indexing the video");
  }
  if (auto wrong = wrong_size_reply(*vectors, kMethod, metadata)) return *wrong;
  std::vector<videos::FrameVector> out;
  out.reserve(times.size());
  for (std::size_t i = 0; i < times.size(); ++i) out.push_back({std::move(vectors.value()[i]), times[i]});
  return out;
}

}  // namespace

// Fills `frames` in the order of `videos`, so on success both have the same length. The first
// video that fails ends the call, and the vectors of the videos before it are discarded. An empty
// list succeeds with an empty result, unlike an empty image batch.
Result<VideoEmbeddings> get_video_embeddings(const std::filesystem::path& library_dir,
                                             const std::vector<VideoRecord>& videos) {
  ErrorMetadata metadata{{"video_count", index_text(videos.size())}};
  VideoEmbeddings out;
  out.videos = videos;
  if (is_local_indexing_enabled(library_dir)) {
    if (auto loaded = local_embeddings::initialize_local_image_embeddings(false); !loaded.ok()) return loaded.error();
    for (const auto& video : videos) {
      metadata["current_video_id"] = std::to_string(video.id);
      auto frames = local_video_frames(video, metadata);
      if (!frames.ok()) return frames.error();
      out.frames.push_back(std::move(frames.value()));
    }
    return out;
  }
  const std::string url = embeddings_url();
  // Checked once for the whole list, before the first video is decoded.
  if (!network::check_remote_backoff(url).ok()) return network::remote_unavailable_error("get_video_embeddings");
  if (!videos.empty()) metadata["first_video_path"] = videos.front().path;
  if (videos.size() >= 2) metadata["last_video_path"] = videos.back().path;
  for (std::size_t i = 0; i < videos.size(); ++i) {
    metadata["current_video_id"] = std::to_string(videos[i].id);
    metadata["current_index"] = index_text(i);
    auto frames = hosted_video_frames(url, videos[i], metadata);
    if (!frames.ok()) return frames.error();
    out.frames.push_back(std::move(frames.value()));
  }
  return out;
}

Result<std::vector<videos::FrameVector>> get_video_frame_vectors(const std::filesystem::path& library_dir,
                                                                 const VideoRecord& video) {
  auto computed = get_video_embeddings(library_dir, {video});
  if (!computed.ok()) return computed.error();
  // front() is valid because a successful call returns one frame list per video, and exactly one
  // video was passed in.
  return std::move(computed->frames.front());
}

// ---- storage ---------------------------------------------------------------------------------

namespace {

constexpr std::string_view kBeginLog = "Failed to start database transaction";
constexpr std::string_view kPrepareLog = "Failed to prepare database statement for inserting embeddings";
constexpr std::string_view kStoreHint = "The database may be full or locked - try again later";
constexpr std::string_view kSyncHint = "Please retry indexing after checking the sync status";

// Which step of a storing call failed, so that its error record can be chosen.
enum class StoreStep { Begin, Prepare, Insert, Timestamp, Stage, Commit };

// The error record of a failed image or video storing call (`media`: "image" or "video").
AppError store_error(const db::Error& e, StoreStep step, std::string_view media, std::int64_t current_id,
                     std::string_view method_name, const ErrorMetadata& metadata) {
  // `step` tells which operation threw, as the database error alone does not. A failed insert ends
  // in the default branch, the only one that uses `current_id`; the texts for beginning and
  // preparing are the same for both media.
  switch (step) {
    case StoreStep::Begin:
      return db::to_app_error(e, method_name, metadata, kBeginLog, "Could not begin saving image analysis data");
    case StoreStep::Prepare:
      return db::to_app_error(e, method_name, metadata, kPrepareLog,
                              "Could not set up database operation to save image analysis");
    case StoreStep::Timestamp:
      return db::to_app_error(e, method_name, metadata, "Failed to save a video frame timestamp",
                              "Could not save video frame timing", "Please retry indexing the video");
    case StoreStep::Commit:
      return db::to_app_error(e, method_name, metadata, "Failed to commit database transaction",
                              media == "image" ? "Could not finalize saving image analysis data"
                                               : "Could not finalize saving video analysis data",
                              media == "image" ? "Some image analysis may not have been saved properly"
                                               : "Some video analysis may not have been saved properly");
    default:
      return db::to_app_error(e, method_name, metadata,
                              fmt::format("Failed to insert embedding for {} ID {}", media, current_id),
                              media == "image" ? "Could not save analysis data for an image"
                                               : "Could not save analysis data for a video",
                              kStoreHint);
  }
}

}  // namespace

// Every row is written inside one transaction, and each path that fails returns before the commit.
// The image's own id becomes the id of its embedding row.
Result<void> add_image_embeddings_to_db(const std::filesystem::path& library_dir,
                                        const std::vector<ImageRecord>& images,
                                        const std::vector<std::vector<float>>& vectors) {
  constexpr std::string_view kMethod = "add_image_embeddings_to_db";
  ErrorMetadata metadata = batch_metadata("image", images);

  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return opened.error();
  db::Db& conn = opened.value();
  // Declared outside the try block so that the handler can read them. `step` has to be set before
  // the call it describes; setting it afterwards would blame the previous operation.
  StoreStep step = StoreStep::Begin;
  std::int64_t current_id = 0;
  try {
    db::Transaction tx(conn, db::TransactionKind::Deferred);
    step = StoreStep::Prepare;
    auto insert = conn.prepare("INSERT INTO image_embeddings (id, vector) VALUES (?, ?)");
    // Stops at the shorter list, so surplus records or vectors are ignored without an error: three
    // records with two vectors store two rows.
    const std::size_t pairs = std::min(images.size(), vectors.size());
    for (std::size_t i = 0; i < pairs; ++i) {
      current_id = images[i].id;
      metadata["current_image_id"] = std::to_string(current_id);
      metadata["current_index"] = index_text(i);
      step = StoreStep::Insert;
      insert.bind(1, current_id).bind_blob(2, vector_blob(vectors[i]));
      insert.run();
      // Runs on the same connection before the commit, so the embedding and its staged copy are
      // meant to be kept together. A failure comes back as a value and not as an exception, hence
      // the separate return.
      if (auto failed = sync_staging::stage_image_embedding_segment(conn, current_id, vectors[i])) {
        return app_error_from_boxed_error(*failed, kMethod, metadata, "Failed to stage image embedding for remote sync",
                                          "The image was indexed but could not be prepared for sync", kSyncHint);
      }
    }
    step = StoreStep::Commit;
    tx.commit();
  } catch (const db::Error& e) {
    return store_error(e, step, "image", current_id, kMethod, metadata);
  }
  // The transaction and the prepared statement were local to the try block and are gone by now, so
  // the connection is closed after them. A failure to close is the call's result even though the
  // rows are committed.
  return db::close_database(std::move(conn));
}

// Works like the image version, but a video has one row per frame, each with its time in a second
// table. A video 7 with frames at 0 and 1000 ms gives two embedding rows with video_id 7 and two
// time stamp rows pointing at them.
Result<void> add_video_embeddings_to_db(const std::filesystem::path& library_dir,
                                        const std::vector<VideoRecord>& videos,
                                        const std::vector<std::vector<videos::FrameVector>>& frames) {
  constexpr std::string_view kMethod = "add_video_embeddings_to_db";
  ErrorMetadata metadata = batch_metadata("video", videos);

  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return opened.error();
  db::Db& conn = opened.value();
  StoreStep step = StoreStep::Begin;
  std::int64_t current_id = 0;
  try {
    db::Transaction tx(conn, db::TransactionKind::Deferred);
    step = StoreStep::Prepare;
    auto insert = conn.prepare("INSERT INTO video_embeddings (video_id, vector) VALUES (?, ?)");
    auto timestamp = conn.prepare(
        "INSERT INTO video_embedding_timestamps(embedding_id, video_id, timestamp_ms) VALUES (?1, ?2, ?3)");
    const std::size_t pairs = std::min(videos.size(), frames.size());
    for (std::size_t i = 0; i < pairs; ++i) {
      current_id = videos[i].id;
      metadata["current_video_id"] = std::to_string(current_id);
      metadata["current_index"] = index_text(i);
      for (const auto& frame : frames[i]) {
        // Set again for every frame, because the previous frame left the step at Timestamp.
        step = StoreStep::Insert;
        insert.bind(1, current_id).bind_blob(2, vector_blob(frame.vector));
        insert.run();
        step = StoreStep::Timestamp;
        // The new embedding row's id must be read here, straight after its insert. The time stamp
        // insert that follows, or any other insert placed between them, can change what
        // last_insert_rowid returns.
        timestamp.bind(1, conn.last_insert_rowid()).bind(2, current_id).bind(3, frame.time_ms);
        timestamp.run();
      }
      // Called once per video, after all its frames are inserted, and given the whole frame list.
      // A video with no frames inserts no rows but still reaches this call.
      if (auto failed = sync_staging::stage_video_keyframe_segments(conn, current_id, frames[i])) {
        return app_error_from_boxed_error(*failed, kMethod, metadata, "Failed to stage video embeddings for remote sync",
                                          "The video was indexed but could not be prepared for sync", kSyncHint);
      }
    }
    step = StoreStep::Commit;
    tx.commit();
  } catch (const db::Error& e) {
    return store_error(e, step, "video", current_id, kMethod, metadata);
  }
  return db::close_database(std::move(conn));
}

}  // namespace kestrova::embeddings
