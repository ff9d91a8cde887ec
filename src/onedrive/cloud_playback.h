// Getting a OneDrive original out of the cloud for the user: a copy to a file they chose, and the
// playback sessions of open video viewers.
//
// A playback session lives from "playback_start" to "playback_close" (or a failed preparation,
// or expiry after 24 hours at a later start). Its one preparation downloads the video's playback
// copy with progress on the caller's channel and keeps the copy leased, so the playback cache never
// evicts a video on screen; closing the session sets its cancel flag, which the download checks
// before every read and while it waits for another playback download. The sessions lock guards
// only the map and is never held while downloading.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context_error.h"

namespace kestrova::onedrive {

inline constexpr std::size_t kMaxPlaybackSessions = 16;

// Copies the asset's original to `destination` (absolute) without ever replacing a file: the
// bytes go to "{destination}.part" (created exclusively), are flushed to disk, and the part is
// renamed onto the destination only if nothing took that name meanwhile. A failure leaves neither
// file behind.
Outcome<void> download_cloud_original(const std::filesystem::path& library_dir, const std::string& asset_id,
                                      const std::string& destination);

// {"session_id"}; "Close other video viewers before opening another" with 16 open.
Outcome<nlohmann::json> start_playback_session();
// Unknown ids are ignored.
void close_playback_session(const std::string& session_id);

// Receives {"downloaded", "total"} progress messages; sending errors are the sink's to ignore.
using PlaybackProgressSink = std::function<void(const nlohmann::json& message)>;

// {"path", "session_id"}: the leased local copy, valid until the session ends. The path is also
// admitted to the `asset` scheme so the viewer can play it with ranges.
Outcome<nlohmann::json> prepare_cloud_playback(const std::filesystem::path& library_dir, const std::string& session_id,
                                               const std::string& asset_id, const PlaybackProgressSink& progress);

// Open sessions (tests).
std::size_t playback_session_count();

// The clock sessions age by; a test moves it to reach the 24-hour expiry. Empty restores the
// steady clock.
using PlaybackClock = std::function<std::chrono::steady_clock::time_point()>;
void set_playback_clock(PlaybackClock clock);

}  // namespace kestrova::onedrive
