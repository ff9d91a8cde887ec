// What the embedding writers hand to cloud sync inside their own transactions: the staged
// media segments of new vectors, and the mark that a folder's source has changed.
//
// Cloud sync itself is not part of this build yet. Until it is, staging records nothing: a
// later reconciliation rebuilds every segment from the vector tables, so no vector stored
// meanwhile is lost. The sync module replaces the two staging bodies when it lands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "library/db.h"
#include "media/videos.h"

namespace kestrova::sync_staging {

// Both run on the caller's open transaction and return an error text on failure (the caller
// then rolls back). With `cloud_sync_enabled` off they do nothing.
std::optional<std::string> stage_image_embedding_segment(db::Db& db, std::int64_t image_id,
                                                         const std::vector<float>& vector);
std::optional<std::string> stage_video_keyframe_segments(db::Db& db, std::int64_t video_id,
                                                         const std::vector<videos::FrameVector>& frames);

// Adds the folder's media source to `sync_domain_dirty` (generation 1) or raises its generation;
// a folder without a source changes nothing. Inside the caller's transaction; throws db::Error.
void mark_sync_domain_dirty(db::Db& db, std::int64_t folder_id);

// Inside the caller's transaction: marks a live media segment deleted and raises its revision.
// Its 'segment' 'delete' change for the outbox is the sync module's, as above. Throws db::Error.
void tombstone_media_segment(db::Db& db, const std::string& segment_id);

}  // namespace kestrova::sync_staging
