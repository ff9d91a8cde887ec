// This computer as the indexing device of OneDrive libraries. The service indexes a source itself
// ("remote") or leaves it to a desktop ("local"); the desktop keeps each source's mode in line
// with its settings and, for "local" sources it can serve, works off the service's queue one
// leased job at a time.
//
// The road of one step: read the live sources and this device's id (the connection is closed
// before any request) → per source in id order: configure the mode when it differs → skip unless
// "local" and capable → claim → fetch the original through the media cache → embeddings (and
// faces) → complete with the lease, or report one of two failure texts → one replica pull so the
// new index state reaches the folder's counts. At most one job per step; the background task
// decides the pause from the answer.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context_error.h"
#include "folders/library_services.h"

namespace kestrova::onedrive {

inline constexpr const char* kIndexingReconnectText = "Waiting for the indexing device to reconnect";
inline constexpr const char* kIndexingFailedText = "Indexing failed. Check inference settings and the media format";
inline constexpr std::size_t kMaxIndexSegments = 100;
inline constexpr std::size_t kMaxIndexFaces = 2000;
inline constexpr std::int64_t kSegmentSpanMs = 5000;

struct CloudIndexing {
  std::filesystem::path library_dir;
  // The models, local or hosted by the settings; model presence is asked of it too.
  std::shared_ptr<library_services::InferenceServices> inference;
};

// The library's own inference services (embeddings::make_inference_services).
CloudIndexing default_cloud_indexing(const std::filesystem::path& library_dir);

// True: one job was done. False: nothing to do, or cloud sources are off.
Outcome<bool> cloud_local_indexing_step(const CloudIndexing& indexing);

// The indexing result of one claimed job: {"faces": […], "segments": […]}.
Outcome<nlohmann::json> index_cloud_asset(const CloudIndexing& indexing, const nlohmann::json& job);

Outcome<nlohmann::json> complete_cloud_index_job(const std::string& asset_id, const std::string& lease_id,
                                                 const nlohmann::json& result);

// A segment of a frame at `start_ms` of a video of `duration_ms`: it ends 5 s later, or at the
// video's end, and never before its start.
std::int64_t segment_end_ms(std::int64_t start_ms, std::int64_t duration_ms);

// The text reported to the service for a failed job.
std::string index_failure_report(const ContextError& failure);

}  // namespace kestrova::onedrive
