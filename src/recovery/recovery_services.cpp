/*
 * Holds the services through which recovery reaches the cloud library, Apple Photos and sync, and
 * supplies the defaults used until others are set. The defaults answer lookups from the local
 * database and refuse work that needs the real service. The current set lives in one global
 * guarded by a mutex: callers take a copy with recovery_services() and call through it after the
 * lock is released.
 */
#include "recovery/recovery_services.h"

#include <mutex>

#include "inference/sync_staging.h"
#include "recovery/recovery_error.h"

namespace kestrova::recovery {

const char* const kPhotosRestoreInstructions =
    "Open Photos > Recently Deleted, select the items, and choose Recover. Then sync Apple Photos in Zelm to "
    "reimport them. Recovery availability and retention are controlled by Apple Photos; Zelm cannot restore these "
    "items through PhotoKit. Zelm-only collections, groups, favorites, people assignments, and prior index identity "
    "are not automatically restored.";

namespace {

// Stands in when no OneDrive library is present. Questions about folders are still answered from
// the local tables, while submitting a command fails.
class DefaultCloud final : public CloudLibraryHandoff {
 public:
  Outcome<std::optional<nlohmann::json>> route_library_command_to_cloud(db::Db&, const std::string&,
                                                                       const nlohmann::json&,
                                                                       const std::string&) override {
    // A success without a value, which differs from a failure: no cloud answer was produced, and
    // nothing went wrong.
    return std::optional<nlohmann::json>{};
  }
  Outcome<nlohmann::json> submit_cloud_command(db::Db&, const std::string&, const nlohmann::json&) override {
    // This sentence is also a row of kCauseTexts in recovery_commands.cpp, which matches it
    // exactly, so the two must change together. The same goes for the Apple Photos refusals below.
    return ContextError("The OneDrive library is not available in this build");
  }
  std::optional<std::string> cloud_source_for_folder(db::Db& db, std::int64_t folder_id) override {
    return db.query_text(
        "SELECT id FROM media_sources WHERE legacy_folder_id=?1 AND device_id='cloud:onedrive' AND deleted_at IS NULL",
        folder_id);
  }
  bool is_legacy_onedrive_folder(db::Db& db, std::int64_t folder_id) override {
    return db.query_int64("SELECT EXISTS(SELECT 1 FROM onedrive_sources WHERE folder_id=?1)", folder_id).value_or(0) != 0;
  }
};

class DefaultPhotos final : public PhotosHandoff {
 public:
  bool apple_photos_source_exists(db::Db& db, std::int64_t folder_id) override {
    return db.query_int64("SELECT EXISTS(SELECT 1 FROM apple_photos_sources WHERE folder_id=?1)", folder_id)
               .value_or(0) != 0;
  }
  Outcome<std::optional<nlohmann::json>> preview_photos_deletion(db::Db&, const std::vector<std::string>&) override {
    return std::optional<nlohmann::json>{};
  }
  Outcome<nlohmann::json> apply_photos_deletion(db::Db&, const std::string&, bool) override {
    return ContextError("Apple Photos is not supported in this build");
  }
  // Called for every item of a history page. Those whose id does not start with "photos-delete-"
  // are left untouched; for the rest the stored deletion is looked up and the item is marked as
  // restorable only in Photos.
  void photos_deletion_status(db::Db& db, nlohmann::json& item) override {
    const auto id = item.value("id", nlohmann::json()).is_string() ? item["id"].get<std::string>() : std::string();
    if (id.size() <= 13 || id.rfind("photos-delete-", 0) != 0) return;
    auto row = db.prepare("SELECT state, error FROM apple_photos_deletions WHERE plan_id=?1");
    row.bind(1, id);
    // library_history_page calls this inside guarded, so the throw becomes a failed Outcome there.
    if (!row.step()) throw db::Error("Query returned no rows");
    item["recovery_provider"] = "apple_photos";
    item["operation"] = "photos_recently_deleted";
    item["restore_supported"] = false;
    item["restore_instructions"] = kPhotosRestoreInstructions;
    // The stored state unchanged, whereas the item's "state" from the page query is reduced to
    // 'applied' or 'prepared'.
    item["mutation_state"] = row.column_text(0);
    auto error = row.column_optional_text(1);
    item["error"] = error ? nlohmann::json(*error) : nlohmann::json(nullptr);
  }
  nlohmann::json pending_photos_operations(db::Db&) override { return nlohmann::json::array(); }
  nlohmann::json new_pending_photos_operations(db::Db&, const nlohmann::json&) override {
    return nlohmann::json::array();
  }
  Outcome<nlohmann::json> settle_photos_operations(db::Db&, const nlohmann::json& operations) override {
    // A missing or empty list means nothing to settle and succeeds with an empty answer; a list
    // with even one entry is refused.
    const auto& list = operations.contains("operations") ? operations["operations"] : nlohmann::json::array();
    if (list.is_array() && !list.empty()) return ContextError("Apple Photos is not supported in this build");
    return nlohmann::json{{"operations", nlohmann::json::array()}};
  }
};

class DefaultSync final : public SyncHandoff {
 public:
  // Only reports whether an embedding is stored; no vector is returned. start_ms matters for
  // "keyframe" alone and must equal the stored timestamp exactly. Other segment types give false,
  // as does a database error.
  bool load_segment_embedding(db::Db& db, const std::string& asset_id, const std::string& segment_type,
                              std::int64_t start_ms) override {
    try {
      if (segment_type == "global")
        return db.query_int64(
                   "SELECT EXISTS(SELECT 1 FROM media_assets a JOIN image_embeddings e ON e.id=a.legacy_image_id "
                   "WHERE a.id=?1)",
                   asset_id)
                   .value_or(0) != 0;
      if (segment_type == "keyframe")
        return db.query_int64(
                   "SELECT EXISTS(SELECT 1 FROM media_assets a JOIN video_embedding_timestamps t "
                   "ON t.video_id=a.legacy_video_id AND t.timestamp_ms=?2 JOIN video_embeddings e "
                   "ON e.id=t.embedding_id WHERE a.id=?1)",
                   asset_id, start_ms)
                   .value_or(0) != 0;
    } catch (const db::Error&) {
    }
    return false;
  }
  // An explicit cloud_sync_enabled decides whatever its value: "0" means off even when
  // operating_mode is "remote_sync". The mode is consulted only if that setting is absent.
  bool sync_is_enabled(db::Db& db) override {
    if (auto v = db.query_text("SELECT value FROM app_settings WHERE key='cloud_sync_enabled'"))
      return *v == "1" || *v == "true";
    return db.query_text("SELECT value FROM app_settings WHERE key='operating_mode'").value_or("") == "remote_sync";
  }
  void upsert_sync_outbox(db::Db& db, const std::string& entity_kind, const std::string& entity_id,
                          std::int64_t revision, const std::string& operation) override {
    sync_staging::upsert_sync_outbox(db, entity_kind, entity_id, revision, operation);
  }
};

std::mutex g_services_mutex;
// Starts with all three services set, and set_recovery_services ignores null ones, so callers may
// use the pointers without testing them.
RecoveryServices g_services = default_recovery_services();

}  // namespace

RecoveryServices default_recovery_services() {
  return {std::make_shared<DefaultCloud>(), std::make_shared<DefaultPhotos>(), std::make_shared<DefaultSync>()};
}

// Returns a copy, whose shared pointers keep a service alive for the caller even if it is replaced
// during the call. The lock covers the copying only, so a service can be called from several
// threads at once.
RecoveryServices recovery_services() {
  std::lock_guard lock(g_services_mutex);
  return g_services;
}

// Replaces just the services that are given: with only `photos` set, the cloud and sync services
// stay as they were.
void set_recovery_services(RecoveryServices services) {
  std::lock_guard lock(g_services_mutex);
  if (services.cloud) g_services.cloud = std::move(services.cloud);
  if (services.photos) g_services.photos = std::move(services.photos);
  if (services.sync) g_services.sync = std::move(services.sync);
}

}  // namespace kestrova::recovery
