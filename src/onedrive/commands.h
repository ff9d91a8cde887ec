// The command `onedrive_request` and its action table: everything the front end does with OneDrive
// libraries names an action and passes that action's arguments as one JSON object. The provider
// actions are requests to the maker's index service (OneDrive itself is never contacted); the
// actions that change sources pull the replica once afterwards.
//
// The command runs as a task of the command bridge (a blocking worker thread); it keeps no state
// between calls and every action opens its own connections. Several calls may run at once (the
// OneDrive dialog polls "status" every 10 s); consistency rests on the per-call connections and on
// the replica pull's own transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/command_registry.h"
#include "base/context_error.h"
#include "base/types.h"
#include "library/db.h"
#include "onedrive/cloud_playback.h"

namespace kestrova::onedrive {

inline constexpr std::int64_t kDefaultCacheLimitGib = 20;
inline constexpr std::int64_t kDefaultCacheLimitBytes = kDefaultCacheLimitGib << 30;
inline constexpr const char* kOneDriveSessionRecord = "onedrive_session_v1";

// One action ("connect", "poll", "browse", "add", "configure", "sync", "remove", "status",
// "disconnect", "cache", "download", "playback_start", "playback_close", "command_status") with
// its arguments, against the library at `library_dir`. Any other name (compared byte for byte)
// fails with "Unknown OneDrive action".
Outcome<nlohmann::json> dispatch_onedrive_action(const std::filesystem::path& library_dir, const std::string& action,
                                                 const nlohmann::json& args);

// The body of the command: "playback" is read here, every other action goes to the table. The
// failure is already the command's error record.
// `progress` carries the preparation's {"downloaded", "total"} messages of "playback".
Result<nlohmann::json> onedrive_request(const std::filesystem::path& library_dir, const std::string& action,
                                        const nlohmann::json& args, const PlaybackProgressSink& progress = {});

// Every failure of the command: the outermost message as the display text under
// "onedrive_request" / "Try again", or the unreachable-service record for an outage.
AppError onedrive_request_error(ContextError failure);

// `limit_gib` of an action's arguments: a JSON integer within the signed 64-bit range as it is;
// missing, fractional, non-numeric or too large counts as 20.
std::int64_t read_limit_gib(const nlohmann::json& args);

// Stores a source's cache policy (limit in 1..10240 GiB, else "Cache limit must be between 1 and
// 10240 GiB"); the limit is kept in bytes. A replicated source's cached originals are trimmed to
// the new limit first (set_cloud_cache_limits), and its policy stays when they cannot be.
Outcome<void> set_onedrive_cache_options(const std::filesystem::path& library_dir, const std::string& source_id,
                                         bool retain_originals, std::int64_t limit_gib);

// Marks the library as having OneDrive sources ("cloud_sources_enabled" = "true"). Throws db::Error.
void enable_cloud_sources(db::Db& db);

// Registers `onedrive_request`.
void register_onedrive_commands(CommandBodies& bodies);

}  // namespace kestrova::onedrive
