#include "inference/sync_staging.h"

#include <atomic>

#include "base/logging.h"
#include "library/app_settings.h"

namespace kestrova::sync_staging {
namespace {

const auto& log() {
  static const auto logger = logging::module_logger("sync_staging");
  return logger;
}

// Read on the caller's connection, so the answer belongs to the caller's transaction.
std::optional<std::string> sync_enabled(db::Db& db, bool& enabled) {
  try {
    auto flag = db.query_text("SELECT value FROM app_settings WHERE key = 'cloud_sync_enabled'");
    if (flag) {
      enabled = setting_is_true(flag);
    } else {
      enabled = db.query_text("SELECT value FROM app_settings WHERE key = 'operating_mode'") ==
                std::optional<std::string>("remote_sync");
    }
    return std::nullopt;
  } catch (const db::Error& e) {
    return std::string("failed to read the cloud sync setting: ") + e.what();
  }
}

std::optional<std::string> stage_nothing(db::Db& db) {
  bool enabled = false;
  if (auto failed = sync_enabled(db, enabled)) return failed;
  static std::atomic<bool> told{false};
  if (enabled && !told.exchange(true)) {
    log()->info("Embedding segments will be reconciled with the cloud index when cloud sync is set up");
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> stage_image_embedding_segment(db::Db& db, std::int64_t, const std::vector<float>&) {
  return stage_nothing(db);
}

std::optional<std::string> stage_video_keyframe_segments(db::Db& db, std::int64_t,
                                                         const std::vector<videos::FrameVector>&) {
  return stage_nothing(db);
}

void mark_sync_domain_dirty(db::Db& db, std::int64_t folder_id) {
  db.execute(
      "INSERT INTO sync_domain_dirty(source_id, generation) "
      "SELECT source_uuid, 1 FROM folders "
      "WHERE id = ?1 AND source_uuid IS NOT NULL "
      "ON CONFLICT(source_id) DO UPDATE SET generation = generation + 1",
      folder_id);
}

void tombstone_media_segment(db::Db& db, const std::string& segment_id) {
  db.execute(
      "UPDATE media_segments SET deleted_at=unixepoch('subsec')*1000,updated_at=unixepoch('subsec')*1000,"
      "revision=revision+1 WHERE id=?1 AND deleted_at IS NULL",
      segment_id);
}

}  // namespace kestrova::sync_staging
