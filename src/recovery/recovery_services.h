// What recoverable deletion needs of the OneDrive library, the Apple Photos library and cloud
// sync, as small interfaces. The app installs the real ones as those subsystems land; until
// then the defaults answer truthfully for a build without them: no selection, plan or history
// id is theirs ("not handled"), no Photos organisation job is pending, and questions that are
// plain reads of this library's own tables (is this folder a OneDrive replica or a Photos
// source, is sync switched on, which vector lies behind a segment) are answered from the rows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context_error.h"
#include "library/db.h"

namespace kestrova::recovery {

class CloudLibraryHandoff {
 public:
  virtual ~CloudLibraryHandoff() = default;
  // nullopt: the targets are local ("not handled"); a value: the cloud library's answer.
  virtual Outcome<std::optional<nlohmann::json>> route_library_command_to_cloud(db::Db& db, const std::string& kind,
                                                                               const nlohmann::json& payload,
                                                                               const std::string& command_id) = 0;
  virtual Outcome<nlohmann::json> submit_cloud_command(db::Db& db, const std::string& kind,
                                                       const nlohmann::json& payload) = 0;
  // Both throw db::Error.
  virtual std::optional<std::string> cloud_source_for_folder(db::Db& db, std::int64_t folder_id) = 0;
  virtual bool is_legacy_onedrive_folder(db::Db& db, std::int64_t folder_id) = 0;
  // Whether the targets a command payload names belong to the OneDrive library; "Cannot mix
  // local and OneDrive media in one library operation" when it names both. Without the OneDrive
  // library nothing is a OneDrive operation.
  virtual Outcome<bool> operation_targets_onedrive(db::Db&, const nlohmann::json&) { return false; }
  // The cloud service's answer for one command this library submitted ({"command": …}).
  virtual Outcome<nlohmann::json> cloud_command_status(db::Db&, const std::string&) {
    return ContextError("cloud command status is not available yet in this build of Zelm");
  }
};

class PhotosHandoff {
 public:
  virtual ~PhotosHandoff() = default;
  virtual bool apple_photos_source_exists(db::Db& db, std::int64_t folder_id) = 0;  // throws db::Error
  virtual Outcome<std::optional<nlohmann::json>> preview_photos_deletion(db::Db& db,
                                                                        const std::vector<std::string>& asset_ids) = 0;
  virtual Outcome<nlohmann::json> apply_photos_deletion(db::Db& db, const std::string& plan_id,
                                                        bool include_favorites) = 0;
  // Adds the Photos keys to a history item whose id is a Photos deletion; throws db::Error.
  virtual void photos_deletion_status(db::Db& db, nlohmann::json& item) = 0;
  virtual nlohmann::json pending_photos_operations(db::Db& db) = 0;  // array of {id, revision, …}
  virtual nlohmann::json new_pending_photos_operations(db::Db& db, const nlohmann::json& earlier) = 0;
  // After the caller's commit; answers {"operations": [final statuses]}.
  virtual Outcome<nlohmann::json> settle_photos_operations(db::Db& db, const nlohmann::json& operations) = 0;
};

class SyncHandoff {
 public:
  virtual ~SyncHandoff() = default;
  // Whether the local vector behind the segment exists; false for anything it cannot find.
  virtual bool load_segment_embedding(db::Db& db, const std::string& asset_id, const std::string& segment_type,
                                      std::int64_t start_ms) = 0;
  virtual bool sync_is_enabled(db::Db& db) = 0;  // throws
  virtual void upsert_sync_outbox(db::Db& db, const std::string& entity_kind, const std::string& entity_id,
                                  std::int64_t revision, const std::string& operation) = 0;  // throws
};

struct RecoveryServices {
  std::shared_ptr<CloudLibraryHandoff> cloud;
  std::shared_ptr<PhotosHandoff> photos;
  std::shared_ptr<SyncHandoff> sync;
};

RecoveryServices default_recovery_services();
// The services every recovery operation of this process uses (the defaults until replaced).
RecoveryServices recovery_services();
// A null member keeps the current one.
void set_recovery_services(RecoveryServices services);

// The instructions a Photos deletion answers instead of a restore.
extern const char* const kPhotosRestoreInstructions;

}  // namespace kestrova::recovery
