// Generated images of a OneDrive library: the service keeps them in the user's OneDrive, and
// `cloud_output_cache` mirrors what it last said about them, so the list of generated images, the
// zelm scheme (an output is an asset of its own that no replica row carries) and the gallery's
// "has generated images" filter work from the table, also while the service cannot be reached.
//
// The road of a listing: GET /providers/onedrive/outputs page by page (the cursor is the last id
// received; a page of 100 or more asks again) → one upsert per output → prune the source's
// "reimagine" rows the service no longer listed → read the table, grouped by origin image. An
// unreachable service skips straight to the read: nothing is pruned on a partial view.
//
// The road of an upload: size check → multipart body (the image copied once into it) → POST with
// the user's credential → the reply's output recorded under the origin's source → POST
// /providers/onedrive/sync and up to 100 replica pulls, whose failure is only a warning since the
// file is already stored.
//
// Everything runs on the caller's blocking thread; database writes are single statements.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context_error.h"
#include "exports/reimagine.h"
#include "library/db.h"

namespace kestrova::onedrive {

inline constexpr std::size_t kMaxOutputBytes = 20971520;  // 20 MiB
inline constexpr std::size_t kOutputPageSize = 100;
inline constexpr int kMaxPullsAfterOutput = 100;
inline constexpr const char* kInvalidOutputListText = "Invalid generated-image list";
inline constexpr const char* kOutputTooLargeText = "Generated images must be at most 20 MiB";

// A fresh version-4 UUID in lower-case hyphenated text. Boundaries, request ids and temporary
// export roots take theirs from here, so a test can make them predictable; empty restores the
// random source.
using UuidSource = std::function<std::string()>;
void set_onedrive_uuid_source(UuidSource source);
std::string next_onedrive_uuid();

// The listing of one OneDrive source's generated images, grouped by origin image in order of
// first appearance, outputs in ascending cache id (listed as the negated id).
Outcome<std::vector<reimagine::ImageReimagines>> list_onedrive_outputs(db::Db& db, const std::string& source_id);

// Hides the output listed as `output_id` (negative) at the service, then forgets it here. A
// failed request keeps the row.
Outcome<void> hide_onedrive_output(db::Db& db, std::int32_t output_id);

// Uploads one generated image and records it; the service's reply is returned. Opens its own
// connections.
Outcome<nlohmann::json> save_onedrive_output(const std::filesystem::path& library_dir,
                                             const std::string& origin_asset_id, const std::string& purpose,
                                             const std::string& prompt, std::string_view image,
                                             const std::string& request_id);

// Records (or, for a known request id, only re-prompts) one output. `metadata` must carry
// "asset_id", "filename", "mime_type" and "fingerprint" as strings, else "Output is missing {key}".
Outcome<void> cache_onedrive_output(db::Db& db, const std::string& request_id, const std::string& origin_id,
                                    const std::string& source_id, const std::string& purpose,
                                    const std::string& prompt, const nlohmann::json& metadata);

// Asks the service to refresh the reply's source, then pulls the replica until a pull brings
// nothing (at most 100 pulls).
Outcome<void> request_onedrive_sync(const std::filesystem::path& library_dir, const nlohmann::json& upload_reply);

// The upload's pieces, exactly as sent: "zelm-" and a UUID; the compact metadata part with its
// keys in sorted order; the whole multipart body (the image appended once, never re-copied).
std::string output_upload_boundary(std::string_view uuid);
std::string output_upload_metadata(const std::string& origin_asset_id, const std::string& prompt,
                                   const std::string& purpose, const std::string& request_id);
std::string output_upload_body(std::string_view boundary, std::string_view metadata, std::string_view image);

}  // namespace kestrova::onedrive
