// What the embedding writers hand to cloud sync inside their own transactions: the media
// segments of new vectors with their outbox entries, and the mark that a folder's source has
// changed. The outbox entry of an explicit writer lives here too: the lowest subsystem that
// queues one is this one, and every higher writer (sync itself, recovery) calls it.
//
// A segment is the sync identity of one vector: (asset, "global" | "keyframe", start_ms, model).
// Its row keeps a digest of the vector, not the vector; an unchanged vector costs one lookup and
// no write, so a reconciliation after switching sync on pushes only what is new or different.
// Segments are tombstoned, never deleted, so the removal itself can be pushed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/db.h"
#include "media/videos.h"

namespace kestrova::sync_staging {

inline constexpr std::string_view kSearchModelId = "jina-clip-v2-1152";
inline constexpr std::int64_t kFrameIntervalMs = 5000;

// `cloud_sync_enabled` ("true" or "1"), else the legacy `operating_mode` "remote_sync". Read on
// the caller's connection so the answer belongs to its transaction. Throws db::Error with
// "failed to read cloud sync setting" / "failed to read legacy operating mode".
bool sync_is_enabled(db::Db& db);
// The setting `local_device_id`; throws db::Error "local device identity is missing: …".
std::string load_local_device_id(db::Db& db);

// Queues (or re-queues) one entity for the local device, whatever the operating mode: an equal
// or higher revision replaces the queued change under a new event id, so a late acknowledgement
// of the old id cannot drop it; a lower revision leaves the row alone. Throws db::Error
// "failed to enqueue {kind} {id} for sync: …".
void upsert_sync_outbox(db::Db& db, const std::string& entity_kind, const std::string& entity_id,
                        std::int64_t revision, const std::string& operation);

// 64 lower-case hex digits of SHA-256.
std::string sha256_hex(std::string_view bytes);
// The digest of a vector as its stored blob (little-endian floats) would give.
std::string embedding_hash(const std::vector<float>& vector);

// All below run on the caller's transaction and throw db::Error with their context sentence.
void register_search_embedding_model(db::Db& db);
// Returns the segment id; queues an "upsert" only when the segment is new, changed or revived.
std::string upsert_media_segment(db::Db& db, const std::string& asset_id, const std::string& segment_type,
                                 std::int64_t start_ms, std::int64_t end_ms, const std::string& digest);
// A live segment becomes a tombstone (revision + 1) with a "delete" entry; else nothing.
void tombstone_media_segment(db::Db& db, const std::string& segment_id);
// The asset's published file name: the Photos asset's name, else the locator's last component.
void refresh_asset_filename(db::Db& db, const std::string& asset_id);
// Every segment of the library in line with the vector tables; idempotent.
void reconcile_media_segments(db::Db& db);

// Both return an error text on failure (the caller then rolls back). With sync off they do
// nothing at all. An empty vector, or no frames, takes the media's live segments away.
std::optional<std::string> stage_image_embedding_segment(db::Db& db, std::int64_t image_id,
                                                         const std::vector<float>& vector);
std::optional<std::string> stage_video_keyframe_segments(db::Db& db, std::int64_t video_id,
                                                         const std::vector<videos::FrameVector>& frames);

// Adds the folder's media source to `sync_domain_dirty` (generation 1) or raises its generation;
// a folder without a source changes nothing. Inside the caller's transaction; throws db::Error.
void mark_sync_domain_dirty(db::Db& db, std::int64_t folder_id);

}  // namespace kestrova::sync_staging
