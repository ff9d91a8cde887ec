// Deleting Photos originals: Photos, not this library, moves them to its Recently Deleted album
// and alone can bring them back.
//
// Road of one deletion: preview (resolve the selection, inspect it in Photos, store a plan of
// fingerprints valid for 15 minutes) → apply (re-check the fingerprints twice, commit a
// 'submitted' receipt, then send the one delete request) → outcome ("deleted": remove the local
// rows in one transaction and stamp `applied_at`; "failed": final; anything else: the receipt
// stays 'submitted' and later applies and scans only ask Photos what happened, never delete
// again). No bridge request is made while a transaction is open.
//
// A fingerprint binds an asset to its rows: the recovery SQL of every live media asset showing
// the same Photos asset goes into it. Those texts can reach 32 MiB each, so they are hashed as
// they are built and never kept.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/db.h"

namespace kestrova::photos {

inline constexpr std::string_view kPhotosDeletionWarning =
    "Deletes originals from the System Photo Library and all Photos albums. iCloud Photos may propagate deletion "
    "across devices. Recovery and retention are managed by Apple Photos; Zelm does not permanently purge these "
    "assets. Recovering in Photos and syncing reimports the media but does not automatically restore its Zelm-only "
    "organization. Favorites require explicit inclusion.";

struct PhotosDeletionCandidate {
  std::string asset_id;
  std::string local_id;
  std::string locator;
  std::string filename;
  std::int64_t folder_id = 0;
  bool favorite = false;
  // SHA-256 over the fingerprint's text up to the inspection entry, which comes last.
  crypto_hash_sha256_state partial{};
};

using PhotosDeletionInspection = std::map<std::string, nlohmann::json>;

// nullopt when no selected asset is a Photos asset. Works inside or outside a transaction.
// Throws PhotosError, db::Error or the recovery snapshot's size refusal.
std::optional<std::vector<PhotosDeletionCandidate>> resolve_photos_deletion_assets(db::Db& db,
                                                                                 const std::vector<std::string>& ids);
PhotosDeletionInspection inspect_photos_deletion(const std::vector<PhotosDeletionCandidate>& candidates);
std::string photos_deletion_fingerprint(const PhotosDeletionCandidate& candidate, const nlohmann::json& entry);
// The same fingerprint built from the whole text at once; the streamed one must equal it.
std::string photos_deletion_fingerprint_of(const std::string& asset_id, const std::string& local_id,
                                           std::int64_t folder_id, const std::string& locator,
                                           const std::string& recovery_snapshots, bool favorite,
                                           const nlohmann::json& entry);
// The recovery snapshots text of a local id, built whole (for the check above and for tests).
std::string photos_recovery_snapshots(db::Db& db, const std::string& local_id);

std::optional<nlohmann::json> preview_photos_deletion(db::Db& db, const std::vector<std::string>& asset_ids);
nlohmann::json apply_photos_deletion(db::Db& db, const std::string& plan_id, bool include_favorites);
bool confirm_photos_deletion_outcome(db::Db& db, const std::string& plan_id, const std::vector<std::string>& local_ids);
void remove_deleted_photos_assets(db::Db& db, const std::string& plan_id, const std::vector<std::string>& local_ids);
// After each scan; the first failure ends the pass.
void reconcile_photos_deletion_receipts(db::Db& db);

nlohmann::json photos_restore_instructions(const std::string& plan_id);
// Adds the six Photos keys to a history item whose id is a Photos plan id; throws db::Error.
void photos_deletion_status(db::Db& db, nlohmann::json& item);

}  // namespace kestrova::photos
