/*
 * Runs one round of indexing OneDrive assets with the inference services of this machine.
 * cloud_local_indexing_step reads the live sources, brings each one's inference mode into line
 * with the local settings and claims a job; index_cloud_asset fetches the original, runs the
 * models and returns a JSON result. The step then reports completion or failure under the job's
 * lease, and pulls the replica after a success. Database connections are opened for short
 * stretches, and none opened here is held while a job is claimed or the models run.
 */
#include "onedrive/indexing.h"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "base/utf8.h"
#include "cloud/api.h"
#include "cloud/network.h"
#include "cloud/oauth.h"
#include "inference/inference_services.h"
#include "library/app_settings.h"
#include "library/db.h"
#include "onedrive/cloud_media_fetch.h"
#include "onedrive/replica.h"
#include "onedrive/transport.h"

namespace kestrova::onedrive {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A snapshot of one live source, read before the first request of a round and not refreshed during
// it.
struct SourceRow {
  std::string source_id;
  // The mode last stored locally; a difference from desired_mode means the service has to be told.
  std::string inference_mode;
  bool detect_faces = false;
  bool non_repeating_groups = false;
};

// A model failure as a cause: an unreachable hosted service keeps its marker, so the report to
// the service says "reconnect" rather than "check the settings".
ContextError model_failure(const AppError& error) {
  if (error.code == AppErrorCode::RemoteUnavailable) {
    return ContextError::unavailable().context(error.display_message);
  }
  return ContextError(error.display_message);
}

Outcome<db::Db> open_library(const fs::path& library_dir) {
  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return ContextError(opened.error().display_message);
  return std::move(opened).value();
}

// A non-object, a missing key and a non-string value all give nothing, so callers need one check.
// An empty string counts as present.
std::optional<std::string> text_of(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Widened to 64 bits as they are; NaN and infinities have no JSON number.
json number(float value) { return std::isfinite(value) ? json(static_cast<double>(value)) : json(nullptr); }

json vector_json(const std::vector<float>& vector) {
  json out = json::array();
  for (float v : vector) out.push_back(number(v));
  return out;
}

json face_json(float x_start, float y_start, float x_end, float y_end, const std::vector<float>& embedding,
               std::int64_t frame_ms) {
  return {{"bbox", json::array({number(x_start), number(y_start), number(x_end), number(y_end)})},
          {"embedding", vector_json(embedding)},
          {"frame_ms", frame_ms}};
}

// Either credential is enough.
bool has_account_credential() { return oauth::has_oauth_session() || api::app_key_available(); }

// Local face detection counts only when the source wants faces. A source can therefore be "local"
// for its faces alone while its vectors still need the account credential, which can_index checks.
std::string desired_mode(bool local_indexing, bool local_faces, const SourceRow& source) {
  return local_indexing || (local_faces && source.detect_faces) ? "local" : "remote";
}

// Asked before a claim, so that no lease is taken for a job that cannot run here. Vectors and
// faces are judged separately: with local faces but no local indexing, a source that wants faces
// needs the credential as well as both sets of model files.
bool can_index(const CloudIndexing& indexing, bool local_indexing, bool local_faces, const SourceRow& source) {
  const bool vectors = local_indexing ? indexing.inference->image_model_files_exist() : has_account_credential();
  if (!vectors) return false;
  if (!source.detect_faces) return true;
  return local_faces ? indexing.inference->image_model_files_exist() && indexing.inference->face_model_files_exist()
                     : has_account_credential();
}

}  // namespace

CloudIndexing default_cloud_indexing(const fs::path& library_dir) {
  return CloudIndexing{library_dir, embeddings::make_inference_services(library_dir)};
}

std::int64_t segment_end_ms(std::int64_t start_ms, std::int64_t duration_ms) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The test subtracts from the maximum because adding first could overflow a signed integer,
  // which is undefined behaviour.
  const std::int64_t span_end = start_ms > kMax - kSegmentSpanMs ? kMax : start_ms + kSegmentSpanMs;
  // The end is cut at the duration but does not fall before the start: start 5000 with an unknown
  // duration of 0 ends at 5000, a segment of no length.
  return std::min(span_end, std::max(duration_ms, start_ms));
}

// Only one of two fixed texts goes to the service; the detailed message stays in the error
// returned to the caller.
std::string index_failure_report(const ContextError& failure) {
  return network::is_remote_unavailable_error(failure) ? kIndexingReconnectText : kIndexingFailedText;
}

Outcome<json> complete_cloud_index_job(const std::string& asset_id, const std::string& lease_id, const json& result) {
  return cloud_source_request("POST", "/providers/onedrive/index/complete",
                              json{{"asset_id", asset_id}, {"lease_id", lease_id}, {"result", result}});
}

// Computes the result without reporting anything; the caller sends the completion or the failure.
Outcome<json> index_cloud_asset(const CloudIndexing& indexing, const json& job) {
  auto asset_id = text_of(job, "asset_id");
  if (!asset_id) return ContextError("Missing asset");
  // The lease removes its temporary file when it goes, on every way out of this function.
  auto lease = fetch_cloud_media(indexing.library_dir, *asset_id, "original", ignore_progress);
  if (!lease.ok()) return std::move(lease).error();
  // This is only a copy of the name. The file lives as long as `lease`, which must stay in scope
  // until the last model call.
  const std::string path = lease->path().string();
  if (!utf8::is_valid(path)) return ContextError("Invalid temporary media path");

  const bool detect_faces = job.contains("detect_faces") && job["detect_faces"].is_boolean() && job["detect_faces"].get<bool>();
  std::int64_t duration_ms = 0;
  // A missing or fractional duration stays 0, and so does an unsigned value too large for a signed
  // 64-bit integer, which the cast would otherwise turn negative.
  if (auto it = job.find("duration_ms"); it != job.end() && it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      const auto value = it->get<std::uint64_t>();
      duration_ms = value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                        ? static_cast<std::int64_t>(value)
                        : 0;
    } else {
      duration_ms = it->get<std::int64_t>();
    }
  }
  auto fingerprint = text_of(job, "fingerprint");
  if (!fingerprint) return ContextError("Missing content fingerprint");
  // Anything other than exactly "video", a missing type included, is handled as an image.
  const bool video = text_of(job, "media_type") == "video";

  json segments = json::array();
  json faces = json::array();
  if (!video) {
    ImageRecord image;
    image.path = path;
    image.hash = *fingerprint;
    auto vectors = indexing.inference->get_image_embeddings({image});
    if (!vectors.ok()) return model_failure(vectors.error());
    // One record in must give one vector out; front() on an empty list would be undefined.
    if (vectors->vectors.size() != 1) return ContextError("Incomplete image indexing result");
    // An image is a single segment that starts and ends at 0.
    segments.push_back({{"embedding", vector_json(vectors->vectors.front())}, {"end_ms", 0}, {"start_ms", 0}});
    if (detect_faces) {
      auto found = indexing.inference->get_face_image_embeddings({image});
      if (!found.ok()) return model_failure(found.error());
      if (found->faces.size() != 1) return ContextError("Incomplete image face result");
      for (const auto& face : found->faces.front()) {
        if (faces.size() > kMaxIndexFaces) break;  // already over the limit; the check below refuses
        faces.push_back(face_json(face.x_start, face.y_start, face.x_end, face.y_end, face.vector, face.frame_ms));
      }
    }
  } else {
    VideoRecord record;
    record.path = path;
    record.hash = *fingerprint;
    // Whole seconds, rounded down: 9500 ms becomes 9. The segment ends below use the millisecond
    // value instead.
    record.duration = duration_ms / 1000;
    auto frames = indexing.inference->get_video_embeddings({record});
    if (!frames.ok()) return model_failure(frames.error());
    // This counts the lists, one per record. The single list may itself be empty, which the
    // segment check at the end catches.
    if (frames->frames.size() != 1) return ContextError("Incomplete video indexing result");
    for (const auto& [time_ms, vector] : frames->frames.front()) {
      // Letting one entry past the limit is deliberate: the final check then sees the excess and
      // refuses. Stopping exactly at the limit would pass a cut list off as complete.
      if (segments.size() > kMaxIndexSegments) break;
      segments.push_back({{"embedding", vector_json(vector)},
                          {"end_ms", segment_end_ms(time_ms, duration_ms)},
                          {"start_ms", time_ms}});
    }
    if (detect_faces) {
      auto found = indexing.inference->get_face_video_embeddings(record);
      if (!found.ok()) return model_failure(found.error());
      for (const auto& face : found->faces) {
        if (faces.size() > kMaxIndexFaces) break;
        faces.push_back(face_json(face.x_start, face.y_start, face.x_end, face.y_end, face.vector, face.frame_ms));
      }
    }
  }
  // Nothing is trimmed to fit: too many segments or faces, or no segment at all, fails the whole
  // asset. Having no faces is a valid result.
  if (segments.empty() || segments.size() > kMaxIndexSegments || faces.size() > kMaxIndexFaces) {
    return ContextError("Incomplete or oversized indexing result");
  }
  return json{{"faces", std::move(faces)}, {"segments", std::move(segments)}};
}

// Returns true after one job is completed and the replica pulled, and false when cloud sources are
// off or no source yielded a job.
Outcome<bool> cloud_local_indexing_step(const CloudIndexing& indexing) {
  std::vector<SourceRow> sources;
  std::string device_id;
  {
    auto opened = open_library(indexing.library_dir);
    if (!opened.ok()) return std::move(opened).error();
    db::Db conn = std::move(opened).value();
    try {
      if (!cloud_sources_enabled_setting(conn)) return false;
      auto select = conn.prepare(
          "SELECT c.source_id,c.inference_mode,f.detect_faces,f.non_repeating_groups FROM cloud_source_cache c "
          "JOIN media_sources s ON s.id=c.source_id JOIN folders f ON f.id=s.legacy_folder_id "
          "WHERE s.deleted_at IS NULL ORDER BY c.source_id");
      while (select.step()) {
        sources.push_back(SourceRow{select.column_text(0), select.column_text(1), select.column_int64(2) != 0,
                                    select.column_int64(3) != 0});
      }
      // Claims are made in this device's name, so a missing record fails the round even when there
      // are no sources.
      auto device = local_device_id(conn);
      if (!device) return ContextError("local device record is missing");
      device_id = std::move(*device);
    } catch (const db::Error& e) {
      return ContextError(e.what());
    }
  }

  // Both settings are read once, so all sources of a round are judged by the same values.
  const bool local_indexing = is_local_indexing_enabled(indexing.library_dir);
  const bool local_faces = is_local_face_detection_enabled(indexing.library_dir);
  for (const SourceRow& source : sources) {
    const std::string mode = desired_mode(local_indexing, local_faces, source);
    // The service is told first and the local row follows only after it accepts. If the write
    // fails, the stored mode still differs in the next round and the same request is sent again.
    if (mode != source.inference_mode) {
      auto configured = cloud_source_request("POST", "/providers/onedrive/configure",
                                             json{{"detect_faces", source.detect_faces},
                                                  {"inference_mode", mode},
                                                  {"non_repeating_groups", source.non_repeating_groups},
                                                  {"source_id", source.source_id}});
      if (!configured.ok()) return std::move(configured).error();
      auto opened = open_library(indexing.library_dir);
      if (!opened.ok()) return std::move(opened).error();
      db::Db conn = std::move(opened).value();
      try {
        conn.execute("UPDATE cloud_source_cache SET inference_mode=?1 WHERE source_id=?2", mode, source.source_id);
      } catch (const db::Error& e) {
        return ContextError(e.what());
      }
    }
    // A source left to the service needs nothing beyond the configure call above. One whose models
    // or credential are missing is skipped rather than failed, so later sources still get their
    // turn.
    if (mode != "local" || !can_index(indexing, local_indexing, local_faces, source)) continue;

    auto claimed = cloud_source_request("POST", "/providers/onedrive/index/claim",
                                        json{{"device_id", device_id}, {"source_id", source.source_id}});
    if (!claimed.ok()) return std::move(claimed).error();
    const json& reply = claimed.value();
    auto job = reply.is_object() ? reply.find("job") : reply.end();
    // No job for this source is not an error; the loop goes on to the next one.
    if (!reply.is_object() || job == reply.end() || job->is_null()) continue;
    // Both ids are checked before any work, since neither a completion nor a failure can be
    // reported without them.
    auto asset_id = text_of(*job, "asset_id");
    if (!asset_id) return ContextError("Missing indexing asset");
    auto lease_id = text_of(*job, "lease_id");
    if (!lease_id) return ContextError("Missing indexing lease");

    auto result = index_cloud_asset(indexing, *job);
    // Gathers a failure of either the indexing or the completion call, so that both take the same
    // reporting path.
    std::optional<ContextError> failure;
    if (!result.ok()) {
      failure = std::move(result).error();
    } else if (auto completed = complete_cloud_index_job(*asset_id, *lease_id, result.value()); !completed.ok()) {
      failure = std::move(completed).error();
    }
    if (failure) {
      // The report's own outcome does not matter: the lease runs out at the service either way.
      (void)cloud_source_request("POST", "/providers/onedrive/index/fail",
                                 json{{"asset_id", *asset_id},
                                      {"error", index_failure_report(*failure)},
                                      {"lease_id", *lease_id}});
      // The caller gets the original failure, including any unreachable-service marker, and not
      // the outcome of the report.
      return std::move(*failure);
    }

    // The service has already accepted the result here, so an error from now on means only that
    // the local replica was not brought up to date.
    auto opened = open_library(indexing.library_dir);
    if (!opened.ok()) return std::move(opened).error();
    db::Db conn = std::move(opened).value();
    auto pulled = pull_cloud_replica(conn);
    if (!pulled.ok()) return std::move(pulled).error();
    // One job ends the round; the sources after this one wait for a later call.
    return true;
  }
  return false;
}

}  // namespace kestrova::onedrive
